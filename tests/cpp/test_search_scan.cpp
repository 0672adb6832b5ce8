// Scan kernels: choice, counters at their limits, step widths, and the three
// scan operations.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "core/errors.hpp"
#include "search/scan.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Each region spans its whole template, so within, overlap and anywhere all allow the same starts:
// every one at which the primer fits.
TemplateSet one_set(const std::vector<std::string>& texts) {
    std::vector<Template> templates;
    for (const std::string& t : texts) templates.emplace_back(t, "t", Region{0, t.size()});
    return TemplateSet(std::move(templates), nullptr, Control{});
}

// Runs one kernel on one template in the calling thread, without a pool or callback, so that tests
// see the kernel's own output in its own order.
std::vector<Match> scan_one(const Primer& primer, const TemplateSet& set, const SearchRules& rules, ScanKernel kernel,
                            std::uint64_t t = 0) {
    const ScanPrimer sp = prepare_scan_primer(primer, rules);
    std::vector<Match> out;
    // The kernel is picked by sp.limit, which is capped at the primer's length, and not by
    // rules.max_mismatches. The last number packs both indices of a match: primer 7 in the low 32
    // bits and template t in the high 32, so t = 2 gives 0x200000007. The 7 is why expected
    // matches below start with it.
    pick_kernel(resolve_kernel(kernel), sp.limit)(primer, sp, set, t, rules, std::uint64_t{7} | (t << 32), out);
    return out;
}

// A base that does not pair with `c`.
char other(char c) { return c == 'A' ? 'C' : 'A'; }

} // namespace

// A width is the number of bits needed to count up to the limit: 7 fits in 3 bits, 8 needs 4, and
// 64 needs 7.
TEST(SearchScan, KernelChoice) {
    const std::pair<std::uint64_t, unsigned> widths[] = {{0, 0},  {1, 1},  {2, 2},  {3, 2},  {4, 3},
                                                         {7, 3},  {8, 4},  {15, 4}, {16, 5}, {31, 5},
                                                         {32, 6}, {63, 6}, {64, 7}};
    for (auto [limit, width] : widths) {
        EXPECT_EQ(counter_width(limit), width) << limit;
        // Limits share a kernel exactly when they share a counter width: 4 and 7 get the same
        // function, 7 and 8 different ones.
        for (auto [other_limit, other_width] : widths)
            EXPECT_EQ(pick_kernel(ScanKernel::word64, limit) == pick_kernel(ScanKernel::word64, other_limit),
                      width == other_width);
        EXPECT_NE(pick_kernel(ScanKernel::sse2, limit), pick_kernel(ScanKernel::word64, limit));
        // pick_kernel treats automatic as word64, while resolve_kernel turns it into sse2. A
        // caller that wants the wider kernel must therefore resolve first and pick second, as
        // scan_one does.
        EXPECT_EQ(pick_kernel(ScanKernel::automatic, limit), pick_kernel(ScanKernel::word64, limit));
    }
    EXPECT_EQ(resolve_kernel(ScanKernel::automatic), ScanKernel::sse2);
    EXPECT_EQ(resolve_kernel(ScanKernel::sse2), ScanKernel::sse2);
    EXPECT_EQ(resolve_kernel(ScanKernel::word64), ScanKernel::word64);
    // A value outside the enum is passed through unchanged and does not throw.
    EXPECT_EQ(resolve_kernel(static_cast<ScanKernel>(9)), static_cast<ScanKernel>(9));
    EXPECT_EQ(best_scan_kernel(), ScanKernel::sse2);
    EXPECT_FALSE(scan_kernel_available(ScanKernel::wide));
    EXPECT_TRUE(scan_kernel_available(ScanKernel::automatic));
    EXPECT_TRUE(scan_kernel_available(ScanKernel::word64));
    EXPECT_TRUE(scan_kernel_available(ScanKernel::sse2));
    try {
        resolve_kernel(ScanKernel::wide);
        // Reached only if resolve_kernel returns, which would mean that wide had been accepted.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "this processor cannot run the scan kernel");
        // Catching std::invalid_argument alone would not tell whether the object is an
        // InvalidSequence, so the cast checks that it is not.
        EXPECT_EQ(dynamic_cast<const InvalidSequence*>(&e), nullptr);
    }
}

