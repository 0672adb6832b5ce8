#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "candidates/window_index.hpp"
#include "candidates_test_data.hpp"
#include "core/thread_pool.hpp"

using namespace keldra;

namespace {

std::vector<std::uint32_t> linear_scan(const CandidateSet& set, const std::uint8_t* query, std::uint64_t length,
                                       std::uint64_t mismatches) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = 0; c < set.size(); ++c) {
        if (set.length(c) != length) continue;
        std::uint64_t count = 0;
        for (std::uint64_t p = 0; p < length; ++p) count += (set.data(c)[p] & query[p]) == 0;
        if (count <= mismatches) out.push_back(c);
    }
    return out;
}

bool query_over_cap(const WindowIndex& index, const std::uint8_t* query) {
    for (const auto& s : index.segments) {
        std::uint64_t product = 1;
        for (std::uint64_t p = s.start; p < s.start + s.length; ++p) product *= std::popcount(query[p]);
        if (product > WindowIndex::variant_cap) return true;
    }
    return false;
}

CandidateSet random_set(std::uint32_t seed, std::size_t templates = 12, std::size_t length = 400,
                        double ambiguity = 0.03, double n_run = 0.004, std::uint64_t min_length = 16,
                        std::uint64_t max_length = 24) {
    fixtures::Divergence d;
    d.substitution = 0.06;
    d.ambiguity = ambiguity;
    d.n_run = n_run;
    const std::vector<std::string> texts = fixtures::related_templates(templates, length, d, seed);
    std::vector<CandidateTemplate> views;
    for (const auto& t : texts) views.push_back({t, {0, t.size()}});
    EnumerationOptions o;
    o.min_length = min_length;
    o.max_length = max_length;
    ThreadPool pool(2);
    return enumerate_candidates(views, o, pool, Control{});
}

// The two layouts of the index, forced by the size of packed windows above
// which the entries keep copies of them.
struct Layout {
    const char* name;
    std::uint64_t copies_above;
};
constexpr Layout layouts[] = {{"shared", ~std::uint64_t{0}}, {"beside", 0}};

template <class F>
void expect_message(F&& f, const char* message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

} // namespace

