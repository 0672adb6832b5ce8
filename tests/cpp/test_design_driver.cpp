// Design driver: selection on the lazy coverage against the selection
// algorithms on the fully decided matrix, assessment, replacements and
// their qualities.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "design/bits.hpp"
#include "design/design.hpp"
#include "design_support.hpp"
#include "message_of.hpp"
#include "shared_data.hpp"

namespace keldra {
namespace {

using testing::FixtureText;

// Only the seed, the number of candidates and the number of families vary. The 30 templates fit
// into one 64-bit mask word.
testing::FixtureText driver_texts(std::uint64_t seed, std::size_t candidates, std::uint64_t families) {
    testing::RelatedShape shape;
    shape.templates = 30;
    shape.candidates = candidates;
    shape.families = families;
    shape.family_mutation = 0.15;
    shape.mutation = 0.02;
    return testing::related_fixture(seed, shape);
}

// Texts, options and a cost per candidate for the driver tests. `make` gives the lazy design under
// test, `decided` the same design with its pairs decided up front, which serves as the reference.
struct DriverFixture : testing::PreparedTexts {
    DesignOptions options;
    std::vector<double> costs;

    // One seed drives both the texts and the costs, so a fixture is named completely by its seed
    // and sizes.
    explicit DriverFixture(std::uint64_t seed, std::size_t candidates = 40, std::uint64_t families = 6)
        : DriverFixture(driver_texts(seed, candidates, families), seed) {}
    DriverFixture(FixtureText text, std::uint64_t seed) : PreparedTexts(std::move(text)) {
        options.search.max_mismatches = 1;
        options.gate = GateRules{.cutoff = -13.0, .variant_penalty = 0.5, .three_prime_mask = 1};
        options.cutoff = -13.0;
        options.saturation = -20.0;
        // Turns the local search off, so that a test gets the plain greedy set unless it asks for
        // more.
        options.local.iterations = 0;
        std::mt19937_64 rng(seed);
        // Costs lie between 0 and 1.998 in steps of 0.002. They are drawn per primer, so the
        // primers must be in place first, which the base class has seen to.
        for (std::size_t c = 0; c < primers.size(); ++c) costs.push_back(static_cast<double>(rng() % 1000) / 500.0);
    }

