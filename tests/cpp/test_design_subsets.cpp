// Best subsets against every subset of small sets, the lower bound against
// brute-force covers, and the reasons for uncovered templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "design/subsets.hpp"
#include "message_of.hpp"
#include "selection_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Tests best subsets, the independent lower bound and the explanation of uncovered templates
// against answers found by brute force or worked out by hand. For best subsets, an enumeration
// keeps one running winner per size, and the exact search must match its coverage, merit and
// members, while the heuristic may only equal or trail its coverage. The bound is compared with
// the smallest cover and its templates are checked pair by pair. Random cases come from fixed
// seeds, so a trial number in a failure message identifies the same input on each run with the
// same helpers.
struct Best {
    std::uint64_t covered = 0;
    double merit = 0;
    std::vector<std::uint64_t> positions;
    bool found = false;
};

// Every subset of each size, compared in lexicographic order of positions.
std::vector<Best> every_subset(const CoverageMatrix& m, const std::vector<std::uint64_t>& set,
                               const std::vector<double>& merits) {
    const std::size_t n = set.size();
    // Indexed by subset size; entry 0 stays unfound because the masks start at 1.
    std::vector<Best> best(n + 1);
    std::vector<std::vector<std::uint64_t>> subsets;
    // Stores all 2^n - 1 non-empty subsets, 1023 for the 10 members used at most here, so keep
    // sets small; the shift also needs n below 64.
    for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << n); ++mask) {
        std::vector<std::uint64_t> p;
        for (std::size_t i = 0; i < n; ++i)
            if ((mask >> i) & 1u) p.push_back(i);
        subsets.push_back(p);
    }
    // Mask order is not lexicographic: {1, 2} is mask 6 and {0, 3} is mask 9. Sorting puts {0, 3}
    // first, so that on a tie the earlier positions stay.
    std::sort(subsets.begin(), subsets.end());
    for (const auto& p : subsets) {
        std::vector<std::uint64_t> rows;
        double merit = 0;
        for (std::uint64_t i : p) {
            rows.push_back(set[i]);
            if (!merits.empty()) merit += merits[i];
        }
        // A candidate repeated in the set adds nothing to the union, though its merit is summed
        // once for each position.
        const std::uint64_t covered = count_bits(union_of(m, rows));
        Best& b = best[p.size()];
        // The found flag lets the first subset in even when it covers nothing and has no merit;
        // otherwise such a size would keep an empty list of positions. Later subsets need more
        // coverage, or equal coverage and a merit larger by over 1e-12.
        if (!b.found || covered > b.covered || (covered == b.covered && merit > b.merit + 1e-12))
            b = Best{covered, merit, p, true};
    }
    return best;
}

TEST(BestSubsets, ExhaustiveAgainstEverySubset) {
    std::mt19937_64 rng(4);
    const Control control;
    for (int trial = 0; trial < 60; ++trial) {
        // Zero columns can occur, and more than 64 make a row span two words.
        const std::uint64_t rows = 1 + rng() % 14, columns = rng() % 90;
        const CoverageMatrix m = random_coverage(rng, rows, columns, 0.02 + 0.3 * (trial % 4) / 4.0);
        std::vector<std::uint64_t> set;
        const std::uint64_t n = 1 + rng() % 10;
        for (std::uint64_t i = 0; i < n; ++i) set.push_back(rng() % rows);  // repeats are allowed
        std::vector<double> merits;
        // Every third trial runs without merits. The others use multiples of 0.5, whose sums are
        // exact in binary, so that equal merits are true ties.
        if (trial % 3 != 0)
            for (std::uint64_t i = 0; i < n; ++i) merits.push_back(static_cast<double>(rng() % 4) * 0.5);
        const std::vector<Best> expected = every_subset(m, set, merits);
        // A limit equal to the set size keeps every size within the exact search.
        const std::vector<SubsetResult> got = best_subsets(m, set, merits, SubsetOptions{n}, control, nullptr);
        ASSERT_EQ(got.size(), n);
        for (std::uint64_t s = 1; s <= n; ++s) {
            const SubsetResult& r = got[s - 1];
            const std::string where = "trial " + std::to_string(trial) + ", size " + std::to_string(s);
            EXPECT_EQ(r.size, s) << where;
            EXPECT_TRUE(r.exact) << where;
            EXPECT_EQ(r.covered, expected[s].covered) << where;
            EXPECT_DOUBLE_EQ(r.merit, expected[s].merit) << where;
            std::vector<std::uint64_t> rows;
            // Turns positions into candidates, so a repeated candidate can appear twice. Comparing
            // members checks the tie rule as well as the coverage.
            for (std::uint64_t p : expected[s].positions) rows.push_back(set[p]);
            EXPECT_EQ(r.members, rows) << where;
        }
    }
}

