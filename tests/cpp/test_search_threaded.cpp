// The delivery contract and the coverage matrix's unsynchronised writes with
// many templates and workers; small enough to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "search/scan.hpp"
#include "search/search.hpp"
#include "search/seed_plan.hpp"
#include "search/sites.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

struct Workload {
    FixtureText text;
    SearchRules rules;
    std::vector<Match> expected;
};

Workload workload(std::uint64_t seed, RegionRule rule) {
    Shape shape;
    for (int t = 0; t < 150; ++t) shape.lengths.push_back(40 + (t * 37) % 90);
    shape.primers = 270;
    shape.min_primer = 16;
    shape.max_primer = 22;
    shape.primer_ambiguity = 0.01;
    Workload w{make_fixture(seed, shape), {}, {}};
    w.rules.max_mismatches = 1;
    w.rules.max_n = 1;
    w.rules.region_rule = rule;
    w.expected = reference_sites(w.text, w.rules);
    sort_sites(w.expected);
    return w;
}

} // namespace

TEST(ThreadedSearch, DeliveryContractOnEveryPath) {
    ThreadPool pool(8);
    for (RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
        const Workload w = workload(rule == RegionRule::within ? 5 : 6, rule);
        const std::vector<Primer> primers = primers_of(w.text.primers);
        const TemplateSet set(templates_of(w.text), &pool, Control{});
        ASSERT_GT(w.expected.size(), 40u);
        for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index, SearchMethod::automatic}) {
            ContractLog log(pool.size());
            search(primers, set, w.rules, pool, log.callback(), Control{}, method);
            EXPECT_EQ(log.violations(), "") << static_cast<int>(method);
            EXPECT_EQ(log.sites(), w.expected) << static_cast<int>(method);
        }
    }
}

TEST(ThreadedSearch, CoverageAndSitesMatchTheReference) {
    ThreadPool pool(8);
    const Workload w = workload(9, RegionRule::overlap);
    const std::vector<Primer> primers = primers_of(w.text.primers);
    const TemplateSet set(templates_of(w.text), &pool, Control{});
    for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index, SearchMethod::automatic}) {
        const CoverageMatrix coverage = find_coverage(primers, set, w.rules, pool, std::uint64_t{1} << 20, {}, Control{},
                                                      method);
        CoverageMatrix expected(primers.size(), set.size(), std::uint64_t{1} << 20);
        for (const Match& m : w.expected) expected.set(m.primer_index, m.template_index);
        EXPECT_EQ(coverage.words, expected.words);
        const std::vector<Match> sites = find_sites(primers, set, w.rules, pool, Sites::all, w.expected.size(), {},
                                                    Control{}, method, true);
        EXPECT_EQ(sites, w.expected);
    }
}

// Low-complexity templates where nearly every start is a site: a result of
// megabytes, gathered through many chunks of pages, sorted and unsorted.
TEST(ThreadedSearch, LargeSiteListsEqualTheReferenceOnAnyPool) {
    std::mt19937_64 rng(17);
    FixtureText text;
    for (int t = 0; t < 30; ++t) {
        std::string s(1200, 'A');
        for (std::size_t i = rng() % 40; i < s.size(); i += 30 + rng() % 40) s[i] = "CGT"[rng() % 3];
        text.templates.push_back(s);
        text.regions.push_back(Region{0, s.size()});
    }
    for (int p = 0; p < 8; ++p) text.primers.push_back(std::string(16 + p % 4, 'A'));
    SearchRules rules;
    rules.max_mismatches = 2;
    rules.region_rule = RegionRule::anywhere;
    std::vector<Match> expected = reference_sites(text, rules);
    sort_sites(expected);
    ASSERT_GT(expected.size() * sizeof(Match), std::size_t{4} << 20);
    const std::vector<Primer> primers = primers_of(text.primers);
    for (const unsigned threads : {1u, 8u}) {
        ThreadPool pool(threads);
        const TemplateSet set(templates_of(text), &pool, Control{});
        EXPECT_EQ(find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{},
                             SearchMethod::automatic, true),
                  expected)
            << threads << " threads, sorted";
        std::vector<Match> unsorted = find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {},
                                                 Control{}, SearchMethod::scan, false);
        sort_sites(unsorted);
        EXPECT_EQ(unsorted, expected) << threads << " threads, unsorted";
    }
}