    std::unique_ptr<DesignCoverage> make(ThreadPool& pool) const {
        return std::make_unique<DesignCoverage>(primers, *set, SiteFilter{}, options, pool, Control{});
    }
    // Runs the gate over the whole matrix at once; later selections on this design find no pair
    // left to decide.
    std::unique_ptr<DesignCoverage> decided(ThreadPool& pool) const {
        auto d = make(pool);
        d->decide_all(pool, Control{});
        return d;
    }
};

std::uint64_t covered_count(const DesignResult& r) {
    return static_cast<std::uint64_t>(std::count(r.covered.begin(), r.covered.end(), true));
}

// The selection algorithms run directly on the decided matrix, without hooks.
DesignResult reference_select(DesignCoverage& full, std::span<const double> costs, const DesignOptions& options,
                              std::span<const std::uint8_t> allowed, ThreadPool& pool) {
    // A cheaper candidate weighs more: cost 0 gives weight 1, cost 1.998 about 0.136. The
    // exponential keeps the weight of a finite cost in this range above zero, so no candidate
    // becomes unusable through its cost.
    std::vector<double> weights;
    for (const double c : costs) weights.push_back(std::exp(-c));
    const QualityFunction quality = [&](std::uint64_t c, std::uint64_t t) {
        return full.quality(c, t, pool, Control{});
    };
    std::vector<std::uint64_t> outside(full.lazy.coverage.words_per_row, 0);
    double share = options.share;
    // Templates outside the universe are passed to the greedy as covered already, and the share is
    // rescaled to the whole matrix to make up for them. With 30 templates, 15 of them inside and a
    // share of 0.8, the new share is (15 + 12) / 30 = 0.9: 27 covered templates, of which 12 must
    // come from inside.
    if (!options.universe.empty()) {
        std::uint64_t inside = 0;
        for (std::uint64_t t = 0; t < full.templates->size(); ++t) {
            if ((options.universe[t / 64] >> (t % 64)) & 1u) ++inside;
            else outside[t / 64] |= std::uint64_t{1} << (t % 64);
        }
        const double total = static_cast<double>(full.templates->size());
        share = inside > 0 ? ((total - static_cast<double>(inside)) + static_cast<double>(inside) * options.share) / total
                           : 1.0;
    }
    // The two empty values at the end leave the hooks unset. That is possible because the matrix
    // is decided and no row shrinks while the greedy runs.
    GreedyOptions greedy{options.quality_weight, share, options.max_primers, false, outside, {}, {}};
    const GreedyResult g = greedy_select(full.lazy.coverage, weights, allowed, quality, greedy, pool, Control{});
    DesignResult r;
    for (const GreedyPick& p : g.picks) {
        r.set.push_back(p.candidate);
        // The running count includes the templates passed as covered already, so with a universe
        // the curve does not start from zero.
        r.curve.push_back(p.covered);
    }
    r.stop = g.stop;
    r.coverable = g.coverable;
    // Local search needs a greedy set that aims at full coverage, so a partial share, a limit on
    // primers or a universe skips it, and a set of one member has nothing to improve. The cases
    // "share" and "max primers" ask for 25 iterations and still must not run any.
    if (options.local.iterations != 0 && options.share >= 1 && options.max_primers == 0 && options.universe.empty() &&
        r.set.size() > 1) {
        LocalSearchOptions local = options.local;
        // The design's own quality weight replaces whatever the local options carry, so both
        // stages rate qualities alike.
        local.quality_weight = options.quality_weight;
        r.local = local_search(full.lazy.coverage, costs, allowed, quality, r.set, local, pool, Control{});
        // Only the set is replaced. Curve, stop and coverable still describe the greedy run.
        r.set = r.local.set;
    }
    // Has to follow the local search, since coverage and cost belong to the final set.
    full.measure(r, costs);
    std::vector<double> merits;
    // Merits follow the order of `r.set`, not the candidate numbers, and are negated costs, so
    // that the cheaper subset ranks higher.
    for (const std::uint64_t m : r.set) merits.push_back(-costs[m]);
    r.subsets = best_subsets(full.lazy.coverage, r.set, merits, options.subsets, Control{}, &pool);
    return r;
}

// `select` on the lazy design against the algorithms on the decided matrix.
void expect_reference_answer(DesignCoverage& lazy, DesignCoverage& full, std::span<const double> costs,
                             const DesignOptions& o, const DesignTarget& target, ThreadPool& pool) {
    const auto results = lazy.select(costs, o, {&target, 1}, pool, Control{});
    ASSERT_EQ(results.size(), 1u);
    const DesignResult& got = results[0];
    const DesignResult want = reference_select(full, costs, o, target.allowed, pool);
    // An empty reference would make the comparisons below pass without testing a selection.
    ASSERT_FALSE(want.set.empty());
    EXPECT_EQ(got.set, want.set);
    EXPECT_EQ(got.curve, want.curve);
    // Compared with the curve and not with the set, because the local search may have changed the
    // size of the set.
    EXPECT_EQ(got.greedy_size, want.curve.size());
    EXPECT_EQ(got.stop, want.stop);
    EXPECT_EQ(got.coverable, want.coverable);
    EXPECT_EQ(got.covered, want.covered);
    EXPECT_DOUBLE_EQ(got.cost, want.cost);
    EXPECT_EQ(got.local.iterations, want.local.iterations);
    EXPECT_EQ(got.local.swaps, want.local.swaps);
    // Stops here on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.subsets.size(), want.subsets.size());
    for (std::size_t s = 0; s < got.subsets.size(); ++s) {
        EXPECT_EQ(got.subsets[s].members, want.subsets[s].members);
        EXPECT_EQ(got.subsets[s].covered, want.subsets[s].covered);
    }
    // The bound is a true lower bound on any cover of what the set covers.
    EXPECT_LE(got.bound.bound, got.set.size());
    EXPECT_EQ(got.bound.bound, got.bound.templates.size());
}

TEST(DesignDriverThreaded, SelectOnTheLazyCoverageMatchesTheDecidedMatrix) {
    struct Case {
        const char* name;
        double quality_weight, share;
        std::uint64_t max_primers, iterations;
        bool universe, restrict;
    };
    // Each case turns on what the one before does not: weights on qualities, local search, a
    // candidate filter, and the three settings that switch the local search off again.
    const Case cases[] = {
        {"plain greedy", 0, 1, 0, 0, false, false},
        {"qualities", 0.7, 1, 0, 0, false, false},
        {"local search", 0, 1, 0, 25, false, false},
        {"local search with qualities", 0.5, 1, 0, 25, false, true},
        {"share", 0.3, 0.6, 0, 25, false, false},
        {"max primers", 0, 1, 2, 25, false, false},
        {"universe", 0.2, 0.8, 0, 0, true, false},
    };
    for (const unsigned threads : {1u, 3u}) {
        ThreadPool pool(threads);
        const DriverFixture f(71);
        const auto full = f.decided(pool);
        // One lazy design answers every case in turn, so later cases meet
        // rows and qualities that earlier ones decided.
        const auto lazy = f.make(pool);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            DesignOptions o = f.options;
            o.quality_weight = c.quality_weight;
            o.share = c.share;
            o.max_primers = c.max_primers;
            o.local.iterations = c.iterations;
            if (c.universe) {
                o.universe.assign(full->lazy.coverage.words_per_row, 0);
                // The even templates, 15 of the 30. The case asks for a share of 0.8, so 12 of
                // them have to be covered.
                for (std::uint64_t t = 0; t < f.set->size(); t += 2) o.universe[t / 64] |= std::uint64_t{1} << (t % 64);
            }
            DesignTarget target;
            // Leaves out candidates 1, 5, 9 and so on, 10 of the 40. In the other cases the list
            // stays empty, which allows every candidate.
            if (c.restrict)
                for (std::size_t k = 0; k < f.primers.size(); ++k) target.allowed.push_back(k % 4 != 1);
            expect_reference_answer(*lazy, *full, f.costs, o, target, pool);
        }
        // Laziness is the point: far fewer pairs decided than the search found.
        std::uint64_t decided = 0, possible = 0;
        // Summed after all seven cases, so the lazy total includes whatever any of them had to
        // decide, while the full design decided every pair that the search found.
        for (std::size_t c = 0; c < f.primers.size(); ++c) {
            decided += lazy->lazy.decided.count(c);
            possible += full->lazy.decided.count(c);
        }
        EXPECT_LT(decided, possible);
    }
}

TEST(DesignDriver, RealTemplatesSelectAsOnTheDecidedMatrix) {
    const auto records = fixtures::shared_fasta("woodmouse-cytb.fa");
    if (records.empty()) GTEST_SKIP() << "woodmouse-cytb.fa is not there";
    // The sequences are so alike that one primer binds them all; allowed
    // regions in five staggered windows make a set of several members.
    FixtureText text;
    for (std::size_t t = 0; t < records.size(); ++t) {
        text.templates.push_back(records[t].sequence);
        // Windows of 250 bases start at 0, 150, 300, 450 and 600, so neighbours share 100 bases. A
        // primer in the stretch from 150 to 250 can serve two windows, but none can serve all
        // five, which forces a set of several members.
        text.regions.push_back(Region{(t % 5) * 150, (t % 5) * 150 + 250});
    }
    // Candidates cut from the real sequences, a third with one changed base,
    // so that some pairs bind with mismatches that the gate may refuse.
    std::mt19937_64 rng(19);
    // Runs until there are exactly 60 primers; pieces with letters other than the four bases are
    // drawn again.
    while (text.primers.size() < 60) {
        const std::string& s = text.templates[rng() % text.templates.size()];
        // The start is at most 25 before the end and the length at most 22, so the piece always
        // lies inside the sequence.
        std::string p = s.substr(rng() % (s.size() - 24), 17 + rng() % 6);
        if (p.find_first_not_of("ACGT") != std::string::npos) continue;
        // The drawn base may equal the one it replaces, so nearer a quarter than a third of the
        // primers really differ from their source.
        if (rng() % 3 == 0) p[rng() % p.size()] = "ACGT"[rng() % 4];
        text.primers.push_back(p);
    }
    DriverFixture f(std::move(text), 19);
    // Set before the two designs are built, because they take the options at construction.
    f.options.search.max_mismatches = 2;
    ThreadPool pool(2);
    const auto full = f.decided(pool);
    const auto lazy = f.make(pool);
    std::uint64_t refused = 0;
    // Pairs that were decided but are no longer covered are those the gate refused. If there were
    // none, an undecided row would equal a decided one and the lazy path would go untested.
    for (std::size_t c = 0; c < f.primers.size(); ++c)
        refused += full->lazy.decided.count(c) - full->lazy.coverage.count(c);
    ASSERT_GT(refused, 0u) << "the gate should refuse some pairs that the search finds";
    // Both rounds use the same lazy design, so the second starts from the rows that the first has
    // decided.
    for (const std::uint64_t iterations : {0u, 25u}) {
        SCOPED_TRACE("local search iterations " + std::to_string(iterations));
        DesignOptions o = f.options;
        o.quality_weight = 0.5;
        o.local.iterations = iterations;
        expect_reference_answer(*lazy, *full, f.costs, o, DesignTarget{}, pool);
    }
    const DesignTarget all;
    // Shows that the staggered windows do their work: a set of one member would make the
    // comparison above nearly empty.
    EXPECT_GT(lazy->select(f.costs, f.options, {&all, 1}, pool, Control{})[0].set.size(), 1u);
}

TEST(DesignDriver, SelectChecksAndEdgeCases) {
    const DriverFixture f(72);
    ThreadPool pool(2);
    const auto d = f.make(pool);
    const std::vector<double> short_costs(f.primers.size() - 1, 0.0);
    // No targets are given, yet the call must fail: the costs are checked before the list of
    // targets matters.
    EXPECT_EQ(message_of([&] { d->select(short_costs, f.options, {}, pool, Control{}); }),
              "every candidate needs a cost");
    DesignOptions o = f.options;
    // One word too many; the costs are valid here, so the error can come only from the universe.
    o.universe.assign(d->lazy.coverage.words_per_row + 1, 0);
    EXPECT_EQ(message_of([&] { d->select(f.costs, o, {}, pool, Control{}); }), "the universe does not fit");
    // No targets means no results, and it is not an error.
    EXPECT_TRUE(d->select(f.costs, f.options, {}, pool, Control{}).empty());

    // A universe without templates: everything counts as covered already.
    o.universe.assign(d->lazy.coverage.words_per_row, 0);
    const DesignTarget all;
    // With no template inside, nothing is left to pick, and the greedy ends as complete with an
    // empty set and not as having met a target.
    const auto none = d->select(f.costs, o, {&all, 1}, pool, Control{});
    EXPECT_TRUE(none[0].set.empty());
    EXPECT_EQ(none[0].stop, GreedyStop::complete);

    // best_only: equal results, the first target is completed, the other measured only.
    DesignOptions best = f.options;
    best.best_only = true;
    best.local.iterations = 10;
    // Two equal targets tie on purpose, so the test also fixes that the first of equal results is
    // the one to be completed.
    const DesignTarget two[] = {{}, {}};
    const auto results = d->select(f.costs, best, two, pool, Control{});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].subsets.empty());
    EXPECT_TRUE(results[1].subsets.empty());
    // The bound of a result that was only measured keeps its zero.
    EXPECT_EQ(results[1].bound.bound, 0u);
    EXPECT_EQ(covered_count(results[0]), covered_count(results[1]));
}