TEST(SearchScan, PreparedPrimer) {
    SearchRules rules;
    rules.max_mismatches = 9;
    rules.three_prime_mask = 0b11;
    const ScanPrimer a = prepare_scan_primer(Primer("ACGTN", "p"), rules);
    EXPECT_EQ(a.length, 5u);
    // The limit is the smaller of max_mismatches and the length, here 5 rather than 9, because a
    // five-base primer cannot have more than five mismatches.
    EXPECT_EQ(a.limit, 5u);
    EXPECT_EQ(a.required, 2u);
    // Bit 0 of the 3' mask is the last base, so 0b11 requires positions 4 and 3. Required
    // positions come first in the order, then the rest from the 3' end backwards.
    EXPECT_EQ(std::vector<int>(a.order.begin(), a.order.begin() + 5), (std::vector<int>{4, 3, 2, 1, 0}));
    // A, C, G and T are single bits and N is all four. The sixth value read lies just past the
    // primer and must be 0.
    EXPECT_EQ(std::vector<int>(a.codes.begin(), a.codes.begin() + 6), (std::vector<int>{1, 2, 4, 8, 15, 0}));
    rules.three_prime_mask = 0b100;
    rules.max_mismatches = 2;
    const ScanPrimer b = prepare_scan_primer(Primer("ACGTN", "p"), rules);
    EXPECT_EQ(b.limit, 2u);
    EXPECT_EQ(b.required, 1u);
    // Mask 0b100 requires position 5 - 1 - 2 = 2, which moves to the front; the others keep their
    // descending order.
    EXPECT_EQ(std::vector<int>(b.order.begin(), b.order.begin() + 5), (std::vector<int>{2, 4, 3, 1, 0}));
}

// Exactly `limit` mismatches are found, one more is not, for every counter
// width, both step widths, and a site in either lane of an SSE2 block.
TEST(SearchScan, CountersAtTheirLimits) {
    std::mt19937_64 rng(3);
    std::string primer_text(64, 'A');
    for (char& c : primer_text) c = "ACGT"[rng() % 4];
    const Primer primer(primer_text, "p");
    for (std::uint64_t limit : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 31u, 32u, 63u}) {
        for (std::uint64_t changed : {limit, limit + 1}) {
            std::string site = primer_text;
            // 37 and 64 have no common factor, so i * 37 % 64 gives 0, 37, 10 and so on without
            // repeating for 64 steps. Exactly `changed` positions are altered, even at 64, and
            // none is altered twice.
            for (std::uint64_t i = 0; i < changed; ++i) site[(i * 37) % 64] = other(site[(i * 37) % 64]);
            // Counted from start 0, offsets 0 and 30 fall in the first 64 starts, 100 in the
            // second 64, and 150 beyond the first 128.
            for (std::uint64_t offset : {0u, 30u, 100u, 150u}) {
                const TemplateSet set = one_set({std::string(offset, 'T') + site + std::string(90, 'T')});
                SearchRules rules;
                rules.max_mismatches = limit;
                for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2}) {
                    std::vector<Match> found;
                    // High limits also let other starts through, for example among the padding, so
                    // only the start where the site was placed is judged.
                    for (const Match& m : scan_one(primer, set, rules, kernel))
                        if (m.start == offset) found.push_back(m);
                    ASSERT_EQ(found.size(), changed == limit ? 1u : 0u)
                        << "limit " << limit << ", changed " << changed << ", offset " << offset;
                    if (!found.empty()) {
                        EXPECT_EQ(static_cast<std::uint64_t>(std::popcount(found[0].mismatch_mask)), limit);
                        EXPECT_EQ(found[0].primer_index, 7u);
                        EXPECT_EQ(found[0].template_index, 0u);
                    }
                }
            }
        }
    }
    // A limit of 64 on a 64-base primer: every start passes, even one
    // where no position pairs.
    std::string none;
    for (char c : primer_text) none.push_back(other(c));
    // The template has 67 bases and the primer 64, which leaves 67 - 64 + 1 = 4 starts.
    const TemplateSet set = one_set({none + "ACG"});
    SearchRules rules;
    rules.max_mismatches = 70;
    EXPECT_EQ(prepare_scan_primer(primer, rules).limit, 64u);
    for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2}) {
        const std::vector<Match> all = scan_one(primer, set, rules, kernel);
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0].mismatch_mask, ~std::uint64_t{0});
        rules.three_prime_mask = 1;  // now the last base must pair
        EXPECT_TRUE(scan_one(primer, set, rules, kernel).size() < 4u);
        // The rules are shared by both passes of the loop. If the mask stayed set, the next kernel
        // would lose start 0, whose last base does not pair, and fail the count of 4.
        rules.three_prime_mask = 0;
    }
}

