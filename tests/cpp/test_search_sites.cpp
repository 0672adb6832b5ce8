// Site queries, the coverage matrix and the search driver's routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "core/errors.hpp"
#include "search/search.hpp"
#include "search/seed_plan.hpp"
#include "search/sites.hpp"
#include "search/unwritten_vector.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Keeps the order of the pairs, so an expected `template_index` is the position in the list a test
// passes. The templates all carry the name "t", and no pool is handed over.
TemplateSet set_of(const std::vector<std::pair<std::string, Region>>& texts) {
    std::vector<Template> templates;
    for (const auto& [text, region] : texts) templates.emplace_back(text, "t", region);
    return TemplateSet(std::move(templates), nullptr, Control{});
}

// Primer 0 on template 0. In `mask`, each set bit is one mismatch, at the primer position with
// that bit's number.
Match site(std::uint32_t start, std::uint64_t mask) { return Match{0, 0, start, mask}; }

// Turns the limit error into text, so a test can compare the whole message and with it the counts
// inside. Without that error the fixed sentence comes back and fails the comparison readably; an
// exception of another type passes through.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const ResultTooLarge& e) {
        return e.what();
    }
    return "no ResultTooLarge";
}

} // namespace

TEST(PageHints, KeepContents) {
    // Hints over unaligned stretches, less than a page, a few pages, and
    // past 2 MB pages: written contents stay, and reserved room mapped
    // ahead still reads as zeros once the vector is resized over it.
    std::vector<std::uint64_t> written(std::size_t{5} << 18);
    // The multiplier is odd, so the products modulo 2^64 all differ: a page that was zeroed, moved
    // or swapped would show in the comparison with `copy`.
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = i * 0x9e3779b97f4a7c15ULL;
    const std::vector<std::uint64_t> copy = written;
    auto* bytes = reinterpret_cast<unsigned char*>(written.data());
    // Three pages of 4096 bytes are 12288 bytes. The last length is the whole 10 MiB less 3, so
    // that with the offset of 3 the stretch ends exactly at the end of the buffer.
    for (std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 12, written.size() * 8 - 3}) {
        prefault_pages(bytes + 3, length);
        advise_huge_pages(bytes + 3, length);
    }
    EXPECT_EQ(written, copy);
    // An empty vector may have a null `data()`, so null with length zero has to be accepted.
    prefault_pages(nullptr, 0);

    std::vector<std::uint32_t> reserved;
    reserved.reserve(std::size_t{3} << 20);
    prefault_pages(reserved.data(), reserved.capacity() * sizeof(std::uint32_t));
    // Growing to exactly the capacity does not reallocate, so the elements counted below lie in
    // the very memory that was prefaulted.
    reserved.resize(reserved.capacity());
    EXPECT_EQ(std::count(reserved.begin(), reserved.end(), 0u), static_cast<std::ptrdiff_t>(reserved.size()));
}

