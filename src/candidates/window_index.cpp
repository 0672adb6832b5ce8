#include "candidates/window_index.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "candidates/degeneracy.hpp"

namespace keldra {

namespace {

// The expansion over codes read through `code_at`, a byte array's or a
// packed window's.
template <class CodeAt>
void expand_codes(CodeAt code_at, std::uint64_t start, std::uint64_t length, std::vector<std::uint64_t>& keys) {
    keys.assign(1, 0);
    for (std::uint64_t p = start; p < start + length; ++p) {
        const std::uint8_t code = code_at(p);
        const unsigned bases = base_count(code);
        if (bases == 1) {
            const auto b = static_cast<std::uint64_t>(std::countr_zero(code));
            for (std::uint64_t& k : keys) k = k * 4 + b;
            continue;
        }
        // In place from the back: key i moves to the slots i * bases and up,
        // none of which holds a key still to be read.
        const std::size_t old = keys.size();
        keys.resize(old * bases);
        for (std::size_t i = old; i-- > 0;) {
            const std::uint64_t k = keys[i] * 4;
            std::size_t slot = i * bases;
            for (std::uint64_t b = 0; b < 4; ++b)
                if (code & (1u << b)) keys[slot++] = k + b;
        }
    }
}

} // namespace

void expand_segment(const std::uint8_t* codes, std::uint64_t start, std::uint64_t length,
                    std::vector<std::uint64_t>& keys) {
    expand_codes([codes](std::uint64_t p) { return codes[p]; }, start, length, keys);
}

void expand_packed_segment(const std::uint64_t* nibbles, std::uint64_t start, std::uint64_t length,
                           std::vector<std::uint64_t>& keys) {
    expand_codes([nibbles](std::uint64_t p) { return WindowIndex::packed_code(nibbles, p); }, start, length, keys);
}

namespace {

// The low nibbles of the n <= 8 codes from `at` on of a window, the first
// in the lowest bits. Eight bytes are read as one word, the last ones of a
// window as the eight bytes that end with them, which lie in the window,
// and their nibbles drawn together in three steps: a byte at a time, the
// packing took more instructions than the pack pass's scattered reads
// left time for.
[[gnu::always_inline]] inline std::uint64_t pack_bytes(const std::uint8_t* codes, std::uint64_t at, std::uint64_t n) {
    std::uint64_t x = 0;
    if (std::endian::native == std::endian::little && at + n >= 8) {
        std::memcpy(&x, codes + at + n - 8, 8);
        x >>= 8 * (8 - n);
    } else {
        for (std::uint64_t p = 0; p < n; ++p) x |= std::uint64_t{codes[at + p]} << (8 * p);
    }
    x &= 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    return (x | (x >> 16)) & 0xFFFFFFFFULL;
}

} // namespace

// The nibbles past the end are all ones, so that they pair with anything.
// Each word is built in a register and stored once.
void pack_window(const std::uint8_t* codes, std::uint64_t length, std::uint64_t words, std::uint64_t* out) {
    constexpr std::uint64_t nibbles = WindowIndex::nibbles_per_word, half = nibbles / 2;
    for (std::uint64_t w = 0; w < words; ++w) {
        const std::uint64_t first = w * nibbles;
        const std::uint64_t n = std::min(nibbles, length - std::min(length, first));
        std::uint64_t word = n == nibbles ? 0 : ~std::uint64_t{0} << (4 * n);
        const std::uint64_t low = std::min(n, half);
        if (low > 0) word |= pack_bytes(codes, first, low);
        if (n > half) word |= pack_bytes(codes, first + half, n - half) << 32;
        out[w] = word;
    }
}

namespace {

// Whether the stretch stands for more concrete sequences than the cap.
bool over_cap(const std::uint8_t* codes, std::uint64_t start, std::uint64_t length) {
    std::uint64_t product = 1;
    for (std::uint64_t p = start; p < start + length; ++p) {
        product *= base_count(codes[p]);
        if (product > WindowIndex::variant_cap) return true;
    }
    return false;
}

constexpr std::uint64_t nibbles_per_word = WindowIndex::nibbles_per_word;
// Candidates a chunk of the collection of windows reads.
constexpr std::uint64_t collect_candidates = 16384;

// Nibbles of a and b that share no base, over `Words` words. A word's flags
// (one bit a nibble) are summed nibble by nibble over the words, at most
// four, and counted once at the end, which cost half the steps of counting
// each word and stopping past the limit; a fixed number of words lets the
// loop unroll. Inlined at each of the look-up's few calls: it runs once a
// candidate, and called it cost a fifth more instructions.
template <std::uint64_t Words>
[[gnu::always_inline]] inline std::uint64_t mismatches_between(const std::uint64_t* a, const std::uint64_t* b) {
    constexpr std::uint64_t low_nibble_bits = 0x1111111111111111ULL;
    constexpr std::uint64_t low_byte_bits = 0x0101010101010101ULL;
    static_assert(max_primer_length <= 4 * nibbles_per_word, "a nibble's sum must stay below 16");
    std::uint64_t apart = 0;  // at most 4 a nibble
    for (std::uint64_t w = 0; w < Words; ++w) {
        std::uint64_t shared = a[w] & b[w];
        shared |= shared >> 1;
        shared |= shared >> 2;
        apart += ~shared & low_nibble_bits;
    }
    // Two nibbles a byte (at most 8), then the bytes summed by a multiply.
    const std::uint64_t bytes = (apart + (apart >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (bytes * low_byte_bits) >> 56;
}

// Two strictly ascending runs merged into `out`, a value found in both
// once; returns the end. Which side moves on is computed, not branched on:
// the two runs interleave at random and a branch on them was mostly
// foreseen wrong.
std::uint32_t* merge_distinct(const std::uint32_t* a, const std::uint32_t* a_end, const std::uint32_t* b,
                              const std::uint32_t* b_end, std::uint32_t* out) {
    while (a != a_end && b != b_end) {
        const std::uint32_t x = *a, y = *b;
        *out++ = std::min(x, y);
        a += x <= y;
        b += y <= x;
    }
    out = std::copy(a, a_end, out);
    return std::copy(b, b_end, out);
}

// Sorts values made of strictly ascending runs (run r from runs[r] to
// runs[r + 1]) and keeps each value once: few runs, as a look-up collects
// one a segment and key, are merged in pairs, which costs less than a sort;
// many are sorted. `other` is room for the merges; both vectors only grow,
// so that room kept from earlier look-ups is not written before its use.
void merge_runs(std::vector<std::uint32_t>& values, std::vector<std::size_t>& runs, std::vector<std::uint32_t>& other) {
    constexpr std::size_t most_merged = 16;
    if (runs.size() <= 2) return;
    if (runs.size() > most_merged + 1) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return;
    }
    while (runs.size() > 2) {
        if (other.size() < runs.back()) other.resize(runs.back());
        const std::uint32_t* from = values.data();
        std::uint32_t* const into = other.data();
        std::uint32_t* at = into;
        std::size_t kept = 1;
        for (std::size_t r = 2; r < runs.size(); r += 2) {
            at = merge_distinct(from + runs[r - 2], from + runs[r - 1], from + runs[r - 1], from + runs[r], at);
            runs[kept++] = static_cast<std::size_t>(at - into);
        }
        if (runs.size() % 2 == 0) {
            at = std::copy(from + runs[runs.size() - 2], from + runs.back(), at);
            runs[kept++] = static_cast<std::size_t>(at - into);
        }
        runs.resize(kept);
        values.swap(other);
    }
    values.resize(runs.back());
}

} // namespace

WindowIndex::WindowIndex(const CandidateSet& candidates, std::uint64_t window_length, std::uint64_t max_mismatches,
                         ThreadPool& pool, const Control& control, std::uint64_t copies_above)
    : set(&candidates), length(window_length), mismatches(max_mismatches) {
    if (length < 1 || length > max_primer_length) throw std::invalid_argument("The window length has to be 1 to 64.");
    // m >= L rather than L < m + 1, which would wrap for the largest m.
    if (mismatches >= length) throw std::invalid_argument("The windows are too short for that many mismatches.");
    const std::uint64_t pieces = mismatches + 1;
    if ((length + mismatches) / pieces > 32)
        throw std::invalid_argument("The segments of the windows are too long: allow more mismatches.");

    segments.resize(pieces);
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < pieces; ++i) {
        segments[i].start = start;
        segments[i].length = length / pieces + (i < length % pieces ? 1 : 0);
        start += segments[i].length;
    }

