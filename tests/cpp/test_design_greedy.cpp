// Greedy selection: the lazy heap against the exhaustive scan on random
// fixtures, the endings and tie rules on small ones, and interruption.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "design/greedy.hpp"
#include "message_of.hpp"
#include "selection_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

std::vector<std::uint64_t> picked(const GreedyResult& r) {
    std::vector<std::uint64_t> out;
    for (const GreedyPick& p : r.picks) out.push_back(p.candidate);
    return out;
}

// Clears a fixed pseudo-random share of the bits it is asked about.
DecideHook clearing_hook(CoverageMatrix& m, double share, std::uint64_t salt) {
    // Captures the matrix by reference, so the hook must not outlive it. Whether a bit goes
    // depends only on candidate, template and salt, not on when or how often it is asked. This
    // lets the lazy and the exhaustive run ask in different orders and still arrive at the same
    // rows.
    return [&m, share, salt](std::span<const std::uint64_t> candidates, std::span<const std::uint64_t> mask) {
        for (std::uint64_t c : candidates)
            for (std::uint64_t t = 0; t < m.columns; ++t) {
                // An empty mask asks about the whole row.
                const bool asked = mask.empty() || ((mask[t / 64] >> (t % 64)) & 1u);
                if (asked && m.covers(c, t) && pair_hash(c, t, salt) < share)
                    m.row(c)[t / 64] &= ~(std::uint64_t{1} << (t % 64));
            }
    };
}

// Runs each random problem twice, lazily and exhaustively, and demands the same picks with the
// same numbers. The remainders of the trial number switch the features on and off with different
// periods, so that they meet in many combinations.
TEST(GreedySelect, LazyGivesTheExhaustivePicks) {
    ThreadPool pool(3);
    const Control control;
    std::mt19937_64 rng(20260101);
    // The repeated 1.0 makes ties frequent. Zero and NaN mark candidates that must not be picked;
    // only every third trial draws from the full list, the others from its first three values.
    const std::vector<double> weight_levels = {0.5, 1.0, 1.0, 2.0, 0.0, std::nan("")};
    int with_decide = 0;
    for (int trial = 0; trial < 240; ++trial) {
        // There may be no templates at all, while there is always at least one candidate.
        const std::uint64_t rows = 1 + rng() % 120, columns = rng() % 200;
        const double density = 0.01 + 0.2 * static_cast<double>(rng() % 100) / 100.0;
        const CoverageMatrix base = random_coverage(rng, rows, columns, density);
        std::vector<double> weights(rows);
        std::vector<std::uint8_t> allowed;
        for (auto& w : weights) w = weight_levels[rng() % (trial % 3 == 0 ? weight_levels.size() : 3)];
        if (trial % 4 == 1)
            for (std::uint64_t c = 0; c < rows; ++c) allowed.push_back(rng() % 5 != 0);
        std::vector<std::uint64_t> covered;
        if (trial % 5 == 2) {
            covered.assign(base.words_per_row, 0);
            for (std::uint64_t t = 0; t < columns; ++t)
                if (rng() % 4 == 0) covered[t / 64] |= std::uint64_t{1} << (t % 64);
        }
        const bool qualities = trial % 2 == 1;
        const bool decide = trial % 3 != 2;
        // Two trials in three have the hook, 160 of the 240, which the check after the loop relies
        // on.
        with_decide += decide;
        const std::uint64_t salt = rng();
        const QualityFunction quality = [salt](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, salt + 1); };
        // Trials with a remainder of 2 get 0.9 together with the templates covered already, so
        // those count towards a target that is not trivial.
        const double shares[] = {1.0, 0.5, 0.9, 0.0, 1.0};
        GreedyOptions options;
        options.quality_weight = qualities ? 0.5 + static_cast<double>(rng() % 4) : 0;
        options.share = shares[trial % 5];
        options.max_primers = trial % 7 == 3 ? 3 : 0;
        options.covered = covered;

        GreedyResult results[2];
        std::vector<std::vector<std::uint64_t>> prepared[2];
        for (int mode = 0; mode < 2; ++mode) {
            // A copy per mode, because the decide hook clears bits in it. A shared matrix would
            // hand the second run rows that the first had already decided.
            CoverageMatrix m = base;
            GreedyOptions o = options;
            o.exhaustive = mode == 1;
            if (decide) o.decide = clearing_hook(m, 0.3, salt);
            // Records the templates of each call, so that the calls can be counted and their order
            // checked below.
            o.prepare = [&, mode](std::uint64_t, std::span<const std::uint32_t> ts) {
                prepared[mode].emplace_back(ts.begin(), ts.end());
            };
            results[mode] = greedy_select(m, weights, allowed, qualities ? quality : QualityFunction{}, o, pool, control);
        }
        const GreedyResult& lazy = results[0];
        const GreedyResult& full = results[1];
        const std::string where = "trial " + std::to_string(trial);
        // Must stop on a difference, because the loop below indexes both lists by the length of
        // the lazy one.
        ASSERT_EQ(picked(lazy), picked(full)) << where;
        for (std::size_t i = 0; i < lazy.picks.size(); ++i) {
            // Exact equality of doubles: both modes have to add up the same terms in the same
            // order.
            EXPECT_EQ(lazy.picks[i].gain, full.picks[i].gain) << where;
            EXPECT_EQ(lazy.picks[i].new_templates, full.picks[i].new_templates) << where;
            EXPECT_EQ(lazy.picks[i].covered, full.picks[i].covered) << where;
        }
        EXPECT_EQ(lazy.stop, full.stop) << where;
        EXPECT_EQ(lazy.coverable, full.coverable) << where;
        EXPECT_EQ(lazy.covered, full.covered) << where;
        // The heap may save evaluations but must not add any.
        EXPECT_LE(lazy.evaluations, full.evaluations) << where;
        // One prepare call goes with each evaluation, and without qualities there are neither.
        EXPECT_EQ(lazy.evaluations, qualities ? prepared[0].size() : 0u) << where;
        for (const auto& ts : prepared[0]) EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << where;
    }
    EXPECT_GT(with_decide, 100);
}

