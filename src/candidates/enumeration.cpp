#include "candidates/enumeration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "candidates/degeneracy.hpp"
#include "core/cpu_features.hpp"
#include "core/string_properties.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

std::string CandidateSet::sequence(std::uint64_t i) const {
    std::string text(length(i), '?');
    const std::uint8_t* c = data(i);
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = base_symbol(c[k]);
    return text;
}

namespace {

constexpr std::uint64_t hash_start(std::uint64_t length) { return length ^ 0x14650fb0739d0383ULL; }
constexpr std::uint64_t hash_step(std::uint64_t h, std::uint8_t code) { return (h ^ code) * 0x100000001b3ULL; }
constexpr std::uint64_t hash_finish(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

} // namespace

std::uint64_t window_hash(const std::uint8_t* codes, std::uint64_t length) {
    std::uint64_t h = hash_start(length);
    for (std::uint64_t i = 0; i < length; ++i) h = hash_step(h, codes[i]);
    return hash_finish(h);
}

void window_hashes(const std::uint8_t* codes, std::span<const std::uint32_t> lengths, std::uint64_t* hashes) {
    // Each step of a hash waits on the multiply before it; four hashes side
    // by side keep the multiplier busy. Their lengths ascend, so the chains
    // end one after another.
    std::size_t k = 0;
    for (; k + 4 <= lengths.size(); k += 4) {
        const std::uint32_t l0 = lengths[k], l1 = lengths[k + 1], l2 = lengths[k + 2], l3 = lengths[k + 3];
        std::uint64_t h0 = hash_start(l0), h1 = hash_start(l1), h2 = hash_start(l2), h3 = hash_start(l3);
        std::uint32_t i = 0;
        for (; i < l0; ++i) {
            const std::uint8_t c = codes[i];
            h0 = hash_step(h0, c);
            h1 = hash_step(h1, c);
            h2 = hash_step(h2, c);
            h3 = hash_step(h3, c);
        }
        for (; i < l1; ++i) {
            const std::uint8_t c = codes[i];
            h1 = hash_step(h1, c);
            h2 = hash_step(h2, c);
            h3 = hash_step(h3, c);
        }
        for (; i < l2; ++i) {
            h2 = hash_step(h2, codes[i]);
            h3 = hash_step(h3, codes[i]);
        }
        for (; i < l3; ++i) h3 = hash_step(h3, codes[i]);
        hashes[k] = hash_finish(h0);
        hashes[k + 1] = hash_finish(h1);
        hashes[k + 2] = hash_finish(h2);
        hashes[k + 3] = hash_finish(h3);
    }
    for (; k < lengths.size(); ++k) hashes[k] = window_hash(codes, lengths[k]);
}

namespace {

void four_start_hashes_plain(const std::uint8_t* codes, std::uint32_t min_length, std::uint32_t max_length,
                             std::uint64_t* hashes) {
    for (std::uint32_t length = min_length; length <= max_length; ++length)
        for (unsigned j = 0; j < 4; ++j) hashes[4 * (length - min_length) + j] = window_hash(codes + j, length);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// One step of four hashes, one a lane. Without AVX-512's 64-bit multiply
// (`wide`): the multiplier 0x100000001b3 is 2^40 + 0x1b3, and the product
// modulo 2^64 is x << 40, plus the low half of x times 0x1b3 (41 bits),
// plus the high half's product modulo 2^32 shifted up by 32, which a 32-bit
// multiply gives in the lane's upper half when the multiplier's lower half
// is 0. The 64-bit multiply is written out so that the compiler, held to
// AVX2, uses no register beyond the sixteen that clearing the upper halves
// covers.
template <bool wide>
__attribute__((target("avx2"))) inline __m256i hash_step4(__m256i h, __m256i codes) {
    const __m256i x = _mm256_xor_si256(h, codes);
    if constexpr (wide) {
        const __m256i k = _mm256_set1_epi64x(0x100000001b3LL);
        __m256i product;
        asm("vpmullq %2, %1, %0" : "=x"(product) : "x"(x), "x"(k));
        return product;
    } else {
        const __m256i low = _mm256_set1_epi64x(0x1b3), high = _mm256_set1_epi64x(0x1b3LL << 32);
        return _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(x, low), _mm256_slli_epi64(x, 40)),
                                _mm256_mullo_epi32(x, high));
    }
}

__attribute__((target("avx2"))) inline __m256i hash_finish4(__m256i h) {
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
    const __m256i k_low = _mm256_set1_epi64x(static_cast<long long>(k & 0xffffffffULL));
    const __m256i k_high = _mm256_set1_epi64x(static_cast<long long>(k >> 32));
    h = _mm256_xor_si256(h, _mm256_srli_epi64(h, 32));
    const __m256i cross =
        _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h, 32), k_low), _mm256_mul_epu32(h, k_high));
    h = _mm256_add_epi64(_mm256_mul_epu32(h, k_low), _mm256_slli_epi64(cross, 32));
    return _mm256_xor_si256(h, _mm256_srli_epi64(h, 29));
}

// The code at each of the four starts, `i` bases in, one a lane.
__attribute__((target("avx2"))) inline __m256i codes4(const std::uint8_t* codes, std::uint32_t i) {
    std::int32_t four;
    std::memcpy(&four, codes + i, 4);
    return _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
}

// A lane per start, and four lengths side by side, as the plain hashes
// run four chains: their lengths ascend, so the chains end one after
// another; past the longest length the last chains repeat it.
template <bool wide>
__attribute__((target("avx2"))) void four_start_hashes_avx2(const std::uint8_t* codes, std::uint32_t min_length,
                                                            std::uint32_t max_length, std::uint64_t* hashes) {
    for (std::uint32_t first = min_length; first <= max_length; first += 4) {
        const std::uint32_t l0 = first, l1 = std::min(first + 1, max_length), l2 = std::min(first + 2, max_length),
                            l3 = std::min(first + 3, max_length);
        __m256i h0 = _mm256_set1_epi64x(static_cast<long long>(hash_start(l0)));
        __m256i h1 = _mm256_set1_epi64x(static_cast<long long>(hash_start(l1)));
        __m256i h2 = _mm256_set1_epi64x(static_cast<long long>(hash_start(l2)));
        __m256i h3 = _mm256_set1_epi64x(static_cast<long long>(hash_start(l3)));
        std::uint32_t i = 0;
        for (; i < l0; ++i) {
            const __m256i c = codes4(codes, i);
            h0 = hash_step4<wide>(h0, c);
            h1 = hash_step4<wide>(h1, c);
            h2 = hash_step4<wide>(h2, c);
            h3 = hash_step4<wide>(h3, c);
        }
        for (; i < l1; ++i) {
            const __m256i c = codes4(codes, i);
            h1 = hash_step4<wide>(h1, c);
            h2 = hash_step4<wide>(h2, c);
            h3 = hash_step4<wide>(h3, c);
        }
        for (; i < l2; ++i) {
            const __m256i c = codes4(codes, i);
            h2 = hash_step4<wide>(h2, c);
            h3 = hash_step4<wide>(h3, c);
        }
        for (; i < l3; ++i) h3 = hash_step4<wide>(h3, codes4(codes, i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashes + 4 * (l0 - min_length)), hash_finish4(h0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashes + 4 * (l1 - min_length)), hash_finish4(h1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashes + 4 * (l2 - min_length)), hash_finish4(h2));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashes + 4 * (l3 - min_length)), hash_finish4(h3));
    }
    // Threads started later inherit the registers' upper halves, and every
    // pool loop runs markedly slower while they are set.
    _mm256_zeroupper();
}