TEST(DesignDriver, AFailedCallLeavesTheDesignAnsweringAlike) {
    const DriverFixture f(73);
    ThreadPool pool(2);
    DesignOptions o = f.options;
    o.quality_weight = 0.5;
    o.local.iterations = 10;
    const DesignTarget all;
    // The expected answer comes from a separate design that has never seen a failed call.
    const auto want = f.make(pool)->select(f.costs, o, {&all, 1}, pool, Control{});

    const auto d = f.make(pool);
    // The flag is up before the calls start, so each is stopped early and must pass the exception
    // on instead of returning a partial result.
    std::atomic<bool> cancel{true};
    Control stopped;
    stopped.cancel = &cancel;
    EXPECT_THROW(d->select(f.costs, o, {&all, 1}, pool, stopped), Cancelled);
    const std::vector<std::uint64_t> members{0, 1};
    EXPECT_THROW(d->assess(members, f.costs, {}, {}, pool, stopped), Cancelled);
    // The same design again, now with a fresh Control. Whatever the stopped calls had decided or
    // cached must not change the answer.
    const auto got = d->select(f.costs, o, {&all, 1}, pool, Control{});
    EXPECT_EQ(got[0].set, want[0].set);
    EXPECT_EQ(got[0].covered, want[0].covered);

    // Builds its own design from the primers and templates, so it must reach the same set without
    // any earlier decisions.
    const auto direct = design_direction(f.primers, *f.set, f.costs, {}, o, pool, Control{});
    EXPECT_EQ(direct.set, want[0].set);
    // The single cost does not match the number of candidates, so the error must also surface
    // through this entry point.
    EXPECT_EQ(message_of([&] {
                  design_targets(f.primers, *f.set, std::vector<double>{1.0}, {}, o, {&all, 1}, pool, Control{});
              }),
              "every candidate needs a cost");
}