// A plain greedy written from the rule: every step scores every usable
// candidate on the uncovered templates, ties to the lower index.
TEST(GreedySelect, PicksTheBestScoreOfEveryStep) {
    ThreadPool pool(2);
    const Control control;
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 60; ++trial) {
        const std::uint64_t rows = 1 + rng() % 60, columns = 1 + rng() % 150;
        const CoverageMatrix m = random_coverage(rng, rows, columns, 0.05);
        std::vector<double> weights(rows);
        for (auto& w : weights) w = static_cast<double>(1 + rng() % 3);
        // Alternates between pure counting and qualities. With a weight of 2, a template of
        // quality 0.25 is worth 2 x 0.25 + 1 = 1.5.
        const double qw = trial % 2 ? 2.0 : 0.0;
        const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, 5); };
        GreedyOptions options;
        options.quality_weight = qw;
        const GreedyResult r = greedy_select(m, weights, {}, quality, options, pool, control);

        std::vector<std::uint64_t> covered(m.words_per_row, 0), expected;
        for (;;) {
            // Starting at 0 with a strict comparison does two things: a candidate without new
            // templates is never taken, which ends the loop, and among equal scores the lowest
            // index stays.
            double best = 0;
            std::uint64_t best_c = rows;
            for (std::uint64_t c = 0; c < rows; ++c) {
                double s = 0;
                for (std::uint64_t t = 0; t < columns; ++t)
                    if (m.covers(c, t) && !((covered[t / 64] >> (t % 64)) & 1u)) s += qw * quality(c, t) + 1;
                s *= weights[c];
                if (s > best) best = s, best_c = c;
            }
            if (best_c == rows) break;
            expected.push_back(best_c);
            for (std::uint64_t w = 0; w < m.words_per_row; ++w) covered[w] |= m.row(best_c)[w];
        }
        EXPECT_EQ(picked(r), expected) << "trial " << trial;
        EXPECT_EQ(r.stop, GreedyStop::complete);
        // All weights are positive and all candidates allowed, so whatever the greedy covers at
        // its end is all that could be covered.
        EXPECT_EQ(r.coverable, count_bits(covered));
    }
}

// One small problem and its expected ending. `rows` lists the templates of each candidate, and
// `coverable` counts the templates covered already together with those that usable candidates can
// reach.
struct EndingCase {
    const char* name;
    std::vector<std::vector<std::uint64_t>> rows;
    std::vector<double> weights;
    std::vector<std::uint8_t> allowed;
    double share;
    std::uint64_t max_primers;
    std::vector<std::uint64_t> covered;  // templates covered already
    std::vector<std::uint64_t> picks;
    GreedyStop stop;
    std::uint64_t coverable;
};