TEST(SearchSites, BestSite) {
    // The masks stand for 2, 1, 1 and 0 mismatches, so the last site is the best although it has
    // the highest start.
    const std::vector<Match> sites = {site(1, 0b11), site(2, 0b1), site(3, 0b10), site(4, 0)};
    // The result points into the caller's list, which is why addresses are compared and why the
    // list must outlive the pointer.
    EXPECT_EQ(best_site(0, sites, {}), &sites[3]);
    const std::span<const Match> ones(sites.data() + 1, 2);
    // Both sites of the span have one mismatch; on a tie the earlier one stays.
    EXPECT_EQ(best_site(0, ones, {}), &sites[1]);
    EXPECT_EQ(best_site(0, sites, [](unsigned, const Match&) { return false; }), nullptr);
    EXPECT_EQ(best_site(0, {}, {}), nullptr);
    // The filter is asked only about sites that would improve on the best.
    std::vector<std::uint32_t> asked;
    // The first argument is the worker number, handed on to the filter unchanged.
    const Match* best = best_site(3, sites, [&](unsigned worker, const Match& m) {
        EXPECT_EQ(worker, 3u);
        asked.push_back(m.start);
        return m.start != 4;
    });
    EXPECT_EQ(best, &sites[1]);
    // Start 1 is asked because there is no best yet, and start 2 because 1 mismatch beats 2. Start
    // 3 merely ties and is skipped. Start 4 would win with 0, is asked and refused, so start 2
    // remains.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(SearchSites, SiteLimits) {
    // ACGT stands at starts 2 and 6 of the first template. CCCC gets no site on GGGG: letters are
    // compared as written, not by complement.
    const TemplateSet set = set_of({{"TTACGTACGTT", {0, 11}}, {"GGGG", {0, 4}}});
    const std::vector<Primer> primers = primers_of({"ACGT", "CCCC"});
    ThreadPool pool(3);
    SearchRules rules;
    // `rules` is captured by reference, so a later change to it applies to later calls. The last
    // argument asks for a sorted list.
    const auto find = [&](Sites mode, std::uint64_t max_sites, const SiteFilter& filter = {}) {
        return find_sites(primers, set, rules, pool, mode, max_sites, filter, Control{}, SearchMethod::automatic, true);
    };
    // A limit equal to the number of sites is still allowed; the next check shows that one less is
    // not.
    EXPECT_EQ(find(Sites::all, 2), (std::vector<Match>{{0, 0, 2, 0}, {0, 0, 6, 0}}));
    EXPECT_EQ(message_of([&] { find(Sites::all, 1); }),
              "there are 2 binding sites, more than the 1 that were allowed");
    // In `best` mode the limit counts the chosen sites, one for this primer and template, so 1 is
    // enough although two sites exist. Both are exact, and the lower start wins.
    EXPECT_EQ(find(Sites::best, 1), (std::vector<Match>{{0, 0, 2, 0}}));
    EXPECT_EQ(message_of([&] { find(Sites::best, 0); }),
              "there are 1 binding sites, more than the 0 that were allowed");
    // Drops start 2 and keeps start 6. The limit of 1 then holds in both modes, since it applies
    // to what the filter let through.
    const SiteFilter late = [](unsigned, const Match& m) { return m.start > 3; };
    EXPECT_EQ(find(Sites::all, 1, late), (std::vector<Match>{{0, 0, 6, 0}}));
    EXPECT_EQ(find(Sites::best, 1, late), (std::vector<Match>{{0, 0, 6, 0}}));
    rules.max_mismatches = 0;
    const std::vector<Primer> none = primers_of({"CCCC"});
    // A limit of zero is no error as long as nothing is found.
    EXPECT_TRUE(find_sites(none, set, rules, pool, Sites::all, 0, {}, Control{}, SearchMethod::scan, true).empty());
    // A filter's exception ends the query unchanged.
    EXPECT_THROW(find(Sites::all, 9, [](unsigned, const Match&) -> bool { throw std::runtime_error("filter"); }),
                 std::runtime_error);
}

TEST(SearchSites, LargeResultsSortedOnThePool) {
    std::string a(70000, 'A');
    // The C's are 97 letters apart, so a window of 4 or 6 letters holds at most one of them and
    // stays within the one allowed mismatch. That gives roughly 70,000 sites for each of the nine
    // pairs of primer and template.
    for (std::size_t i = 0; i < a.size(); i += 97) a[i] = 'C';
    const TemplateSet set = set_of({{a, {0, a.size()}}, {a.substr(5), {0, a.size() - 5}}, {a, {0, a.size()}}});
    const std::vector<Primer> primers = primers_of({"AAAA", "AAAAAA", "AMAA"});
    ThreadPool pool(4);
    SearchRules rules;
    rules.max_mismatches = 1;
    std::vector<Match> plain =
        find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{}, SearchMethod::scan, false);
    // Guards the premise: a smaller result would no longer exercise the sorting of large lists
    // this test is about.
    ASSERT_GT(plain.size(), 4u * 65536);
    // The unsorted query, put in order here, is the reference for the sorted one.
    sort_sites(plain);
    EXPECT_EQ(find_sites(primers, set, rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{}, SearchMethod::scan,
                         true),
              plain);
    // The count stays exact while workers count privately, at the limit and one below it.
    const std::uint64_t n = plain.size();
    EXPECT_EQ(find_sites(primers, set, rules, pool, Sites::all, n, {}, Control{}, SearchMethod::scan, true), plain);
    EXPECT_EQ(message_of([&] {
                  find_sites(primers, set, rules, pool, Sites::all, n - 1, {}, Control{}, SearchMethod::scan, true);
              }),
              "there are " + std::to_string(n) + " binding sites, more than the " + std::to_string(n - 1) +
                  " that were allowed");
}