    // Finding the windows reads the offsets of the whole set, all lengths,
    // which on one thread took as long as the rest of the build spread over
    // eight: the pool collects them chunk by chunk, and the chunks' lists
    // are appended in order.
    const std::uint64_t candidate_count = candidates.size();
    std::vector<std::vector<std::uint32_t>> found((candidate_count + collect_candidates - 1) / collect_candidates);
    pool.parallel_for(candidate_count, collect_candidates, [&](const Chunk& chunk) {
        std::vector<std::uint32_t> own;
        for (std::uint64_t c = chunk.begin; c < chunk.end; ++c)
            if (candidates.length(c) == length) own.push_back(static_cast<std::uint32_t>(c));
        found[chunk.begin / collect_candidates] = std::move(own);
    }, control);
    // At the capacity that appending one at a time gave, a power of two.
    std::uint64_t collected = 0;
    for (const std::vector<std::uint32_t>& own : found) collected += own.size();
    windows.reserve(collected == 0 ? 0 : std::bit_ceil(collected));
    for (const std::vector<std::uint32_t>& own : found) windows.insert(windows.end(), own.begin(), own.end());
    std::vector<std::vector<std::uint32_t>>().swap(found);
    window_count = windows.size();

    // Bytes, not bits: chunks write neighbouring marks at once.
    std::vector<std::uint8_t> marked(window_count, 0);
    words = (length + nibbles_per_word - 1) / nibbles_per_word;
    packed.resize(window_count * words);
    counts.resize(window_count);
    beside = 8 * window_count * words > copies_above;
    // The windows' codes lie a few cache lines apart: their loads are
    // started ahead.
    constexpr std::uint64_t ahead = 8;
    pool.parallel_for(window_count, 4096, [&](const Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            if (i + ahead < chunk.end) {
                __builtin_prefetch(candidates.data(windows[i + ahead]));
                __builtin_prefetch(candidates.template_count.data() + windows[i + ahead]);
            }
            counts[i] = candidates.template_count[windows[i]];
            const std::uint8_t* codes = candidates.data(windows[i]);
            std::uint64_t* own = packed.data() + i * words;
            pack_window(codes, length, words, own);
            // Nearly every window holds one base a position, and then no
            // segment stands for more than one sequence.
            bool single = true;
            for (std::uint64_t w = 0; w < words; ++w) single = single && single_bases(own[w], length - w * nibbles_per_word);
            if (single) continue;
            for (const Segment& s : segments)
                if (over_cap(codes, s.start, s.length)) {
                    marked[i] = 1;
                    break;
                }
        }
    }, control);
    for (std::uint64_t i = 0; i < window_count; ++i)
        if (marked[i]) {
            ambiguous.push_back(windows[i]);
            ambiguous_slots.push_back(static_cast<std::uint32_t>(i));
        }

