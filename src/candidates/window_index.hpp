#pragma once
// Candidates of one length within a few mismatches of a query, by the
// pigeonhole principle: m + 1 segments, one of which must match exactly.
// Segments are keyed by every concrete sequence their codes stand for.
#include <cstdint>
#include <vector>

#include "candidates/enumeration.hpp"
#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

// Keys (2 bits a base, A = 0 to T = 3, first base highest) of all concrete
// sequences of codes[start, start + length), ascending; replaces `keys`.
void expand_segment(const std::uint8_t* codes, std::uint64_t start, std::uint64_t length,
                    std::vector<std::uint64_t>& keys);

// The same keys from a window packed as the index packs them (see
// `WindowIndex::packed_window`).
void expand_packed_segment(const std::uint64_t* nibbles, std::uint64_t start, std::uint64_t length,
                           std::vector<std::uint64_t>& keys);

// Codes, one a byte, packed as the index packs its windows into `words`
// words (see `WindowIndex::packed_window`).
void pack_window(const std::uint8_t* codes, std::uint64_t length, std::uint64_t words, std::uint64_t* out);

class WindowIndex {
public:
    // Segments standing for more variants than this are not keyed.
    static constexpr std::uint64_t variant_cap = 4096;
    // Positions in one word of a packed window, a nibble each.
    static constexpr std::uint64_t nibbles_per_word = 16;
    // The code at position p of a packed window.
    static std::uint8_t packed_code(const std::uint64_t* words, std::uint64_t p) {
        return static_cast<std::uint8_t>((words[p / nibbles_per_word] >> (4 * (p % nibbles_per_word))) & 15);
    }
    // Bytes of packed windows above which each entry keeps its window's
    // packed codes beside it. A look-up verifies every entry of its keys;
    // from the shared copy each is a random read, and once the index (about
    // five times its packed windows, 20 MB at this size) fills most of the
    // 32 MiB last-level cache that all cores share, more of them go to
    // memory, which serves random reads at half the rate of a cache-sized
    // table here. Below that the copies cost more to build than the look-ups
    // save, and they add 16 bytes an entry. Measured on 500 related
    // templates of 2 kb, lengths 18 to 25: the largest packed windows are
    // 2.5 MB at 1 % divergence (copies a loss), 3.9 MB at 2 % (about even),
    // 5.2 MB at 3 % and 8.0 MB at 5 % (look-ups about 40 % faster).
    static constexpr std::uint64_t beside_above = 4 << 20;

    struct Entry {
        std::uint64_t key;
        std::uint32_t window;  // candidate index
        std::uint32_t slot;    // the window's place in `windows`; fills what would be padding
        // Left unset: the build sizes a segment first and then writes every
        // entry from many workers, and zeroing them all on one thread first
        // would cost more than the writes.
        Entry() {}
        Entry(std::uint64_t k, std::uint32_t w, std::uint32_t s) : key(k), window(w), slot(s) {}
    };

    struct Segment {
        std::uint64_t start;
        std::uint64_t length;
        std::vector<Entry> entries;  // by key, then window
    };

    // `set` must outlive the index and stay unchanged. The entries keep
    // their windows' packed codes beside them when the packed windows take
    // more than `copies_above` bytes; look-ups give the same either way.
    WindowIndex(const CandidateSet& set, std::uint64_t length, std::uint64_t mismatches, ThreadPool& pool,
                const Control& control, std::uint64_t copies_above = beside_above);

    // Candidates of this length within `mismatches` of the query's `length`
    // codes (a mismatch: codes that share no base), ascending.
    void find(const std::uint8_t* query, std::uint64_t mismatches, std::vector<std::uint32_t>& out) const;
    // The same look-up, giving places in `windows` (ascending with the
    // candidates) instead of candidate indices.
    void find_slots(const std::uint8_t* query, std::uint64_t mismatches, std::vector<std::uint32_t>& out) const;
    // Room that a look-up works in. A caller that looks up many queries
    // keeps one a thread, so that its look-ups allocate nothing; aligned so
    // that the scratches of different threads share no cache line.
    struct alignas(64) FindScratch {
        std::vector<std::uint64_t> keys;
        std::vector<std::size_t> runs;
        std::vector<std::uint32_t> found;
        std::vector<std::uint32_t> other;
    };
    // With `left_out` (one bit a slot, bit s % 64 of word s / 64), the slots
    // whose bit is set are not in the result, and are not verified: a
    // caller that drops them anyway saves their scattered reads.
    void find_slots(const std::uint8_t* query, std::uint64_t mismatches, std::vector<std::uint32_t>& out,
                    FindScratch& scratch, const std::uint64_t* left_out = nullptr) const;
    // The same look-up appending its slots to `out`, whose contents stay,
    // and returning how many it appended: a caller that keeps one vector a
    // thread for many look-ups allocates once and writes no shared vector.
    std::size_t append_slots(const std::uint8_t* query, std::uint64_t mismatches, std::vector<std::uint32_t>& out,
                             FindScratch& scratch, const std::uint64_t* left_out = nullptr) const;

