#pragma once
// Both-strand fixtures for the off-target tests and a brute-force reference
// of the whole check written from its rules: every site of every primer on
// the sequences as given and on their reverse complements, its flags, the
// counts, the judgement and every product of two binding sites.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/thread_pool.hpp"
#include "offtarget/offtarget.hpp"
#include "search/reading_frames.hpp"
#include "search_support.hpp"
#include "thermo/dimers.hpp"

namespace keldra::testing {

struct StrandFixture {
    FixtureText plus;   // sequences as read, with their regions
    FixtureText minus;  // reverse complements, with regions of their own
    std::vector<Strand> strands;
};

// Random IUPAC sequences, and primers copied from either strand with a few
// substitutions (some left random), so that sites on both strands face each
// other and form products.
inline StrandFixture make_strand_fixture(std::uint64_t seed, const Shape& shape) {
    StrandFixture f;
    f.plus = make_fixture(seed, shape);
    std::mt19937_64 rng(seed * 7919 + 3);
    for (std::size_t t = 0; t < f.plus.templates.size(); ++t) {
        const std::string& text = f.plus.templates[t];
        f.minus.templates.push_back(reverse_complement(text, "t"));
        const std::uint64_t a = rng() % (text.size() + 1), b = rng() % (text.size() + 1);
        f.minus.regions.push_back(rng() % 4 == 0 ? mirrored(f.plus.regions[t], text.size())
                                                 : Region{std::min(a, b), std::max(a, b)});
    }
    // In pairs: one primer read on the plus strand, the next read on the
    // minus strand a little downstream, as a PCR pair would be.
    const auto substituted = [&](std::string text) {
        if (rng() % 3 != 0)
            for (std::uint64_t k = 1 + rng() % 3; k > 0; --k) text[rng() % text.size()] = "ACGT"[rng() % 4];
        return text;
    };
    for (std::size_t p = 0; p + 1 < f.plus.primers.size(); p += 2) {
        const std::string& text = f.plus.templates[rng() % f.plus.templates.size()];
        const std::size_t first = std::min<std::size_t>(f.plus.primers[p].size(), 8 + rng() % 20);
        const std::size_t second = std::min<std::size_t>(f.plus.primers[p + 1].size(), 8 + rng() % 20);
        if (rng() % 6 == 0 || text.size() < first + second) continue;
        const std::size_t x = rng() % (text.size() - first - second + 1);
        const std::size_t y = x + first + rng() % (text.size() - x - first - second + 1);
        f.plus.primers[p] = substituted(text.substr(x, first));
        f.plus.primers[p + 1] = substituted(reverse_complement(text.substr(y, second), "p"));
    }
    f.minus.primers = f.plus.primers;
    for (std::size_t p = 0; p < f.plus.primers.size(); ++p)
        f.strands.push_back(rng() % 2 == 0 ? Strand::plus : Strand::minus);
    return f;
}

// The reaction of the energy cases.
inline ThermoConditions site_conditions() {
    return thermo_conditions(PcrConditions{0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0}, body_temperature);
}

inline std::uint64_t bits_below(std::uint64_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

inline unsigned ones(std::uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }

// The sites of one strand that the rules let the searches find: the regular
// ones and, with a 3' stretch, those with more mismatches whose stretch pairs.
inline std::vector<Match> reference_strand_matches(const FixtureText& f, const OffTargetRules& rules,
                                                   std::uint64_t mismatches) {
    SearchRules regular{mismatches, rules.search.three_prime_mask, rules.search.max_n, RegionRule::anywhere};
    std::vector<Match> out = reference_sites(f, regular);
    const std::uint64_t stretch = rules.energy ? rules.energy->three_prime_stretch : 0;
    if (stretch > 0) {
        SearchRules wide{64, rules.search.three_prime_mask | bits_below(stretch), rules.search.max_n,
                         RegionRule::anywhere};
        for (const Match& m : reference_sites(f, wide))
            if (ones(m.mismatch_mask) > mismatches) out.push_back(m);
    }
    return out;
}

struct ReferenceCheck {
    std::vector<StrandSite> sites;                 // in report order
    std::vector<std::string> site_texts;           // the template's bases under each site, own strand
    std::vector<Product> products;                 // every product, in no particular order
    std::vector<std::uint64_t> counts;
    std::uint64_t mismatch_classes = 0;
    std::uint64_t distinct_pairs = 0;              // judged (primer, site text) pairs
};

inline StartRange reference_range(const FixtureText& f, std::size_t t, std::size_t primer_length, RegionRule rule) {
    return start_range(f.templates[t].size(), f.regions[t], primer_length, rule);
}

inline bool site_order(const StrandSite& a, const StrandSite& b) {
    return std::tie(a.template_index, a.start, a.strand, a.primer) <
           std::tie(b.template_index, b.start, b.strand, b.primer);
}

// The order of products written out: energies first (lower first, one below
// infinity before none), then mismatches, length and the two site numbers.
inline bool reference_better(const Product& a, const Product& b) {
    const auto key = [](const Product& p) {
        const bool has = p.free_energy && std::isfinite(*p.free_energy);
        return std::make_tuple(has ? 0 : 1, has ? *p.free_energy : 0.0, p.mismatches, p.length, p.plus_site,
                               p.minus_site);
    };
    return key(a) < key(b);
}

// Sites from `matches` (one vector per strand) with their flags and
// judgement, in report order, plus the products of the binding ones.
inline ReferenceCheck reference_report(const StrandFixture& f, const OffTargetRules& rules,
                                       const std::vector<Match> (&matches)[2], const std::vector<Template> (&sets)[2],
                                       const std::vector<Primer>& primers, ThreadPool& pool) {
    ReferenceCheck ref;
    const bool one_strand = std::adjacent_find(f.strands.begin(), f.strands.end(), std::not_equal_to<>()) ==
                            f.strands.end();
    const bool stretched = rules.energy && rules.energy->three_prime_stretch > 0;
    ref.mismatch_classes = stretched ? 65 : std::min<std::uint64_t>(rules.search.max_mismatches + 1, 65);
    ref.counts.assign(primers.size() * ref.mismatch_classes * 2, 0);

    struct Pending {
        StrandSite site;
        std::string text;
    };
    std::vector<Pending> pending;
    for (int s = 0; s < 2; ++s) {
        const FixtureText& strand_text = s == 0 ? f.plus : f.minus;
        const Strand strand = s == 0 ? Strand::plus : Strand::minus;
        const std::vector<Coding>& codings = s == 0 ? rules.plus_codings : rules.minus_codings;
        for (const Match& m : matches[s]) {
            const std::size_t length = f.plus.primers[m.primer_index].size();
            const std::size_t tlen = strand_text.templates[m.template_index].size();
            const StartRange range = reference_range(strand_text, m.template_index, length, rules.search.region_rule);
            const bool own = f.strands[m.primer_index] == strand;
            const bool inside = m.start >= range.first && m.start < range.end;
            StrandSite site;
            site.primer = m.primer_index;
            site.template_index = m.template_index;
            site.strand = strand;
            site.start = static_cast<std::uint32_t>(s == 0 ? m.start : tlen - m.start - length);
            site.end = static_cast<std::uint32_t>(site.start + length);
            site.mismatch_mask = m.mismatch_mask;
            site.on_target = own && inside;
            site.wrong_length = own && !inside && one_strand;
            if (site.on_target && m.mismatch_mask != 0 && !codings.empty())
                site.keeps_amino_acids = keeps_amino_acids(sets[s][m.template_index], primers[m.primer_index], m,
                                                           codings[m.template_index], s == 1);
            ++ref.counts[(m.primer_index * ref.mismatch_classes + ones(m.mismatch_mask)) * 2 + (own && inside)];
            pending.push_back({site, strand_text.templates[m.template_index].substr(m.start, length)});
        }
    }
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return site_order(a.site, b.site); });