    build_segments(marked, pool, control);
}

namespace {

// A function object rather than a function, so that the sorts inline the
// comparison instead of calling through a pointer.
struct EntryBefore {
    bool operator()(const WindowIndex::Entry& a, const WindowIndex::Entry& b) const {
        return a.key != b.key ? a.key < b.key : a.window < b.window;
    }
};
constexpr EntryBefore entry_before{};

// How often the segment pass polls the stop signal, in windows; blocks are
// whole multiples of it.
constexpr std::uint64_t poll_windows = 4096;
// Most polls of the stop signal in one block of windows.
constexpr std::uint64_t block_polls = 4;
// Least entries a copying task takes on, so that small segments are
// copied whole.
constexpr std::uint64_t part_entries = 16384;
// Tasks a worker gets in each step, so that uneven ones even out.
constexpr std::uint64_t tasks_per_worker = 4;
// Entries are counted into buckets by the top bits of their keys: as many
// buckets as fit a few tens of kilobytes a block, and short segments' keys
// are their buckets.
constexpr unsigned bucket_bits = 12;
// How far a segment's keys are shifted to give their bucket.
unsigned bucket_shift(std::uint64_t segment_length) {
    return static_cast<unsigned>(2 * segment_length - std::min<std::uint64_t>(2 * segment_length, bucket_bits));
}
std::uint64_t bucket_count(std::uint64_t segment_length) {
    return std::uint64_t{1} << (2 * segment_length - bucket_shift(segment_length));
}

// Bits of the second count within a bucket that holds several keys: enough
// for the segments of the usual primer lengths, few enough to clear the
// counts cheaply for every bucket.
constexpr unsigned second_bits = 6;

// The base (0 to 3) of a nibble that stands for one base; 4 for the others.
constexpr std::uint8_t single_base[16] = {4, 0, 1, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4};

// The key of a segment read from a window's packed nibbles, which lie in a
// few words in slot order rather than scattered over the set, when every
// position holds one base (nearly all windows); false otherwise.
// Two positions at a time, a byte of nibbles, through `pair_key`: the key
// grows by one step every two bases, which halved the keying's steps.
constexpr std::uint8_t no_pair = 16;
// The 4 key bits of the two positions in a byte of packed nibbles (the
// first in the low nibble, in the high key bits), or `no_pair` when either
// does not stand for one base.
constexpr std::array<std::uint8_t, 256> pair_key = [] {
    std::array<std::uint8_t, 256> keys{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        const unsigned first = single_base[byte & 15], second = single_base[byte >> 4];
        keys[byte] = first > 3 || second > 3 ? no_pair : static_cast<std::uint8_t>(first * 4 + second);
    }
    return keys;
}();

bool single_key(const std::uint64_t* nibbles, std::uint64_t start, std::uint64_t length, std::uint64_t& key) {
    std::uint64_t k = 0, p = start;
    const std::uint64_t end = start + length;
    if (p % 2 == 1 && p < end) {
        const unsigned base = single_base[WindowIndex::packed_code(nibbles, p)];
        if (base > 3) return false;
        k = base;
        ++p;
    }
    // An even position's byte never straddles two words.
    for (; p + 2 <= end; p += 2) {
        const unsigned pair = pair_key[(nibbles[p / nibbles_per_word] >> (4 * (p % nibbles_per_word))) & 255];
        if (pair == no_pair) return false;
        k = k * 16 + pair;
    }
    if (p < end) {
        const unsigned base = single_base[WindowIndex::packed_code(nibbles, p)];
        if (base > 3) return false;
        k = k * 4 + base;
    }
    key = k;
    return true;
}

// One block's entries of one segment, grouped by bucket, each bucket in
// window order; `starts` has one more place than there are buckets.
struct KeyedBlock {
    std::vector<WindowIndex::Entry> entries;
    std::vector<std::uint64_t> starts;
    UnwrittenVector<std::uint64_t> words;  // each entry's packed window, in entry order, if kept beside
};

// Sorts n entries together with their packed windows, `words` words each,
// through an order of their places: the rare buckets that two counts leave
// holding several keys.
void sort_with_words(WindowIndex::Entry* entries, std::uint64_t* packed, std::size_t n, std::uint64_t words) {
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return entry_before(entries[a], entries[b]); });
    const std::vector<WindowIndex::Entry> from(entries, entries + n);
    const std::vector<std::uint64_t> from_words(packed, packed + n * words);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = from[order[i]];
        std::copy_n(from_words.data() + std::uint64_t{order[i]} * words, words, packed + i * words);
    }
}

} // namespace