TEST(GreedySelect, EndingsAndTies) {
    // Six templates; candidate 0 and 1 tie on {0, 1, 2}, 2 covers {3, 4}, 3 covers {5}.
    const std::vector<std::vector<std::uint64_t>> rows = {{0, 1, 2}, {0, 1, 2}, {3, 4}, {5}};
    // The share refers to all six templates: 0.5 needs 3, and 0.8 needs 4.8, so 5. The order of
    // the endings shows where two apply at once: a target met by the last allowed pick is reported
    // as `target`, and a limit reached with nothing left as `complete`. A weight can outdo a
    // larger gain: candidate 2 with weight 2 scores 4 against 3.
    const std::vector<EndingCase> cases = {
        {"share 0 picks nothing", rows, {1, 1, 1, 1}, {}, 0.0, 0, {}, {}, GreedyStop::target, 6},
        {"share 1 runs to the end", rows, {1, 1, 1, 1}, {}, 1.0, 0, {}, {0, 2, 3}, GreedyStop::complete, 6},
        {"a tie goes to the lower index", rows, {1, 1, 1, 1}, {}, 0.5, 0, {}, {0}, GreedyStop::target, 6},
        {"a heavier weight wins the tie", rows, {1, 1.5, 1, 1}, {}, 0.5, 0, {}, {1}, GreedyStop::target, 6},
        {"weights decide before gains", rows, {1, 1, 2, 1}, {}, 1.0, 0, {}, {2, 0, 3}, GreedyStop::complete, 6},
        {"no usable candidate", rows, {0, -1, std::nan(""), 1}, {1, 1, 1, 0}, 1.0, 0, {4}, {},
         GreedyStop::complete, 1},
        {"disallowed candidates are passed over", rows, {1, 1, 1, 1}, {0, 1, 0, 1}, 1.0, 0, {}, {1, 3},
         GreedyStop::complete, 4},
        {"the limit with coverable templates left", rows, {1, 1, 1, 1}, {}, 1.0, 2, {}, {0, 2},
         GreedyStop::max_primers, 6},
        {"the limit when nothing is left", rows, {1, 1, 1, 1}, {}, 1.0, 3, {}, {0, 2, 3}, GreedyStop::complete, 6},
        {"the target reached by the last allowed pick", rows, {1, 1, 1, 1}, {}, 0.8, 2, {}, {0, 2},
         GreedyStop::target, 6},
        {"one pick even when the target is met", rows, {1, 1, 1, 1}, {}, 0.5, 0, {0, 1, 2, 3}, {2},
         GreedyStop::target, 6},
        {"covered templates earn nothing", rows, {1, 1, 1, 1}, {}, 1.0, 0, {0, 1}, {2, 0, 3}, GreedyStop::complete,
         6},
        {"an empty matrix", {}, {}, {}, 1.0, 0, {}, {}, GreedyStop::complete, 0},
    };
    ThreadPool pool(2);
    const Control control;
    for (const EndingCase& c : cases) {
        const CoverageMatrix m = listed(c.rows.empty() ? 0 : 6, c.rows);
        // Left empty when the case names no templates, which the greedy takes as nothing covered.
        std::vector<std::uint64_t> covered;
        if (!c.covered.empty()) {
            covered.assign(m.words_per_row, 0);
            for (std::uint64_t t : c.covered) covered[t / 64] |= std::uint64_t{1} << t;
        }
        GreedyOptions options;
        options.share = c.share;
        options.max_primers = c.max_primers;
        options.covered = covered;
        // The endings must not depend on how the best candidate is found, so both modes run every
        // case.
        for (bool exhaustive : {false, true}) {
            options.exhaustive = exhaustive;
            const GreedyResult r = greedy_select(m, c.weights, c.allowed, {}, options, pool, control);
            EXPECT_EQ(picked(r), c.picks) << c.name;
            EXPECT_EQ(r.stop, c.stop) << c.name;
            EXPECT_EQ(r.coverable, c.coverable) << c.name;
            // Without a quality function the score is a count, and counts are not evaluations.
            EXPECT_EQ(r.evaluations, 0u) << c.name;
            std::uint64_t flags = 0;
            for (bool b : r.covered) flags += b;
            // The covered count of a pick includes the templates covered before the run. Without
            // picks only those are flagged.
            EXPECT_EQ(flags, r.picks.empty() ? c.covered.size() : r.picks.back().covered) << c.name;
        }
    }
}

