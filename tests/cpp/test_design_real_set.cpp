// Set selection on the coverage of candidates on the wood mouse sequences:
// the lazy picks against the exhaustive ones, and what local search and
// best subsets keep of the greedy cover.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/greedy.hpp"
#include "design/local_search.hpp"
#include "design/subsets.hpp"
#include "search/sites.hpp"
#include "selection_support.hpp"
#include "shared_data.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Builds one coverage matrix from the 18-mers of the shared records and sends it through the whole
// selection chain, skipping when no records load. Greedy selection runs lazily and exhaustively at
// two quality weights and must make the same picks. A plain greedy run then gives the start set
// for local search, whose result goes to best subsets and is held against the lower bound. Each
// later check relies on the set the stage before it produced.
TEST(SelectionRealSet, WoodMouseCandidates) {
    const auto records = fixtures::shared_fasta("woodmouse-cytb.fa");
    if (records.empty()) GTEST_SKIP() << "no woodmouse-cytb.fa";
    ThreadPool pool(3);
    const Control control;
    std::vector<Template> templates;
    std::vector<Primer> primers;
    for (const auto& r : records) {
        templates.emplace_back(r.sequence, r.name, Region{0, r.sequence.size()});
        // 18-mers of every sequence at a stride, so that candidates differ in what they cover.
        for (std::size_t p = 0; p + 18 <= r.sequence.size(); p += 29)
            primers.emplace_back(std::string_view(r.sequence).substr(p, 18), r.name);
    }
    const TemplateSet set(std::move(templates), &pool, control);
    SearchRules rules;
    rules.max_n = 2;
    const CoverageMatrix base =
        find_coverage(primers, set, rules, pool, std::uint64_t{1} << 26, {}, control, SearchMethod::automatic);
    std::vector<double> weights(base.rows), costs(base.rows);
    for (std::uint64_t c = 0; c < base.rows; ++c) {
        // Costs cycle through 0 to 3, so weights repeat (candidate 5 costs 1 and weighs about
        // 0.37) and equal scores are decided by the tie rule.
        costs[c] = static_cast<double>(c % 4);
        weights[c] = std::exp(-costs[c]);
    }
    const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, 17); };

    for (double quality_weight : {0.0, 1.5}) {
        std::vector<std::uint64_t> picks[2];
        for (int mode = 0; mode < 2; ++mode) {
            // The decide hook clears bits in this copy, so each mode needs its own or the second
            // would start from rows already thinned.
            CoverageMatrix m = base;
            GreedyOptions options;
            options.quality_weight = quality_weight;
            options.exhaustive = mode == 1;
            // Confirming a row drops a fixed fifth of its templates.
            options.decide = [&m](std::span<const std::uint64_t> cs, std::span<const std::uint64_t> mask) {
                // The hash depends on the pair alone, so the bits a row loses don't depend on when
                // or how often it is confirmed.
                for (std::uint64_t c : cs)
                    for (std::uint64_t t = 0; t < m.columns; ++t)
                        if ((mask.empty() || ((mask[t / 64] >> (t % 64)) & 1u)) && pair_hash(c, t, 3) < 0.2)
                            m.row(c)[t / 64] &= ~(std::uint64_t{1} << (t % 64));
                };
            const GreedyResult r = greedy_select(m, weights, {}, quality, options, pool, control);
            for (const GreedyPick& p : r.picks) picks[mode].push_back(p.candidate);
            EXPECT_EQ(r.stop, GreedyStop::complete);
        }
        // Compares the order of the picks too, not just the chosen set.
        EXPECT_EQ(picks[0], picks[1]) << "quality weight " << quality_weight;
        ASSERT_FALSE(picks[0].empty());
    }

    const GreedyResult g = greedy_select(base, weights, {}, {}, GreedyOptions{}, pool, control);
    std::vector<std::uint64_t> start;
    for (const GreedyPick& p : g.picks) start.push_back(p.candidate);
    EXPECT_EQ(g.coverable, count_bits(union_of(base, start)));
    const LocalSearchResult l = local_search(base, costs, {}, {}, start, LocalSearchOptions{}, pool, control);
    // Swaps and drops may change the members but must not lose a template the greedy set covered.
    EXPECT_TRUE(contains(union_of(base, l.set), union_of(base, start)));
    EXPECT_LE(l.set.size(), start.size());
    const auto subsets = best_subsets(base, l.set, {}, SubsetOptions{}, control, &pool);
    ASSERT_EQ(subsets.size(), l.set.size());
    // The last entry is the full set, so its coverage must be what local search reported.
    EXPECT_EQ(subsets.back().covered, l.covered);
    EXPECT_LE(independent_bound(base, {}, {}, pool, control).bound, l.set.size());
}

} // namespace