TEST(DesignDriver, Assess) {
    const DriverFixture f(74);
    ThreadPool pool(2);
    const auto d = f.make(pool);
    // A set may hold a candidate twice: the cost counts both copies, the coverage is that of one.
    const std::vector<std::uint64_t> twice{3, 3};
    const DesignResult r = d->assess(twice, f.costs, {}, {}, pool, Control{});
    EXPECT_DOUBLE_EQ(r.cost, 2 * f.costs[3]);
    // No greedy ran, so the curve is empty, its size is 0 and the stop reason is `complete`.
    EXPECT_TRUE(r.curve.empty());
    EXPECT_EQ(r.greedy_size, 0u);
    EXPECT_EQ(r.stop, GreedyStop::complete);
    // Read after `assess`, so row 3 is compared in the state in which the call left it.
    for (std::uint64_t t = 0; t < f.set->size(); ++t) EXPECT_EQ(r.covered[t], d->lazy.coverage.covers(3, t));

    // An empty set is valid and gives an empty answer: no coverage, no cost, no subsets and a
    // bound of 0.
    const DesignResult empty = d->assess({}, f.costs, {}, {}, pool, Control{});
    EXPECT_EQ(covered_count(empty), 0u);
    EXPECT_EQ(empty.cost, 0.0);
    EXPECT_TRUE(empty.subsets.empty());
    EXPECT_EQ(empty.bound.bound, 0u);

    // The first index past the candidates. It gives the same message as the short cost vector
    // below, since both mean that set and candidates do not match.
    const std::vector<std::uint64_t> unknown{f.primers.size()};
    EXPECT_EQ(message_of([&] { d->assess(unknown, f.costs, {}, {}, pool, Control{}); }),
              "the set does not fit the candidates");
    EXPECT_EQ(message_of([&] { d->assess(twice, std::vector<double>{1}, {}, {}, pool, Control{}); }),
              "the set does not fit the candidates");
    const std::vector<std::uint8_t> short_allowed{1, 1};
    EXPECT_EQ(message_of([&] { d->assess(twice, f.costs, {}, short_allowed, pool, Control{}); }),
              "every candidate needs a gate decision");
}