// Keys that all tie, in chunks of the initial pass with a chunk between
// them that holds none: every candidate covers a template of its own, so
// the picks are the usable candidates in ascending order.
TEST(GreedySelect, TiedKeysAcrossEmptyChunks) {
    ThreadPool pool(3);
    const Control control;
    const std::uint64_t n = 700;
    CoverageMatrix m(n, n, std::uint64_t{1} << 30);
    for (std::uint64_t c = 0; c < n; ++c) m.set(c, c);
    std::vector<double> weights(n, 1.0);
    // Candidates 256 to 511 become unusable, which empties the middle one of three stretches. The
    // remaining 700 - 256 = 444 are expected in ascending order.
    std::fill(weights.begin() + 256, weights.begin() + 512, 0.0);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t c = 0; c < n; ++c)
        if (weights[c] > 0) expected.push_back(c);
    // Shared by both runs on purpose: what the first leaves in it must not affect the second.
    GreedyScratch scratch;
    for (int run = 0; run < 2; ++run) {
        const GreedyResult r = greedy_select(m, weights, {}, {}, GreedyOptions{}, pool, control, scratch);
        EXPECT_EQ(picked(r), expected) << "run " << run;
        EXPECT_EQ(r.stop, GreedyStop::complete);
    }
}

TEST(GreedySelect, PickRecords) {
    ThreadPool pool(1);
    const Control control;
    const CoverageMatrix m = listed(5, {{0, 1}, {1, 2, 3, 4}});
    GreedyOptions options;
    options.quality_weight = 1;
    const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return c == 0 ? 1.0 : 0.25 * t; };
    // Candidate 1: 2 x ((0.25 + 1) + (0.5 + 1) + (0.75 + 1) + (1 + 1)) = 13; then candidate 0 scores 3 x 1 on {0}.
    const GreedyResult r = greedy_select(m, std::vector<double>{3, 2}, {}, quality, options, pool, control);
    ASSERT_EQ(r.picks.size(), 2u);
    EXPECT_EQ(r.picks[0].candidate, 1u);
    EXPECT_DOUBLE_EQ(r.picks[0].gain, 13.0);
    EXPECT_EQ(r.picks[0].new_templates, 4u);
    EXPECT_EQ(r.picks[0].covered, 4u);
    EXPECT_EQ(r.picks[1].candidate, 0u);
    // Template 1 is covered by now, so only template 0 counts: 3 x (1 + 1) = 6. At the start
    // candidate 0 scored 3 x (2 + 2) = 12, just below the 13 of candidate 1, which is why it comes
    // second.
    EXPECT_DOUBLE_EQ(r.picks[1].gain, 6.0);
    EXPECT_EQ(r.picks[1].new_templates, 1u);
    EXPECT_EQ(r.picks[1].covered, 5u);
    EXPECT_EQ(r.covered, std::vector<bool>(5, true));
    // A lower limit only, since a candidate may be evaluated again after a pick has changed what
    // is uncovered.
    EXPECT_GE(r.evaluations, 2u);
    EXPECT_STREQ(greedy_stop_name(GreedyStop::max_primers), "max_primers");
    EXPECT_STREQ(greedy_stop_name(GreedyStop::interrupted), "interrupted");
}

