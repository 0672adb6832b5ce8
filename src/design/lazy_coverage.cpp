#include "design/lazy_coverage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <utility>
#include <vector>

#include "design/bits.hpp"
#include "search/scan.hpp"

namespace keldra {

LazyCoverage::LazyCoverage(std::span<const Primer> primers_, const TemplateSet& templates_, SiteFilter filter_,
                           const SearchRules& rules_, const GateRules& gate_rules_,
                           const ThermoConditions& conditions_, std::shared_ptr<EnergyCache> cache_,
                           ThreadPool& pool, std::uint64_t budget, const Control& control)
    : primers(primers_), templates(&templates_), filter(std::move(filter_)), rules(rules_),
      gate_rules(gate_rules_), conditions(conditions_), cache(std::move(cache_)),
      coverage(ungated_rows(pool, budget, control)), decided(primers_.size(), templates_.size(), budget) {}

// The gate's 3'-end rule costs one AND, so it is applied here already; only
// the energies wait for `decide`.
CoverageMatrix LazyCoverage::ungated_rows(ThreadPool& pool, std::uint64_t budget, const Control& control) const {
    // The search reports only sites that pair on its own 3'-end positions
    // (and none with a mismatch when it allows none), so when those include
    // the gate's, the gate's rule rejects nothing: the search then runs with
    // the caller's filter alone, or with none, and marks a template without
    // looking at its sites again. Tens of millions of sites pass here.
    const bool implied = rules.max_mismatches == 0 || (gate_rules.three_prime_mask & ~rules.three_prime_mask) == 0;
    if (implied) return find_coverage(primers, *templates, rules, pool, budget, filter, control, SearchMethod::automatic);
    // The required positions depend on the primer's length alone, which a
    // mask reads up to 64 positions of.
    std::array<std::uint64_t, 65> required{};
    for (std::uint64_t length = 0; length < required.size(); ++length)
        required[length] = required_positions(gate_rules.three_prime_mask, length);
    const SiteFilter ungated = [this, required](unsigned worker, const Match& site) {
        const std::uint64_t length = std::min<std::uint64_t>(primers[site.primer_index].length, 64);
        if ((site.mismatch_mask & required[length]) != 0) return false;
        return !filter || filter(worker, site);
    };
    return find_coverage(primers, *templates, rules, pool, budget, ungated, control, SearchMethod::automatic);
}

void LazyCoverage::decide(std::span<const std::uint64_t> candidates, std::span<const std::uint64_t> mask,
                          ThreadPool& pool, const Control& control) {
    const std::uint64_t words = coverage.words_per_row;
    if (!mask.empty() && mask.size() != words) throw std::invalid_argument("the templates asked for do not fit");
    if (candidates.empty()) return;

    // Counted first, so that the list of a block of candidates on all
    // templates (tens of thousands of pairs) is allocated once, not grown.
    std::size_t open_pairs = 0;
    for (const std::uint64_t c : candidates) {
        if (c >= primers.size()) throw std::invalid_argument("an unknown candidate");
        const auto possible = coverage.row(c);
        const auto done = decided.row(c);
        if (mask.empty()) {
            open_pairs += bits::count_new(possible, done);
            continue;
        }
        for (std::uint64_t i = 0; i < words; ++i)
            open_pairs += static_cast<std::size_t>(std::popcount(possible[i] & ~done[i] & mask[i]));
    }
    if (open_pairs == 0) return;
    std::vector<PrimerTemplate> pairs;
    pairs.reserve(open_pairs);
    for (const std::uint64_t c : candidates) {
        const auto possible = coverage.row(c);
        const auto done = decided.row(c);
        for (std::uint64_t i = 0; i < words; ++i) {
            std::uint64_t open = possible[i] & ~done[i];
            if (!mask.empty()) open &= mask[i];
            for (; open != 0; open &= open - 1)
                pairs.push_back({static_cast<std::uint32_t>(c),
                                 static_cast<std::uint32_t>(i * 64 + static_cast<std::uint64_t>(__builtin_ctzll(open)))});
        }
    }

    // A gate keeps scratch per pool thread, so a pool of another size needs a
    // new one; the energy cache carries over.
    if (!gate || gate_workers != pool.size()) {
        gate = std::make_unique<BindingGate>(primers, *templates, conditions, gate_rules,
                                             static_cast<unsigned>(pool.size()), cache);
        gate_workers = static_cast<std::uint32_t>(pool.size());
    }
    BindingGate& g = *gate;
    const SiteFilter gated = [this, &g](unsigned worker, const Match& site) {
        if (filter && !filter(worker, site)) return false;
        return g.passes(worker, site);
    };
    std::vector<std::uint8_t> kept(pairs.size(), 0);
    const PairCallback keep = [&](unsigned worker, std::uint64_t pair, std::span<const Match> sites) {
        if (best_site(worker, sites, gated) != nullptr) kept[pair] = 1;
    };
    scan_pairs(primers, pairs, *templates, rules, pool, keep, control, ScanKernel::automatic);

    // Only a completed scan changes the matrices, so an interrupted decision
    // leaves its pairs undecided for a later call.
    energies_computed = g.counts().energies_computed;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [c, t] = pairs[k];
        decided.set(c, t);
        if (kept[k] == 0) coverage.words[c * words + t / 64] &= ~(std::uint64_t{1} << (t % 64));
    }
}

} // namespace keldra
