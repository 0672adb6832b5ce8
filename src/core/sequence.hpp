#pragma once
// IUPAC base codes and the two sequence records, primers and templates.
// A code is a 4-bit mask: bit 0 A, bit 1 C, bit 2 G, bit 3 T.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

inline constexpr std::string_view base_letters = "ACMGRSVTWYHKDBN";
inline constexpr std::uint8_t code_n = 15;

std::uint8_t base_mask(char c);
// Inline: result strings are decoded a byte at a time.
constexpr char base_symbol(std::uint8_t code) { return code == 0 || code > 15 ? '?' : base_letters[code - 1]; }

// Bits of the code in reverse order: A<->T, C<->G.
constexpr std::uint8_t complement_code(std::uint8_t code) {
    return static_cast<std::uint8_t>(((code & 1u) << 3) | ((code & 2u) << 1) | ((code & 4u) >> 1) | ((code & 8u) >> 3));
}

// Eight codes in a word, the code of position j in byte j: a 1 in every
// byte, and bit b of each code gathered into bit j of an 8-bit number (the
// multiplier moves bit 0 of byte j to bit 56 + j, no two products on one bit).
inline constexpr std::uint64_t each_byte = 0x0101010101010101ULL;
constexpr std::uint64_t code_bit_of_bytes(std::uint64_t codes, unsigned b) {
    return (((codes >> b) & each_byte) * 0x0102040810204080ULL) >> 56;
}

std::vector<std::uint8_t> base_masks(std::string_view text, std::string_view name);
std::string reverse_complement(std::string_view text, std::string_view name);

struct Region {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

// Where a primer may bind relative to a template's region; values other
// than within and overlap behave as anywhere.
enum class RegionRule : std::uint8_t { within = 0, overlap = 1, anywhere = 2 };

// The region as seen on the reverse complement of a sequence of `length`.
Region mirrored(Region region, std::uint64_t length);

struct Coding {
    std::uint8_t mode = 1;     // 0 ignore protein, 1 no mismatch, 2 keep amino acids
    std::uint64_t start = 0;   // first coding position
    std::uint8_t frame = 0;    // codons begin where (p - frame) % 3 == 0
};

inline constexpr std::uint64_t max_primer_length = 64;

struct Primer {
    std::array<std::uint64_t, 4> planes{};  // A, C, G, T; bit i for position i
    std::uint64_t length = 0;

    Primer() = default;
    Primer(std::string_view text, std::string_view name);
    std::uint8_t at(std::uint64_t pos) const;
};

struct Template {
    std::array<std::vector<std::uint64_t>, 4> planes;  // length / 64 + 2 words each
    std::vector<std::uint64_t> n_mask;
    std::string name;
    std::uint64_t length = 0;
    Region region;

    Template() = default;
    Template(std::string_view text, std::string name, Region region);

    std::uint8_t at(std::uint64_t pos) const;

    // 64 bits of `words` from bit `pos` on; reads words pos/64 and pos/64+1.
    static std::uint64_t extract(const std::vector<std::uint64_t>& words, std::uint64_t pos) {
        const std::uint64_t w = pos >> 6;
        const unsigned shift = static_cast<unsigned>(pos & 63);
        const std::uint64_t low = words[w] >> shift;
        if (shift == 0) return low;
        return low | (words[w + 1] << (64 - shift));
    }
    std::uint64_t window(unsigned plane, std::uint64_t pos) const;
    unsigned n_count(std::uint64_t pos, std::uint64_t count) const;
};

} // namespace keldra