TEST(SearchSites, CoverageMatrixBudget) {
    // Each row takes whole 64-bit words: 10 rows of one word are 80 bytes, exactly the limit.
    EXPECT_NO_THROW(CoverageMatrix(10, 64, 80));
    EXPECT_EQ(message_of([] { CoverageMatrix(10, 64, 79); }),
              "the coverage of 10 primers on 64 templates needs more than 79 bytes");
    // The 65th template opens a second word: 3 rows × 2 words × 8 bytes = 48, one more than
    // allowed.
    EXPECT_EQ(message_of([] { CoverageMatrix(3, 65, 47); }),
              "the coverage of 3 primers on 65 templates needs more than 47 bytes");
    // 1000 templates take 16 words, or 128 bytes a row. The total for this many rows does not fit
    // in 64 bits, and the request must still be refused with the exact counts in the message.
    EXPECT_EQ(message_of([] { CoverageMatrix(~std::uint64_t{0}, 1000, 1 << 20); }),
              "the coverage of 18446744073709551615 primers on 1000 templates needs more than 1048576 bytes");
    // Without templates a row has no words, so even a limit of 0 bytes is met, and counting the
    // last row must give 0 without touching storage.
    const CoverageMatrix empty(1000, 0, 0);
    EXPECT_EQ(empty.words_per_row, 0u);
    EXPECT_TRUE(empty.words.empty());
    EXPECT_EQ(empty.count(999), 0u);
    // 130 templates need 3 words a row, and 2 × 3 × 8 bytes is exactly 48.
    CoverageMatrix m(2, 130, 48);
    EXPECT_EQ(m.words_per_row, 3u);
    m.set(1, 0);
    m.set(1, 129);
    EXPECT_EQ(m.count(1), 2u);
    EXPECT_EQ(m.count(0), 0u);
    EXPECT_TRUE(m.covers(1, 129));
    // Template 129 is 2 × 64 + 1: word 2, bit 1, hence the value 2.
    EXPECT_EQ(m.row(1)[2], 2u);
}

// The row count against the rule, template by template: widths around the
// word boundaries, from empty rows to full ones.
TEST(SearchSites, CoverageMatrixCountAgreesWithItsBits) {
    // The fixed seed makes a failing row reproducible.
    std::mt19937_64 rng(17);
    for (const std::uint64_t columns : {1u, 63u, 64u, 65u, 127u, 500u, 1000u}) {
        CoverageMatrix m(40, columns, 1 << 20);
        for (std::uint64_t r = 0; r < m.rows; ++r) {
            const std::uint64_t density = r % 5;  // none, a quarter, a half, three quarters, every template
            for (std::uint64_t c = 0; c < columns; ++c)
                if (density == 4 || rng() % 4 < density) m.set(r, c);
        }
        for (std::uint64_t r = 0; r < m.rows; ++r) {
            std::uint64_t expected = 0;
            // Counts through `covers`, one template at a time, so the result does not depend on
            // how `count` goes through the words.
            for (std::uint64_t c = 0; c < columns; ++c) expected += m.covers(r, c) ? 1 : 0;
            ASSERT_EQ(m.count(r), expected) << "columns " << columns << ", row " << r;
        }
    }
}

