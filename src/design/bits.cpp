#include "design/bits.hpp"

#include <bit>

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

bool has_popcnt() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
}

CountNew count_new_fn() { return has_popcnt() ? count_new_popcnt : count_new_words; }
Count count_fn() { return has_popcnt() ? count_popcnt : count_words; }
CountNewAt count_new_at_fn() { return has_popcnt() ? count_new_listed_popcnt : count_new_listed; }
RecountRows recount_rows_fn() { return has_popcnt() ? recount_rows_popcnt : recount_rows; }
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
