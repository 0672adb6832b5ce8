// Every search path against the brute-force reference, on random fixtures
// with template lengths around word boundaries, IUPAC codes and N runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "search/scan.hpp"
#include "search/search.hpp"
#include "search/seed_index.hpp"
#include "search/seed_plan.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Most lengths sit on or next to a multiple of 64, the number of positions in one bitset word, so
// a start range or a site can end just before, on or just after a word's edge. Length 0 adds
// templates with no start at all.
const std::vector<std::uint64_t> boundary_lengths = {0,   1,   2,   20,  63,  64,  65,  100, 127, 128,
                                                     129, 191, 192, 193, 255, 256, 257, 320, 383, 384};

struct Case {
    std::uint64_t mismatches;
    RegionRule rule;
};

// The seed is part of the message because the fixture is rebuilt from it: together with the
// printed rules it is enough to repeat one failing case. The rule appears as its enum number.
std::string describe(const Case& c, const SearchRules& r, std::uint64_t seed) {
    return "mismatches " + std::to_string(c.mismatches) + ", rule " + std::to_string(static_cast<int>(c.rule)) +
           ", max_n " + std::to_string(r.max_n) + ", 3' mask " + std::to_string(r.three_prime_mask) + ", seed " +
           std::to_string(seed);
}

// scan_selected takes a list of primer indices, so the full list makes it scan every primer, and
// its sites can be held against the reference for the whole fixture.
std::vector<std::uint32_t> all_indices(std::size_t n) {
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
    return out;
}

// Sites of `plans` looked up directly in an index built from them.
std::vector<Match> through_index(const std::vector<Primer>& primers, const TemplateSet& set, const SearchRules& rules,
                                 std::vector<SeedPlan> plans, ThreadPool& pool, bool portable,
                                 std::vector<Match>& unplanned_out) {
    std::uint64_t longest = 0;
    // One index p reads both vectors, so plans must hold one entry per primer, in the same order.
    // Primers without a plan do not count towards longest, which stays 0 when no primer has one.
    for (std::size_t p = 0; p < primers.size(); ++p)
        if (plans[p].kind != 0) longest = std::max(longest, primers[p].length);
    const Control control;
    SeedIndex index(set, plans, longest, rules, pool, control, nullptr);
    std::vector<Match> out;
    std::vector<Match> found;
    std::vector<std::uint32_t> unplanned;
    for (std::uint32_t p = 0; p < primers.size(); ++p) {
        // Kind 0 means there is no seed plan to look up. Such primers are set aside for the scan
        // below, since otherwise their sites would be missing from the comparison.
        if (plans[p].kind == 0) {
            unplanned.push_back(p);
            continue;
        }
        // The vector found is reused for each primer and not cleared here, so find has to replace
        // its contents: sites left from the primer before would be added to out a second time.
        index.find(primers[p], plans[p], p, found, portable);
        // The order is checked here, call by call, because the caller sorts the merged sites and
        // would hide a wrong one. Template and start are enough as a key, since one call deals
        // with one primer.
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const Match& a, const Match& b) {
            return std::tie(a.template_index, a.start) < std::tie(b.template_index, b.start);
        }));
        out.insert(out.end(), found.begin(), found.end());
    }
    unplanned_out.clear();
    ContractLog log(pool.size());
    // The scan fills in exactly the primers that were skipped above, so out and unplanned_out
    // together cover each primer once. The log is sized by the pool because it records calls by
    // worker.
    scan_selected(primers, unplanned, set, rules, pool, log.callback(), control, ScanKernel::word64);
    unplanned_out = log.sites();
    return out;
}

class SearchOracle : public ::testing::Test {
protected:
    // The order matters to the test that looks plans up directly: it takes pools[1], the pool of
    // three threads.
    std::vector<std::unique_ptr<ThreadPool>> pools;
    void SetUp() override {
        for (unsigned n : {1u, 3u, 8u}) pools.push_back(std::make_unique<ThreadPool>(n));
    }
};

} // namespace

