#include "design/bits.hpp"

#include <bit>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/cpu_features.hpp"

namespace keldra::bits {

namespace {

using CountNew = std::uint64_t (*)(const std::uint64_t*, const std::uint64_t*, std::size_t);
using Count = std::uint64_t (*)(const std::uint64_t*, std::size_t);
using CountNewAt = std::uint64_t (*)(const std::uint64_t*, const std::uint64_t*, const std::uint32_t*, std::size_t);
using RecountRows = void (*)(const std::uint64_t*, std::uint64_t, const std::uint64_t*, const std::uint32_t*,
                             std::size_t, std::uint64_t*, std::size_t);

std::uint64_t count_new_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
    return count_new_plain({a, n}, {b, n});
}

std::uint64_t count_words(const std::uint64_t* a, std::size_t n) { return count_plain({a, n}); }

void recount_rows(const std::uint64_t* rows, std::uint64_t width, const std::uint64_t* b, const std::uint32_t* words,
                  std::size_t n, std::uint64_t* counts, std::size_t row_count) {
    recount_new_rows_plain({rows, row_count * width}, width, {b, width}, {words, n}, {counts, row_count});
}

std::uint64_t count_new_listed(const std::uint64_t* a, const std::uint64_t* b, const std::uint32_t* words,
                               std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) total += static_cast<std::uint64_t>(std::popcount(a[words[k]] & ~b[words[k]]));
    return total;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Without a target flag the compiler counts a word in a dozen shifts and
// masks; these two are built for the instruction and used only where the
// processor reports it.
__attribute__((target("popcnt"))) std::uint64_t count_new_popcnt(const std::uint64_t* a, const std::uint64_t* b,
                                                                 std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i] & ~b[i]));
    return total;
}

__attribute__((target("popcnt"))) std::uint64_t count_popcnt(const std::uint64_t* a, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i]));
    return total;
}

__attribute__((target("popcnt"))) std::uint64_t count_new_listed_popcnt(const std::uint64_t* a,
                                                                         const std::uint64_t* b,
                                                                         const std::uint32_t* words, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k)
        total += static_cast<std::uint64_t>(__builtin_popcountll(a[words[k]] & ~b[words[k]]));
    return total;
}

// How many rows ahead the recount fetches a row's first listed word.
constexpr std::size_t recount_lookahead = 8;

// The row loop sits with the count, so that the instruction is used
// without a call per row.
__attribute__((target("popcnt"))) void recount_rows_popcnt(const std::uint64_t* rows, std::uint64_t width,
                                                           const std::uint64_t* b, const std::uint32_t* words,
                                                           std::size_t n, std::uint64_t* counts,
                                                           std::size_t row_count) {
    const std::size_t first = n > 0 ? words[0] : 0;
    for (std::size_t r = 0; r < row_count; ++r) {
        // Rows of gainless candidates are skipped, which breaks the stream
        // the processor would fetch ahead by itself.
        if (r + recount_lookahead < row_count) __builtin_prefetch(rows + (r + recount_lookahead) * width + first);
        if (counts[r] == 0) continue;
        const std::uint64_t* row = rows + r * width;
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < n; ++k)
            total += static_cast<std::uint64_t>(__builtin_popcountll(row[words[k]] & ~b[words[k]]));
        counts[r] = total;
    }
}

// When half the rows' words or more are listed (the early picks of a run),
// each row is counted whole, four words at a time against a mask that keeps
// the listed words' bits of NOT b and nothing of the others, which is the
// listed count: the bytes' bits by two look-ups of four-bit halves, summed
// per word by the byte-sum instruction. With fewer listed words, reading
// them one by one costs less.
__attribute__((target("avx2,popcnt"))) void recount_rows_avx2(const std::uint64_t* rows, std::uint64_t width,
                                                              const std::uint64_t* b, const std::uint32_t* words,
                                                              std::size_t n, std::uint64_t* counts,
                                                              std::size_t row_count) {
    bool ascending = true;
    for (std::size_t k = 1; k < n; ++k) ascending = ascending && words[k - 1] < words[k];
    if (2 * n < width || !ascending || (n > 0 && words[n - 1] >= width))
        return recount_rows_popcnt(rows, width, b, words, n, counts, row_count);
    std::vector<std::uint64_t> keep(width, 0);
    for (std::size_t k = 0; k < n; ++k) keep[words[k]] = ~b[words[k]];
    const std::size_t whole = width / 4 * 4;
    const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                             0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(15);
    for (std::size_t r = 0; r < row_count; ++r) {
        if (r + recount_lookahead < row_count) __builtin_prefetch(rows + (r + recount_lookahead) * width);
        if (counts[r] == 0) continue;
        const std::uint64_t* row = rows + r * width;
        __m256i sums = _mm256_setzero_si256();
        for (std::size_t i = 0; i < whole; i += 4) {
            const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep.data() + i)));
            const __m256i bits = _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
                                                 _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bits, _mm256_setzero_si256()));
        }
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        std::uint64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        for (std::size_t i = whole; i < width; ++i)
            total += static_cast<std::uint64_t>(__builtin_popcountll(row[i] & keep[i]));
        counts[r] = total;
    }
}

CountNew count_new_fn() { return cpu_has_popcnt() ? count_new_popcnt : count_new_words; }
Count count_fn() { return cpu_has_popcnt() ? count_popcnt : count_words; }
CountNewAt count_new_at_fn() { return cpu_has_popcnt() ? count_new_listed_popcnt : count_new_listed; }
RecountRows recount_rows_fn() {
    if (cpu_has_avx2() && cpu_has_popcnt()) return recount_rows_avx2;
    return cpu_has_popcnt() ? recount_rows_popcnt : recount_rows;
}
#else
CountNew count_new_fn() { return count_new_words; }
Count count_fn() { return count_words; }
CountNewAt count_new_at_fn() { return count_new_listed; }
RecountRows recount_rows_fn() { return recount_rows; }
#endif

} // namespace

std::uint64_t count_new(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    static const CountNew fn = count_new_fn();
    return fn(a.data(), b.data(), a.size());
}

std::uint64_t count(std::span<const std::uint64_t> a) {
    static const Count fn = count_fn();
    return fn(a.data(), a.size());
}

std::uint64_t count_new_at(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                           std::span<const std::uint32_t> words) {
    static const CountNewAt fn = count_new_at_fn();
    return fn(a.data(), b.data(), words.data(), words.size());
}

void recount_new_rows(std::span<const std::uint64_t> rows, std::uint64_t width, std::span<const std::uint64_t> b,
                      std::span<const std::uint32_t> words, std::span<std::uint64_t> counts) {
    static const RecountRows fn = recount_rows_fn();
    fn(rows.data(), width, b.data(), words.data(), words.size(), counts.data(), counts.size());
}

} // namespace keldra::bits
