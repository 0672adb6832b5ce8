// Local search: the guarantees on random instances against brute-force
// optima, the swap and drop rules on small fixtures, and interruption.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "design/greedy.hpp"
#include "design/local_search.hpp"
#include "message_of.hpp"
#include "register_state.hpp"
#include "selection_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Adds up in the order of the set, so sets with the same members in another order may differ in
// the last bits.
double cost_of(const std::vector<double>& costs, const std::vector<std::uint64_t>& set) {
    double total = 0;
    for (std::uint64_t c : set) total += costs[c];
    return total;
}

// Builds the start set for the search. exp(-cost) turns low costs into high weights and stays
// positive for the costs used here: cost 0 gives 1, cost 2 about 0.135. The picks keep their
// greedy order.
std::vector<std::uint64_t> greedy_cover(const CoverageMatrix& m, const std::vector<double>& costs, ThreadPool& pool) {
    std::vector<double> weights(costs.size());
    for (std::size_t c = 0; c < costs.size(); ++c) weights[c] = std::exp(-costs[c]);
    const GreedyResult g = greedy_select(m, weights, {}, {}, GreedyOptions{}, pool, Control{});
    std::vector<std::uint64_t> set;
    for (const GreedyPick& p : g.picks) set.push_back(p.candidate);
    return set;
}

TEST(LocalSearch, RandomInstancesKeepCoverageAndNeverWorsen) {
    std::mt19937_64 rng(31);
    ThreadPool pool(3);
    const Control control;
    int greedy_optimal = 0, search_optimal = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const std::uint64_t rows = 14, columns = 30;
        const CoverageMatrix m = random_coverage(rng, rows, columns, 0.12);
        std::vector<double> costs(rows);
        for (auto& c : costs) c = static_cast<double>(rng() % 3);
        const std::vector<std::uint64_t> start = greedy_cover(m, costs, pool);
        // The reference is what the start set covers, not all 30 templates, because a random
        // matrix may have templates that no candidate covers.
        const std::vector<std::uint64_t> required = union_of(m, start);
        LocalSearchOptions options;
        options.seed = 1 + trial;
        options.iterations = 30;
        const LocalSearchResult r = local_search(m, costs, {}, {}, start, options, pool, control);
        const std::string where = "trial " + std::to_string(trial);
        EXPECT_TRUE(contains(union_of(m, r.set), required)) << where;
        EXPECT_EQ(r.covered, count_bits(union_of(m, r.set))) << where;
        EXPECT_LE(r.set.size(), start.size()) << where;
        // Size comes before cost: a smaller set may cost more, so costs are compared only at equal
        // size. The small margin absorbs rounding from different summation orders.
        if (r.set.size() == start.size()) {
            EXPECT_LE(r.cost, cost_of(costs, start) + 1e-9) << where;
        }
        EXPECT_DOUBLE_EQ(r.cost, cost_of(costs, r.set)) << where;
        EXPECT_FALSE(r.interrupted) << where;
        for (std::uint64_t c : r.set) EXPECT_GT(m.count(c), 0u) << where;

        // The same seed and input must repeat the whole run, counters included, although the pool
        // has three threads.
        const LocalSearchResult again = local_search(m, costs, {}, {}, start, options, pool, control);
        EXPECT_EQ(again.set, r.set) << where;
        EXPECT_EQ(again.improvements, r.improvements) << where;
        EXPECT_EQ(again.swaps, r.swaps) << where;

        const std::uint64_t optimum = brute_force_cover_size(m, required);
        EXPECT_EQ(smallest_cover_size(m, required), optimum) << where;  // the benchmarks' optimum
        greedy_optimal += start.size() == optimum;
        search_optimal += r.set.size() == optimum;
    }
    // No single trial promises the optimum. Over the 60 trials the search has to reach it strictly
    // more often than its greedy start.
    EXPECT_GT(search_optimal, greedy_optimal);
}