// Nine mismatch limits times three region rules give 27 fixtures. Each is compared with the
// reference 19 times: two kernels and three methods on three pools make 15 runs, and two plan
// kinds on two look-ups make 4.
TEST_F(SearchOracle, EveryPathFindsExactlyTheValidSites) {
    // A mismatch mask has 64 bits, so at a limit of 64 the mismatch count can no longer reject a
    // start, and only the region, N and 3' rules remain.
    const std::vector<std::uint64_t> mismatch_counts = {0, 1, 2, 3, 4, 5, 6, 7, 64};
    const std::vector<std::uint64_t> n_limits = {0, 1, 3, 64};
    const std::vector<std::uint64_t> three_prime = {0, 1, 3, 0x1f, ~std::uint64_t{0}};
    std::uint64_t seed = 1;
    for (std::uint64_t m : mismatch_counts) {
        for (RegionRule rule : {RegionRule::within, RegionRule::overlap, RegionRule::anywhere}) {
            ++seed;
            Shape shape;
            shape.lengths = boundary_lengths;
            shape.primers = 36;
            shape.empty_regions = 0.2;
            const FixtureText f = make_fixture(seed, shape);
            SearchRules rules;
            rules.max_mismatches = m;
            rules.region_rule = rule;
            // The N limit and the 3' mask follow from the seed, so they vary without two more
            // nested loops. The first fixture has seed 2: 2 % 4 picks n_limits[2], which is 3, and
            // 2 / 3 = 0 picks mask 0. Seeds 2 to 28 reach every entry of both lists, but not every
            // pairing with m and rule.
            rules.max_n = n_limits[seed % n_limits.size()];
            rules.three_prime_mask = three_prime[(seed / 3) % three_prime.size()];
            // Vector equality compares order as well as content, so the reference is sorted once
            // here and then shared by all runs of this fixture.
            const std::vector<Match> expected = [&] {
                auto e = reference_sites(f, rules);
                sort_sites(e);
                return e;
            }();
            const std::vector<Primer> primers = primers_of(f.primers);
            const Control control;
            const TemplateSet set(templates_of(f), nullptr, control);
            const std::string what = describe({m, rule}, rules, seed);

            for (auto& pool : pools) {
                const std::string where = what + ", threads " + std::to_string(pool->size());
                for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2}) {
                    // Each run gets a fresh log, because sites gathered from an earlier run would
                    // count as extra ones in this comparison.
                    ContractLog log(pool->size());
                    scan_selected(primers, all_indices(primers.size()), set, rules, *pool, log.callback(), control,
                                  kernel);
                    EXPECT_EQ(log.violations(), "") << where;
                    EXPECT_EQ(log.sites(), expected) << where << ", kernel " << static_cast<int>(kernel);
                }
                // All three methods must give the same sites, so whichever way automatic chooses
                // for this fixture, the choice must not show in the result.
                for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index, SearchMethod::automatic}) {
                    ContractLog log(pool->size());
                    search(primers, set, rules, *pool, log.callback(), control, method);
                    EXPECT_EQ(log.violations(), "") << where;
                    EXPECT_EQ(log.sites(), expected) << where << ", method " << static_cast<int>(method);
                }
            }

            // Block-pair and single-block plans looked up directly, on both
            // look-ups; primers without a plan are scanned.
            for (std::uint64_t kind : {1u, 2u}) {
                std::vector<SeedPlan> plans;
                // plan_seeds may return kind 0 for a primer under these rules. The entry is kept
                // all the same, so that plans stays aligned with primers.
                for (const Primer& p : primers) plans.push_back(plan_seeds(p, rules, kind));
                for (bool portable : {true, false}) {
                    std::vector<Match> scanned;
                    // The plans are passed by value, so the portable look-up and the other one
                    // start from the same copies.
                    std::vector<Match> got = through_index(primers, set, rules, plans, *pools[1], portable, scanned);
                    // A primer's sites come either from the index or from the scan, so joining the
                    // two lists repeats nothing. It does break the order, hence the sort before
                    // comparing.
                    got.insert(got.end(), scanned.begin(), scanned.end());
                    sort_sites(got);
                    EXPECT_EQ(got, expected) << what << ", kind " << kind << ", portable " << portable;
                }
            }
        }
    }
}