    // Judgement: energies of the plain texts through the batch operation.
    std::vector<BindingPair> pairs;
    std::vector<std::size_t> judged;
    std::map<std::pair<std::uint32_t, std::string>, int> distinct;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        StrandSite& site = pending[k].site;
        const std::size_t length = f.plus.primers[site.primer].size();
        const unsigned mm = ones(site.mismatch_mask);
        if (!rules.energy) {
            site.binds = mm <= rules.binding_mismatches;
            continue;
        }
        const std::uint64_t stretch = rules.energy->three_prime_stretch;
        bool stretch_pairs = stretch > 0;
        for (std::size_t i = 0; i < length && stretch_pairs; ++i)
            if (i + std::min<std::uint64_t>(stretch, 64) >= length && ((site.mismatch_mask >> i) & 1u))
                stretch_pairs = false;
        const bool end_pairs = ((site.mismatch_mask >> (length - 1)) & 1u) == 0;
        if (end_pairs && (mm <= rules.binding_mismatches || stretch_pairs)) {
            judged.push_back(k);
            pairs.push_back({f.plus.primers[site.primer], pending[k].text});
            distinct[{site.primer, pending[k].text}] = 1;
        }
    }
    ref.distinct_pairs = distinct.size();
    if (rules.energy) {
        ThermoConditions at_body = rules.energy->conditions;
        at_body.temperature = body_temperature;
        const std::vector<double> energies = binding_energies(pairs, at_body, pool, Control{});
        for (std::size_t j = 0; j < judged.size(); ++j) {
            StrandSite& site = pending[judged[j]].site;
            if (!std::isnan(energies[j])) site.free_energy = energies[j];
            site.binds = std::isnan(energies[j]) || energies[j] <= rules.energy->cutoff;
        }
        for (Pending& p : pending) p.site.wrong_length = p.site.wrong_length && p.site.binds;
    }

    for (const Pending& p : pending) {
        ref.sites.push_back(p.site);
        ref.site_texts.push_back(p.text);
    }
    // Every binding plus site with every binding minus site of its template.
    for (std::size_t k = 0; k < ref.sites.size(); ++k) {
        StrandSite& a = ref.sites[k];
        if (a.strand != Strand::plus || !a.binds) continue;
        for (std::size_t l = 0; l < ref.sites.size(); ++l) {
            StrandSite& b = ref.sites[l];
            if (b.strand != Strand::minus || !b.binds || b.template_index != a.template_index) continue;
            if (b.start < a.end || b.end > a.start + rules.max_product_length) continue;
            if (a.on_target && b.on_target) continue;
            a.in_product = b.in_product = true;
            Product p;
            p.plus_site = static_cast<std::uint32_t>(k);
            p.minus_site = static_cast<std::uint32_t>(l);
            p.length = b.end - a.start;
            p.mismatches = ones(a.mismatch_mask) + ones(b.mismatch_mask);
            if (a.free_energy && b.free_energy) p.free_energy = std::max(*a.free_energy, *b.free_energy);
            ref.products.push_back(p);
        }
    }
    return ref;
}

// Random reading frames, one per template, in all three modes.
inline std::vector<Coding> random_codings(std::mt19937_64& rng, std::size_t templates) {
    std::vector<Coding> out;
    for (std::size_t t = 0; t < templates; ++t)
        out.push_back(Coding{static_cast<std::uint8_t>(rng() % 3), rng() % 40, static_cast<std::uint8_t>(rng() % 3)});
    return out;
}

} // namespace keldra::testing
