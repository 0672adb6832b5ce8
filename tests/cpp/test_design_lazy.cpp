// Lazy coverage: ungated rows from the search, decisions through the gate
// on demand, checked against the gated coverage written from its rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "design/lazy_coverage.hpp"
#include "design_support.hpp"
#include "message_of.hpp"

namespace keldra {
namespace {

using testing::FixtureText;

// Ties one seeded set of primers and templates to the search and gate rules used on it. The texts
// depend on the seed alone, so a test may overwrite rules or gate after construction. make() and
// ungated_reference() read them when called, and both must see the same values.
struct LazyFixture : testing::PreparedTexts {
    SearchRules rules;
    GateRules gate;
    ThermoConditions conditions = testing::standard_conditions();

    LazyFixture(std::uint64_t seed, std::uint64_t mismatches, double cutoff)
        : PreparedTexts(testing::related_fixture(seed, {})) {
        // The search asks for no 3' position while the gate's mask is 1. The ungated rows
        // therefore have to apply the gate's 3' rule themselves instead of taking every site the
        // search returns.
        rules = SearchRules{.max_mismatches = mismatches, .three_prime_mask = 0, .max_n = 2,
                            .region_rule = RegionRule::within};
        gate = GateRules{.cutoff = cutoff, .variant_penalty = 0.5, .three_prime_mask = 1};
    }