TEST(LocalSearch, SwapsAndDrops) {
    ThreadPool pool(2);
    const Control control;
    // One start set with the exact result expected from it. The order of set matters, and the last
    // three numbers are the expected counters.
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint64_t>> rows;
        std::vector<double> costs;
        std::vector<std::uint64_t> start;
        std::uint64_t iterations;
        std::vector<std::uint64_t> set;
        std::uint64_t dropped, swaps, ruin_iterations;
    };
    // In the third case candidate 2 covers all that 0 covers at cost 2 instead of 3, and takes its
    // place in the order, giving {2, 1}. In the fourth, 10 iterations are requested but none runs;
    // the cheaper candidate comes in through a swap alone.
    const std::vector<Case> cases = {
        {"a member covered by the others is dropped at the start", {{0, 1}, {1}, {2}}, {1, 1, 1}, {0, 1, 2}, 0,
         {0, 2}, 1, 0, 0},
        {"the costliest redundant member goes first", {{0, 1}, {0, 1}}, {1, 2}, {0, 1}, 0, {0}, 1, 0, 0},
        {"a cheaper candidate replaces a member", {{0, 1}, {2}, {0, 1, 3}}, {3, 1, 2}, {0, 1}, 0, {2, 1}, 0, 1,
         0},
        {"a start of one member runs no ruin iteration", {{0, 1}, {0, 1}}, {2, 1}, {0}, 10, {1}, 0, 1, 0},
        // Swapping 0 for 2 leaves 1 without a template of its own; the empty
        // candidate 3 then replaces it, and the last drop removes it.
        {"no member that covers nothing", {{0, 1}, {2}, {0, 1, 2}, {}}, {5, 4, 4.5, 1}, {0, 1}, 0, {2}, 1, 2, 0},
    };
    for (const Case& c : cases) {
        const CoverageMatrix m = listed(4, c.rows);
        LocalSearchOptions options;
        // With 0 iterations only the drop and swap steps run, so the counters show their work
        // alone.
        options.iterations = c.iterations;
        const LocalSearchResult r = local_search(m, c.costs, {}, {}, c.start, options, pool, control);
        EXPECT_EQ(r.set, c.set) << c.name;
        EXPECT_EQ(r.dropped, c.dropped) << c.name;
        EXPECT_EQ(r.swaps, c.swaps) << c.name;
        EXPECT_EQ(r.iterations, c.ruin_iterations) << c.name;
        EXPECT_DOUBLE_EQ(r.cost, cost_of(c.costs, c.set)) << c.name;
        // No quality function is passed, so the sum must stay exactly zero.
        EXPECT_EQ(r.quality, 0.0) << c.name;
    }
}

TEST(LocalSearch, RuinAndRecreate) {
    ThreadPool pool(2);
    const Control control;
    // Three pairs {2k, 2k+1} and candidates that each cover one template:
    // the start of six singles shrinks to the three pairs.
    std::vector<std::vector<std::uint64_t>> rows = {{0, 1}, {2, 3}, {4, 5}};
    // Candidate 3 + t covers template t alone, so the start set 3 to 8 covers all six templates
    // with no redundant member to drop.
    for (std::uint64_t t = 0; t < 6; ++t) rows.push_back({t});
    const CoverageMatrix m = listed(6, rows);
    // With equal costs no swap is cheaper, so the gain has to come from fewer members.
    const std::vector<double> costs(9, 1.0);
    const std::vector<std::uint64_t> start = {3, 4, 5, 6, 7, 8};
    LocalSearchOptions options;
    options.iterations = 40;
    options.remove_share = 1;  // all but one member go in each ruin step
    const LocalSearchResult r = local_search(m, costs, {}, {}, start, options, pool, control);
    // Sorted because only the members matter here, not the order in which they were put back.
    std::vector<std::uint64_t> set = r.set;
    std::sort(set.begin(), set.end());
    EXPECT_EQ(set, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_GE(r.improvements, 1u);
    EXPECT_EQ(r.iterations, 40u);  // three members still leave room to ruin
    EXPECT_EQ(r.covered, 6u);

    // Another seed gives a result of the same size here.
    options.seed = 99;
    EXPECT_EQ(local_search(m, costs, {}, {}, start, options, pool, control).set.size(), 3u);
}

// The noisy weights, four candidates at a time where the processor allows,
// against the rule written out one candidate at a time: every weight equal
// bit for bit, over lengths around the vector width and a design-sized one,
// with candidates that have no base weight (0, negative, NaN) among them.
TEST(LocalSearch, NoisyWeightsFollowTheRule) {
    // Written as !(base > 0) so that NaN gives 0 as well; base <= 0 would let it through. The
    // shift by 11 leaves 53 bits, which a double holds exactly, so u lies in [0, 1). Noise 0.2 on
    // base 0.5 thus gives a weight from 0.5 up to about 0.6. The products wrap modulo 2^64.
    const auto rule = [](std::uint64_t seed, std::uint64_t it, std::uint64_t c, double noise, double base) {
        if (!(base > 0)) return 0.0;
        const std::uint64_t x = seed ^ (it * 0x9e3779b97f4a7c15ULL) ^ (c * 0xbf58476d1ce4e5b9ULL);
        std::uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z = z ^ (z >> 31);
        const double u = static_cast<double>(z >> 11) / 9007199254740992.0;  // 2^53
        // The order of operations is part of the rule: another grouping could round differently
        // and fail the comparison of bits.
        return (u * noise + 1) * base;
    };
    std::mt19937_64 rng(2027);
    // Infinity is the one value here that counts as a base weight, since it is greater than 0.
    const double odd[] = {0.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()};
    for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 20000u}) {
        std::vector<double> base(n);
        for (std::size_t c = 0; c < n; ++c)
            base[c] = rng() % 6 == 0 ? odd[rng() % 4] : std::exp(-static_cast<double>(rng() % 2000) / 1000.0);
        // Noise 0 must return the base weight unchanged, and the seed with all bits set exercises
        // the full width of the integer mixing.
        for (const auto& [seed, it, noise] : {std::tuple{1ull, 0ull, 0.2}, std::tuple{~0ull, 19ull, 1.5},
                                              std::tuple{0x5eedull, 123456789ull, 0.0},
                                              std::tuple{7ull, 3ull, std::numeric_limits<double>::infinity()}}) {
            // Filled with -1, which the rule never returns, so an entry that was not written is
            // noticed.
            std::vector<double> weights(n, -1.0);
            noisy_weights(seed, it, noise, base, weights);
            for (std::size_t c = 0; c < n; ++c) {
                const double expected = rule(seed, it, c, noise, base[c]);
                // Bits are compared because == would accept -0.0 for 0.0 and reject a NaN that
                // matches.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(weights[c]), std::bit_cast<std::uint64_t>(expected))
                    << "candidate " << c << " of " << n << ", seed " << seed;
            }
        }
    }
}