TEST(SearchScan, EveryPositionRequired) {
    const Primer primer("ACGTTGCAAG", "p");
    // The primer lies exactly at start 2, and again at start 14 with one base changed. Five
    // mismatches would admit the second copy, but with every position required a single one
    // rejects it. The mask has all 64 bits set, yet only the primer's 10 positions count.
    const TemplateSet set = one_set({"TTACGTTGCAAGTTACGTAGCAAGTT"});
    SearchRules rules;
    rules.max_mismatches = 5;
    rules.three_prime_mask = ~std::uint64_t{0};
    EXPECT_EQ(prepare_scan_primer(primer, rules).required, 10u);
    for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2})
        EXPECT_EQ(scan_one(primer, set, rules, kernel), (std::vector<Match>{{7, 0, 2, 0}}));
}

TEST(SearchScan, StepWidthsAndTails) {
    const Primer primer("AAAAAAAAAA", "p");
    SearchRules rules;
    for (std::uint64_t starts : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 300u}) {
        // A template of starts + 9 bases gives a 10-base primer exactly `starts` places to begin,
        // and all of them pair. A start skipped or reported twice where a wide step hands over to
        // a narrower one changes the result; 300, for example, is two steps of 128 and 44 more.
        const TemplateSet set = one_set({std::string(starts + 9, 'A')});
        const std::vector<Match> wide = scan_one(primer, set, rules, ScanKernel::sse2);
        EXPECT_EQ(wide, scan_one(primer, set, rules, ScanKernel::word64)) << starts;
        ASSERT_EQ(wide.size(), starts);
        // No sort comes before this check, so it also requires the kernel to report starts in
        // ascending order.
        for (std::uint64_t s = 0; s < starts; ++s) EXPECT_EQ(wide[s].start, s);
    }
}

TEST(SearchScan, NBasesPairButCountAgainstTheirLimit) {
    const Primer primer("ACGTACGT", "p");
    // Start 2 reads ACGNACGT. The N admits the primer's T, so the mismatch mask stays 0, but it
    // still uses up one of max_n: with 0 the site is dropped, with 1 it is kept.
    const TemplateSet set = one_set({"GGACGNACGTGG"});
    SearchRules rules;
    for (ScanKernel kernel : {ScanKernel::word64, ScanKernel::sse2}) {
        rules.max_n = 0;
        EXPECT_TRUE(scan_one(primer, set, rules, kernel).empty());
        rules.max_n = 1;
        EXPECT_EQ(scan_one(primer, set, rules, kernel), (std::vector<Match>{{7, 0, 2, 0}}));
    }
}

