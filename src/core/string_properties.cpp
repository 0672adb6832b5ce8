#include "core/string_properties.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>

#include "core/sequence.hpp"

namespace keldra {

namespace {

constexpr std::uint8_t cg_bits = 0b0110;
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// Twelfths of a code's bases that are C or G (N 6, S 12, V 8, H 4); exact,
// since every base count divides 12.
constexpr std::array<std::uint8_t, 16> gc_twelfths = [] {
    std::array<std::uint8_t, 16> t{};
    for (unsigned code = 1; code < 16; ++code)
        t[code] = static_cast<std::uint8_t>(12 * std::popcount(code & cg_bits) / std::popcount(code));
    return t;
}();

// The 3' clamp: the possible count once it exceeds 3, else the certain one.
std::uint64_t gc_clamp(std::string_view text) {
    const std::size_t n = text.size();
    const std::size_t m = std::min<std::size_t>(n, 5);
    const auto code = [&](std::size_t from_end) { return base_mask(text[n - 1 - from_end]); };
    std::uint64_t possible = 0;
    while (possible < m && (code(possible) & cg_bits) != 0) ++possible;
    if (possible >= 4) return possible;
    std::uint64_t certain = 0;
    while (certain < m && (code(certain) & ~cg_bits & 0xF) == 0) ++certain;
    return certain;
}

// Runs of one base, and chains of one dinucleotide at starts s, s + 2, ...,
// grow by one when the same base (or unit) was seen where they would
// continue; only the bases a code admits are touched, one for a plain base.
struct Streak {
    std::uint64_t length = 0;
    std::uint64_t next = never;  // where the streak would continue

    std::uint64_t extend(std::uint64_t at, std::uint64_t step) {
        length = next == at ? length + 1 : 1;
        next = at + step;
        return length;
    }
};

} // namespace

StringProperties string_properties(std::string_view text, std::string_view name) {
    const std::size_t n = text.size();
    StringProperties p;
    p.length = n;
    std::uint64_t twelfths = 0;
    std::array<Streak, 4> runs;
    std::array<std::array<Streak, 16>, 2> units;  // by the parity of the unit's start
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t code = base_mask(text[i]);
        if (code == 0) [[unlikely]] {
            base_masks(text, name);  // throws, naming the first invalid character
            throw std::logic_error("an invalid character passed the check");
        }
        twelfths += gc_twelfths[code];
        for (unsigned bits = code; bits != 0; bits &= bits - 1)
            p.runs = std::max(p.runs, runs[std::countr_zero(bits)].extend(i, 1));
        if (i > 0) {
            const std::uint64_t start = i - 1;
            auto& chains = units[start & 1];
            for (unsigned first = previous; first != 0; first &= first - 1)
                for (unsigned second = code; second != 0; second &= second - 1) {
                    Streak& chain = chains[4 * std::countr_zero(first) + std::countr_zero(second)];
                    p.repeats = std::max(p.repeats, chain.extend(start, 2));
                }
        }
        previous = code;
    }
    if (n == 0) return p;
    p.gc_clamp = gc_clamp(text);
    p.gc_ratio = static_cast<double>(twelfths) / (12.0 * static_cast<double>(n));
    return p;
}

} // namespace keldra