// Replacements from the rule on the decided matrix: every allowed
// non-member that covers what only the member covers, by cost (NaN last),
// then covered count descending, then index.
std::vector<std::uint64_t> reference_replacements(const DesignCoverage& full, std::span<const std::uint64_t> set,
                                                  std::uint64_t position, std::span<const double> costs,
                                                  std::span<const std::uint8_t> allowed, std::uint64_t k) {
    // Bit t is set when only the member at `position` covers template t. If no bit is set, the
    // loop below accepts every allowed non-member, so the caller has to handle that case itself.
    const auto alone = full.covered_alone(set, position);
    std::vector<std::uint64_t> out;
    for (std::uint64_t c = 0; c < full.candidates.size(); ++c) {
        // Skips all members, including the one to be replaced.
        if (std::find(set.begin(), set.end(), c) != set.end()) continue;
        if (!allowed.empty() && allowed[c] == 0) continue;
        bool covers = true;
        for (std::uint64_t t = 0; t < full.templates->size(); ++t)
            if (((alone[t / 64] >> (t % 64)) & 1u) && !full.lazy.coverage.covers(c, t)) covers = false;
        if (covers) out.push_back(c);
    }
    // The candidates were collected in ascending order and the sort is stable, so the index
    // decides the ties that remain. Nothing in the comparison has to mention it.
    std::stable_sort(out.begin(), out.end(), [&](std::uint64_t a, std::uint64_t b) {
        const bool na = std::isnan(costs[a]), nb = std::isnan(costs[b]);
        // NaN has to be dealt with before the costs are compared: it is neither smaller nor larger
        // than any cost, which would break the ordering the sort relies on. Two NaN costs fall
        // through to the covered count.
        if (na != nb) return nb;
        if (!na && costs[a] != costs[b]) return costs[a] < costs[b];
        return full.lazy.coverage.count(a) > full.lazy.coverage.count(b);
    });
    if (out.size() > k) out.resize(k);
    return out;
}

