#pragma once
// Counts of concrete sequences behind IUPAC codes, saturating instead of
// overflowing so that "no limit" (2^64 - 1) keeps every window.
#include <bit>
#include <cstdint>
#include <limits>

namespace keldra {

inline constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? saturated : product;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? saturated : sum;
}

// A table, since without a processor flag std::popcount is a library call.
inline constexpr std::uint8_t base_counts[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
constexpr unsigned base_count(std::uint8_t code) { return code < 16 ? base_counts[code] : static_cast<unsigned>(std::popcount(code)); }

// The number of concrete sequences of `length` codes, saturating.
constexpr std::uint64_t degeneracy(const std::uint8_t* codes, std::uint64_t length) {
    std::uint64_t d = 1;
    for (std::uint64_t i = 0; i < length; ++i) d = saturating_multiply(d, base_count(codes[i]));
    return d;
}

} // namespace keldra
