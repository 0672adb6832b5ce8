#include "core/sequence.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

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
    // Eight codes a step, one per byte of a word: bit b of every byte is
    // gathered into eight bits of plane b at once, where setting each
    // position's bits one by one made the templates of a call, a few
    // megabases, cost R's thread milliseconds before any parallel work.
    for (std::size_t from = 0; from < length; from += 8) {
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
