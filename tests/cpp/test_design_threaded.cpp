// The selection algorithms give the same answers on one worker and on many:
// their parallel passes write only their own slots and per-worker scratch.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "design/greedy.hpp"
#include "design/local_search.hpp"
#include "design/subsets.hpp"
#include "selection_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

TEST(SelectionThreaded, SameAnswersOnOneWorkerAndOnMany) {
    ThreadPool one(1), many(4);
    const Control control;
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 6; ++trial) {
        // Enough rows for many chunks of each parallel pass.
        const CoverageMatrix m = random_coverage(rng, 3000, 150, 0.01);
        std::vector<double> weights(m.rows), costs(m.rows);
        for (std::uint64_t c = 0; c < m.rows; ++c) {
            costs[c] = static_cast<double>(rng() % 3);
            weights[c] = 1.0 / (1.0 + costs[c]);
        }
        const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, 9); };
        GreedyOptions options;
        options.quality_weight = trial % 2 ? 1.0 : 0.0;
        const GreedyResult g1 = greedy_select(m, weights, {}, quality, options, one, control);
        const GreedyResult g4 = greedy_select(m, weights, {}, quality, options, many, control);
        std::vector<std::uint64_t> set1, set4;
        for (const GreedyPick& p : g1.picks) set1.push_back(p.candidate);
        for (const GreedyPick& p : g4.picks) set4.push_back(p.candidate);
        ASSERT_EQ(set1, set4);

        const LowerBound b1 = independent_bound(m, {}, {}, one, control);
        const LowerBound b4 = independent_bound(m, {}, {}, many, control);
        EXPECT_EQ(b1.templates, b4.templates);

        LocalSearchOptions local;
        local.iterations = 5;
        local.quality_weight = options.quality_weight;
        const LocalSearchResult l1 = local_search(m, costs, {}, quality, set1, local, one, control);
        const LocalSearchResult l4 = local_search(m, costs, {}, quality, set1, local, many, control);
        EXPECT_EQ(l1.set, l4.set);
        EXPECT_EQ(l1.swaps, l4.swaps);

        const SubsetOptions heuristic{0};
        const auto s1 = best_subsets(m, l1.set, {}, heuristic, control, &one);
        const auto s4 = best_subsets(m, l1.set, {}, heuristic, control, &many);
        ASSERT_EQ(s1.size(), s4.size());
        for (std::size_t i = 0; i < s1.size(); ++i) EXPECT_EQ(s1[i].members, s4[i].members);
    }
}

} // namespace