#endif

} // namespace

bool has_hash_unit(HashUnit unit) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (unit == HashUnit::avx2) return cpu_has_avx2();
    if (unit == HashUnit::avx512) return cpu_has_avx2() && cpu_has_avx512_vl_dq();
#else
    if (unit != HashUnit::plain) return false;
#endif
    return true;
}

HashUnit hash_unit() {
    if (has_hash_unit(HashUnit::avx512)) return HashUnit::avx512;
    if (has_hash_unit(HashUnit::avx2)) return HashUnit::avx2;
    return HashUnit::plain;
}

void four_start_hashes(const std::uint8_t* codes, std::uint32_t min_length, std::uint32_t max_length,
                       std::uint64_t* hashes, HashUnit unit) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (unit == HashUnit::avx512) return four_start_hashes_avx2<true>(codes, min_length, max_length, hashes);
    if (unit == HashUnit::avx2) return four_start_hashes_avx2<false>(codes, min_length, max_length, hashes);
#endif
    four_start_hashes_plain(codes, min_length, max_length, hashes);
}

namespace {

// A, C, G, T as 0 to 3; any other code as 0.
constexpr std::uint8_t two_bits[16] = {0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
constexpr std::size_t packed_bases_per_word = 28;  // read at any base: 64 bits less a shift of up to 6

// The `count` (at most 28) bases from `start` of a packed template.
inline std::uint64_t packed_word(const std::uint8_t* packed, std::uint64_t start, std::uint32_t count) {
    std::uint64_t x;
    std::memcpy(&x, packed + (start >> 2), 8);
    return (x >> (2 * (start & 3))) & ((std::uint64_t{1} << (2 * count)) - 1);
}

// Inlined into the look-ups, which the call would otherwise cost a tenth.
[[gnu::always_inline]] inline bool packed_equal(const std::uint8_t* a, std::uint64_t a_start, const std::uint8_t* b,
                                                std::uint64_t b_start, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; i += packed_bases_per_word) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(packed_bases_per_word, length - i));
        if (packed_word(a, a_start + i, count) != packed_word(b, b_start + i, count)) return false;
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> packed_bases(const std::vector<std::uint8_t>& codes) {
    std::vector<std::uint8_t> packed((codes.size() + 3) / 4 + 8, 0);
    const std::size_t n = codes.size();
    const auto bits = [&](std::size_t i) { return two_bits[codes[i] & 15]; };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        packed[i >> 2] = static_cast<std::uint8_t>(bits(i) | bits(i + 1) << 2 | bits(i + 2) << 4 | bits(i + 3) << 6);
    for (; i < n; ++i) packed[i >> 2] |= static_cast<std::uint8_t>(bits(i) << (2 * (i & 3)));
    return packed;
}

bool same_packed(const std::uint8_t* a, std::uint64_t a_start, const std::uint8_t* b, std::uint64_t b_start,
                 std::uint32_t length) {
    return packed_equal(a, a_start, b, b_start, length);
}

namespace {

// Records go to one of 64 shards by the hash's low bits; each shard's
// windows are split further by the next bits into tables small enough to
// stay in one core's own cache while a block is merged into them. One table
// per shard outgrows the shared cache as soon as several workers merge at
// once, and every look-up then waits on main memory.
constexpr unsigned shard_count = 64;
constexpr unsigned shard_bits = 6;
constexpr unsigned tables_per_shard = 32;
constexpr unsigned table_count = shard_count * tables_per_shard;
constexpr unsigned table_bits = 11;  // log2 of table_count
static_assert(shard_count == 1u << shard_bits && table_count == 1u << table_bits);

// A key is the hash's low 32 bits with its shard bits, known from the list
// a record is in, replaced by the length - 1, and its top bit by whether
// the window holds only plain bases: one comparison of keys compares hash,
// length and that flag, and a record is 8 bytes. Keys that are equal only
// decide that the codes are compared. The flag, like the rest, follows
// from the codes, so equal windows have equal keys; it enters a table's
// home slot only past 2^21 slots.
using Key = std::uint32_t;
constexpr Key plain_bit = Key{1} << 31;
constexpr Key key_of(std::uint64_t hash, std::uint64_t length, bool plain) {
    return static_cast<Key>((hash & ~std::uint64_t{shard_count - 1} & ~std::uint64_t{plain_bit}) | (length - 1)) |
           (plain ? plain_bit : 0);
}
constexpr unsigned table_in_shard(Key key) { return (key >> shard_bits) & (tables_per_shard - 1); }
constexpr std::uint32_t length_of(Key key) { return (key & (shard_count - 1)) + 1; }
static_assert(max_primer_length <= shard_count);

// A window as the window pass lists it. Its template is known from the
// counts of records that each template gave each shard: a worker's list of a
// shard holds its templates' records one template after another.
struct WindowRecord {
    Key key;
    std::uint32_t start;
};

// A window as the shard pass feeds it to its table.
struct MergeRecord {
    Key key;
    std::uint32_t template_index;
    std::uint32_t start;
};

// A window's codes are read where it first occurs, in its template's codes,
// which are kept for the whole call: a copy of every distinct window's
// codes in its table took many times the templates' own bytes (26 times on
// 1,000 related templates), all of it fresh memory.
struct TableEntry {
    Key key;
    std::uint32_t first_template;
    std::uint32_t position;
    std::uint32_t template_count;
    std::uint32_t last_template;
};

// Where the entries first seen in a template begin in a table's list.
struct TemplateStart {
    std::uint32_t template_index;
    std::uint32_t entry;
};

// The templates' codes and packed bases, by template. Windows of plain
// bases are compared in the packed bases: most look-ups find a known
// window, whose codes lie anywhere in the templates seen so far, and a
// quarter of the bytes keeps more of them in the caches that the workers
// share while the tables and record lists stream through them.
struct TemplateBases {
    const std::uint8_t* const* codes;
    const std::uint8_t* const* packed;

