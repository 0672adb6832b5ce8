// The delivery contract and the coverage matrix's unsynchronised writes with
// many templates and workers; small enough to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "search/scan.hpp"
#include "search/search.hpp"
#include "search/seed_index.hpp"
#include "search/seed_plan.hpp"
#include "search/sites.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// A fixture with its rules and the sites expected under them. `expected` is computed once in
// `finish`, so changing the text or the rules afterwards makes it stale.
struct Workload {
    FixtureText text;
    SearchRules rules;
    std::vector<Match> expected;
};

// The rules, at most one N a site, and the sorted reference sites.
Workload finish(Workload w, std::uint64_t mismatches, RegionRule rule) {
    w.rules.max_mismatches = mismatches;
    w.rules.max_n = 1;
    w.rules.region_rule = rule;
    w.expected = reference_sites(w.text, w.rules);
    // The tests compare lists element by element, and `plain_best` needs the sites of one primer
    // and template side by side.
    sort_sites(w.expected);
    return w;
}

Workload workload(std::uint64_t seed, RegionRule rule) {
    Shape shape;
    // 37 and 90 share no factor, so the first 90 templates take every length from 40 to 129 once,
    // in mixed order: 40, 77, 114, 61 and so on. Workers thus get templates of uneven size.
    for (int t = 0; t < 150; ++t) shape.lengths.push_back(40 + (t * 37) % 90);
    // More than the 256 primers from which `automatic` takes the seed path, so that method does
    // not merely repeat the scan here.
    shape.primers = 270;
    shape.min_primer = 16;
    shape.max_primer = 22;
    shape.primer_ambiguity = 0.01;
    return finish(Workload{make_fixture(seed, shape), {}, {}}, 1, rule);
}

} // namespace

TEST(ThreadedSearch, DeliveryContractOnEveryPath) {
    // Eight workers on 150 short templates make them overlap, which is what a race detector needs
    // to see.
    ThreadPool pool(8);
    for (RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
        const Workload w = workload(rule == RegionRule::within ? 5 : 6, rule);
        const std::vector<Primer> primers = primers_of(w.text.primers);
        const TemplateSet set(templates_of(w.text), &pool, Control{});
        // With few or no sites the comparisons below would say little.
        ASSERT_GT(w.expected.size(), 40u);
        for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index, SearchMethod::automatic}) {
            // A fresh log for each method, with a place for each worker, so that calls of an
            // earlier search do not mix with this one.
            ContractLog log(pool.size());
            search(primers, set, w.rules, pool, log.callback(), Control{}, method);
            // Checks how the sites were delivered; the next line checks which ones. A search could
            // get either right and the other wrong.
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
        // 270 primers on 150 templates take 3 words a row, 6480 bytes in all, far below the limit
        // of 1 MiB.
        const CoverageMatrix coverage = find_coverage(primers, set, w.rules, pool, std::uint64_t{1} << 20, {}, Control{},
                                                      method);
        CoverageMatrix expected(primers.size(), set.size(), std::uint64_t{1} << 20);
        // Several sites of a primer on one template set the same bit again, which changes nothing.
        for (const Match& m : w.expected) expected.set(m.primer_index, m.template_index);
        EXPECT_EQ(coverage.words, expected.words);
        // The limit is the exact number of sites, so a single one counted twice would raise the
        // error instead of returning a list.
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
        // Substitutions are at least 30 letters apart and the primers have at most 19, so a window
        // holds no more than one.
        for (std::size_t i = rng() % 40; i < s.size(); i += 30 + rng() % 40) s[i] = "CGT"[rng() % 3];
        text.templates.push_back(s);
        text.regions.push_back(Region{0, s.size()});
    }
    // Lengths 16 to 19, each twice, have 2 × (1185 + 1184 + 1183 + 1182) = 9468 starts on a
    // template of 1200 letters. Over 30 templates that makes 284,040 starts, all within the two
    // allowed mismatches.
    for (int p = 0; p < 8; ++p) text.primers.push_back(std::string(16 + p % 4, 'A'));
    SearchRules rules;
    rules.max_mismatches = 2;
    rules.region_rule = RegionRule::anywhere;
    std::vector<Match> expected = reference_sites(text, rules);
    sort_sites(expected);
    // Guards the premise of a result larger than 4 MiB; shrinking the fixture would otherwise
    // quietly remove the case under test.
    ASSERT_GT(expected.size() * sizeof(Match), std::size_t{4} << 20);
    const std::vector<Primer> primers = primers_of(text.primers);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        ThreadPool pool(threads);
        const TemplateSet set(templates_of(text), &pool, Control{});
        EXPECT_EQ(find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{},
                             SearchMethod::automatic, true),
                  expected)
            << threads << " threads, sorted";
        std::vector<Match> unsorted = find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {},
                                                 Control{}, SearchMethod::scan, false);
        // The order of an unsorted result is not part of the check, so both sides are brought into
        // the same order first.
        sort_sites(unsorted);
        EXPECT_EQ(unsorted, expected) << threads << " threads, unsorted";
    }
}