    // Bytes held by the index's arrays, the packed copy of the windows,
    // their counts, the segments' bucket tables and the entries' copies of
    // the packed windows included.
    std::uint64_t memory() const;

    // The codes of the window at `slot`, packed as below: `packed_words()`
    // words of `nibbles_per_word` codes, the first position in the lowest
    // nibble, the nibbles past the window's end all ones.
    const std::uint64_t* packed_window(std::uint64_t slot) const { return packed.data() + slot * words; }
    std::uint64_t packed_words() const { return words; }
    // Whether each entry keeps its window's packed codes beside it, and then
    // those of entry `i` of segment `k`, in entry order.
    bool copies_beside() const { return beside; }
    const std::uint64_t* entry_window(std::uint64_t k, std::uint64_t i) const {
        return entry_words[k].data() + i * words;
    }
    // The windows' template counts in slot order: the clustering sorts its
    // seeds and weighs its members by them, and they are gathered here, on
    // the workers, from all over the set.
    const std::uint32_t* slot_counts() const { return counts.data(); }

    const CandidateSet* set;
    std::uint64_t length;
    std::uint64_t mismatches;
    std::uint64_t window_count = 0;
    std::vector<std::uint32_t> windows;
    std::vector<Segment> segments;
    std::vector<std::uint32_t> ambiguous;  // a segment over the cap; verified directly

private:
    // The windows' codes again, one nibble a position and `words` 64-bit
    // words a window in `windows` order, unused nibbles all ones: a look-up
    // verifies its candidates here, in a few megabytes read word by word,
    // instead of through the candidate set's offsets and scattered codes.
    // Sized unwritten: the workers that pack the windows touch it first.
    std::uint64_t words = 0;
    UnwrittenVector<std::uint64_t> packed;
    UnwrittenVector<std::uint32_t> counts;
    std::vector<std::uint32_t> ambiguous_slots;  // places of `ambiguous` in `windows`
    // For each segment, where the entries of each bucket of keys (their
    // top bits) begin, and the end.
    std::vector<std::vector<std::uint64_t>> bucket_first;
    // For each segment when `beside`, the packed codes of each entry's
    // window in entry order: a look-up verifies the entries of a key as it
    // reads them instead of fetching each window's words from all over
    // `packed`.
    bool beside = false;
    std::vector<UnwrittenVector<std::uint64_t>> entry_words;

    // `find_slots` for windows of `Words` packed words, the one the index has.
    // Replaces `out`'s contents, or appends to them when `append`.
    template <std::uint64_t Words>
    void find_words(const std::uint8_t* query, std::uint64_t max_mismatches, std::vector<std::uint32_t>& out,
                    FindScratch& scratch, const std::uint64_t* left_out, bool append) const;
    void find_any(const std::uint8_t* query, std::uint64_t max_mismatches, std::vector<std::uint32_t>& out,
                  FindScratch& scratch, const std::uint64_t* left_out, bool append) const;

    void build_segments(const std::vector<std::uint8_t>& marked, ThreadPool& pool,
                        const Control& control);
};

// Whether each of the first `positions` nibbles of a packed word (all of
// them from `nibbles_per_word` on) admits exactly one base, from their bits
// counted side by side.
constexpr bool single_bases(std::uint64_t word, std::uint64_t positions) {
    std::uint64_t bits = word - ((word >> 1) & 0x5555555555555555ULL);
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    const std::uint64_t used =
        positions >= WindowIndex::nibbles_per_word ? ~std::uint64_t{0} : (std::uint64_t{1} << (4 * positions)) - 1;
    return ((bits ^ 0x1111111111111111ULL) & used) == 0;
}

} // namespace keldra