// The vector path must leave the registers' upper halves clear: threads
// started afterwards inherit them, and the pool's loops then ran 40 to 60 %
// slower.
TEST(LocalSearch, NoisyWeightsLeaveTheUpperHalvesClear) {
    if (!test::upper_halves_in_use().has_value()) GTEST_SKIP() << "the processor does not report the registers in use";
    // 20001 is 4 * 5000 + 1, so one candidate is left over after the groups of four.
    std::vector<double> base(20001, 0.5), weights(base.size());
    noisy_weights(3, 1, 0.2, base, weights);
    // The result is optional, and an empty one does not equal false, so a missing report would
    // fail here too.
    EXPECT_EQ(test::upper_halves_in_use(), false);
}

TEST(LocalSearch, QualityBreaksCostTies) {
    ThreadPool pool(1);
    const Control control;
    const CoverageMatrix m = listed(2, {{0, 1}, {0, 1}});
    // Costs and coverage are equal, so only quality separates the two: candidate 0 sums to 0.2 +
    // 0.2 = 0.4, candidate 1 to 0.3 + 0.4 = 0.7. One swap has to bring in candidate 1.
    const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return c == 0 ? 0.2 : 0.3 + 0.1 * t; };
    std::vector<std::vector<std::uint32_t>> prepared;
    LocalSearchOptions options;
    options.iterations = 0;
    options.quality_weight = 1;
    // The span does not own its templates, so each call's list is copied for the check at the end.
    options.prepare = [&](std::uint64_t, std::span<const std::uint32_t> ts) { prepared.emplace_back(ts.begin(), ts.end()); };
    const LocalSearchResult r =
        local_search(m, std::vector<double>{1, 1}, {}, quality, std::vector<std::uint64_t>{0}, options, pool, control);
    EXPECT_EQ(r.set, (std::vector<std::uint64_t>{1}));
    EXPECT_DOUBLE_EQ(r.quality, 0.3 + 0.4);
    EXPECT_EQ(r.swaps, 1u);
    ASSERT_FALSE(prepared.empty());
    for (const auto& ts : prepared) EXPECT_EQ(ts, (std::vector<std::uint32_t>{0, 1}));
}

TEST(LocalSearch, DecideHookConfirmsRows) {
    ThreadPool pool(2);
    const Control control;
    // Candidate 2 would replace 0 more cheaply, but its row loses template 1 once decided.
    CoverageMatrix m = listed(3, {{0, 1}, {2}, {0, 1}});
    std::vector<std::vector<std::uint64_t>> asked;
    LocalSearchOptions options;
    options.iterations = 0;
    // Clearing bit 1 leaves candidate 2 with template 0 only. Replacing candidate 0 by it would
    // lose template 1, so the swap that looked cheaper must not happen.
    options.decide = [&](std::span<const std::uint64_t> cs, std::span<const std::uint64_t>) {
        asked.emplace_back(cs.begin(), cs.end());
        for (std::uint64_t c : cs)
            if (c == 2) m.row(2)[0] &= ~std::uint64_t{2};
    };
    const LocalSearchResult r =
        local_search(m, std::vector<double>{2, 1, 1}, {}, {}, std::vector<std::uint64_t>{0, 1}, options, pool, control);
    EXPECT_EQ(r.set, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(r.swaps, 0u);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), (std::vector<std::uint64_t>{0, 1}));  // the start set, first of all
}