TEST(SearchSites, CoverageWithAndWithoutFilter) {
    const TemplateSet set = set_of({{"ACGTAA", {0, 6}}, {"ACCTAA", {0, 6}}, {"GGGG", {0, 4}}});
    const std::vector<Primer> primers = primers_of({"ACGT", "GGGG"});
    ThreadPool pool(2);
    SearchRules rules;
    rules.max_mismatches = 1;
    // Three templates fit in one word, so two primers need 16 bytes; 8 are refused and 16 pass
    // below.
    EXPECT_EQ(message_of([&] {
                  find_coverage(primers, set, rules, pool, 8, {}, Control{}, SearchMethod::automatic);
              }),
              "the coverage of 2 primers on 3 templates needs more than 8 bytes");
    const CoverageMatrix all = find_coverage(primers, set, rules, pool, 16, {}, Control{}, SearchMethod::automatic);
    // Bit t of a row is template t. ACGT fits template 0 exactly and template 1 (ACCT) with one
    // mismatch; GGGG fits template 2 alone.
    EXPECT_EQ(all.words, (std::vector<std::uint64_t>{0b011, 0b100}));
    const SiteFilter exact = [](unsigned, const Match& m) { return m.mismatch_mask == 0; };
    const CoverageMatrix strict = find_coverage(primers, set, rules, pool, 16, exact, Control{}, SearchMethod::scan);
    // The filter refuses the ACCT site, which was the only one on template 1, so bit 1 of the
    // first row goes.
    EXPECT_EQ(strict.words, (std::vector<std::uint64_t>{0b001, 0b100}));
}

TEST(SearchSites, BestByRegion) {
    // Primer ACGT: exact outside the region (start 0), one mismatch inside (start 8).
    const TemplateSet set = set_of({{"ACGTTTTTACCTTT", {6, 14}}, {"TTTTTT", {0, 6}}, {"TTACGTTT", {0, 8}}});
    const std::vector<Primer> primers = primers_of({"ACGT"});
    ThreadPool pool(2);
    SearchRules rules;
    rules.max_mismatches = 1;
    rules.region_rule = RegionRule::within;  // replaced by anywhere for the search
    const std::vector<RegionSite> got = find_best_by_region(primers, set, rules, RegionRule::within, pool, 10, {},
                                                            Control{}, SearchMethod::automatic);
    ASSERT_EQ(got.size(), 3u);
    // One pair of primer and template can give two records, the one inside the region first, even
    // though the one outside has fewer mismatches. Bit 2 marks the G of ACGT against the C of
    // ACCT.
    EXPECT_EQ(got[0].site, (Match{0, 0, 8, 0b100}));
    EXPECT_EQ(got[0].in_region, 1u);
    EXPECT_EQ(got[1].site, (Match{0, 0, 0, 0}));
    EXPECT_EQ(got[1].in_region, 0u);
    // Template 1 has no site and leaves no record. Template 2 lies wholly in its region and gives
    // one.
    EXPECT_EQ(got[2].site, (Match{0, 2, 2, 0}));
    EXPECT_EQ(got[2].in_region, 1u);
    // The limit counts records: two from template 0 and one from template 2.
    EXPECT_EQ(message_of([&] {
                  find_best_by_region(primers, set, rules, RegionRule::within, pool, 2, {}, Control{},
                                      SearchMethod::automatic);
              }),
              "there are 3 binding sites, more than the 2 that were allowed");
}

TEST(SearchDriver, NothingToSearch) {
    ThreadPool pool(2);
    std::atomic<int> calls{0};
    // Runs on the pool's workers, hence the atomic counter.
    const SiteCallback count = [&](unsigned, std::span<const Match>) { ++calls; };
    const TemplateSet empty = set_of({});
    const TemplateSet some = set_of({{"ACGTACGTACGT", {0, 12}}});
    const std::vector<Primer> primers = primers_of({"ACGTACGT"});
    for (SearchMethod method : {SearchMethod::automatic, SearchMethod::scan, SearchMethod::seed_index}) {
        search(primers, empty, SearchRules{}, pool, count, Control{}, method);
        search({}, some, SearchRules{}, pool, count, Control{}, method);
    }
    EXPECT_EQ(calls.load(), 0);
    // A primer longer than every template has no start anywhere.
    search(primers_of({"ACGTACGTACGTA"}), some, SearchRules{}, pool, count, Control{}, SearchMethod::seed_index);
    EXPECT_EQ(calls.load(), 0);
}