TEST(BestSubsets, HeuristicNeverBeatsTheExactAnswer) {
    std::mt19937_64 rng(9);
    const Control control;
    ThreadPool pool(3);
    std::uint64_t sizes = 0, matched = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const std::uint64_t n = 2 + rng() % 11, columns = 1 + rng() % 100;
        const CoverageMatrix m = random_coverage(rng, n, columns, 0.05 + 0.1 * (trial % 3));
        std::vector<std::uint64_t> set(n);
        // Position and candidate are the same number here, which is what allows merits to be
        // indexed by candidate in the check below.
        for (std::uint64_t i = 0; i < n; ++i) set[i] = i;
        std::vector<double> merits;
        if (trial % 2)
            for (std::uint64_t i = 0; i < n; ++i) merits.push_back(-static_cast<double>(rng() % 5));
        const auto exact = best_subsets(m, set, merits, SubsetOptions{n}, control, nullptr);
        // A limit one below the set size turns the exact search off for all sizes, including those
        // under the limit. Odd trials also run it on the pool.
        const auto heuristic = best_subsets(m, set, merits, SubsetOptions{n - 1}, control, trial % 2 ? &pool : nullptr);
        ASSERT_EQ(heuristic.size(), n);
        for (std::uint64_t s = 1; s <= n; ++s) {
            const SubsetResult& h = heuristic[s - 1];
            const std::string where = "trial " + std::to_string(trial) + ", size " + std::to_string(s);
            EXPECT_FALSE(h.exact) << where;
            EXPECT_EQ(h.size, s) << where;
            ASSERT_EQ(h.members.size(), s) << where;
            EXPECT_TRUE(std::is_sorted(h.members.begin(), h.members.end())) << where;
            EXPECT_EQ(std::adjacent_find(h.members.begin(), h.members.end()), h.members.end()) << where;
            EXPECT_EQ(h.covered, count_bits(union_of(m, h.members))) << where;
            double merit = 0;
            for (std::uint64_t c : h.members) merit += merits.empty() ? 0 : merits[c];
            EXPECT_DOUBLE_EQ(h.merit, merit) << where;
            // Only coverage is bounded by the exact answer: a subset with less coverage may well
            // have the larger merit.
            EXPECT_LE(h.covered, exact[s - 1].covered) << where;
            ++sizes;
            // Counts the sizes where the heuristic ties the exact coverage. The final check wants
            // more than 80 percent, so 400 sizes would need at least 321 matches.
            matched += h.covered == exact[s - 1].covered;
        }
    }
    // Swaps from the greedy prefix reach the best coverage on most sizes.
    EXPECT_GT(matched * 10, sizes * 8);
}

TEST(BestSubsets, TiesAndLimits) {
    const Control control;
    // Positions 0 and 1 cover the same two templates; 2 covers one of them.
    CoverageMatrix m(3, 3, 1 << 20);
    // Candidate 2 is the only one covering template 2, so a single member covers at most two
    // templates and a pair needs candidate 2 to reach all three.
    m.set(0, 0), m.set(0, 1), m.set(1, 0), m.set(1, 1), m.set(2, 2);
    const std::vector<std::uint64_t> set = {0, 1, 2};
    struct Case {
        const char* name;
        std::vector<double> merits;
        // The set has three members, so 3 gives exact results and anything lower gives heuristic
        // ones.
        std::uint64_t limit;
        std::vector<std::uint64_t> best_single;
        bool exact;
    };
    const std::vector<Case> cases = {
        {"no merits: the first subset stays", {}, 3, {0}, true},
        {"merits within 1e-12 count as equal", {1.0, 1.0 + 1e-13, 0}, 3, {0}, true},
        {"a larger merit wins the tie", {1.0, 1.0 + 1e-9, 0}, 3, {1}, true},
        {"the heuristic swaps to a larger merit", {1.0, 2.0, 0}, 2, {1}, false},
        {"the heuristic makes no equal swap without merits", {}, 2, {0}, false},
        {"a limit of 0 searches every size heuristically", {}, 0, {0}, false},
    };
    for (const Case& c : cases) {
        const auto r = best_subsets(m, set, c.merits, SubsetOptions{c.limit}, control, nullptr);
        ASSERT_EQ(r.size(), 3u) << c.name;
        EXPECT_EQ(r[0].members, c.best_single) << c.name;
        EXPECT_EQ(r[0].covered, 2u) << c.name;
        EXPECT_EQ(r[1].covered, 3u) << c.name;
        EXPECT_EQ(r[2].covered, 3u) << c.name;
        for (const auto& s : r) EXPECT_EQ(s.exact, c.exact) << c.name;
    }
    // An empty set is valid input and gives no results rather than an error.
    EXPECT_TRUE(best_subsets(m, {}, {}, SubsetOptions{}, control, nullptr).empty());
    // Merits are either left out or given one per member; one merit for three members is refused.
    EXPECT_EQ(message_of([&] { best_subsets(m, set, std::vector<double>{1}, SubsetOptions{}, control, nullptr); }),
              "every member of the set needs a merit");
    EXPECT_EQ(message_of([&] { best_subsets(m, std::vector<std::uint64_t>{3}, {}, SubsetOptions{}, control, nullptr); }),
              "the set has an unknown candidate");
}