    // Where a look-up of a window of `key` at `start` of template `g` reads.
    const std::uint8_t* read_at(Key key, std::uint32_t g, std::uint32_t start) const {
        return key & plain_bit ? packed[g] + (start >> 2) : codes[g] + start;
    }
    bool same(Key key, std::uint32_t g, std::uint32_t start, std::uint32_t h, std::uint32_t h_start) const;
};

// Windows are short: eight bytes at a time beats a library call, and the
// last eight bytes, read over the word before them, end the window without
// a loop over its last bytes whose end the processor cannot foresee.
bool same_codes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length) {
    const auto word = [](const std::uint8_t* p) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        return x;
    };
    if (length < 8) {
        for (std::uint32_t i = 0; i < length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    for (std::uint32_t i = 0; i + 8 < length; i += 8)
        if (word(a + i) != word(b + i)) return false;
    return word(a + length - 8) == word(b + length - 8);
}

bool TemplateBases::same(Key key, std::uint32_t g, std::uint32_t start, std::uint32_t h, std::uint32_t h_start) const {
    const std::uint32_t length = length_of(key);
    if (key & plain_bit) return packed_equal(packed[g], start, packed[h], h_start, length);
    return same_codes(codes[g] + start, codes[h] + h_start, length);
}

// Fed in ascending (template, start, length) order, so an entry is made by
// the window's first occurrence and its entries list is in the result's
// order.
struct Table {
    std::vector<std::int32_t> slots;  // -1 empty, else an entry index
    std::vector<TableEntry> entries;
    std::vector<TemplateStart> starts;
    std::uint64_t code_bytes = 0;  // of its entries' windows

    // The bits above the table's come first; past 2^21 slots the length and
    // table bits follow them.
    std::size_t home(Key key) const {
        return ((key >> table_bits) | (key << (32 - table_bits))) & (slots.size() - 1);
    }

    // A block's records meet a table at random places, and the table was
    // last read a block ago: reading it in order first lets the processor
    // fetch ahead instead of waiting on every look-up. The prefetching
    // members are inlined by force: GCC takes a function whose only effect
    // is a prefetch for one without effects and drops the calls.
    [[gnu::always_inline]] void warm() const {
        touch(slots.data(), slots.size() * sizeof(slots[0]));
        touch(entries.data(), entries.size() * sizeof(entries[0]));
    }
    [[gnu::always_inline]] static void touch(const void* data, std::size_t bytes) {
        const char* c = static_cast<const char*>(data);
        for (std::size_t i = 0; i < bytes; i += 64) __builtin_prefetch(c + i, 0, 2);
    }

    void grow() {
        const std::size_t size = slots.empty() ? 1024 : slots.size() * 2;
        slots.assign(size, -1);
        const std::size_t mask = size - 1;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            std::size_t i = home(entries[e].key);
            while (slots[i] >= 0) i = (i + 1) & mask;
            slots[i] = static_cast<std::int32_t>(e);
        }
    }

    // Loads what a later look-up of `key` reads, one step of the chain
    // slot, entry, codes at a time, so that the steps of several later
    // look-ups overlap: stage 0 the home slot, 1 its entry, 2 the entry's
    // codes (or packed bases). Only a hint: a table that grows in between
    // is merely missed.
    [[gnu::always_inline]] void prefetch(Key key, int stage, const TemplateBases& bases) const {
        if (slots.empty()) return;
        const std::size_t i = home(key);
        if (stage == 0) {
            __builtin_prefetch(&slots[i]);
            return;
        }
        const std::int32_t e = slots[i];
        if (e < 0) return;
        const TableEntry& entry = entries[static_cast<std::size_t>(e)];
        if (stage == 1) __builtin_prefetch(&entry);
        else if (entry.key == key) __builtin_prefetch(bases.read_at(key, entry.first_template, entry.position));
    }

    void add(const MergeRecord& r, const TemplateBases& bases) {
        if (slots.size() < 2 * entries.size() + 2) grow();
        const std::size_t mask = slots.size() - 1;
        const std::uint32_t length = length_of(r.key);
        for (std::size_t i = home(r.key);; i = (i + 1) & mask) {
            const std::int32_t e = slots[i];
            if (e < 0) {
                slots[i] = static_cast<std::int32_t>(entries.size());
                if (starts.empty() || starts.back().template_index != r.template_index)
                    starts.push_back({r.template_index, static_cast<std::uint32_t>(entries.size())});
                entries.push_back(TableEntry{r.key, r.template_index, r.start, 1, r.template_index});
                code_bytes += length;
                return;
            }
            TableEntry& entry = entries[static_cast<std::size_t>(e)];
            if (entry.key != r.key || !bases.same(r.key, entry.first_template, entry.position, r.template_index, r.start))
                continue;
            if (r.template_index != entry.last_template) {
                ++entry.template_count;
                entry.last_template = r.template_index;
            }
            return;
        }
    }

    // Room for the entries that the blocks still to come are
    // likely to add, `growth` times what the blocks so far gave, but at
    // most four times: the buffers then grow once or twice in large steps
    // instead of doubling, and each step touches fresh pages and frees
    // the old ones, work that the kernel does for one thread at a time.
    // Only address space is reserved: pages that are never written cost
    // nothing.
    void reserve_ahead(double growth) {
        const double factor = std::min(growth, 4.0);
        const auto ahead = [factor](std::size_t size) { return static_cast<std::size_t>(static_cast<double>(size) * factor); };
        if (entries.capacity() < ahead(entries.size())) entries.reserve(ahead(entries.size()));
    }

    // Where the entries first seen in templates from each of the ascending
    // `edges` on begin, into `out`: one walk over the starts instead of a
    // search for each edge.
    void firsts_from(std::span<const std::uint64_t> edges, std::uint32_t* out) const {
        std::size_t s = 0;
        for (std::size_t p = 0; p < edges.size(); ++p) {
            while (s < starts.size() && starts[s].template_index < edges[p]) ++s;
            out[p] = static_cast<std::uint32_t>(s < starts.size() ? starts[s].entry : entries.size());
        }
    }
};

constexpr std::size_t room_piece_bytes = std::size_t{16} << 20;

// One worker's records of one shard: a stretch of the worker's room for a
// block, and in a list of its own what overflows that stretch.
struct RecordList {
    WindowRecord* room = nullptr;
    std::size_t used = 0, capacity = 0;
    std::vector<WindowRecord> spill;

