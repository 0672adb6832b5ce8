#pragma once
// Related templates (mutated copies of one ancestor) with candidates cut from
// them, and the gated coverage and binding qualities written straight from
// their rules: a site counts when the search finds it, its required 3'
// positions pair, the site filter keeps it and its gate energy reaches the
// primer's threshold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
#include "search/binding_gate.hpp"
#include "search/bound_energy.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"
#include "search_support.hpp"
#include "thermo/conditions.hpp"
#include "thermo/dimers.hpp"

namespace keldra::testing {

struct RelatedShape {
    std::uint64_t templates = 12;
    std::uint64_t length = 300;
    double mutation = 0.03;       // chance per base of a substitution in each copy
    double ambiguity = 0.003;     // chance per base of an IUPAC code in a copy
    std::size_t candidates = 30;
    unsigned min_primer = 12;
    unsigned max_primer = 22;
    double primer_change = 0.3;   // chance of one changed base in a candidate
    double primer_ambiguity = 0.01;
    std::uint64_t families = 1;   // templates descend from this many variants of the ancestor
    double family_mutation = 0.0; // chance per base of a substitution in each family's variant
};

inline FixtureText related_fixture(std::uint64_t seed, const RelatedShape& shape) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    FixtureText f;
    const std::string ancestor = random_text(rng, shape.length, 0.0, 0.0);
    std::vector<std::string> families;
    for (std::uint64_t k = 0; k < std::max<std::uint64_t>(shape.families, 1); ++k) {
        std::string variant = ancestor;
        for (char& c : variant)
            if (u(rng) < shape.family_mutation) c = "ACGT"[rng() % 4];
        families.push_back(variant);
    }
    for (std::uint64_t t = 0; t < shape.templates; ++t) {
        std::string copy = families[t % families.size()];
        for (char& c : copy) {
            const double r = u(rng);
            if (r < shape.mutation)
                c = "ACGT"[rng() % 4];
            else if (r < shape.mutation + shape.ambiguity)
                c = iupac[rng() % iupac.size()];
        }
        f.templates.push_back(copy);
        f.regions.push_back(Region{0, copy.size()});
    }
    for (std::size_t p = 0; p < shape.candidates; ++p) {
        const unsigned length = shape.min_primer + static_cast<unsigned>(rng() % (shape.max_primer - shape.min_primer + 1));
        const std::string& source = f.templates[rng() % f.templates.size()];
        std::string text = source.substr(rng() % (source.size() - length + 1), length);
        for (char& c : text)
            if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'A';
        if (u(rng) < shape.primer_change) text[rng() % length] = "ACGT"[rng() % 4];
        for (char& c : text)
            if (u(rng) < shape.primer_ambiguity) c = "RYN"[rng() % 3];
        f.primers.push_back(text);
    }
    return f;
}

// The texts with their primers and searchable template set.
struct PreparedTexts {
    FixtureText text;
    std::vector<Primer> primers;
    std::unique_ptr<TemplateSet> set;

    explicit PreparedTexts(FixtureText f)
        : text(std::move(f)), primers(primers_of(text.primers)),
          set(std::make_unique<TemplateSet>(templates_of(text), nullptr, Control{})) {}
};

inline ThermoConditions standard_conditions() {
    return ThermoConditions{.mono = 50, .div = 1.5, .dntp = 0.6, .oligo = 50, .temperature = body_temperature,
                            .max_loop = 30};
}

// The gate energy of a site from the texts: the lower of the quick and the
// full energy, the quick one alone where there is no full one.
inline double site_energy(const FixtureText& f, const Match& site, const ThermoConditions& conditions) {
    const std::string& primer = f.primers[site.primer_index];
    const std::string text = f.templates[site.template_index].substr(site.start, primer.size());
    const BindingPair pair{primer, text};
    ThreadPool pool(1);
    return gate_energies({&pair, 1}, conditions, pool, Control{})[0];
}

inline double threshold_of(const Primer& primer, const GateRules& gate) {
    return gate.cutoff - gate.variant_penalty * std::log(variant_count(primer));
}

// Whether the gate would pass the site, from the rule.
inline bool gate_passes(const FixtureText& f, const std::vector<Primer>& primers, const Match& site,
                        const GateRules& gate, const ThermoConditions& conditions) {
    const Primer& p = primers[site.primer_index];
    if ((site.mismatch_mask & required_positions(gate.three_prime_mask, p.length)) != 0) return false;
    const double e = site_energy(f, site, conditions);
    return !std::isnan(e) && threshold_of(p, gate) >= e;
}

// The passing sites of every pair, by primer then template then start.
inline std::vector<Match> passing_sites(const FixtureText& f, const std::vector<Primer>& primers,
                                        const SearchRules& rules, const GateRules& gate,
                                        const ThermoConditions& conditions, const SiteFilter& filter) {
    std::vector<Match> out;
    for (const Match& s : reference_sites(f, rules))
        if ((!filter || filter(0, s)) && gate_passes(f, primers, s, gate, conditions)) out.push_back(s);
    sort_sites(out);
    return out;
}

inline std::vector<std::vector<bool>> gated_coverage(const std::vector<Match>& passing, std::size_t primers,
                                                     std::size_t templates) {
    std::vector<std::vector<bool>> cover(primers, std::vector<bool>(templates, false));
    for (const Match& s : passing) cover[s.primer_index][s.template_index] = true;
    return cover;
}

} // namespace keldra::testing