TEST(GreedySelect, DecideHookShrinksRows) {
    ThreadPool pool(2);
    const Control control;
    // Candidate 0 looks best but its row turns out empty; candidate 1 loses template 3.
    for (bool exhaustive : {false, true}) {
        // Built anew for each mode, because the hook changes it. Once decided, the rows are {},
        // {2} and {0, 1}, so candidate 2 wins with two templates and candidate 1 adds the last
        // one.
        CoverageMatrix m = listed(5, {{0, 1, 2, 3, 4}, {2, 3}, {0, 1}});
        std::vector<std::vector<std::uint64_t>> calls;
        GreedyOptions options;
        options.exhaustive = exhaustive;
        options.decide = [&](std::span<const std::uint64_t> cs, std::span<const std::uint64_t> mask) {
            calls.emplace_back(cs.begin(), cs.end());
            EXPECT_TRUE(mask.empty() || mask.size() == m.words_per_row);
            if (!mask.empty()) {
                // With five templates the bits 0 to 4 may be set; shifting them out must leave
                // nothing.
                EXPECT_EQ(mask[0] >> 5, 0u) << "the mask has no bit past the last template";
            }
            for (std::uint64_t c : cs) {
                // Clears the whole row whatever the mask asks for. Repeated calls change nothing
                // more, so it does not matter how often a candidate is decided.
                if (c == 0) m.row(0)[0] = 0;
                if (c == 1) m.row(1)[0] &= ~std::uint64_t{1 << 3};
            }
        };
        const GreedyResult r = greedy_select(m, std::vector<double>{1, 1, 1}, {}, {}, options, pool, control);
        EXPECT_EQ(picked(r), (std::vector<std::uint64_t>{2, 1}));
        EXPECT_EQ(r.stop, GreedyStop::complete);
        // Counts the decided rows: templates 3 and 4 had appeared only in bits that the hook
        // cleared.
        EXPECT_EQ(r.coverable, 3u);
        EXPECT_EQ(r.covered, (std::vector<bool>{true, true, true, false, false}));
        EXPECT_FALSE(calls.empty());
    }
}