    // Without a cache argument each call gets a fresh one, so energies are shared between two
    // objects only when the test passes the same pointer. The empty braces stand for no site
    // filter.
    LazyCoverage make(ThreadPool& pool, std::shared_ptr<EnergyCache> cache = std::make_shared<EnergyCache>()) const {
        return LazyCoverage(primers, *set, {}, rules, gate, conditions, std::move(cache), pool,
                            std::uint64_t{1} << 30, Control{});
    }
};

// Ungated: a site counts when the search finds it and its required 3'
// positions pair, whatever its energy.
std::vector<std::vector<bool>> ungated_reference(const LazyFixture& f) {
    std::vector<std::vector<bool>> cover(f.primers.size(), std::vector<bool>(f.set->size(), false));
    // A pair may have several sites, and one that passes is enough to mark it. A site is dropped
    // when a mismatch falls on a position the gate requires.
    for (const Match& s : testing::reference_sites(f.text, f.rules))
        if ((s.mismatch_mask & required_positions(f.gate.three_prime_mask, f.primers[s.primer_index].length)) == 0)
            cover[s.primer_index][s.template_index] = true;
    return cover;
}

TEST(DesignLazyThreaded, DecisionsMatchTheGatedCoverage) {
    for (const std::uint64_t mismatches : {0u, 1u, 2u}) {
        SCOPED_TRACE("mismatches " + std::to_string(mismatches));
        // The seed moves with the mismatch count (11, 12, 13), so each round also works on
        // different texts.
        const LazyFixture f(11 + mismatches, mismatches, -15.0);
        const auto ungated = ungated_reference(f);
        const auto gated = testing::gated_coverage(
            testing::passing_sites(f.text, f.primers, f.rules, f.gate, f.conditions, {}), f.primers.size(),
            f.set->size());
        std::uint64_t kept = 0, cleared = 0;
        for (std::size_t c = 0; c < f.primers.size(); ++c)
            for (std::size_t t = 0; t < f.set->size(); ++t) {
                kept += gated[c][t];
                cleared += ungated[c][t] && !gated[c][t];
            }
        // Both counts must be above zero for the comparisons below to mean anything. With nothing
        // cleared, a decide() that changes no row would pass; with nothing kept, one that clears
        // every row would.
        ASSERT_GT(kept, 0u);
        ASSERT_GT(cleared, 0u) << "the fixture should have pairs that the gate refuses";

        for (const unsigned threads : {1u, 3u}) {
            ThreadPool pool(threads);
            // decide() changes the matrices in place, so each pool size starts from a new object.
            // The generator below is reseeded as well, which gives both pool sizes the same
            // groups.
            LazyCoverage lazy = f.make(pool);
            for (std::size_t c = 0; c < f.primers.size(); ++c)
                for (std::size_t t = 0; t < f.set->size(); ++t)
                    ASSERT_EQ(lazy.coverage.covers(c, t), ungated[c][t]) << c << " " << t;

            // Decide in scattered pieces: candidates in random groups, each on a
            // random half of the templates, then everything.
            std::mt19937_64 rng(5);
            // Groups and masks overlap between rounds, so some pairs are asked for again after
            // they were decided and must keep their answer.
            for (int round = 0; round < 6; ++round) {
                std::vector<std::uint64_t> cs, mask(lazy.coverage.words_per_row, 0);
                for (std::size_t c = 0; c < f.primers.size(); ++c)
                    if (rng() % 3 == 0) cs.push_back(c);
                // One bit for each template in words of 64: template 70 sets bit 6 of word 1.
                for (std::size_t t = 0; t < f.set->size(); ++t)
                    if (rng() % 2 == 0) mask[t / 64] |= std::uint64_t{1} << (t % 64);
                lazy.decide(cs, mask, pool, Control{});
                for (std::size_t c = 0; c < f.primers.size(); ++c)
                    for (std::size_t t = 0; t < f.set->size(); ++t) {
                        const bool decided = lazy.decided.covers(c, t);
                        // Decided pairs hold the gated answer, undecided ones the search's.
                        ASSERT_EQ(lazy.coverage.covers(c, t), decided ? gated[c][t] : ungated[c][t]) << c << " " << t;
                    }
            }
            std::vector<std::uint64_t> all;
            for (std::size_t c = 0; c < f.primers.size(); ++c) all.push_back(c);
            // An empty mask asks for all templates, unlike a mask of zeros, which asks for none.
            lazy.decide(all, {}, pool, Control{});
            for (std::size_t c = 0; c < f.primers.size(); ++c)
                for (std::size_t t = 0; t < f.set->size(); ++t) {
                    EXPECT_EQ(lazy.coverage.covers(c, t), gated[c][t]) << c << " " << t;
                    // Only pairs found by the search become decided. A pair without a site stays
                    // unmarked even when it was asked for, so the finished matrix equals the
                    // ungated rows and not a full one.
                    EXPECT_EQ(lazy.decided.covers(c, t), ungated[c][t]) << c << " " << t;
                }
            EXPECT_GT(lazy.energies_computed, 0u);
        }
    }
}

// The ungated rows for search and gate 3'-end rules that imply each other
// or not, with and without a caller's filter, on every pool size: each
// equals the rule applied to the reference sites.
TEST(DesignLazyThreaded, UngatedRowsFollowBothThreePrimeRules) {
    struct Case {
        std::uint64_t mismatches, search_mask, gate_mask;
        bool filtered;
    };
    // Search mask 3 includes gate mask 1, so the search result already satisfies the gate's rule.
    // Masks 1 and 2 do not imply each other, and search mask 0 leaves gate mask 3 entirely to the
    // row building. With 0 mismatches no site can break either rule.
    const Case cases[] = {
        {1, 1, 1, false}, {2, 3, 1, false}, {2, 3, 1, true}, {1, 1, 2, false},
        {2, 0, 3, true},  {0, 0, 3, false}, {0, 0, 3, true}, {2, 0, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("mismatches " + std::to_string(k.mismatches) + " search mask " + std::to_string(k.search_mask) +
                     " gate mask " + std::to_string(k.gate_mask) + (k.filtered ? " filtered" : ""));
        LazyFixture f(21 + k.mismatches, k.mismatches, -15.0);
        f.rules.three_prime_mask = k.search_mask;
        f.gate.three_prime_mask = k.gate_mask;
        // Drops sites on odd templates that start in an odd position.
        const SiteFilter odd = [](unsigned, const Match& site) {
            return site.template_index % 2 == 0 || site.start % 2 == 0;
        };
        std::vector<std::vector<bool>> expected = ungated_reference(f);
        if (k.filtered) {
            // The rows are rebuilt from the sites because a marked pair does not tell which site
            // marked it. A pair with one dropped site still counts if another of its sites passes
            // the filter.
            for (auto& row : expected) row.assign(row.size(), false);
            for (const Match& s : testing::reference_sites(f.text, f.rules))
                if ((s.mismatch_mask & required_positions(k.gate_mask, f.primers[s.primer_index].length)) == 0 &&
                    odd(0, s))
                    expected[s.primer_index][s.template_index] = true;
        }
        std::uint64_t marked = 0;
        for (const auto& row : expected) marked += static_cast<std::uint64_t>(std::count(row.begin(), row.end(), true));
        ASSERT_GT(marked, 0u);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            // Built directly, since make() has no way to pass a filter.
            const LazyCoverage lazy(f.primers, *f.set, k.filtered ? odd : SiteFilter{}, f.rules, f.gate, f.conditions,
                                    std::make_shared<EnergyCache>(), pool, std::uint64_t{1} << 30, Control{});
            for (std::size_t c = 0; c < f.primers.size(); ++c)
                for (std::size_t t = 0; t < f.set->size(); ++t)
                    ASSERT_EQ(lazy.coverage.covers(c, t), expected[c][t]) << threads << " threads, " << c << " " << t;
        }
    }
}

TEST(DesignLazy, ArgumentErrorsLeaveTheMatricesAlone) {
    const LazyFixture f(3, 1, -15.0);
    ThreadPool pool(2);
    LazyCoverage lazy = f.make(pool);
    // A copy, because decide() writes to the matrix it is compared with later.
    const CoverageMatrix before = lazy.coverage;
    const std::vector<std::uint64_t> wrong_mask(lazy.coverage.words_per_row + 1, ~std::uint64_t{0});
    EXPECT_EQ(message_of([&] { lazy.decide({}, wrong_mask, pool, Control{}); }),
              "the templates asked for do not fit");
    // Candidate 0 is valid and comes before the unknown one, which is one past the last primer.
    // Row 0 staying undecided shows that the whole list is checked before any pair is decided.
    const std::vector<std::uint64_t> unknown{0, f.primers.size()};
    EXPECT_EQ(message_of([&] { lazy.decide(unknown, {}, pool, Control{}); }),
              "an unknown candidate");
    EXPECT_EQ(lazy.coverage.words, before.words);
    EXPECT_EQ(lazy.decided.count(0), 0u);
    EXPECT_EQ(lazy.gate, nullptr);
}

TEST(DesignLazy, NothingToDecideBuildsNoGate) {
    const LazyFixture f(4, 0, -15.0);
    ThreadPool pool(2);
    LazyCoverage lazy = f.make(pool);
    lazy.decide({}, {}, pool, Control{});
    // A mask with no template selects no pair.
    const std::vector<std::uint64_t> none(lazy.coverage.words_per_row, 0);
    const std::vector<std::uint64_t> first{0, 1};
    lazy.decide(first, none, pool, Control{});
    EXPECT_EQ(lazy.gate, nullptr);
    lazy.decide(first, {}, pool, Control{});
    // The address is kept to tell whether a later call reuses this gate or builds another.
    const BindingGate* gate = lazy.gate.get();
    ASSERT_NE(gate, nullptr);
    const std::uint64_t energies = lazy.energies_computed;
    // Fully decided rows: nothing is collected, the gate and counts stay.
    lazy.decide(first, {}, pool, Control{});
    EXPECT_EQ(lazy.gate.get(), gate);
    EXPECT_EQ(lazy.energies_computed, energies);
}

TEST(DesignLazyThreaded, AnotherPoolSizeGetsANewGateAndKeepsTheCache) {
    const LazyFixture f(6, 2, -15.0);
    auto cache = std::make_shared<EnergyCache>();
    ThreadPool two(2), four(4);
    LazyCoverage lazy = f.make(two, cache);
    // These candidates are decided by both objects, so the cache filled by the first can answer
    // everything the second needs.
    const std::vector<std::uint64_t> half{0, 1, 2, 3, 4, 5};
    lazy.decide(half, {}, two, Control{});
    EXPECT_EQ(lazy.gate_workers, 2u);
    const std::size_t cached = cache->size();
    ASSERT_GT(cached, 0u);

    // A second design on the same cache decides the same pairs without a
    // single new full energy.
    LazyCoverage again = f.make(four, cache);
    again.decide(half, {}, four, Control{});
    EXPECT_EQ(again.gate_workers, 4u);
    EXPECT_EQ(again.energies_computed, 0u);
    EXPECT_EQ(cache->size(), cached);
    // The decided rows must not depend on the number of workers.
    EXPECT_EQ(again.coverage.words, lazy.coverage.words);

    const std::vector<std::uint64_t> rest{6, 7, 8};
    // The gate in this object was made for two workers. Open pairs decided on a pool of four make
    // it be replaced, and gate_workers follows.
    lazy.decide(rest, {}, four, Control{});
    EXPECT_EQ(lazy.gate_workers, 4u);
}

TEST(DesignLazy, AStoppedDecisionDecidesNothing) {
    const LazyFixture f(8, 2, -15.0);
    ThreadPool pool(2);
    LazyCoverage lazy = f.make(pool);
    const CoverageMatrix before = lazy.coverage;
    // Set before the call, so the decision meets the stop request on its way. No row may then be
    // partly decided.
    std::atomic<bool> cancel{true};
    Control stopped;
    stopped.cancel = &cancel;
    std::vector<std::uint64_t> all;
    for (std::size_t c = 0; c < f.primers.size(); ++c) all.push_back(c);
    EXPECT_THROW(lazy.decide(all, {}, pool, stopped), Cancelled);
    EXPECT_EQ(lazy.coverage.words, before.words);
    for (std::size_t c = 0; c < f.primers.size(); ++c) EXPECT_EQ(lazy.decided.count(c), 0u);
    // The pairs stay open for a later call.
    lazy.decide(all, {}, pool, Control{});
    EXPECT_GT(lazy.decided.count(0) + lazy.decided.count(1), 0u);
}

} // namespace
} // namespace keldra
