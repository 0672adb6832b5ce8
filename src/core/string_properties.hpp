#pragma once
// Five cheap properties of a primer text, defined on IUPAC codes so that a
// degenerate primer gets one value each.
#include <cstdint>
#include <string_view>

namespace keldra {

struct StringProperties {
    std::uint64_t length = 0;
    std::uint64_t gc_clamp = 0;  // 0 to 5
    double gc_ratio = 0;
    std::uint64_t runs = 0;      // longest homopolymer run
    std::uint64_t repeats = 0;   // most tandem copies of one dinucleotide
};

StringProperties string_properties(std::string_view text, std::string_view name);

} // namespace keldra