namespace {

// Related templates, as of one gene: 2 % substitutions of one ancestor, some
// ambiguity codes, and under `within` a few later templates that repeat an
// earlier one's region, whose sites the seed path replays out of template
// order. Primers from the ancestor bind most templates.
Workload related_workload(std::uint64_t seed, RegionRule rule) {
    std::mt19937_64 rng(seed);
    const std::string ancestor = random_text(rng, 400, 0.0, 0.0);
    Workload w;
    for (int t = 0; t < 200; ++t) {
        // Offset at most 39 and length at most 359 end at 398, inside the 400 letters of the
        // ancestor, so no piece is cut short.
        std::string s = ancestor.substr(rng() % 40, 300 + rng() % 60);
        for (char& c : s)
            if (rng() % 50 == 0) c = iupac[rng() % iupac.size()];
        w.text.templates.push_back(s);
        // The region begins at 10 to 29 and leaves off 0 to 19 letters at the end. Some sites
        // therefore lie outside it, which the region query needs.
        w.text.regions.push_back(Region{10 + rng() % 20, s.size() - rng() % 20});
    }
    for (int k = 0; k < 6; ++k) {
        const std::size_t from = rng() % 100;
        // At least one and at most 99 places after `from`, so at most 198: a copy comes later than
        // its original and stays within the 200 templates.
        const std::size_t to = from + 1 + rng() % 99;
        w.text.templates[to] = w.text.templates[from];
        // The region must be repeated along with the text, since under `within` it is the region's
        // text that makes a copy.
        w.text.regions[to] = w.text.regions[from];
    }
    for (int p = 0; p < 120; ++p) {
        const std::size_t length = 16 + rng() % 8;
        // Primers begin at ancestor position 40 or later, past the first letter of every template,
        // and end by 339. The shortest template that begins at 0 ends at 300, so the last primers
        // miss some templates.
        w.text.primers.push_back(ancestor.substr(40 + rng() % (300 - length), length));
    }
    return finish(std::move(w), 2, rule);
}

// The best site of each primer on each template among `sites` (sorted by
// primer, template and start) whose start lies in [lo, hi) of that template,
// or outside it: the fewest mismatches, then the lowest start.
std::vector<Match> plain_best(const std::vector<Match>& sites, const std::vector<Template>& templates,
                              const std::vector<Primer>& primers, RegionRule rule, bool inside) {
    std::vector<Match> out;
    // There is no step in the loop header: `i` jumps to the end of the group, found by `j`, in
    // which one primer meets one template.
    for (std::size_t i = 0; i < sites.size();) {
        std::size_t j = i;
        const Match* best = nullptr;
        for (; j < sites.size() && sites[j].primer_index == sites[i].primer_index &&
               sites[j].template_index == sites[i].template_index;
             ++j) {
            const Template& t = templates[sites[j].template_index];
            // The range depends on the primer's length as well as on the region, so it has to be
            // worked out for the pair at hand.
            const StartRange r = start_range(t.length, t.region, primers[sites[j].primer_index].length, rule);
            // Keeps the sites whose position agrees with `inside`; one function thus gives both
            // halves of the region query.
            if ((sites[j].start >= r.first && sites[j].start < r.end) != inside) continue;
            // The comparison is strict and the starts ascend, so among equal counts the lowest
            // start stays.
            if (best == nullptr || std::popcount(sites[j].mismatch_mask) < std::popcount(best->mismatch_mask))
                best = &sites[j];
        }
        // A group with no site on the wanted side leaves no record.
        if (best != nullptr) out.push_back(*best);
        i = j;
    }
    return out;
}

} // namespace