// The workers build the entries, bucket tables and packed windows that a
// look-up reads, in either layout: checked at several thread counts.
TEST(WindowIndex, FindEqualsALinearScan) {
    const CandidateSet usual = random_set(11);
    // Windows of one to four packed words.
    const CandidateSet wide = random_set(12, 8, 300, 0.03, 0.004, 8, 64);
    std::vector<std::uint32_t> got;
    for (const Layout& layout : layouts)
    for (const unsigned threads : {1u, 2u, 3u, 8u})
    for (const auto& [from, length, m] : std::vector<std::tuple<const CandidateSet*, std::uint64_t, std::uint64_t>>{
             {&usual, 16, 0}, {&usual, 16, 1}, {&usual, 16, 3}, {&usual, 24, 2}, {&usual, 24, 5},
             {&wide, 8, 1}, {&wide, 33, 3}, {&wide, 48, 2}, {&wide, 64, 3}}) {
        const CandidateSet& set = *from;
        ThreadPool pool(threads);
        std::mt19937 rng(5);
        const WindowIndex index(set, length, m, pool, Control{}, layout.copies_above);
        ASSERT_GT(index.window_count, 500u);
        ASSERT_EQ(index.copies_beside(), layout.copies_above == 0) << layout.name;
        if (from == &usual && m < 3) {
            EXPECT_FALSE(index.ambiguous.empty()) << length << " " << m;  // long N runs in one segment
        }

        // Queries: indexed windows, some of them mutated, and degenerate ones.
        std::vector<std::vector<std::uint8_t>> queries;
        for (int q = 0; q < 150; ++q) {
            const std::uint32_t w = index.windows[rng() % index.window_count];
            std::vector<std::uint8_t> codes(set.data(w), set.data(w) + length);
            for (int k = 0; k < q % 4; ++k) codes[rng() % length] = static_cast<std::uint8_t>(1 + rng() % 15);
            queries.push_back(std::move(codes));
        }
        int looked_up = 0;
        // One scratch for all look-ups, whose results differ in size.
        WindowIndex::FindScratch scratch;
        std::vector<std::uint32_t> slots, appended;
        for (const auto& q : queries)
            for (std::uint64_t d = 0; d <= m; ++d) {
                if (query_over_cap(index, q.data())) {
                    EXPECT_THROW(index.find(q.data(), d, got), std::invalid_argument);
                    continue;
                }
                index.find(q.data(), d, got);
                const std::vector<std::uint32_t> want = linear_scan(set, q.data(), length, d);
                ASSERT_EQ(got, want) << layout.name << ", " << threads << " threads, L " << length << " m " << m
                                     << " d " << d;
                index.find_slots(q.data(), d, slots, scratch);
                for (std::uint32_t& slot : slots) slot = index.windows[slot];
                ASSERT_EQ(slots, want) << "with a scratch, " << layout.name << ", L " << length << " d " << d;
                // Slots left out by a bit set, a different third each query,
                // ambiguous windows among them.
                std::vector<std::uint64_t> left_out((index.window_count + 63) / 64, 0);
                std::vector<std::uint32_t> kept;
                for (std::uint32_t slot = 0; slot < index.window_count; ++slot)
                    if ((slot + looked_up) % 3 == 0) left_out[slot / 64] |= std::uint64_t{1} << (slot % 64);
                for (const std::uint32_t c : want) {
                    const auto slot = static_cast<std::uint32_t>(
                        std::lower_bound(index.windows.begin(), index.windows.end(), c) - index.windows.begin());
                    if ((left_out[slot / 64] >> (slot % 64) & 1) == 0) kept.push_back(c);
                }
                index.find_slots(q.data(), d, slots, scratch, left_out.data());
                for (std::uint32_t& slot : slots) slot = index.windows[slot];
                ASSERT_EQ(slots, kept) << "leaving slots out, " << layout.name << ", L " << length << " d " << d;
                // Appended after the earlier look-ups' slots, which stay.
                const std::size_t before = appended.size();
                const std::vector<std::uint32_t> earlier(appended);
                ASSERT_EQ(index.append_slots(q.data(), d, appended, scratch, left_out.data()), kept.size());
                ASSERT_TRUE(std::equal(earlier.begin(), earlier.end(), appended.begin()));
                std::vector<std::uint32_t> added(appended.begin() + static_cast<std::ptrdiff_t>(before), appended.end());
                for (std::uint32_t& slot : added) slot = index.windows[slot];
                ASSERT_EQ(added, kept) << "appending, " << layout.name << ", L " << length << " d " << d;
                ++looked_up;
            }
        EXPECT_GT(looked_up, 100);
    }
}

TEST(WindowIndex, AmbiguousWindowsAreVerifiedDirectly) {
    // Thirteen N in the one segment: 4^13 variants, over the cap.
    const CandidateSet set = fixtures::candidate_set(
        {{"ACGT" + std::string(13, 'N') + "CGT", 1}, {"ACGTACGTACGTACGTACGT", 1}, {"TTTTTTTTTTTTTTTTTTTT", 1}});
    ThreadPool pool(1);
    const WindowIndex index(set, 20, 0, pool, Control{});
    EXPECT_EQ(index.ambiguous, std::vector<std::uint32_t>{0});
    EXPECT_EQ(index.segments[0].entries.size(), 2u);
    std::vector<std::uint32_t> got;
    index.find(set.data(1), 0, got);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1}));
    index.find(set.data(2), 0, got);
    EXPECT_EQ(got, std::vector<std::uint32_t>{2});
    // The ambiguous window as a query has too many variants in its segment.
    expect_message([&] { index.find(set.data(0), 0, got); }, "A segment of the query has too many variants.");
}