    void push_back(const WindowRecord& r) {
        if (used < capacity) room[used++] = r;
        else spill.push_back(r);
    }
    std::size_t size() const { return used + spill.size(); }
    bool empty() const { return size() == 0; }
    const WindowRecord& operator[](std::size_t i) const { return i < used ? room[i] : spill[i - used]; }
    void clear() {
        used = 0;
        spill.clear();
    }
};

// Padded so that neighbouring workers' counters do not share a cache line.
struct alignas(64) WorkerState {
    // The 64 lists share a few buffers of at most `room_piece_bytes` (or
    // one list's room), left unwritten until the records come. A buffer per
    // list meant 64 mappings a worker, and unmapping each one made the
    // kernel stop every core of the process; one buffer for all, on large
    // inputs, held the process's mappings locked, and every other worker
    // waiting, for as long as it took to unmap it.
    std::vector<std::unique_ptr<WindowRecord[]>> rooms;
    std::size_t room_per_list = 0;
    std::array<RecordList, shard_count> lists;
    // Records of each table in the lists, counted as they are made: the
    // merge then splits a shard by table without reading its lists twice.
    std::array<std::uint64_t, table_count> table_records{};
    std::uint64_t windows = 0;
    std::vector<std::uint32_t> prefix;  // scratch: counts of 2-, 3- and 4-base codes
    // Scratch of the shard pass: one shard's records in template order,
    // grouped by table.
    std::vector<MergeRecord> shard_records;
    std::vector<std::size_t> next;
};

struct StartRange {
    std::uint64_t first = 1, last = 0;  // empty when first > last
};

StartRange allowed_starts(std::uint64_t n, Region region, RegionRule rule, std::uint64_t length) {
    const std::uint64_t b = region.begin, e = region.end;
    switch (rule) {
    case RegionRule::within:
        if (e < length || e - length < b) return {};
        return {b, std::min(e - length, n - length)};
    case RegionRule::overlap:
        if (b >= e) return {};
        return {b < length ? 0 : b - length + 1, std::min(e - 1, n - length)};
    default:
        return {0, n - length};
    }
}

// Windows of every allowed length and start in a template.
std::uint64_t window_count(const CandidateTemplate& t, const EnumerationOptions& options) {
    const std::uint64_t n = t.sequence.size();
    std::uint64_t count = 0;
    for (std::uint64_t length = options.min_length; length <= std::min(options.max_length, n); ++length) {
        const StartRange r = allowed_starts(n, t.region, options.region_rule, length);
        if (r.first <= r.last) count += r.last - r.first + 1;
    }
    return count;
}

// Stops growing once above the limit: the window is dropped then anyway.
bool within_degeneracy(std::uint32_t twos, std::uint32_t threes, std::uint32_t fours, std::uint64_t limit) {
    std::uint64_t d = 1;
    for (std::uint32_t i = 0; i < twos && d <= limit; ++i) d = saturating_multiply(d, 2);
    for (std::uint32_t i = 0; i < threes && d <= limit; ++i) d = saturating_multiply(d, 3);
    for (std::uint32_t i = 0; i < fours && d <= limit; ++i) d = saturating_multiply(d, 4);
    return d <= limit;
}

// The starts a template's windows span: its candidates are ordered by a
// table of (start, length) slots over them.
struct StartSpan {
    std::uint64_t lowest = 0;
    std::uint64_t starts = 0;  // 0: no window
};

StartSpan window_pass(const CandidateTemplate& input, const std::vector<std::uint8_t>& codes,
                      const EnumerationOptions& options, WorkerState& worker, const StopSignal& stop) {
    const std::uint64_t n = codes.size();
    const std::uint64_t longest = std::min(options.max_length, n);
    if (options.min_length > longest) return {};

    std::array<StartRange, max_primer_length + 1> ranges{};
    std::uint64_t lowest = n, highest = 0;
    for (std::uint64_t length = options.min_length; length <= longest; ++length) {
        const StartRange r = allowed_starts(n, input.region, options.region_rule, length);
        ranges[length] = r;
        if (r.first > r.last) continue;
        worker.windows += r.last - r.first + 1;
        lowest = std::min(lowest, r.first);
        highest = std::max(highest, r.last);
    }
    if (lowest > highest) return {};

    std::vector<std::uint32_t>& prefix = worker.prefix;
    prefix.assign(3 * (n + 1), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < 3; ++k) prefix[3 * (i + 1) + k] = prefix[3 * i + k];
        const unsigned bases = base_count(codes[i]);
        if (bases >= 2) ++prefix[3 * (i + 1) + bases - 2];
    }

    // Starts outermost: a template's records then come in (start, length)
    // order, the order in which the tables must see them.
    const auto select = [&](std::uint64_t s, std::uint32_t* lengths, bool* plain) {
        std::size_t kept = 0;
        for (std::uint64_t length = options.min_length; length <= longest; ++length) {
            const StartRange& r = ranges[length];
            if (s < r.first || s > r.last) continue;
            const std::uint32_t* a = &prefix[3 * s];
            const std::uint32_t* b = &prefix[3 * (s + length)];
            const std::uint32_t twos = b[0] - a[0], threes = b[1] - a[1], fours = b[2] - a[2];
            if (!within_degeneracy(twos, threes, fours, options.max_degeneracy)) continue;
            plain[kept] = (twos | threes | fours) == 0;
            lengths[kept++] = static_cast<std::uint32_t>(length);
        }
        return kept;
    };
    const auto emit = [&](std::uint64_t s, const std::uint32_t* lengths, const bool* plain, std::size_t kept,
                          auto&& hash_of) {
        for (std::size_t k = 0; k < kept; ++k) {
            const std::uint64_t h = hash_of(k);
            ++worker.table_records[h & (table_count - 1)];
            worker.lists[h & (shard_count - 1)].push_back(
                WindowRecord{key_of(h, lengths[k], plain[k]), static_cast<std::uint32_t>(s)});
        }
    };
    // Four starts are hashed side by side, every length, when their
    // windows lie within the template and at least half of them are kept:
    // the vector unit then does their work in less time than the plain
    // hashes of the kept ones alone.
    const HashUnit unit = hash_unit();
    const bool vector = unit != HashUnit::plain;
    const auto min_length = static_cast<std::uint32_t>(options.min_length);
    const std::uint64_t all_lengths = longest - options.min_length + 1;
    std::array<std::array<std::uint32_t, max_primer_length>, 4> lengths{};
    std::array<std::array<bool, max_primer_length>, 4> plain{};
    std::array<std::size_t, 4> kept{};
    std::array<std::uint64_t, max_primer_length> hashes{};
    std::array<std::uint64_t, 4 * max_primer_length> four_hashes{};
    // Most groups of four starts have every length allowed and only plain
    // bases: then every window is kept, and nothing need be looked at
    // length by length.
    std::uint64_t every_first = 0, every_last = n;
    for (std::uint64_t length = options.min_length; length <= longest; ++length) {
        every_first = std::max(every_first, ranges[length].first);
        every_last = std::min(every_last, ranges[length].last);
    }
    std::array<std::uint32_t, max_primer_length> every_length{};
    std::array<bool, max_primer_length> every_plain{};
    for (std::uint64_t k = 0; k < all_lengths; ++k) {
        every_length[k] = static_cast<std::uint32_t>(options.min_length + k);
        every_plain[k] = true;
    }
    const auto all_plain = [&](std::uint64_t from, std::uint64_t to) {
        const std::uint32_t* a = &prefix[3 * from];
        const std::uint32_t* b = &prefix[3 * to];
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    };
    for (std::uint64_t s = lowest; s <= highest;) {
        const unsigned count = vector && s + 3 <= highest && s + 3 + longest <= n ? 4 : 1;
        if (count == 4 && options.max_degeneracy >= 1 && s >= every_first && s + 3 <= every_last &&
            all_plain(s, s + 3 + longest)) {
            four_start_hashes(codes.data() + s, min_length, static_cast<std::uint32_t>(longest), four_hashes.data(), unit);
            for (unsigned j = 0; j < 4; ++j) {
                if (((s + j) & 0xFFFF) == 0 && stop.requested()) return {};
                emit(s + j, every_length.data(), every_plain.data(), all_lengths,
                     [&](std::size_t k) { return four_hashes[4 * k + j]; });
            }
            s += 4;
            continue;
        }
        std::size_t all_kept = 0;
        for (unsigned j = 0; j < count; ++j) {
            if (((s + j) & 0xFFFF) == 0 && stop.requested()) return {};
            kept[j] = select(s + j, lengths[j].data(), plain[j].data());
            all_kept += kept[j];
        }
        if (count == 4 && 2 * all_kept >= 4 * all_lengths) {
            four_start_hashes(codes.data() + s, min_length, static_cast<std::uint32_t>(longest), four_hashes.data(), unit);
            for (unsigned j = 0; j < 4; ++j)
                emit(s + j, lengths[j].data(), plain[j].data(), kept[j],
                     [&](std::size_t k) { return four_hashes[4 * (lengths[j][k] - min_length) + j]; });
        } else
            for (unsigned j = 0; j < count; ++j) {
                window_hashes(codes.data() + s + j, std::span(lengths[j].data(), kept[j]), hashes.data());
                emit(s + j, lengths[j].data(), plain[j].data(), kept[j], [&](std::size_t k) { return hashes[k]; });
            }
        s += count;
    }
    return {lowest, highest - lowest + 1};
}