TEST(SearchScan, Operations) {
    const TemplateSet set = one_set({"ACGTACGTTT", "GGGGGGGG", "TTACGTAC"});
    const std::vector<Primer> primers = primers_of({"ACGTAC", "GGGG"});
    SearchRules rules;
    ThreadPool pool(2);
    const Control control;

    ContractLog listed(pool.size());
    // A template listed twice is scanned twice. The three entries must give three callback calls,
    // and the site in template 2 appears two times.
    const std::vector<std::uint32_t> twice = {2, 0, 2};
    scan_templates(primers[0], twice, set, rules, pool, listed.callback(), control, ScanKernel::automatic);
    std::vector<Match> got;
    std::size_t calls = 0;
    for (unsigned w = 0; w < pool.size(); ++w)
        for (const auto& call : listed.calls_of(w)) {
            ++calls;
            got.insert(got.end(), call.begin(), call.end());
        }
    // Which worker takes which template is not fixed, so the gathered sites are sorted before they
    // are compared.
    sort_sites(got);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(got, (std::vector<Match>{{0, 0, 0, 0}, {0, 2, 2, 0}, {0, 2, 2, 0}}));
    // The set has templates 0 to 2, so 3 is the first index out of range.
    const std::vector<std::uint32_t> outside = {3};
    EXPECT_THROW(scan_templates(primers[0], outside, set, rules, pool, listed.callback(), control, ScanKernel::sse2),
                 std::out_of_range);

    // Each worker appends only to its own slot, so the callback needs no lock. The number stored
    // with a match is the position of its pair in the list, which tells the two equal pairs 0 and
    // 3 apart.
    std::vector<std::vector<std::pair<std::uint64_t, Match>>> per_worker(pool.size());
    const std::vector<PrimerTemplate> pairs = {{1, 1}, {0, 2}, {1, 0}, {1, 1}};
    scan_pairs(primers, pairs, set, rules, pool,
               [&](unsigned w, std::uint64_t i, std::span<const Match> sites) {
                   for (const Match& m : sites) per_worker[w].emplace_back(i, m);
               },
               control, ScanKernel::word64);
    std::vector<std::pair<std::uint64_t, Match>> flat;
    for (auto& w : per_worker) flat.insert(flat.end(), w.begin(), w.end());
    std::sort(flat.begin(), flat.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.start) < std::tie(b.first, b.second.start);
    });
    // After sorting, entries 0 to 4 belong to pair 0, entry 5 to pair 1 and entries 6 to 10 to
    // pair 3. Pair 2 looks for GGGG in template 0, which has none, and adds nothing.
    ASSERT_EQ(flat.size(), 11u);  // five GGGG sites twice, one ACGTAC site
    EXPECT_EQ(flat[0].first, 0u);
    EXPECT_EQ(flat[0].second, (Match{1, 1, 0, 0}));
    EXPECT_EQ(flat[5].first, 1u);
    EXPECT_EQ(flat[5].second, (Match{0, 2, 2, 0}));
    EXPECT_EQ(flat[6].first, 3u);
    const std::vector<PrimerTemplate> bad = {{0, 9}};
    // The callback is left empty because the bad template index has to be refused before any site
    // is reported.
    EXPECT_THROW(scan_pairs(primers, bad, set, rules, pool, {}, control, ScanKernel::sse2), std::out_of_range);
}

TEST(SearchScan, NothingToScanAndKernelsThatCannotRun) {
    const std::vector<Primer> primers = primers_of({"ACGT"});
    const TemplateSet set = one_set({"ACGTACGT"});
    const TemplateSet empty = one_set({});
    ThreadPool pool(2);
    const Control control;
    // The counter is atomic because the callback may run on several workers at once.
    std::atomic<int> calls{0};
    const SiteCallback count = [&](unsigned, std::span<const Match>) { ++calls; };
    const std::vector<std::uint32_t> first = {0};
    // With no templates, or in the next call no primers, the callback must not run at all, not
    // even with an empty list.
    scan_selected(primers, first, empty, SearchRules{}, pool, count, control, ScanKernel::automatic);
    scan_selected(primers, {}, set, SearchRules{}, pool, count, control, ScanKernel::automatic);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_THROW(scan_selected(primers, first, set, SearchRules{}, pool, count, control, ScanKernel::wide),
                 std::invalid_argument);
    EXPECT_THROW(scan_templates(primers[0], first, set, SearchRules{}, pool, count, control, ScanKernel::wide),
                 std::invalid_argument);
    const std::vector<PrimerTemplate> pair = {{0, 0}};
    EXPECT_THROW(scan_pairs(primers, pair, set, SearchRules{}, pool, {}, control, ScanKernel::wide),
                 std::invalid_argument);
    // Still zero after the refused calls: an unavailable kernel has to be rejected before any site
    // is delivered.
    EXPECT_EQ(calls.load(), 0);
    scan_selected(primers, first, set, SearchRules{}, pool, count, control, ScanKernel::automatic);
    // ACGT pairs at starts 0 and 4, yet the count is 1, because the sites of one primer in one
    // template arrive together in a single call.
    EXPECT_EQ(calls.load(), 1);

    std::atomic<bool> cancel{true};
    Control stopped;
    // Control keeps only a pointer to the flag, so the flag must outlive the scan. It is already
    // set before the scan begins, and the call must end in Cancelled, not return normally.
    stopped.cancel = &cancel;
    EXPECT_THROW(scan_selected(primers, first, set, SearchRules{}, pool, count, stopped, ScanKernel::automatic),
                 Cancelled);
}