TEST(GreedySelect, TheRecountConfirmsRowsInBatches) {
    ThreadPool pool(2);
    const Control control;
    // 150 candidates with one template each; only even candidates keep theirs.
    CoverageMatrix m(150, 150, 1 << 20);
    for (std::uint64_t c = 0; c < 150; ++c) m.set(c, c);
    std::vector<std::size_t> batches;
    GreedyOptions options;
    options.share = 0.01;  // two templates: the target is met after the second pick
    options.decide = [&](std::span<const std::uint64_t> cs, std::span<const std::uint64_t> mask) {
        // Calls without a mask belong to picks being taken, so only the masked questions are
        // collected.
        if (!mask.empty()) batches.push_back(cs.size());
        // An odd candidate has one template, so clearing its word empties the row.
        for (std::uint64_t c : cs)
            if (c % 2 == 1) m.row(c)[c / 64] = 0;
    };
    // Falling weights, so that the lazy picks ask about few candidates.
    std::vector<double> weights(150);
    // All weights differ, so the order is fixed without ties: 0 is picked, 1 turns out empty, and
    // 2 is picked next.
    for (std::uint64_t c = 0; c < 150; ++c) weights[c] = 1000.0 - static_cast<double>(c);
    const GreedyResult r = greedy_select(m, weights, {}, {}, options, pool, control);
    EXPECT_EQ(picked(r), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(r.stop, GreedyStop::target);
    // The even half of the 150. The selection stops long before it reaches most rows, so they have
    // to be confirmed separately before they can be counted.
    EXPECT_EQ(r.coverable, 75u);
    // The lazy picks asked about 0, 1 and 2 one at a time; the recount in batches of 64.
    ASSERT_EQ(batches.size(), 6u);
    // The picks have confirmed 3 of the 150 rows; the other 147 come as 64 + 64 + 19.
    EXPECT_EQ(batches[batches.size() - 3], 64u);
    EXPECT_EQ(batches[batches.size() - 2], 64u);
    EXPECT_EQ(batches.back(), 147u - 128u);
}

TEST(GreedySelect, ArgumentErrors) {
    ThreadPool pool(1);
    const Control control;
    // Seventy templates take two mask words, so the single word in `wrong_covered` is too short.
    const CoverageMatrix m = listed(70, {{0}, {69}});
    const std::vector<double> weights = {1, 1};
    const std::vector<std::uint64_t> wrong_covered = {0};
    auto run = [&](std::vector<double> w, std::vector<std::uint8_t> a, QualityFunction q, GreedyOptions o) {
        return message_of([&] { greedy_select(m, w, a, q, o, pool, control); });
    };
    GreedyOptions plain, qualities, nan_share, high_share, covered;
    qualities.quality_weight = 1;
    nan_share.share = std::nan("");
    high_share.share = 1.5;
    covered.covered = wrong_covered;
    EXPECT_EQ(run({1}, {}, {}, plain), "every candidate needs a weight");
    EXPECT_EQ(run(weights, {1}, {}, plain), "every candidate needs a gate decision");
    EXPECT_EQ(run(weights, {}, {}, qualities), "a quality weight needs qualities");
    EXPECT_EQ(run(weights, {}, {}, nan_share), "the required share must be in [0, 1]");
    EXPECT_EQ(run(weights, {}, {}, high_share), "the required share must be in [0, 1]");
    EXPECT_EQ(run(weights, {}, {}, covered), "the templates covered already do not fit the coverage");
    EXPECT_EQ(run({1}, {1}, {}, high_share), "every candidate needs a weight");  // the first check wins
    EXPECT_EQ(run(weights, {}, {}, plain), "(no exception)");  // no quality function is needed without a weight
}

TEST(GreedySelect, InterruptionKeepsThePicksSoFar) {
    ThreadPool pool(2);
    // Forty candidates of one template each: forty iterations.
    CoverageMatrix m(40, 40, 1 << 20);
    for (std::uint64_t c = 0; c < 40; ++c) m.set(c, c);
    std::vector<double> weights(40);
    // Distinct falling weights also mean that the picks of an interrupted run can be checked
    // against 0, 1, 2 and so on.
    for (std::uint64_t c = 0; c < 40; ++c) weights[c] = 100.0 - static_cast<double>(c);  // picks in index order

    enum Way { deadline, cancel_flag, hook_throws_cancelled, hook_throws_timed_out };
    for (Way way : {deadline, cancel_flag, hook_throws_cancelled, hook_throws_timed_out}) {
        // Created anew for each way, so that a flag raised in one round does not stop the next.
        std::atomic<bool> cancel{false};
        Control control;
        control.cancel = &cancel;
        int checks = 0;
        control.check = [&] { ++checks; };
        GreedyOptions options;
        std::uint64_t taken = 0;
        options.decide = [&](std::span<const std::uint64_t>, std::span<const std::uint64_t> mask) {
            if (!mask.empty()) return;  // a pick is taken
            // Acts on the fifth pick and on no later one.
            if (++taken != 5) return;
            // Moved into the past while the selection is running, so the call has to look at this
            // object and not at a copy made when it started.
            if (way == deadline) control.deadline = Deadline(SteadyClock::now()) - std::chrono::seconds(1);
            if (way == cancel_flag) cancel = true;
            if (way == hook_throws_cancelled) throw Cancelled();
            if (way == hook_throws_timed_out) throw TimedOut();
        };
        const GreedyResult r = greedy_select(m, weights, {}, {}, options, pool, control);
        EXPECT_EQ(r.stop, GreedyStop::interrupted) << way;
        // A poll comes at iteration 16; a hook that throws ends the fifth pick before it is recorded.
        const std::size_t expected = way == deadline || way == cancel_flag ? 15 : 4;
        ASSERT_EQ(r.picks.size(), expected) << way;
        for (std::size_t i = 0; i < r.picks.size(); ++i) EXPECT_EQ(r.picks[i].candidate, i);
        std::uint64_t flags = 0;
        for (bool b : r.covered) flags += b;
        // Not an equality, which leaves room for a template whose pick was cut off before it was
        // recorded.
        EXPECT_GE(flags, r.picks.size()) << way;
        EXPECT_GE(checks, 1) << way;
    }
}

TEST(GreedySelect, OtherErrorsLeaveTheOperation) {
    ThreadPool pool(1);
    const CoverageMatrix m = listed(3, {{0}, {1}, {2}});
    Control control;
    GreedyOptions options;
    // Needed for the failing function to be called at all; with a weight of 0 no quality is asked
    // for.
    options.quality_weight = 1;
    // An ordinary error must reach the caller. Only cancelling and running out of time during the
    // selection turn into the `interrupted` ending.
    const QualityFunction failing = [](std::uint64_t, std::uint64_t) -> double { throw std::runtime_error("bad"); };
    EXPECT_EQ(message_of([&] { greedy_select(m, std::vector<double>{1, 1, 1}, {}, failing, options, pool, control); }),
              "bad");
    // A deadline passed before the call stops the initial pass, which is not part of the selection.
    control.deadline = Deadline(SteadyClock::now()) - std::chrono::seconds(1);
    EXPECT_THROW(greedy_select(m, std::vector<double>{1, 1, 1}, {}, {}, GreedyOptions{}, pool, control), TimedOut);
}

} // namespace