namespace {

// The order in which one worker reports the templates of primer 0: the seed
// path replays a copy right after its first template, the scan goes by index.
std::vector<std::uint32_t> report_order(std::size_t cheap_primers, SearchMethod method, RegionRule rule) {
    const std::string site = "ACGTTGCAAGCTTACGGATC";
    std::vector<std::pair<std::string, Region>> texts;
    // Templates 0 and 2 have the same text inside their regions but flanks of 3 and 7 letters.
    // That makes template 2 a copy under `within`, with its site at another start.
    for (int t = 0; t < 3; ++t) {
        const std::string flank(t == 2 ? 7 : 3, "ACG"[t]);
        const std::string text = t == 1 ? "GG" + site + "TTTT" : flank + site + flank;
        texts.push_back({text, t == 1 ? Region{2, 2 + site.size()} : Region{flank.size(), flank.size() + site.size()}});
    }
    // Index 10 is letter 8 of the site, after the leading GG: an A becomes a C. The one allowed
    // mismatch still lets the primer bind, so three sites are expected.
    texts[1].first[10] = 'C';  // template 1 differs in one base: not a copy
    const TemplateSet set = set_of(texts);
    std::vector<std::string> primer_texts = {site};
    // Fillers that raise the number of primers to the wanted size; the checks below look at primer
    // 0 alone.
    for (std::size_t i = 1; i < cheap_primers; ++i) primer_texts.push_back("TTTTTTTTTTTTTTTTTTTT");
    const std::vector<Primer> primers = primers_of(primer_texts);
    // With a single worker the calls have one definite order, which `calls_of(0)` returns in full.
    ThreadPool pool(1);
    ContractLog log(1);
    SearchRules rules;
    rules.max_mismatches = 1;
    rules.region_rule = rule;
    search(primers, set, rules, pool, log.callback(), Control{}, method);
    EXPECT_EQ(log.violations(), "");
    std::vector<std::uint32_t> order;
    for (const auto& call : log.calls_of(0))
        if (call[0].primer_index == 0) order.push_back(call[0].template_index);
    const std::vector<Match> all = log.sites();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Match& m) { return m.primer_index == 0; }), 3);
    for (const Match& m : all)
        if (m.primer_index == 0 && m.template_index == 2) {
            // A replayed site must be given in the copy's own coordinates: start 3 on template 0
            // becomes 7 here.
            EXPECT_EQ(m.start, 7u);
        }
    return order;
}

} // namespace

TEST(SearchDriver, RoutingAndReplayedCopies) {
    // The sizes 255 and 256 below lie on either side of this threshold and have to move with it.
    ASSERT_EQ(seed_primer_threshold(), 256u);
    using Order = std::vector<std::uint32_t>;
    EXPECT_EQ(report_order(255, SearchMethod::automatic, RegionRule::within), (Order{0, 1, 2}));
    // From 256 primers on, `automatic` takes the seed path, seen by template 2 coming right after
    // template 0.
    EXPECT_EQ(report_order(256, SearchMethod::automatic, RegionRule::within), (Order{0, 2, 1}));
    EXPECT_EQ(report_order(1, SearchMethod::seed_index, RegionRule::within), (Order{0, 2, 1}));
    EXPECT_EQ(report_order(1, SearchMethod::scan, RegionRule::within), (Order{0, 1, 2}));
    // Outside `within` nothing is a copy: every template is searched.
    EXPECT_EQ(report_order(1, SearchMethod::seed_index, RegionRule::anywhere), (Order{0, 1, 2}));
}