// A set far too large to enumerate walks deep without the call stack and
// stops at a poll.
TEST(BestSubsets, DeepEnumerationStopsAtThePoll) {
    const std::uint64_t n = 3000;
    CoverageMatrix m(n, 64, 1 << 24);
    for (std::uint64_t c = 0; c < n; ++c) m.set(c, c % 64);
    std::vector<std::uint64_t> set(n);
    for (std::uint64_t i = 0; i < n; ++i) set[i] = i;
    // The flag is set before the call, so the search must notice it at a poll instead of running
    // through 2^3000 subsets.
    std::atomic<bool> cancel{true};
    Control control;
    control.cancel = &cancel;
    EXPECT_THROW(best_subsets(m, set, {}, SubsetOptions{n}, control, nullptr), Cancelled);
    // Cleared so that the next call can end only through the check hook.
    cancel = false;
    int checks = 0;
    control.check = [&] {
        // The first check returns and lets the search go on; the second throws. A final count of 2
        // shows that nothing polled again after the exception.
        if (++checks == 2) throw TimedOut();
    };
    EXPECT_THROW(best_subsets(m, set, {}, SubsetOptions{n}, control, nullptr), TimedOut);
    EXPECT_EQ(checks, 2);
}

TEST(IndependentBound, NeverAboveTheSmallestCover) {
    std::mt19937_64 rng(12);
    ThreadPool pool(3);
    const Control control;
    std::uint64_t tight = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const std::uint64_t rows = 1 + rng() % 12, columns = 1 + rng() % 80;
        const CoverageMatrix m = random_coverage(rng, rows, columns, 0.03 + 0.1 * (trial % 3));
        std::vector<std::uint8_t> allowed;
        if (trial % 2)
            for (std::uint64_t c = 0; c < rows; ++c) allowed.push_back(rng() % 4 != 0);
        std::vector<std::uint64_t> universe;
        if (trial % 3 == 1) {
            // The universe is a packed mask, one bit per template; bits past the last column stay
            // clear.
            universe.assign(m.words_per_row, 0);
            for (std::uint64_t t = 0; t < columns; ++t)
                if (rng() % 2) universe[t / 64] |= std::uint64_t{1} << (t % 64);
        }
        const LowerBound b = independent_bound(m, allowed, universe, pool, control);
        // What the allowed candidates can cover of the universe.
        std::vector<std::uint64_t> usable;
        for (std::uint64_t c = 0; c < rows; ++c)
            if (allowed.empty() || allowed[c]) usable.push_back(c);
        // Templates that no allowed candidate covers are left out, since no cover could reach them
        // and the brute-force size would have no meaning.
        std::vector<std::uint64_t> need = union_of(m, usable);
        if (!universe.empty())
            for (std::size_t w = 0; w < need.size(); ++w) need[w] &= universe[w];
        const std::uint64_t smallest = brute_force_cover_size(m, need, allowed);
        const std::string where = "trial " + std::to_string(trial);
        EXPECT_EQ(b.bound, b.templates.size()) << where;
        EXPECT_LE(b.bound, smallest) << where;
        // A bound of 0 would pass the check above every time, so the test also counts how often
        // the bound meets the smallest cover and wants more than 20 of the 80 trials.
        tight += b.bound == smallest;
        for (std::size_t i = 0; i < b.templates.size(); ++i) {
            const std::uint64_t t = b.templates[i];
            EXPECT_TRUE((need[t / 64] >> (t % 64)) & 1u) << where;
            // No usable candidate may cover two of the listed templates. Each then needs a
            // candidate of its own, which is why their number cannot exceed the size of a cover.
            for (std::size_t j = 0; j < i; ++j)
                for (std::uint64_t c : usable)
                    EXPECT_FALSE(m.covers(c, t) && m.covers(c, b.templates[j])) << where;
        }
    }
    EXPECT_GT(tight, 20u);
}