TEST(WindowIndex, SegmentsAndMemory) {
    const CandidateSet set = fixtures::candidate_set({{"ACGTACGTAC", 3}, {"ACGTACGTAA", 1}, {"RCGTACGTAC", 1},
                                                       {"ACG", 1}, {std::string(64, 'A'), 1}});
    ThreadPool pool(2);
    const WindowIndex ten(set, 10, 3, pool, Control{});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
    for (const auto& s : ten.segments) layout.emplace_back(s.start, s.length);
    EXPECT_EQ(layout, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {3, 3}, {6, 2}, {8, 2}}));
    EXPECT_EQ(ten.windows, (std::vector<std::uint32_t>{0, 1, 2}));
    // The windows are also kept packed, one 64-bit word for ten positions,
    // with their template counts.
    std::uint64_t bytes = 4 * (ten.windows.capacity() + 2 * ten.ambiguous.capacity()) + 12 * ten.window_count;
    EXPECT_EQ(std::vector<std::uint32_t>(ten.slot_counts(), ten.slot_counts() + 3), (std::vector<std::uint32_t>{3, 1, 1}));
    for (const auto& s : ten.segments) {
        EXPECT_EQ(s.entries.capacity(), s.entries.size());
        for (std::size_t i = 1; i < s.entries.size(); ++i)
            EXPECT_TRUE(s.entries[i - 1].key < s.entries[i].key ||
                        (s.entries[i - 1].key == s.entries[i].key && s.entries[i - 1].window < s.entries[i].window));
        // Entries, and where those of each bucket of keys begin: at most
        // twelve key bits a bucket, so 4^3 + 1 and 4^2 + 1 places here.
        bytes += 16 * s.entries.capacity() + 8 * ((std::uint64_t{1} << (2 * std::min<std::uint64_t>(s.length, 6))) + 1);
    }
    // The R at the start gives window 2 a second key in the first segment only.
    EXPECT_EQ(ten.segments[0].entries.size(), 4u);
    EXPECT_EQ(ten.segments[3].entries.size(), 3u);
    EXPECT_EQ(ten.memory(), bytes);
    EXPECT_FALSE(ten.copies_beside());
    // Its three windows take 24 bytes packed: copies are kept beside the
    // entries only above that, one word an entry, and counted.
    std::uint64_t entries = 0;
    for (const auto& s : ten.segments) entries += s.entries.size();
    EXPECT_FALSE(WindowIndex(set, 10, 3, pool, Control{}, 24).copies_beside());
    const WindowIndex copied(set, 10, 3, pool, Control{}, 23);
    EXPECT_TRUE(copied.copies_beside());
    EXPECT_EQ(copied.memory(), bytes + 8 * entries);

    const WindowIndex longest(set, 64, 1, pool, Control{});
    EXPECT_EQ(longest.segments[1].start, 32u);
    EXPECT_EQ(longest.window_count, 1u);
    const WindowIndex none(set, 7, 0, pool, Control{});
    std::vector<std::uint32_t> got{9};
    none.find(set.data(0), 0, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(none.window_count, 0u);
}

TEST(WindowIndex, Errors) {
    const CandidateSet set = fixtures::candidate_set({{"ACGTACGTAC", 1}});
    ThreadPool pool(1);
    const Control control;
    expect_message([&] { WindowIndex(set, 0, 0, pool, control); }, "The window length has to be 1 to 64.");
    expect_message([&] { WindowIndex(set, 65, 3, pool, control); }, "The window length has to be 1 to 64.");
    expect_message([&] { WindowIndex(set, 5, 5, pool, control); }, "The windows are too short for that many mismatches.");
    expect_message([&] { WindowIndex(set, 5, ~std::uint64_t{0}, pool, control); },
                   "The windows are too short for that many mismatches.");
    expect_message([&] { WindowIndex(set, 33, 0, pool, control); },
                   "The segments of the windows are too long: allow more mismatches.");
    expect_message([&] { WindowIndex(set, 64, 0, pool, control); },
                   "The segments of the windows are too long: allow more mismatches.");
    const WindowIndex index(set, 10, 1, pool, control);
    std::vector<std::uint32_t> got;
    expect_message([&] { index.find(set.data(0), 2, got); }, "More mismatches than the index was made for.");
}

