#include "core/sequence.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.hpp"

namespace keldra {

namespace {

constexpr std::array<std::uint8_t, 256> make_code_table() {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t i = 0; i < base_letters.size(); ++i) {
        const auto upper = static_cast<unsigned char>(base_letters[i]);
        table[upper] = static_cast<std::uint8_t>(i + 1);
        table[upper + ('a' - 'A')] = static_cast<std::uint8_t>(i + 1);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> code_table = make_code_table();

[[noreturn]] void invalid_character(char c, std::string_view name, std::size_t pos) {
    const auto v = static_cast<unsigned char>(c);
    std::string middle = (v >= 32 && v <= 126) ? "symbol '" + std::string(1, c) + "'" : "byte " + std::to_string(v);
    throw InvalidSequence("sequence '" + std::string(name) + "': invalid " + middle + " at position " +
                          std::to_string(pos + 1));
}

inline std::uint8_t checked_code(std::string_view text, std::size_t pos, std::string_view name) {
    const std::uint8_t code = code_table[static_cast<unsigned char>(text[pos])];
    if (code == 0) invalid_character(text[pos], name, pos);
    return code;
}

} // namespace

std::uint8_t base_mask(char c) { return code_table[static_cast<unsigned char>(c)]; }

std::vector<std::uint8_t> base_masks(std::string_view text, std::string_view name) {
    std::vector<std::uint8_t> codes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) codes[i] = checked_code(text, i, name);
    return codes;
}

std::string reverse_complement(std::string_view text, std::string_view name) {
    const std::size_t n = text.size();
    std::string out(n, '?');
    for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = base_symbol(complement_code(checked_code(text, i, name)));
    return out;
}

Region mirrored(Region region, std::uint64_t length) {
    if (region.end > length || region.end < region.begin) throw InvalidSequence("region outside the sequence");
    return Region{length - region.end, length - region.begin};
}

Primer::Primer(std::string_view text, std::string_view name) {
    if (text.empty() || text.size() > max_primer_length)
        throw InvalidSequence("primer '" + std::string(name) + "' has " + std::to_string(text.size()) +
                              " positions; 1 to " + std::to_string(max_primer_length) + " are supported");
    length = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t code = checked_code(text, i, name);
        for (unsigned b = 0; b < 4; ++b)
            if (code & (1u << b)) planes[b] |= std::uint64_t{1} << i;
    }
}

std::uint8_t Primer::at(std::uint64_t pos) const {
    if (pos >= length) throw std::out_of_range("primer position");
    std::uint8_t code = 0;
    for (unsigned b = 0; b < 4; ++b) code |= static_cast<std::uint8_t>(((planes[b] >> pos) & 1u) << b);
    return code;
}

Template::Template(std::string_view text, std::string name_, Region region_)
    : name(std::move(name_)), length(text.size()), region(region_) {
    if (region.end < region.begin || region.end > length)
        throw InvalidSequence("sequence '" + name + "': allowed region outside the sequence");
    const std::size_t words = length / 64 + 2;
    for (auto& plane : planes) plane.assign(words, 0);
    n_mask.assign(words, 0);
    // The templates of a call, a few megabases, are built on R's thread
    // before any parallel work, so their symbols are taken many at a step
    // instead of setting each position's bits one by one.
    std::size_t from = 0;
#if defined(__SSE2__)
    // Sixteen symbols a step where they fill one: each letter of the
    // alphabet is compared with all sixteen at once (bytes without bit 5,
    // so that either case matches) and leaves its code where it matches;
    // the planes and the N mask then take their sixteen bits each from the
    // byte mask. A step where some byte matched no letter is left to the
    // loop below, which names the symbol.
    for (; from + 16 <= length; from += 16) {
        const __m128i upper = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from)),
                                            _mm_set1_epi8(static_cast<char>(0xdf)));
        __m128i codes = _mm_setzero_si128();
        // Unrolled, each letter and code is a constant vector.
#pragma GCC unroll 15
        for (std::size_t k = 0; k < base_letters.size(); ++k) {
            const __m128i match = _mm_cmpeq_epi8(upper, _mm_set1_epi8(base_letters[k]));
            codes = _mm_or_si128(codes, _mm_and_si128(match, _mm_set1_epi8(static_cast<char>(k + 1))));
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(codes, _mm_setzero_si128())) != 0) break;
        const std::size_t w = from >> 6;
        const unsigned shift = static_cast<unsigned>(from & 63);
        const auto bits = [&](__m128i v) { return static_cast<std::uint64_t>(_mm_movemask_epi8(v)) << shift; };
        planes[0][w] |= bits(_mm_slli_epi64(codes, 7));
        planes[1][w] |= bits(_mm_slli_epi64(codes, 6));
        planes[2][w] |= bits(_mm_slli_epi64(codes, 5));
        planes[3][w] |= bits(_mm_slli_epi64(codes, 4));
        n_mask[w] |= bits(_mm_cmpeq_epi8(codes, _mm_set1_epi8(static_cast<char>(code_n))));
    }
#endif
    // The rest eight codes a step, one per byte of a word: bit b of every
    // byte is gathered into eight bits of plane b at once.
    for (; from < length; from += 8) {
        const std::size_t n = std::min<std::size_t>(8, length - from);
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{checked_code(text, from + i, name)} << (8 * i);
        const std::size_t w = from >> 6;
        const unsigned shift = static_cast<unsigned>(from & 63);
        for (unsigned b = 0; b < 4; ++b) planes[b][w] |= code_bit_of_bytes(word, b) << shift;
        // N is the code with all four bits set.
        static_assert(code_n == 15);
        n_mask[w] |= code_bit_of_bytes(word & (word >> 1) & (word >> 2) & (word >> 3), 0) << shift;
    }
}

std::uint8_t Template::at(std::uint64_t pos) const {
    if (pos >= length) throw std::out_of_range("template position");
    std::uint8_t code = 0;
    for (unsigned b = 0; b < 4; ++b)
        code |= static_cast<std::uint8_t>(((planes[b][pos >> 6] >> (pos & 63)) & 1u) << b);
    return code;
}

std::uint64_t Template::window(unsigned plane, std::uint64_t pos) const {
    if (plane > 3) throw std::out_of_range("template plane");
    return extract(planes[plane], pos);
}

unsigned Template::n_count(std::uint64_t pos, std::uint64_t count) const {
    std::uint64_t bits = extract(n_mask, pos);
    if (count < 64) bits &= (std::uint64_t{1} << count) - 1;
    return static_cast<unsigned>(std::popcount(bits));
}

} // namespace keldra