// Each segment's windows are keyed block by block and their entries counted
// into buckets by the top bits of the key; the buckets are then copied into
// place, block after block, in key ranges cut where the entries split
// evenly, and sorted within when the buckets hold several keys. Every step
// runs on all workers, not one worker a segment, and a counting sort costs
// the same whatever the number of blocks, so more threads add no work. The
// blocks follow the windows and a block keeps their order within a bucket,
// so the entries of one key come out in window order. A window's keys are
// distinct and each window lies in one block, so no pair occurs twice: the
// entries are exactly the sorted, repeat-free entries of the segment.
void WindowIndex::build_segments(const std::vector<std::uint8_t>& marked,
                                 ThreadPool& pool, const Control& control) {
    const std::uint64_t count = segments.size();
    const std::uint64_t workers = pool.size();
    const std::uint64_t polls = (window_count + poll_windows - 1) / poll_windows;
    const std::uint64_t wanted = workers == 1 ? 1 : (tasks_per_worker * workers + count - 1) / count;
    // At most a few polls a block, also on one worker: a block's entries are
    // counted into buckets all over its buffer, which must stay in the cache.
    const std::uint64_t block_windows =
        std::min(polls == 0 ? poll_windows : (polls + wanted - 1) / wanted * poll_windows, block_polls * poll_windows);
    const std::uint64_t blocks = (window_count + block_windows - 1) / block_windows;
    // Every unmarked window has at least one entry a segment.
    const std::uint64_t parts =
        workers == 1 ? 1 : std::clamp<std::uint64_t>(window_count / part_entries, 1, tasks_per_worker * workers);
    const auto shift_of = [&](std::uint64_t k) { return bucket_shift(segments[k].length); };
    const auto buckets_of = [&](std::uint64_t k) { return bucket_count(segments[k].length); };
    // Where each bucket's entries begin, set as the buckets are copied;
    // buckets without entries begin where the next one does.
    bucket_first.assign(count, {});
    entry_words.assign(beside ? count : 0, {});
    for (std::uint64_t k = 0; k < count; ++k) bucket_first[k].assign(buckets_of(k) + 1, 0);

    std::vector<KeyedBlock> keyed(count * blocks);
    // Part p of segment k copies the buckets from cut[k * (parts + 1) + p] on
    // to offset[k * parts + p] on in the entries; the last block of a segment
    // to be keyed sets them and sizes the entries, while the other segments'
    // blocks are still being keyed.
    std::vector<std::uint64_t> cut(count * (parts + 1), 0);
    std::vector<std::uint64_t> offset(count * parts, 0);
    std::vector<std::atomic<std::uint64_t>> left(count);
    for (auto& l : left) l.store(blocks, std::memory_order_relaxed);

    const auto lay_out = [&](std::uint64_t k) {
        const KeyedBlock* own = keyed.data() + k * blocks;
        const std::uint64_t buckets = buckets_of(k);
        std::uint64_t total = 0;
        for (std::uint64_t b = 0; b < blocks; ++b) total += own[b].entries.size();
        std::uint64_t* c = cut.data() + k * (parts + 1);
        std::uint64_t* o = offset.data() + k * parts;
        std::uint64_t at = 0, p = 1;
        for (std::uint64_t bucket = 0; bucket < buckets; ++bucket) {
            for (; p < parts && at >= p * total / parts; ++p) {
                c[p] = bucket;
                o[p] = at;
            }
            for (std::uint64_t b = 0; b < blocks; ++b) at += own[b].starts[bucket + 1] - own[b].starts[bucket];
        }
        for (; p < parts; ++p) {
            c[p] = buckets;
            o[p] = at;
        }
        c[parts] = buckets;
        segments[k].entries.resize(total);
        if (beside) entry_words[k].resize(total * words);
        bucket_first[k][buckets] = total;
    };

    pool.parallel_for(count * blocks, 1, [&](const Chunk& chunk) {
        std::vector<std::uint64_t> keys;
        for (std::uint64_t task = chunk.begin; task < chunk.end; ++task) {
            const std::uint64_t k = task / blocks;
            const Segment& s = segments[k];
            const unsigned shift = shift_of(k);
            const std::uint64_t first = (task % blocks) * block_windows;
            const std::uint64_t last = std::min(first + block_windows, window_count);
            // Filled here and moved into place at the end: the blocks sit side
            // by side, and other workers fill their neighbours, so growing one
            // in place would bounce its cache line between the cores.
            // With room for the extra keys of a few ambiguous windows: a
            // block that outgrew one key a window moved all its entries to a
            // buffer twice the size, nearly every block.
            std::vector<Entry> raw;
            raw.reserve(last - first + (last - first) / 16);
            std::vector<std::uint64_t> starts(buckets_of(k) + 1, 0);
            const auto add = [&](std::uint64_t key, std::uint32_t w, std::uint64_t i) {
                raw.push_back(Entry{key, w, static_cast<std::uint32_t>(i)});
                ++starts[(key >> shift) + 1];
            };
            for (std::uint64_t i = first; i < last; ++i) {
                if (i % poll_windows == 0 && chunk.stop->requested()) return;
                if (marked[i]) continue;
                const std::uint32_t w = windows[i];
                std::uint64_t key = 0;
                if (single_key(packed.data() + i * words, s.start, s.length, key)) {
                    add(key, w, i);
                    continue;
                }
                // From the packed codes just read, not from the set, where
                // the window's offset and codes are two more scattered reads.
                expand_packed_segment(packed.data() + i * words, s.start, s.length, keys);
                for (const std::uint64_t variant : keys) add(variant, w, i);
            }
            for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
            std::vector<Entry> out(raw.size());
            std::vector<std::uint64_t> next(starts.begin(), starts.end() - 1);
            UnwrittenVector<std::uint64_t> out_words;
            if (beside) {
                // From this block's slots, a stretch of `packed` the keying just read.
                out_words.resize(raw.size() * words);
                for (const Entry& e : raw) {
                    const std::uint64_t at = next[e.key >> shift]++;
                    out[at] = e;
                    std::copy_n(packed.data() + std::uint64_t{e.slot} * words, words, out_words.data() + at * words);
                }
            } else {
                for (const Entry& e : raw) out[next[e.key >> shift]++] = e;
            }
            keyed[task] = KeyedBlock{std::move(out), std::move(starts), std::move(out_words)};
            if (left[k].fetch_sub(1, std::memory_order_acq_rel) == 1) lay_out(k);
        }
    }, control);

    // A bucket that holds several keys is put in order by a second count on
    // the next bits of the key, and the rare buckets of long segments that
    // still hold several keys after it are sorted.
    std::vector<std::atomic<std::uint64_t>> copying(count);
    for (auto& c : copying) c.store(parts, std::memory_order_relaxed);
    pool.parallel_for(count * parts, 1, [&](const Chunk& chunk) {
        std::vector<std::uint64_t> next;
        for (std::uint64_t task = chunk.begin; task < chunk.end; ++task) {
            const std::uint64_t k = task / parts, p = task % parts;
            const KeyedBlock* own = keyed.data() + k * blocks;
            const std::uint64_t* c = cut.data() + k * (parts + 1);
            const unsigned shift = shift_of(k);
            const unsigned low = shift > second_bits ? shift - second_bits : 0;
            const std::uint64_t mask = (std::uint64_t{1} << (shift - low)) - 1;
            const auto range = [&](std::uint64_t b, std::uint64_t bucket) {
                return std::pair(own[b].entries.begin() + static_cast<std::ptrdiff_t>(own[b].starts[bucket]),
                                 own[b].entries.begin() + static_cast<std::ptrdiff_t>(own[b].starts[bucket + 1]));
            };
            const auto first = segments[k].entries.begin();
            auto at = first + static_cast<std::ptrdiff_t>(offset[k * parts + p]);
            // The copies of the packed windows of the entry at `at` and on,
            // and of a block's entry i.
            const auto words_at = [&] { return entry_words[k].data() + static_cast<std::uint64_t>(at - first) * words; };
            const auto block_words = [&](std::uint64_t b, std::uint64_t i) { return own[b].words.data() + i * words; };
            for (std::uint64_t bucket = c[p]; bucket < c[p + 1]; ++bucket) {
                bucket_first[k][bucket] = static_cast<std::uint64_t>(at - first);
                std::uint64_t n = 0;
                for (std::uint64_t b = 0; b < blocks; ++b) n += own[b].starts[bucket + 1] - own[b].starts[bucket];
                if (shift == 0 || n < 2) {
                    for (std::uint64_t b = 0; b < blocks; ++b) {
                        const auto [from, to] = range(b, bucket);
                        if (beside)
                            std::copy(block_words(b, own[b].starts[bucket]), block_words(b, own[b].starts[bucket + 1]),
                                      words_at());
                        at = std::copy(from, to, at);
                    }
                    continue;
                }
                next.assign(mask + 2, 0);
                for (std::uint64_t b = 0; b < blocks; ++b)
                    for (auto [from, to] = range(b, bucket); from != to; ++from) ++next[((from->key >> low) & mask) + 1];
                for (std::size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
                std::uint64_t* const into = beside ? words_at() : nullptr;
                for (std::uint64_t b = 0; b < blocks; ++b) {
                    if (!beside) {
                        for (auto [from, to] = range(b, bucket); from != to; ++from)
                            at[static_cast<std::ptrdiff_t>(next[(from->key >> low) & mask]++)] = *from;
                        continue;
                    }
                    const std::uint64_t* w = block_words(b, own[b].starts[bucket]);
                    for (auto [from, to] = range(b, bucket); from != to; ++from, w += words) {
                        const std::uint64_t place = next[(from->key >> low) & mask]++;
                        at[static_cast<std::ptrdiff_t>(place)] = *from;
                        std::copy_n(w, words, into + place * words);
                    }
                }
                if (low > 0)
                    for (std::uint64_t i = 0, begin = 0; i <= mask; begin = next[i++]) {
                        if (next[i] - begin <= 1) continue;
                        if (beside)
                            sort_with_words(&at[static_cast<std::ptrdiff_t>(begin)], into + begin * words,
                                            next[i] - begin, words);
                        else
                            std::sort(at + static_cast<std::ptrdiff_t>(begin), at + static_cast<std::ptrdiff_t>(next[i]),
                                      entry_before);
                    }
                at += static_cast<std::ptrdiff_t>(n);
            }
            // The last part of a segment to be copied frees its blocks, on
            // a worker: returning them all on the calling thread unmapped
            // one after another.
            if (copying[k].fetch_sub(1, std::memory_order_acq_rel) == 1)
                for (std::uint64_t b = 0; b < blocks; ++b) keyed[k * blocks + b] = KeyedBlock{};
        }
    }, control);
}

void WindowIndex::find(const std::uint8_t* query, std::uint64_t max_mismatches,
                       std::vector<std::uint32_t>& out) const {
    find_slots(query, max_mismatches, out);
    for (std::uint32_t& slot : out) slot = windows[slot];
}

void WindowIndex::find_slots(const std::uint8_t* query, std::uint64_t max_mismatches,
                             std::vector<std::uint32_t>& out) const {
    FindScratch scratch;
    find_slots(query, max_mismatches, out, scratch);
}

void WindowIndex::find_slots(const std::uint8_t* query, std::uint64_t max_mismatches, std::vector<std::uint32_t>& out,
                             FindScratch& scratch, const std::uint64_t* left_out) const {
    find_any(query, max_mismatches, out, scratch, left_out, false);
}

std::size_t WindowIndex::append_slots(const std::uint8_t* query, std::uint64_t max_mismatches,
                                      std::vector<std::uint32_t>& out, FindScratch& scratch,
                                      const std::uint64_t* left_out) const {
    const std::size_t before = out.size();
    find_any(query, max_mismatches, out, scratch, left_out, true);
    return out.size() - before;
}

void WindowIndex::find_any(const std::uint8_t* query, std::uint64_t max_mismatches, std::vector<std::uint32_t>& out,
                           FindScratch& scratch, const std::uint64_t* left_out, bool append) const {
    if (max_mismatches > mismatches) throw std::invalid_argument("More mismatches than the index was made for.");
    static_assert(max_primer_length <= 4 * nibbles_per_word);
    switch (words) {
    case 1: return find_words<1>(query, max_mismatches, out, scratch, left_out, append);
    case 2: return find_words<2>(query, max_mismatches, out, scratch, left_out, append);
    case 3: return find_words<3>(query, max_mismatches, out, scratch, left_out, append);
    default: return find_words<4>(query, max_mismatches, out, scratch, left_out, append);
    }
}

template <std::uint64_t Words>
void WindowIndex::find_words(const std::uint8_t* query, std::uint64_t max_mismatches, std::vector<std::uint32_t>& out,
                             FindScratch& scratch, const std::uint64_t* left_out, bool append) const {
    // Worked on in the scratch and copied out once: callers keep their
    // output vectors side by side, one a thread, and growing one in place
    // would write a cache line that other threads write too.
    std::vector<std::uint32_t>& found = scratch.found;
    found.clear();
    // Slots (places in `windows`) rather than candidates: both ascend
    // together, and a slot finds the packed codes at once.
    // The slots of one key ascend, since entries are ordered by key, then
    // window: `runs` marks where each key's slots end.
    std::uint64_t target[max_primer_length / nibbles_per_word];
    pack_window(query, length, words, target);
    const auto near = [&](const std::uint64_t* window) {
        return mismatches_between<Words>(window, target) <= max_mismatches;
    };
    const auto wanted = [left_out](std::uint32_t slot) {
        return left_out == nullptr || ((left_out[slot >> 6] >> (slot & 63)) & 1) == 0;
    };
    std::vector<std::uint64_t>& keys = scratch.keys;
    std::vector<std::size_t>& runs = scratch.runs;
    runs.assign(1, 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& s = segments[k];
        // Nearly every query holds one base a position: its one key is read
        // from the packed codes, without the expansion's steps.
        if (std::uint64_t key = 0; single_key(target, s.start, s.length, key)) {
            keys.assign(1, key);
        } else {
            if (over_cap(query, s.start, s.length))
                throw std::invalid_argument("A segment of the query has too many variants.");
            expand_segment(query, s.start, s.length, keys);
        }
        // The search starts in the key's bucket, a few dozen entries, instead
        // of among all entries, whose last steps each missed the caches.
        const unsigned shift = bucket_shift(s.length);
        const std::uint64_t* first = bucket_first[k].data();
        for (std::uint64_t key : keys) {
            const auto end = s.entries.begin() + static_cast<std::ptrdiff_t>(first[(key >> shift) + 1]);
            const auto it_first = s.entries.begin() + static_cast<std::ptrdiff_t>(first[key >> shift]);
            // A short segment's keys are their buckets: the key's entries
            // are the bucket's. Otherwise the bucket's first entry of the key.
            auto it = shift == 0 ? it_first
                                 : std::lower_bound(it_first, end, key, [](const Entry& e, std::uint64_t k) { return e.key < k; });
            if (beside) {
                // Each entry is verified as it is read, against the copy
                // beside it: a window found in several segments is verified
                // in each, which costs less than fetching its words at random.
                const std::uint64_t* copy = entry_words[k].data() + static_cast<std::uint64_t>(it - s.entries.begin()) * Words;
                for (; it != end && it->key == key; ++it, copy += Words)
                    if (wanted(it->slot) && near(copy)) found.push_back(it->slot);
            } else {
                // Every slot is written and counted only when wanted: which
                // ones are taken is a coin toss that a branch would mostly
                // foresee wrong. The key's entries lie within the bucket.
                const std::size_t at = found.size();
                found.resize(at + static_cast<std::size_t>(end - it));
                std::uint32_t* to = found.data() + at;
                for (; it != end && it->key == key; ++it) {
                    *to = it->slot;
                    to += wanted(it->slot);
                }
                found.resize(static_cast<std::size_t>(to - found.data()));
            }
            if (found.size() != runs.back()) runs.push_back(found.size());
        }
    }
    // Ambiguous windows are in no segment: verified like the others.
    for (const std::uint32_t slot : ambiguous_slots)
        if (wanted(slot) && (!beside || near(packed.data() + std::uint64_t{slot} * Words))) found.push_back(slot);
    if (found.size() != runs.back()) runs.push_back(found.size());
    merge_runs(found, runs, scratch.other);
    const auto put = [&](std::size_t kept) {
        const auto end = found.begin() + static_cast<std::ptrdiff_t>(kept);
        if (append)
            out.insert(out.end(), found.begin(), end);
        else
            out.assign(found.begin(), end);
    };
    if (beside) {
        put(found.size());
        return;
    }

    std::size_t kept = 0;
    // Slots spread over the packed windows: start their loads early.
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + ahead < found.size()) __builtin_prefetch(packed.data() + std::uint64_t{found[i + ahead]} * Words);
        const std::uint32_t slot = found[i];
        found[kept] = slot;
        kept += near(packed.data() + std::uint64_t{slot} * Words);
    }
    put(kept);
}

std::uint64_t WindowIndex::memory() const {
    std::uint64_t bytes =
        4 * (windows.capacity() + ambiguous.capacity() + ambiguous_slots.capacity() + counts.capacity()) +
        8 * packed.capacity();
    for (const Segment& s : segments) bytes += s.entries.capacity() * sizeof(Entry);
    for (const std::vector<std::uint64_t>& first : bucket_first) bytes += 8 * first.capacity();
    for (const UnwrittenVector<std::uint64_t>& copies : entry_words) bytes += 8 * copies.capacity();
    return bytes;
}

} // namespace keldra