TEST(WindowIndex, ExpandSegment) {
    std::vector<std::uint64_t> keys;
    const std::vector<std::uint8_t> codes = base_masks("TANRYG", "s");
    expand_segment(codes.data(), 0, 2, keys);
    EXPECT_EQ(keys, std::vector<std::uint64_t>{12});
    expand_segment(codes.data(), 1, 2, keys);
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    expand_segment(codes.data(), 3, 2, keys);
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 3, 9, 11}));
    expand_segment(codes.data(), 2, 3, keys);
    EXPECT_EQ(keys.size(), 16u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), 1u);                   // A A C
    EXPECT_EQ(keys.back(), 3u * 16 + 2 * 4 + 3);   // T G T
}

// The keys of a packed window equal those of its codes, also for stretches
// across a word's edge and up to 32 positions.
TEST(WindowIndex, PackedWindowHoldsEachCodeInItsNibble) {
    // Every length and number of words, codes of every value, each window
    // in an array of its own size, so that a read past it is caught under
    // the address sanitizer.
    std::mt19937_64 rng(5);
    for (std::uint64_t length = 1; length <= 64; ++length)
        for (std::uint64_t words = (length + 15) / 16; words <= 4; ++words) {
            std::vector<std::uint8_t> codes(length);
            for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(1 + rng() % 15);
            std::vector<std::uint64_t> got(words, 0x5555);
            pack_window(codes.data(), length, words, got.data());
            for (std::uint64_t p = 0; p < 16 * words; ++p)
                ASSERT_EQ(WindowIndex::packed_code(got.data(), p), p < length ? codes[p] : 15)
                    << "length " << length << ", words " << words << ", position " << p;
        }
}

TEST(WindowIndex, ExpandPackedSegmentEqualsItsCodes) {
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> want, got;
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t length = 1 + rng() % 64;
        std::vector<std::uint8_t> codes(length);
        // Mostly single bases, some codes of two to four.
        for (std::uint8_t& c : codes)
            c = static_cast<std::uint8_t>(rng() % 6 == 0 ? 1 + rng() % 15 : 1u << (rng() % 4));
        const std::uint64_t words = (length + WindowIndex::nibbles_per_word - 1) / WindowIndex::nibbles_per_word;
        std::vector<std::uint64_t> packed(words);
        pack_window(codes.data(), length, words, packed.data());
        const std::uint64_t start = rng() % length;
        const std::uint64_t span = 1 + rng() % std::min<std::uint64_t>(length - start, rng() % 2 ? 32 : 6);
        expand_segment(codes.data(), start, span, want);
        expand_packed_segment(packed.data(), start, span, got);
        ASSERT_EQ(got, want) << "round " << round << ", positions " << start << " to " << start + span;
    }
}

TEST(ThreadedWindowIndex, BuildDoesNotDependOnThreads) {
    const CandidateSet set = random_set(4);
    ThreadPool one(1);
    const WindowIndex a(set, 20, 2, one, Control{});
    std::vector<std::uint32_t> want, got;
    for (const unsigned threads : {2u, 3u, 8u}) {
        ThreadPool many(threads);
        const WindowIndex b(set, 20, 2, many, Control{});
        EXPECT_EQ(a.ambiguous, b.ambiguous);
        for (std::size_t k = 0; k < a.segments.size(); ++k) {
            ASSERT_EQ(a.segments[k].entries.size(), b.segments[k].entries.size());
            for (std::size_t i = 0; i < a.segments[k].entries.size(); ++i) {
                EXPECT_EQ(a.segments[k].entries[i].key, b.segments[k].entries[i].key);
                EXPECT_EQ(a.segments[k].entries[i].window, b.segments[k].entries[i].window);
                EXPECT_EQ(a.segments[k].entries[i].slot, b.segments[k].entries[i].slot);
            }
        }
        // The packed copy is filled by the workers too: look-ups agree.
        for (std::size_t i = 0; i < a.window_count; i += 7) {
            const std::uint8_t* query = set.data(a.windows[i]);
            if (query_over_cap(a, query)) continue;
            a.find(query, 2, want);
            b.find(query, 2, got);
            ASSERT_EQ(got, want) << threads << " threads, window " << i;
        }
    }
}