TEST(IndependentBound, OrderAndErrors) {
    ThreadPool pool(2);
    const Control control;
    // Template 2 has one covering candidate, 0 and 1 three; candidate 1 links 0 and 2.
    CoverageMatrix m(3, 4, 1 << 20);
    m.set(0, 0), m.set(0, 1), m.set(1, 0), m.set(1, 1), m.set(1, 2), m.set(2, 0), m.set(2, 1);
    // Taking template 2 first rules out 0 and 1, which candidate 1 also covers. Template 3 has no
    // candidate and is not listed.
    const LowerBound b = independent_bound(m, {}, {}, pool, control);
    EXPECT_EQ(b.templates, (std::vector<std::uint64_t>{2}));
    // Without candidate 1, templates 0 and 1 both have candidates 0 and 2; the lower index wins
    // the tie and excludes the other.
    const LowerBound without = independent_bound(m, std::vector<std::uint8_t>{1, 0, 1}, {}, pool, control);
    EXPECT_EQ(without.templates, (std::vector<std::uint64_t>{0}));  // template 2 has no allowed cover
    EXPECT_EQ(message_of([&] { independent_bound(m, std::vector<std::uint8_t>{1}, {}, pool, control); }),
              "every candidate needs a gate decision");
    // Four templates fit in one word, so a mask of two words is refused.
    EXPECT_EQ(message_of([&] { independent_bound(m, {}, std::vector<std::uint64_t>{1, 1}, pool, control); }),
              "the universe does not fit the coverage");
}

TEST(ExplainUncovered, StatusReasonsAndErrors) {
    // Templates: 0 covered by the set; 1 no candidate; 2 only reason 1 (twice) and reason 0 (once);
    // 3 a reasonless candidate and an excluded one; 4 reasons 0 and 1 once each.
    CoverageMatrix m(5, 5, 1 << 20);
    m.set(0, 0), m.set(0, 3);     // reasonless
    m.set(1, 2), m.set(1, 4);     // reason 1
    m.set(2, 2), m.set(2, 3);     // reason 1
    m.set(3, 2), m.set(3, 4);     // reason 0
    m.set(4, 0);                  // reason 2
    const std::vector<std::int32_t> reasons = {-1, 1, 1, 0, 2};
    // A packed mask with only bit 0 set: template 0 is covered.
    const std::vector<std::uint64_t> covered = {1};
    const Unreached u = explain_uncovered(m, reasons, 3, covered);
    EXPECT_EQ(u.status, (std::vector<std::uint8_t>{0, 1, 2, 3, 2}));
    // Template 2 meets reason 1 twice and reason 0 once, so 1 is its main reason. Template 4 meets
    // each once, and the lower reason wins.
    EXPECT_EQ(u.main_reason, (std::vector<std::int32_t>{-1, -1, 1, -1, 0}));
    // Each reason counts templates, not candidates, and only those of status 2. Reason 1 gets
    // templates 2 and 4, although two candidates give it for template 2 and one for template 3.
    // Reason 2 stays at 0 because its candidate covers only template 0, which is already covered.
    EXPECT_EQ(u.reason_counts, (std::vector<std::uint64_t>{2, 2, 0}));
    // With two reasons the valid values are -1, 0 and 1, so candidate 4's reason 2 is refused.
    EXPECT_EQ(message_of([&] { explain_uncovered(m, reasons, 2, covered); }), "a reason is out of range");
    EXPECT_EQ(message_of([&] { explain_uncovered(m, std::vector<std::int32_t>{-1}, 3, covered); }),
              "every candidate needs a reason");
    // An empty mask is an error here, whereas the bound takes an empty universe to mean every
    // template.
    EXPECT_EQ(message_of([&] { explain_uncovered(m, reasons, 3, std::vector<std::uint64_t>{}); }),
              "the covered templates do not fit");
}

} // namespace