// Sorted site lists, best sites and the region query are gathered from the
// workers' lists on the pool, by laying out runs of ascending pairs or, where
// replayed copies interleave, by sorting: both equal the plain reference at
// every pool size.
TEST(ThreadedSearch, GatheredListsEqualTheReferenceAtEveryPoolSize) {
    for (RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
        const Workload w = related_workload(rule == RegionRule::within ? 21 : 22, rule);
        const std::vector<Primer> primers = primers_of(w.text.primers);
        const std::vector<Template> templates = templates_of(w.text);
        // `w.expected` already obeys the rule, so `anywhere` is passed here to let every one of
        // its sites compete.
        std::vector<Match> best = plain_best(w.expected, templates, primers, RegionRule::anywhere, true);
        SearchRules anywhere = w.rules;
        anywhere.region_rule = RegionRule::anywhere;
        // The region query also reports sites outside the region, which `w.expected` lacks under
        // `within`. The reference is therefore searched again without the restriction and then
        // split by `rule`.
        std::vector<Match> everywhere = reference_sites(w.text, anywhere);
        sort_sites(everywhere);
        const std::vector<Match> in = plain_best(everywhere, templates, primers, rule, true);
        const std::vector<Match> out = plain_best(everywhere, templates, primers, rule, false);
        std::vector<RegionSite> regions;
        for (const Match& m : in) regions.push_back(RegionSite{m, 1});
        for (const Match& m : out) regions.push_back(RegionSite{m, 0});
        std::sort(regions.begin(), regions.end(), [](const RegionSite& a, const RegionSite& b) {
            // `in_region` is swapped between the two sides, which sorts it downwards: the record
            // inside comes before the one outside. A pair has at most one of each, so no two
            // records tie.
            return std::tie(a.site.primer_index, a.site.template_index, b.in_region) <
                   std::tie(b.site.primer_index, b.site.template_index, a.in_region);
        });
        // Under `anywhere` no start lies outside, so records from outside the region can be
        // demanded for `within` alone.
        if (rule == RegionRule::within) {
            ASSERT_GT(regions.size(), in.size());
        }
        ASSERT_GT(in.size(), 0u);
        // The reference lists are built once, outside this loop, and must hold for one worker,
        // which has nothing to merge, as well as for eight.
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const TemplateSet set(templates_of(w.text), &pool, Control{});
            for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index}) {
                const std::string where = std::to_string(threads) + " threads, method " +
                                          std::to_string(static_cast<int>(method)) + ", rule " +
                                          std::to_string(static_cast<int>(rule));
                EXPECT_EQ(find_sites(primers, set, w.rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{}, method,
                                     true),
                          w.expected)
                    << where;
                EXPECT_EQ(find_sites(primers, set, w.rules, pool, Sites::best, ~std::uint64_t{0}, {}, Control{}, method,
                                     true),
                          best)
                    << where;
                const std::vector<RegionSite> got = find_best_by_region(primers, set, w.rules, rule, pool,
                                                                        ~std::uint64_t{0}, {}, Control{}, method);
                // Must stop the test on a difference, because the loop below indexes both lists up
                // to `got.size()`.
                ASSERT_EQ(got.size(), regions.size()) << where;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].site, regions[i].site) << where << ", record " << i;
                    EXPECT_EQ(got[i].in_region, regions[i].in_region) << where << ", record " << i;
                }
            }
        }
    }
}