// Enough windows of one length for several blocks of keys and several
// copying ranges a segment; the entries must equal one plain sort of every
// key of every window, whatever the number of threads. The mismatch counts
// give segments of 5 to 20 positions: keys that are their own buckets, that
// a second count puts in order, that need a sort after it, and that span two
// packed words.
TEST(ThreadedWindowIndex, SegmentsEqualOneSortOfEveryKey) {
    const CandidateSet set = random_set(9, 120, 1000, 0.01, 0.0005, 20, 20);

    using Entry = WindowIndex::Entry;
    const auto entry_tuple = [](const Entry& e) { return std::pair(e.key, e.window); };
    for (const std::uint64_t mismatches : {0u, 1u, 2u, 3u}) {
        std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> expected;
        for (const Layout& layout : layouts)
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const WindowIndex index(set, 20, mismatches, pool, Control{}, layout.copies_above);
            ASSERT_GT(index.window_count, 8u * 4096) << "too few windows to split the segments";
            std::vector<std::uint64_t> keys;
            if (expected.empty())
                for (const WindowIndex::Segment& s : index.segments) {
                    auto& want = expected.emplace_back();
                    for (const std::uint32_t w : index.windows) {
                        if (std::binary_search(index.ambiguous.begin(), index.ambiguous.end(), w)) continue;
                        expand_segment(set.data(w), s.start, s.length, keys);
                        for (const std::uint64_t key : keys) want.emplace_back(key, w);
                    }
                    std::sort(want.begin(), want.end());
                    want.erase(std::unique(want.begin(), want.end()), want.end());
                }
            ASSERT_EQ(index.segments.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                const WindowIndex::Segment& s = index.segments[k];
                std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
                for (std::size_t i = 0; i < s.entries.size(); ++i) {
                    const Entry& e = s.entries[i];
                    got.push_back(entry_tuple(e));
                    ASSERT_EQ(index.windows[e.slot], e.window);  // the slot leads back to the window
                    if (!index.copies_beside()) continue;
                    // The copy beside the entry is its own window's, also where
                    // a bucket was put in order by a second count or a sort.
                    const std::uint64_t* own = index.packed_window(e.slot);
                    ASSERT_TRUE(std::equal(own, own + index.packed_words(), index.entry_window(k, i)))
                        << threads << " threads, segment " << k << ", entry " << i;
                }
                EXPECT_EQ(got, expected[k]) << layout.name << ", " << threads << " threads, " << mismatches
                                            << " mismatches, segment at " << s.start;
                EXPECT_EQ(s.entries.capacity(), s.entries.size());
            }
            // Look-ups over entries copied from many blocks and parts.
            std::vector<std::uint32_t> got;
            for (std::size_t i = 0; i < index.window_count; i += index.window_count / 12) {
                std::vector<std::uint8_t> query(set.data(index.windows[i]), set.data(index.windows[i]) + 20);
                query[i % 20] = static_cast<std::uint8_t>(1u << (i % 4));
                if (query_over_cap(index, query.data())) continue;
                index.find(query.data(), mismatches, got);
                ASSERT_EQ(got, linear_scan(set, query.data(), 20, mismatches))
                    << layout.name << ", " << threads << " threads, " << mismatches << " mismatches, window " << i;
            }
        }
    }
}
