#pragma once
// The standard genetic code, reading-frame detection from stop codons, and
// whether a binding site's mismatches keep a coding template's amino acids.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/sequence.hpp"
#include "search/template_set.hpp"

namespace keldra {

// The standard genetic code (NCBI translation table 1), one letter per codon
// indexed by first x 16 + second x 4 + third base with A 0, C 1, G 2, T 3;
// '*' marks a stop.
inline constexpr std::string_view genetic_code = "KNKNTTTTRSRSIIMIQHQHPPPPRRRRLLLLEDEDAAAAGGGGVVVV*Y*YSSSS*CWCLFLF";

inline constexpr char amino_acid(unsigned first, unsigned second, unsigned third) {
    return genetic_code[first * 16 + second * 4 + third];
}

// Whether a codon of three base codes is a stop whichever bases its codes
// stand for: indexed by first x 256 + second x 16 + third code. A code
// without bases has no combination and so counts as a stop.
inline constexpr std::array<bool, 4096> stop_codons = [] {
    std::array<bool, 4096> out{};
    for (unsigned a = 0; a < 16; ++a)
        for (unsigned b = 0; b < 16; ++b)
            for (unsigned c = 0; c < 16; ++c) {
                bool stop = true;
                for (unsigned x = 0; x < 4; ++x)
                    for (unsigned y = 0; y < 4; ++y)
                        for (unsigned z = 0; z < 4; ++z)
                            if ((a >> x & 1u) && (b >> y & 1u) && (c >> z & 1u) && amino_acid(x, y, z) != '*')
                                stop = false;
                out[a * 256 + b * 16 + c] = stop;
            }
    return out;
}();

// The only frame (0 to 2) free of stop codons, or nothing when none or more
// than one is. A codon that ends at the last base is not examined, so the
// stop that closes a gene does not rule out its own frame.
std::optional<std::uint8_t> detect_frame(std::span<const std::uint8_t> codes);

// Whether the site's mismatches keep the encoded amino acids under the
// template's coding. With `reverse` the template is the minus strand of the
// coding strand the coding refers to.
bool keeps_amino_acids(const Template& tmpl, const Primer& primer, const Match& site, const Coding& coding,
                       bool reverse);

} // namespace keldra