// Compares replacements and their qualities for each member of a selected set with the reference.
// `longest` is raised to the longest answer seen, so the caller can check over several fixtures
// that long answers occurred.
void check_replacements(const DriverFixture& f, std::uint64_t& longest) {
    ThreadPool pool(3);
    const auto full = f.decided(pool);
    const auto lazy = f.make(pool);
    const DesignTarget all;
    // The set is chosen with the fixture's own costs, before they are altered below. Members may
    // therefore end up with a NaN cost or as not allowed, which has no effect on their being
    // replaced.
    const auto chosen = full->select(f.costs, f.options, {&all, 1}, pool, Control{});
    const std::vector<std::uint64_t> set = chosen[0].set;
    // With a single member there would be no others to take templates away from it.
    ASSERT_GE(set.size(), 2u);

    std::vector<double> costs = f.costs;
    // Costs from R may be NaN; equal costs exercise the count and index order.
    for (std::size_t c = 0; c < costs.size(); c += 7) costs[c] = std::numeric_limits<double>::quiet_NaN();
    // Comes after the NaN step, so an index that both steps hit, such as 21, ends with 0.25.
    for (std::size_t c = 1; c < costs.size(); c += 5) costs[c] = 0.25;
    std::vector<std::uint8_t> allowed(costs.size(), 1);
    for (std::size_t c = 2; c < costs.size(); c += 9) allowed[c] = 0;

    std::uint64_t needed = 0;
    for (std::uint64_t p = 0; p < set.size(); ++p) {
        // k = 0 must give an empty list, 1 and 3 cut it short, and 1000 exceeds the number of
        // candidates in both fixtures, so nothing is cut.
        for (const std::uint64_t k : {0u, 1u, 3u, 1000u}) {
            SCOPED_TRACE("member " + std::to_string(p) + ", k " + std::to_string(k));
            const Replacements r = lazy->replacements(set, p, costs, allowed, k, pool, Control{});
            const auto alone = full->covered_alone(set, p);
            // Depends only on what the member covers alone, so it must hold for k = 0 as well,
            // where the list is empty anyway.
            EXPECT_EQ(r.needed, bits::count(alone) > 0);
            needed += r.needed;
            longest = std::max<std::uint64_t>(longest, r.candidates.size());
            // Where no replacement is needed the list must be empty. The reference would return
            // nearly all candidates then, so it is not asked.
            EXPECT_EQ(r.candidates, r.needed ? reference_replacements(*full, set, p, costs, allowed, k)
                                             : std::vector<std::uint64_t>{});
        }
        // Qualities: the sum over the member's own templates.
        std::vector<std::uint64_t> asked;
        // Every third candidate, whether or not it is a member, allowed or a valid replacement:
        // the sums are defined for any candidate.
        for (std::uint64_t c = 0; c < f.primers.size(); c += 3) asked.push_back(c);
        const auto sums = lazy->replacement_quality(set, p, asked, pool, Control{});
        const auto alone = full->covered_alone(set, p);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            double want = 0;
            // Templates that the candidate does not cover add 0, so the sum needs no test for
            // coverage.
            bits::for_each(alone, [&](std::uint64_t t) { want += full->quality(asked[i], t, pool, Control{}); });
            EXPECT_NEAR(sums[i], want, 1e-9);
        }
    }
    EXPECT_GT(needed, 0u);

    // The second copy covers everything the first does, so no replacement is needed and the sums
    // are 0 for any candidate.
    const std::vector<std::uint64_t> twice{set[0], set[0]};
    const Replacements none = lazy->replacements(twice, 0, costs, {}, 5, pool, Control{});
    EXPECT_FALSE(none.needed);
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_EQ(lazy->replacement_quality(twice, 1, std::vector<std::uint64_t>{0, 1}, pool, Control{}),
              (std::vector<double>{0, 0}));

    const std::vector<std::uint8_t> short_allowed{1};
    EXPECT_EQ(message_of([&] { lazy->replacements(set, 0, std::vector<double>{1}, {}, 1, pool, Control{}); }),
              "every candidate needs a cost");
    EXPECT_EQ(message_of([&] { lazy->replacements(set, 0, costs, short_allowed, 1, pool, Control{}); }),
              "'allowed' needs an entry for every candidate");
    // Used first as a set and later as the list of candidates asked about; the two uses have
    // different messages.
    const std::vector<std::uint64_t> unknown{0, f.primers.size()};
    EXPECT_EQ(message_of([&] { lazy->replacements(unknown, 0, costs, {}, 1, pool, Control{}); }),
              "the set has an unknown candidate");
    // The position equals the size of the set, the first one that is out of range.
    EXPECT_EQ(message_of([&] { lazy->replacements(set, set.size(), costs, {}, 1, pool, Control{}); }),
              "the set has no such primer");
    EXPECT_EQ(message_of([&] { lazy->replacement_quality(set, 0, unknown, pool, Control{}); }),
              "an unknown candidate");
}

TEST(DesignDriverThreaded, ReplacementsAndTheirQualities) {
    // Many candidates on few families, so that answers span several blocks.
    std::uint64_t longest = 0;
    check_replacements(DriverFixture(75, 120), longest);
    // Two families for 400 candidates leave many that are alike, and so many replacements for one
    // member.
    check_replacements(DriverFixture(76, 400, 2), longest);
    // Such a length can come only from k = 1000, as the other limits cut the list to three or
    // fewer.
    EXPECT_GT(longest, 64u);
}

} // namespace
} // namespace keldra