// Enough cheap plans for the automatic mode to build the index.
TEST_F(SearchOracle, AutomaticModeThroughTheIndex) {
    std::uint64_t seed = 100;
    for (std::uint64_t m : {0u, 1u, 2u}) {
        for (RegionRule rule : {RegionRule::within, RegionRule::overlap, RegionRule::anywhere}) {
            ++seed;
            Shape shape;
            shape.lengths = {0, 64, 65, 127, 128, 129, 200, 256, 300, 500, 64, 90, 700, 130, 257, 63};
            shape.primers = 300;
            shape.min_primer = 16;
            shape.max_primer = 30;
            shape.primer_ambiguity = 0.01;
            const FixtureText f = make_fixture(seed, shape);
            SearchRules rules;
            rules.max_mismatches = m;
            rules.region_rule = rule;
            // Three rules per mismatch limit and a remainder by 3 tie the N limit to the rule:
            // within always runs with 2, overlap with 0 and anywhere with 1. The 3' mask
            // alternates with the seed, starting at 3 for seed 101.
            rules.max_n = seed % 3;
            rules.three_prime_mask = seed % 2 == 0 ? 0 : 3;
            auto expected = reference_sites(f, rules);
            sort_sites(expected);
            const std::vector<Primer> primers = primers_of(f.primers);
            std::uint64_t cheap = 0;
            for (const Primer& p : primers) {
                const SeedPlan plan = plan_seeds(p, rules, 1);
                // The condition adds 1 or 0. Kind is tested as well as cost, so a primer without a
                // plan is not counted whatever its cost field holds.
                cheap += plan.kind != 0 && plan.cost <= seed_cost_limit;
            }
            // Without this check the automatic mode could fall back to scanning and the test would
            // still pass, never having used the index. Changing the shape above, for example to
            // fewer primers, can trip it.
            ASSERT_GE(cheap, seed_primer_threshold());
            const Control control;
            for (auto& pool : pools) {
                // This set is filled through the pool, unlike the sequential set of the test
                // above, so the search also runs on bitsets written by several threads.
                const TemplateSet set(templates_of(f), pool.get(), control);
                ContractLog log(pool->size());
                search(primers, set, rules, *pool, log.callback(), control, SearchMethod::automatic);
                EXPECT_EQ(log.violations(), "");
                EXPECT_EQ(log.sites(), expected) << "mismatches " << m << ", rule " << static_cast<int>(rule)
                                                 << ", threads " << pool->size();
            }
        }
    }
}

// Long templates whose allowed starts begin anywhere in a word: the wide
// kernels run many blocks of 128 starts from each window's first address and
// shift, and must still find exactly the valid sites, at every pool size.
TEST(SearchOracleLong, ManyBlocksInBothStepWidths) {
    std::uint64_t seed = 500;
    for (std::uint64_t m : {0u, 1u, 3u, 7u}) {
        ++seed;
        Shape shape;
        // None of these is a multiple of 64: 2111 is 32 words and 63 positions, 4000 is 62 and 32,
        // 5003 is 78 and 11, 777 is 12 and 9. The last word of each template is therefore only
        // partly used.
        shape.lengths = {2111, 4000, 5003, 777};
        shape.primers = 30;
        shape.repeat_regions = false;
        const FixtureText f = make_fixture(seed, shape);
        SearchRules rules;
        rules.max_mismatches = m;
        // Seeds run from 501 to 504, so limits 0 and 3 are tested under overlap, and 1 and 7 under
        // within.
        rules.region_rule = seed % 2 == 0 ? RegionRule::within : RegionRule::overlap;
        rules.max_n = 1;
        rules.three_prime_mask = m == 3 ? 3 : 0;
        auto expected = reference_sites(f, rules);
        sort_sites(expected);
        const std::vector<Primer> primers = primers_of(f.primers);
        const Control control;
        const TemplateSet set(templates_of(f), nullptr, control);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2}) {
                ContractLog log(pool.size());
                scan_selected(primers, all_indices(primers.size()), set, rules, pool, log.callback(), control, kernel);
                EXPECT_EQ(log.violations(), "");
                EXPECT_EQ(log.sites(), expected) << "mismatches " << m << ", threads " << threads << ", kernel "
                                                 << static_cast<int>(kernel);
            }
        }
    }
}