// The templates of a block, and what the window pass tells of each: the
// worker that listed it and how many records it gave each shard. Both live
// as long as the call, sized for the largest block, and are written anew
// for each template of each block.
struct BlockTemplates {
    std::uint64_t begin = 0, size = 0;
    std::vector<std::uint32_t> worker_of;
    std::vector<std::uint64_t> shard_counts;  // shard_count a template

    std::uint64_t* counts_of(std::uint64_t i) { return shard_counts.data() + i * shard_count; }
};

// Merges the workers' lists of shard k into its tables. Each list is in
// (template, start, length) order, since a worker claims its chunks in
// increasing order, and all records of a template come from one worker:
// taking each template's records, in template order, from the list of the
// worker that made them keeps that order across workers, and a stable split
// by table keeps it within each table.
void merge_shard(std::vector<Table>& tables, std::vector<WorkerState>& workers, unsigned k, WorkerState& scratch,
                 const BlockTemplates& block, const TemplateBases& bases, double growth,
                 const StopSignal& stop) {
    std::array<std::size_t, tables_per_shard + 1> bounds{};
    for (WorkerState& worker : workers)
        for (unsigned j = 0; j < tables_per_shard; ++j)
            bounds[j + 1] += std::exchange(worker.table_records[k + shard_count * j], 0);
    for (unsigned j = 0; j < tables_per_shard; ++j) bounds[j + 1] += bounds[j];
    std::vector<MergeRecord>& records = scratch.shard_records;
    if (records.size() < bounds[tables_per_shard]) records.resize(bounds[tables_per_shard]);

    std::array<std::size_t, tables_per_shard> at{};
    std::copy(bounds.begin(), bounds.end() - 1, at.begin());
    std::vector<std::size_t>& next = scratch.next;
    next.assign(workers.size(), 0);
    for (std::uint64_t t = 0; t < block.size; ++t) {
        const std::uint32_t w = block.worker_of[t];
        const RecordList& list = workers[w].lists[k];
        const auto g = static_cast<std::uint32_t>(block.begin + t);
        const std::size_t end = next[w] + block.shard_counts[t * shard_count + k];
        for (std::size_t i = next[w]; i < end; ++i) records[at[table_in_shard(list[i].key)]++] = {list[i].key, g, list[i].start};
        next[w] = end;
    }
    for (WorkerState& worker : workers) worker.lists[k].clear();

    for (unsigned j = 0; j < tables_per_shard; ++j) {
        if (stop.requested()) return;
        Table& table = tables[k + shard_count * j];
        if (growth > 0) table.reserve_ahead(growth);
        table.warm();
        // The windows lie far apart in the templates, and are read from
        // them ahead of their turn.
        const std::size_t end = bounds[j + 1];
        for (std::size_t i = bounds[j]; i < end; ++i) {
            if (i + 24 < end) {
                const MergeRecord& ahead = records[i + 24];
                __builtin_prefetch(bases.read_at(ahead.key, ahead.template_index, ahead.start));
                table.prefetch(ahead.key, 0, bases);
            }
            if (i + 16 < end) table.prefetch(records[i + 16].key, 1, bases);
            if (i + 8 < end) table.prefetch(records[i + 8].key, 2, bases);
            table.add(records[i], bases);
        }
    }
}

bool properties_open(const EnumerationOptions& o) {
    const double lows[] = {o.gc_ratio_min, o.gc_clamp_min, o.runs_min, o.repeats_min};
    const double highs[] = {o.gc_ratio_max, o.gc_clamp_max, o.runs_max, o.repeats_max};
    for (double v : lows)
        if (v != EnumerationOptions::open_low) return false;
    for (double v : highs)
        if (v != EnumerationOptions::open_high) return false;
    return true;
}

bool in_range(double value, double low, double high) { return value >= low && value <= high; }

bool passes_properties(const std::string& text, const EnumerationOptions& o) {
    const StringProperties p = string_properties(text, text);
    return in_range(p.gc_ratio, o.gc_ratio_min, o.gc_ratio_max) &&
           in_range(static_cast<double>(p.gc_clamp), o.gc_clamp_min, o.gc_clamp_max) &&
           in_range(static_cast<double>(p.runs), o.runs_min, o.runs_max) &&
           in_range(static_cast<double>(p.repeats), o.repeats_min, o.repeats_max);
}

// A candidate as a table and an entry of it.
constexpr std::uint64_t reference(std::uint64_t table, std::uint64_t entry) { return table << 32 | entry; }
constexpr std::uint64_t no_reference = ~std::uint64_t{0};

// Consecutive templates whose candidates are put in order together. A part
// orders its candidates by one slot per (template, start, length) when the
// slots fit `slot_limit`, and by sorting otherwise (a few long templates).
struct TemplateParts {
    std::vector<std::uint64_t> edges;  // part p: templates edges[p] to edges[p + 1]
    std::vector<std::uint64_t> slots;  // slots of templates before each, within its part
};

constexpr std::uint64_t slot_limit = std::uint64_t{1} << 20;

// A worker's scratch for ordering parts: slots of a part, or its
// references to sort.
struct OrderScratch {
    std::vector<std::uint64_t> refs;
    std::vector<std::uint32_t> counts;
};

