#pragma once
// Word-wise operations on template sets held as rows of 64-bit words, shared
// by the selection algorithms.
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace keldra::bits {

// Set bits of a AND NOT b, and of a. Greedy selection counts a row against
// the covered templates at every look at a candidate, on the calling thread,
// so these run on the processor's population count where it has one.
std::uint64_t count_new(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);
std::uint64_t count(std::span<const std::uint64_t> a);
// Set bits of a AND NOT b over the listed words only.
std::uint64_t count_new_at(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                           std::span<const std::uint32_t> words);
// For every row r of `rows` (rows of `width` words) whose count is not 0,
// counts[r] = count_new_at(row r, b, words): one call for a whole matrix.
void recount_new_rows(std::span<const std::uint64_t> rows, std::uint64_t width, std::span<const std::uint64_t> b,
                      std::span<const std::uint32_t> words, std::span<std::uint64_t> counts);

// The same counts one word at a time, the rule the fast ones keep.
inline std::uint64_t count_new_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += static_cast<std::uint64_t>(std::popcount(a[i] & ~b[i]));
    return n;
}

inline std::uint64_t count_new_at_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                        std::span<const std::uint32_t> words) {
    std::uint64_t n = 0;
    for (const std::uint32_t i : words) n += static_cast<std::uint64_t>(std::popcount(a[i] & ~b[i]));
    return n;
}

inline void recount_new_rows_plain(std::span<const std::uint64_t> rows, std::uint64_t width,
                                  std::span<const std::uint64_t> b, std::span<const std::uint32_t> words,
                                  std::span<std::uint64_t> counts) {
    for (std::size_t r = 0; r < counts.size(); ++r)
        if (counts[r] != 0) counts[r] = count_new_at_plain(rows.subspan(r * width, width), b, words);
}

inline std::uint64_t count_plain(std::span<const std::uint64_t> a) {
    std::uint64_t n = 0;
    for (std::uint64_t w : a) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

inline bool any_new(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] & ~b[i]) != 0) return true;
    return false;
}

inline void or_into(std::span<std::uint64_t> to, std::span<const std::uint64_t> from) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] |= from[i];
}

// NOT a over `columns` templates: the padding bits of the last word stay
// clear, so that no caller sees a template that does not exist.
inline void complement(std::span<std::uint64_t> to, std::span<const std::uint64_t> a, std::uint64_t columns) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] = ~a[i];
    if (columns % 64 != 0 && !to.empty()) to.back() &= (std::uint64_t{1} << (columns % 64)) - 1;
}

// Calls f(t) for each set bit t of a AND NOT b, in ascending order.
template <class F>
void for_each_new(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, F&& f) {
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::uint64_t w = a[i] & ~b[i]; w != 0; w &= w - 1)
            f(static_cast<std::uint64_t>(i) * 64 + static_cast<std::uint64_t>(std::countr_zero(w)));
}

template <class F>
void for_each(std::span<const std::uint64_t> a, F&& f) {
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::uint64_t w = a[i]; w != 0; w &= w - 1)
            f(static_cast<std::uint64_t>(i) * 64 + static_cast<std::uint64_t>(std::countr_zero(w)));
}

} // namespace keldra::bits
