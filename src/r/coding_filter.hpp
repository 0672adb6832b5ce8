#pragma once
// The site filter that applies the templates' reading frames during a search.
// It touches no R object, so it stays free of R headers and runs on workers.
#include <vector>

#include "core/sequence.hpp"
#include "search/reading_frames.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"

namespace keldra::r {

// Empty (every site passes) without codings. Otherwise a site passes when it
// is exact, when its start lies outside the allowed start range (sites
// outside the region are not judged by the protein), or when its mismatches
// keep the amino acids. The filter refers to the three containers, which
// must outlive it; it keeps no state and may run on all workers at once.
inline SiteFilter coding_filter(const std::vector<Primer>& primers, const TemplateSet& set,
                                const std::vector<Coding>& codings, RegionRule rule, bool reverse) {
    if (codings.empty()) return {};
    return [&primers, &set, &codings, rule, reverse](unsigned, const Match& site) {
        if (site.mismatch_mask == 0) return true;
        const Template& tmpl = set.templates.at(site.template_index);
        const Primer& primer = primers.at(site.primer_index);
        const StartRange range = start_range(tmpl.length, tmpl.region, primer.length, rule);
        if (site.start < range.first || site.start >= range.end) return true;
        return keeps_amino_acids(tmpl, primer, site, codings.at(site.template_index), reverse);
    };
}

} // namespace keldra::r