TemplateParts template_parts(const std::vector<StartSpan>& spans, std::uint64_t lengths, std::uint64_t target) {
    TemplateParts parts;
    parts.edges.push_back(0);
    parts.slots.resize(spans.size() + 1);
    std::uint64_t in_part = 0;
    for (std::size_t g = 0; g < spans.size(); ++g) {
        const std::uint64_t slots = spans[g].starts * lengths;
        if (in_part > 0 && in_part + slots > target) {
            parts.edges.push_back(g);
            in_part = 0;
        }
        parts.slots[g] = in_part;
        in_part += slots;
    }
    parts.edges.push_back(spans.size());
    return parts;
}

// A stretch of a buffer whose pages one worker maps.
struct PageSlice {
    void* data;
    std::size_t bytes;
};

template <class T>
void add_slices(std::vector<PageSlice>& slices, std::vector<T>& v) {
    constexpr std::size_t slice_bytes = std::size_t{4} << 20;
    auto* data = reinterpret_cast<unsigned char*>(v.data());
    const std::size_t bytes = v.capacity() * sizeof(T);
    for (std::size_t at = 0; at < bytes; at += slice_bytes) slices.push_back({data + at, std::min(slice_bytes, bytes - at)});
}

// The vectors of a `CandidateSet` that grow with its candidates.
constexpr std::size_t result_vectors = 5;

// Reserves the result's vectors for `candidates` and `bytes` of codes,
// address space only, and returns the slices in which workers map it,
// vector by vector, with where each vector's slices end in `ends`.
std::vector<PageSlice> reserve_result(CandidateSet& result, std::uint64_t candidates, std::uint64_t bytes,
                                      std::array<std::size_t, result_vectors>& ends) {
    result.codes.reserve(bytes);
    result.offsets.reserve(candidates + 1);
    result.first_template.reserve(candidates);
    result.position.reserve(candidates);
    result.template_count.reserve(candidates);
    std::vector<PageSlice> slices;
    add_slices(slices, result.codes);
    ends[0] = slices.size();
    add_slices(slices, result.offsets);
    ends[1] = slices.size();
    add_slices(slices, result.first_template);
    ends[2] = slices.size();
    add_slices(slices, result.position);
    ends[3] = slices.size();
    add_slices(slices, result.template_count);
    ends[4] = slices.size();
    return slices;
}

} // namespace