TEST(LocalSearch, InterruptionKeepsTheSet) {
    ThreadPool pool(2);
    // Candidate 3 covers everything for the cost of one member, so the start set is far from the
    // best. Its return unchanged shows that the stop was obeyed.
    const CoverageMatrix m = listed(3, {{0}, {1}, {2}, {0, 1, 2}});
    const std::vector<double> costs = {1, 1, 1, 1};
    const std::vector<std::uint64_t> start = {0, 1, 2};
    std::atomic<bool> cancel{true};
    Control control;
    control.cancel = &cancel;
    // The stop has to be seen with no ruin iterations requested as well as with five. It is
    // reported in the result, not thrown, and the set still comes with its coverage.
    for (std::uint64_t iterations : {0, 5}) {
        LocalSearchOptions options;
        options.iterations = iterations;
        const LocalSearchResult r = local_search(m, costs, {}, {}, start, options, pool, control);
        EXPECT_TRUE(r.interrupted) << iterations;
        EXPECT_EQ(r.set, start) << iterations;
        EXPECT_EQ(r.iterations, 0u) << iterations;
        EXPECT_EQ(r.covered, 3u) << iterations;
    }
    // An R interrupt is not a stop: it leaves the search.
    cancel = false;
    // This exception must reach the caller with its message intact, whereas the cancel flag
    // returns a result. The flag is cleared first so that it cannot end the search before the
    // check is called.
    control.check = [] { throw std::runtime_error("interrupted by the user"); };
    LocalSearchOptions options;
    EXPECT_EQ(message_of([&] { local_search(m, costs, {}, {}, start, options, pool, control); }),
              "interrupted by the user");
}

TEST(LocalSearch, ArgumentErrors) {
    ThreadPool pool(1);
    const Control control;
    const CoverageMatrix m = listed(2, {{0}, {1}});
    const std::vector<double> costs = {1, 1}, infinite = {1, INFINITY};
    const std::vector<std::uint64_t> start = {0, 1};
    // Arguments are taken by value, so each call below can change one of them and keep the others
    // valid. The matrix stays fixed at two candidates and two templates.
    auto run = [&](std::vector<double> c, std::vector<std::uint8_t> a, QualityFunction q,
                   std::vector<std::uint64_t> s, LocalSearchOptions o) {
        return message_of([&] { local_search(m, c, a, q, s, o, pool, control); });
    };
    LocalSearchOptions plain, qualities, none, too_much, nan_share;
    qualities.quality_weight = 1;
    none.remove_share = 0;
    too_much.remove_share = 1.5;
    // NaN fails every ordered comparison, so a check for values outside the range would miss it
    // unless written to demand a value inside.
    nan_share.remove_share = std::nan("");
    // An empty list of gate decisions is accepted and allows every candidate, but a list of the
    // wrong length is refused. One entry is too short for two candidates.
    EXPECT_EQ(run({1}, {}, {}, start, plain), "every candidate needs a cost");
    EXPECT_EQ(run(costs, {1}, {}, start, plain), "every candidate needs a gate decision");
    EXPECT_EQ(run(costs, {}, {}, start, qualities), "a quality weight needs qualities");
    for (const auto& o : {none, too_much, nan_share})
        EXPECT_EQ(run(costs, {}, {}, start, o), "the share to remove must be in (0, 1]");
    // Three ways for a start member to be refused: candidate 2 does not exist in a matrix of two
    // rows, a gate decision of 0 excludes candidate 1, and so does an infinite cost.
    EXPECT_EQ(run(costs, {}, {}, {0, 2}, plain), "the start set has a candidate that is not allowed");
    EXPECT_EQ(run(costs, {1, 0}, {}, start, plain), "the start set has a candidate that is not allowed");
    EXPECT_EQ(run(infinite, {}, {}, start, plain), "the start set has a candidate that is not allowed");
    // An empty start set is valid input and has nothing to keep covered.
    EXPECT_EQ(run(costs, {}, {}, {}, plain), "(no exception)");
}

} // namespace