// Without a filter, coverage marks templates on the seed path without
// listing sites, and replays copies by their originals' bits: it must equal
// the coverage of the reference sites, and the coverage through a filter that
// accepts every site (which goes through the site lists), on any pool.
TEST(ThreadedSearch, CoverageWithoutAFilterEqualsTheReferenceAtEveryPoolSize) {
    // Changes no result, but its mere presence sends the query through the site lists.
    const SiteFilter accept_all = [](unsigned, const Match&) { return true; };
    for (RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
        const Workload w = related_workload(rule == RegionRule::within ? 23 : 24, rule);
        const std::vector<Primer> primers = primers_of(w.text.primers);
        // 200 templates take 4 words a row, so 120 primers need 3840 bytes.
        CoverageMatrix expected(primers.size(), w.text.templates.size(), std::uint64_t{1} << 20);
        for (const Match& m : w.expected) expected.set(m.primer_index, m.template_index);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const TemplateSet set(templates_of(w.text), &pool, Control{});
            for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index, SearchMethod::automatic}) {
                const std::string where = std::to_string(threads) + " threads, method " +
                                          std::to_string(static_cast<int>(method)) + ", rule " +
                                          std::to_string(static_cast<int>(rule));
                const CoverageMatrix plain =
                    find_coverage(primers, set, w.rules, pool, std::uint64_t{1} << 20, {}, Control{}, method);
                // Whole words are compared, so a stray bit in the 56 unused places after template
                // 199 would fail as well.
                EXPECT_EQ(plain.words, expected.words) << where;
                const CoverageMatrix filtered =
                    find_coverage(primers, set, w.rules, pool, std::uint64_t{1} << 20, accept_all, Control{}, method);
                EXPECT_EQ(filtered.words, expected.words) << where;
            }
        }
    }
}

// Many parts per table, bucket counts summed in blocks and positions written
// only by the fill pass: every bucket must list exactly the windows that
// carry its key, ascending, on any pool.
TEST(ThreadedSearch, SeedTablesListEveryWindowOnAnyPool) {
    std::mt19937_64 rng(31);
    std::vector<Template> list;
    std::vector<std::string> texts;
    // The texts are kept beside the templates so that the expected buckets can be built from plain
    // letters, without the index or the set's own encoding.
    for (int t = 0; t < 90; ++t) {
        texts.push_back(random_text(rng, 200 + rng() % 300, 0.0, 0.0));
        list.emplace_back(texts.back(), "t", Region{0, texts.back().size()});
    }
    const TemplateSet set(std::move(list), nullptr, Control{});
    const std::vector<Primer> primers = primers_of({"ACGTTGCAAGCTTACGGATC"});
    // Two mismatch limits give two seed layouts to check; each table shape in a layout is then
    // compared in full.
    for (std::uint64_t mismatches : {0u, 3u}) {
        SearchRules rules;
        rules.max_mismatches = mismatches;
        rules.max_n = 1;
        const std::vector<SeedPlan> plans = {plan_seeds(primers[0], rules, 1)};
        const SeedLayout layout = seed_layout(20, mismatches, 1);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const SeedIndex index(set, plans, 20, rules, pool, Control{}, nullptr);
            for (std::uint64_t e = 0; e < layout.count; ++e) {
                const KeyShape shape = shape_of(layout.entries[e]);
                const unsigned k = shape.first;
                // One bucket for each key of k letters at two bits a letter, so 4^k: a key of 8
                // letters has 65,536.
                std::vector<std::vector<std::uint32_t>> want(std::size_t{1} << (2 * k));
                for (std::uint64_t t = 0; t < set.size(); ++t)
                    for (std::uint64_t x = 0; x + k <= texts[t].size(); ++x) {
                        std::uint32_t key = 0;
                        // Reads the window as a number in base 4 with the first letter highest and
                        // A, C, G, T as 0 to 3: ACGT gives 0·64 + 1·16 + 2·4 + 3 = 27. Other
                        // letters have no digit, so the texts must be free of ambiguity codes.
                        for (unsigned i = 0; i < k; ++i)
                            key = key * 4 + static_cast<std::uint32_t>(std::string_view("ACGT").find(texts[t][x + i]));
                        // Windows are visited by template and then by offset, and the buckets must
                        // list their positions in that same order.
                        want[key].push_back(static_cast<std::uint32_t>(set.global_position(t, x)));
                    }
                const SeedIndex::Table& table = index.table_of(shape);
                // Bucket b runs from `starts[b]` up to `starts[b + 1]`, hence one entry more than
                // there are buckets. The loop below reads that extra entry, so a wrong size has to
                // end the test here.
                ASSERT_EQ(table.starts.size(), want.size() + 1);
                for (std::size_t b = 0; b < want.size(); ++b)
                    ASSERT_EQ(std::vector<std::uint32_t>(table.positions.begin() + table.starts[b],
                                                         table.positions.begin() + table.starts[b + 1]),
                              want[b])
                        << threads << " threads, " << mismatches << " mismatches, key length " << k << ", bucket " << b;
            }
        }
    }
}