TEST(SearchDriver, StopsAndErrorsReachTheCaller) {
    const std::vector<Primer> primers = primers_of({"ACGTACGT"});
    const TemplateSet set = set_of({{"ACGTACGTACGT", {0, 12}}});
    ThreadPool pool(2);
    // Set before the search begins, so both methods have to notice it without any help from
    // timing.
    std::atomic<bool> cancel{true};
    Control stopped;
    stopped.cancel = &cancel;
    for (SearchMethod method : {SearchMethod::scan, SearchMethod::seed_index}) {
        EXPECT_THROW(search(primers, set, SearchRules{}, pool, [](unsigned, std::span<const Match>) {}, stopped, method),
                     Cancelled);
        // The callback throws on the pool, and the exception must arrive with its own type. The
        // same pool serves the next method, so it must stay usable afterwards.
        EXPECT_THROW(search(primers, set, SearchRules{}, pool,
                            [](unsigned, std::span<const Match>) { throw std::logic_error("callback"); }, Control{},
                            method),
                     std::logic_error);
    }
}

// Enough selective twenty-mers to switch to block pairs, beside primers that
// keep single blocks: one index holds both kinds of tables, and the seed
// path reports what the scan reports.
TEST(SearchDriver, BlockPairsBesideSingleBlocks) {
    std::mt19937_64 rng(21);
    const auto bases = [&](std::size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    std::vector<std::pair<std::string, Region>> texts;
    for (int t = 0; t < 40; ++t) {
        std::string text = bases(5000);
        for (int k = 0; k < 10; ++k) text[rng() % text.size()] = "NRYW"[rng() % 4];
        texts.push_back({text, {0, text.size()}});
    }
    std::vector<std::string> primer_texts;
    for (int i = 0; i < 1000; ++i) {
        const std::string& from = texts[rng() % texts.size()].first;
        // The modulus leaves room for 20 whole letters, so the primer is never cut short at the
        // end of the template.
        std::string text = from.substr(rng() % (from.size() - 20), 20);
        // Four N's, one in every five letters. The next line then overwrites one random position,
        // which may remove an N, cause a mismatch or change nothing.
        for (int p : {2, 7, 12, 17}) text[p] = 'N';
        text[rng() % 20] = "ACGT"[rng() % 4];
        primer_texts.push_back(text);
    }
    for (int i = 0; i < 40; ++i) {
        const std::string& from = texts[rng() % texts.size()].first;
        primer_texts.push_back(from.substr(rng() % (from.size() - 30), 30));
    }
    const std::vector<Primer> primers = primers_of(primer_texts);
    const TemplateSet set = set_of(texts);
    SearchRules rules;
    rules.max_mismatches = 3;
    rules.max_n = 1;
    ThreadPool pool(4);

    // The premise: the batch decision switches the twenty-mers and leaves the others.
    std::vector<SeedPlan> plans;
    std::vector<std::uint32_t> seeded;
    for (std::uint32_t i = 0; i < primers.size(); ++i) {
        // One plan per primer, at the primer's own index, so `plans[i]` belongs to `primers[i]`.
        plans.push_back(plan_seeds(primers[i], rules, 1));
        seeded.push_back(i);
    }
    pair_blocks(primers, seeded, set, Repeats{}, 30, rules, plans, pool, Control{});
    // Kind 2 is a primer switched to block pairs, kind 1 one that keeps single blocks. Index 1000
    // is the first of the 30-letter primers, after the thousand twenty-mers.
    ASSERT_EQ(plans[0].kind, 2u);
    ASSERT_EQ(plans[1000].kind, 1u);

    ContractLog scanned(pool.size());
    search(primers, set, rules, pool, scanned.callback(), Control{}, SearchMethod::scan);
    // Keeps the comparison from passing on lists that are nearly empty.
    ASSERT_GT(scanned.sites().size(), 1000u);
    for (SearchMethod method : {SearchMethod::seed_index, SearchMethod::automatic}) {
        ContractLog log(pool.size());
        search(primers, set, rules, pool, log.callback(), Control{}, method);
        EXPECT_EQ(log.violations(), "");
        EXPECT_EQ(log.sites(), scanned.sites()) << static_cast<int>(method);
    }
}