CandidateSet enumerate_candidates(std::span<const CandidateTemplate> templates, const EnumerationOptions& options,
                                  ThreadPool& pool, const Control& control) {
    if (options.min_length == 0 || options.max_length > max_primer_length || options.max_length < options.min_length)
        throw std::invalid_argument("primer lengths must be from 1 to 64, smallest first");
    if (options.block_templates == 0) throw std::invalid_argument("block_templates must be positive");

    std::vector<Table> tables(table_count);
    std::vector<WorkerState> workers(pool.size());
    std::vector<StartSpan> spans(templates.size());
    // Each template's codes, made by its window pass and read by every
    // later step through the entries.
    std::vector<std::vector<std::uint8_t>> template_codes(templates.size());
    std::vector<const std::uint8_t*> codes_of(templates.size(), nullptr);
    std::vector<std::vector<std::uint8_t>> template_packed(templates.size());
    std::vector<const std::uint8_t*> packed_of(templates.size(), nullptr);
    const TemplateBases bases{codes_of.data(), packed_of.data()};

    std::uint64_t all_windows = 0, windows_merged = 0;
    for (const CandidateTemplate& t : templates) all_windows += window_count(t, options);
    BlockTemplates block;
    const std::uint64_t largest_block = std::min<std::uint64_t>(options.block_templates, templates.size());
    block.worker_of.resize(largest_block);
    block.shard_counts.resize(largest_block * shard_count);

    for (std::uint64_t block_begin = 0; block_begin < templates.size(); block_begin += options.block_templates) {
        const std::uint64_t block_size = std::min<std::uint64_t>(options.block_templates, templates.size() - block_begin);
        block.begin = block_begin;
        block.size = block_size;
        // The lists keep their room from block to block; the first block
        // gives them twice their share at once, and what a list gets past it
        // goes to its overflow. A worker's share of the templates is uneven
        // on a busy machine, and room that is never written costs no memory.
        std::uint64_t expected = 0;
        for (std::uint64_t g = block_begin; g < block_begin + block_size; ++g) expected += window_count(templates[g], options);
        const std::uint64_t share = expected / (workers.size() * shard_count);
        // Windows of related templates bring new entries at a steady rate.
        const double growth =
            windows_merged == 0 ? 0 : 1.125 * static_cast<double>(all_windows) / static_cast<double>(windows_merged);

        pool.parallel_for(block_size, 4, [&](const Chunk& chunk) {
            WorkerState& worker = workers[chunk.worker];
            // A worker's first chunk of a block finds its lists empty, so
            // that they may move to a larger buffer then.
            if (worker.room_per_list < share &&
                std::all_of(worker.lists.begin(), worker.lists.end(), [](const RecordList& l) { return l.empty(); })) {
                worker.room_per_list = 2 * share;
                const std::size_t per_piece =
                    std::max<std::size_t>(1, room_piece_bytes / (sizeof(WindowRecord) * worker.room_per_list));
                worker.rooms.clear();
                for (unsigned k = 0; k < shard_count; ++k) {
                    if (k % per_piece == 0)
                        worker.rooms.push_back(std::make_unique_for_overwrite<WindowRecord[]>(
                            std::min<std::size_t>(per_piece, shard_count - k) * worker.room_per_list));
                    worker.lists[k] = RecordList{worker.rooms.back().get() + (k % per_piece) * worker.room_per_list, 0,
                                                 worker.room_per_list, {}};
                }
            }
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
                if (chunk.stop->requested()) return;
                const std::uint64_t g = block_begin + i;
                template_codes[g] = base_masks(templates[g].sequence, "template " + std::to_string(g + 1));
                codes_of[g] = template_codes[g].data();
                template_packed[g] = packed_bases(template_codes[g]);
                packed_of[g] = template_packed[g].data();
                block.worker_of[i] = static_cast<std::uint32_t>(chunk.worker);
                // A template's records are what its pass adds to the lists.
                std::uint64_t* counts = block.counts_of(i);
                for (unsigned k = 0; k < shard_count; ++k) counts[k] = worker.lists[k].size();
                spans[g] = window_pass(templates[g], template_codes[g], options, worker, *chunk.stop);
                for (unsigned k = 0; k < shard_count; ++k) counts[k] = worker.lists[k].size() - counts[k];
            }
        }, control);

        pool.parallel_for(shard_count, 1, [&](const Chunk& chunk) {
            for (std::uint64_t k = chunk.begin; k < chunk.end; ++k)
                merge_shard(tables, workers, static_cast<unsigned>(k), workers[chunk.worker], block, bases,
                            growth, *chunk.stop);
        }, control);
        windows_merged += expected;
    }

    CandidateSet result;
    for (const WorkerState& worker : workers) result.windows += worker.windows;
    for (const Table& table : tables) result.distinct += table.entries.size();
    if (result.distinct == 0) return result;
    const bool filter = !properties_open(options);
    std::uint64_t all_code_bytes = 0;
    for (const Table& table : tables) all_code_bytes += table.code_bytes;
    // Without a filter the result's sizes are known now: its pages are
    // mapped by all workers while the working buffers are freed, so that
    // the zeroing of each vector by one worker below takes no faults.
    std::vector<PageSlice> slices;
    std::array<std::size_t, result_vectors> slice_ends{};
    if (!filter) slices = reserve_result(result, result.distinct, all_code_bytes, slice_ends);
    // Each part's candidates in key order, filtered by the properties; then
    // they are written at the places that the parts' sizes give.
    const std::uint64_t lengths = options.max_length - options.min_length + 1;
    std::uint64_t total_slots = 0;
    for (const StartSpan& s : spans) total_slots += s.starts * lengths;
    const std::uint64_t target = std::clamp<std::uint64_t>(total_slots / (16 * pool.size()), 1 << 16, 1 << 18);
    const TemplateParts parts = template_parts(spans, lengths, target);
    const std::uint64_t part_count = parts.edges.size() - 1;
    // Where each part's entries begin in each table, table by table, found
    // while the tables' slots are freed. Searching every table's starts for
    // every part instead missed the caches at each step, and more workers
    // make more parts, so that cost more CPU the more threads there were.
    UnwrittenVector<std::uint32_t> part_firsts((part_count + 1) * table_count);

    // Zeroing a result vector takes one worker.
    const auto size_result = [&](std::uint64_t v, std::uint64_t candidates, std::uint64_t bytes) {
        switch (v) {
        case 0: result.codes.resize(bytes); break;
        case 1: result.offsets.resize(candidates + 1); break;
        case 2: result.first_template.resize(candidates); break;
        case 3: result.position.resize(candidates); break;
        default: result.template_count.resize(candidates); break;
        }
    };
    // What the loop that frees the working buffers does after the frees: a
    // slice of the result to map (its index), or, without a filter, a vector
    // to size (`slices.size()` + the vector), claimed just after its last
    // slice so that its zeroing overlaps the mapping of the vectors after
    // it. The codes are sized in the next loop, beside the ordering, which
    // does not write them.
    std::vector<std::uint64_t> after_frees;
    for (std::uint64_t v = 0, slice = 0; v < result_vectors && !filter; ++v) {
        for (; slice < slice_ends[v]; ++slice) after_frees.push_back(slice);
        if (v > 0) after_frees.push_back(slices.size() + v);
    }

    // Large buffers are freed and zeroed inside loops, so that the calling
    // thread, which does no chunk work, does not do that work either. The
    // frees are claimed first: on few workers the lists are gone before
    // the result's pages come, and the peak is not their sum.
    const std::uint64_t frees = workers.size() + table_count;
    pool.parallel_for(frees + after_frees.size(), 1, [&](const Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i)
            if (i < workers.size()) {
                for (auto& list : workers[i].lists) list = RecordList{};
                std::vector<std::unique_ptr<WindowRecord[]>>().swap(workers[i].rooms);
                std::vector<MergeRecord>().swap(workers[i].shard_records);
            } else if (i < frees) {
                const std::uint64_t t = i - workers.size();
                std::vector<std::int32_t>().swap(tables[t].slots);
                tables[t].firsts_from(parts.edges, part_firsts.data() + t * (part_count + 1));
            } else if (const std::uint64_t x = after_frees[i - frees]; x < slices.size())
                prefault_pages(slices[x].data, slices[x].bytes);
            else size_result(x - slices.size(), result.distinct, all_code_bytes);
    }, control);
    std::vector<OrderScratch> order(pool.size());
    std::vector<std::uint64_t> firsts(part_count + 1, 0), code_bytes(part_count + 1, 0);
    const auto entry_of = [&](std::uint64_t ref) -> const TableEntry& { return tables[ref >> 32].entries[ref & 0xFFFFFFFF]; };
    const auto by_window = [&](std::uint64_t a, std::uint64_t b) {
        const TableEntry& x = entry_of(a);
        const TableEntry& y = entry_of(b);
        if (x.first_template != y.first_template) return x.first_template < y.first_template;
        if (x.position != y.position) return x.position < y.position;
        return length_of(x.key) < length_of(y.key);
    };
    // Part p's templates, and the slots that order them when it has few
    // enough (else its candidates are sorted).
    struct PartSpan {
        std::uint32_t from, to;
        std::uint64_t used;
        bool dense() const { return used <= slot_limit; }
    };
    const auto part_span = [&](std::uint64_t p) {
        const auto from = static_cast<std::uint32_t>(parts.edges[p]), to = static_cast<std::uint32_t>(parts.edges[p + 1]);
        return PartSpan{from, to, to == from ? 0 : parts.slots[to - 1] + spans[to - 1].starts * lengths};
    };
    const auto slot_of = [&](const TableEntry& entry) {
        const std::uint64_t g = entry.first_template;
        return parts.slots[g] + (entry.position - spans[g].lowest) * lengths + (length_of(entry.key) - options.min_length);
    };
    const auto entries_of = [&](std::uint64_t t, std::uint64_t p) {
        const std::uint32_t* begins = part_firsts.data() + t * (part_count + 1) + p;
        return std::pair<std::size_t, std::size_t>{begins[0], begins[1]};
    };

    if (!filter) {
        // Every candidate passes, so a part's place in the result is its
        // entries' count, from where they begin in each table. Each part
        // then writes its candidates' records in order at once, from the
        // entries it reads in table order anyway; the codes follow from
        // those records, read in order: an ordered list of references, read
        // at random across all tables afterwards, was a cache miss a
        // candidate and fresh memory for every part.
        for (std::uint64_t t = 0; t < table_count; ++t) {
            const std::uint32_t* begins = part_firsts.data() + t * (part_count + 1);
            for (std::uint64_t p = 0; p < part_count; ++p) firsts[p + 1] += begins[p + 1] - begins[p];
        }
        for (std::uint64_t p = 0; p < part_count; ++p) firsts[p + 1] += firsts[p];
        pool.parallel_for(1 + part_count, 1, [&](const Chunk& chunk) {
            OrderScratch& scratch = order[chunk.worker];
            for (std::uint64_t item = chunk.begin; item < chunk.end; ++item) {
                if (item == 0) {
                    size_result(0, result.distinct, all_code_bytes);
                    continue;
                }
                const std::uint64_t p = item - 1;
                const PartSpan span = part_span(p);
                // The offsets count from the part's first code until the
                // codes are written.
                std::uint64_t j = firsts[p], bytes = 0;
                const auto put = [&](std::uint32_t g, std::uint32_t position, std::uint32_t length, std::uint32_t count) {
                    result.first_template[j] = g;
                    result.position[j] = position;
                    result.template_count[j] = count;
                    bytes += length;
                    result.offsets[++j] = bytes;
                };
                if (span.dense()) {
                    // A slot holds its window's template count, never 0.
                    std::vector<std::uint32_t>& counts = scratch.counts;
                    counts.assign(span.used, 0);
                    for (std::uint64_t t = 0; t < table_count; ++t) {
                        const auto [begin, end] = entries_of(t, p);
                        for (std::size_t e = begin; e < end; ++e) {
                            const TableEntry& entry = tables[t].entries[e];
                            counts[slot_of(entry)] = entry.template_count;
                        }
                    }
                    const std::uint32_t* c = counts.data();
                    for (std::uint32_t g = span.from; g < span.to; ++g)
                        for (std::uint64_t s = 0; s < spans[g].starts; ++s)
                            for (std::uint64_t l = 0; l < lengths; ++l, ++c)
                                if (*c != 0)
                                    put(g, static_cast<std::uint32_t>(spans[g].lowest + s),
                                        static_cast<std::uint32_t>(options.min_length + l), *c);
                } else {
                    std::vector<std::uint64_t>& refs = scratch.refs;
                    refs.clear();
                    for (std::uint64_t t = 0; t < table_count; ++t) {
                        const auto [begin, end] = entries_of(t, p);
                        for (std::size_t e = begin; e < end; ++e) refs.push_back(reference(t, e));
                    }
                    std::sort(refs.begin(), refs.end(), by_window);
                    for (std::uint64_t ref : refs) {
                        const TableEntry& entry = entry_of(ref);
                        put(entry.first_template, entry.position, length_of(entry.key), entry.template_count);
                    }
                }
                code_bytes[p + 1] = bytes;
            }
        }, control);
        for (std::uint64_t p = 0; p < part_count; ++p) code_bytes[p + 1] += code_bytes[p];
        pool.parallel_for(part_count, 1, [&](const Chunk& chunk) {
            for (std::uint64_t p = chunk.begin; p < chunk.end; ++p) {
                std::uint64_t at = code_bytes[p], part_end = 0;
                for (std::uint64_t j = firsts[p]; j < firsts[p + 1]; ++j) {
                    const std::uint64_t length = result.offsets[j + 1] - part_end;
                    part_end = result.offsets[j + 1];
                    std::memcpy(result.codes.data() + at, codes_of[result.first_template[j]] + result.position[j], length);
                    at += length;
                    result.offsets[j + 1] = at;
                }
            }
        }, control);
    } else {
        std::vector<std::vector<std::uint64_t>> kept(part_count);
        pool.parallel_for(part_count, 1, [&](const Chunk& chunk) {
            std::string text;
            std::vector<std::uint64_t>& slots = order[chunk.worker].refs;
            for (std::uint64_t p = chunk.begin; p < chunk.end; ++p) {
                const PartSpan span = part_span(p);
                std::size_t count = 0;
                for (std::uint64_t t = 0; t < table_count; ++t) {
                    const auto [begin, end] = entries_of(t, p);
                    count += end - begin;
                }
                std::vector<std::uint64_t>& part = kept[p];
                part.reserve(count);
                if (span.dense()) slots.assign(span.used, no_reference);
                for (std::uint64_t t = 0; t < table_count; ++t) {
                    const auto [begin, end] = entries_of(t, p);
                    for (std::size_t e = begin; e < end; ++e) {
                        if (span.dense()) slots[slot_of(tables[t].entries[e])] = reference(t, e);
                        else part.push_back(reference(t, e));
                    }
                }
                if (span.dense()) {
                    for (std::uint64_t ref : slots)
                        if (ref != no_reference) part.push_back(ref);
                } else std::sort(part.begin(), part.end(), by_window);
                std::uint64_t bytes = 0;
                std::erase_if(part, [&](std::uint64_t ref) {
                    const TableEntry& entry = entry_of(ref);
                    const std::uint8_t* c = codes_of[entry.first_template] + entry.position;
                    text.resize(length_of(entry.key));
                    for (std::size_t i = 0; i < text.size(); ++i) text[i] = base_symbol(c[i]);
                    const bool passes = passes_properties(text, options);
                    if (passes) bytes += text.size();
                    return !passes;
                });
                firsts[p + 1] = part.size();
                code_bytes[p + 1] = bytes;
            }
        }, control);
        for (std::uint64_t p = 0; p < part_count; ++p) {
            firsts[p + 1] += firsts[p];
            code_bytes[p + 1] += code_bytes[p];
        }
        slices = reserve_result(result, firsts[part_count], code_bytes[part_count], slice_ends);
        pool.parallel_for(slices.size(), 1, [&](const Chunk& chunk) {
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) prefault_pages(slices[i].data, slices[i].bytes);
        }, control);
        pool.parallel_for(result_vectors, 1, [&](const Chunk& chunk) {
            for (std::uint64_t v = chunk.begin; v < chunk.end; ++v) size_result(v, firsts[part_count], code_bytes[part_count]);
        }, control);
        pool.parallel_for(part_count, 1, [&](const Chunk& chunk) {
            for (std::uint64_t p = chunk.begin; p < chunk.end; ++p) {
                std::uint64_t j = firsts[p], at = code_bytes[p];
                const std::vector<std::uint64_t>& refs = kept[p];
                // The entries lie in random order across all tables: each is
                // fetched ahead, and its codes once the entry is in.
                for (std::size_t i = 0; i < refs.size(); ++i) {
                    if (i + 16 < refs.size()) __builtin_prefetch(&entry_of(refs[i + 16]));
                    if (i + 8 < refs.size())
                        __builtin_prefetch(codes_of[entry_of(refs[i + 8]).first_template] + entry_of(refs[i + 8]).position);
                    const TableEntry& entry = entry_of(refs[i]);
                    const std::uint32_t length = length_of(entry.key);
                    const std::uint8_t* c = codes_of[entry.first_template] + entry.position;
                    std::copy(c, c + length, result.codes.begin() + static_cast<std::ptrdiff_t>(at));
                    at += length;
                    result.offsets[j + 1] = at;
                    result.first_template[j] = entry.first_template;
                    result.position[j] = entry.position;
                    result.template_count[j] = entry.template_count;
                    ++j;
                }
                std::vector<std::uint64_t>().swap(kept[p]);
            }
        }, control);
    }
    pool.parallel_for(table_count + order.size() + templates.size(), 16, [&](const Chunk& chunk) {
        for (std::uint64_t t = chunk.begin; t < chunk.end; ++t)
            if (t < table_count) tables[t] = Table{};
            else if (t < table_count + order.size()) order[t - table_count] = OrderScratch{};
            else {
                std::vector<std::uint8_t>().swap(template_codes[t - table_count - order.size()]);
                std::vector<std::uint8_t>().swap(template_packed[t - table_count - order.size()]);
            }
    }, control);
    return result;
}

} // namespace keldra
