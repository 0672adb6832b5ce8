#include "core/string_properties.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "core/sequence.hpp"

namespace keldra {

namespace {

constexpr std::uint8_t cg_bits = 0b0110;

// The 3' clamp: the possible count once it exceeds 3, else the certain one.
std::uint64_t gc_clamp(const std::vector<std::uint8_t>& c) {
    const std::size_t n = c.size();
    const std::size_t m = std::min<std::size_t>(n, 5);
    std::uint64_t possible = 0;
    while (possible < m && (c[n - 1 - possible] & cg_bits) != 0) ++possible;
    if (possible >= 4) return possible;
    std::uint64_t certain = 0;
    while (certain < m && (c[n - 1 - certain] & ~cg_bits & 0xFF) == 0) ++certain;
    return certain;
}

double gc_ratio(const std::vector<std::uint8_t>& c) {
    if (c.empty()) return 0;
    std::uint64_t twelfths = 0;
    for (std::uint8_t code : c)
        twelfths += 12u * static_cast<unsigned>(std::popcount(static_cast<unsigned>(code & cg_bits))) /
                    static_cast<unsigned>(std::popcount(static_cast<unsigned>(code)));
    return static_cast<double>(twelfths) / (12.0 * static_cast<double>(c.size()));
}

std::uint64_t runs(const std::vector<std::uint8_t>& c) {
    std::uint64_t best = 0;
    for (unsigned b = 0; b < 4; ++b) {
        std::uint64_t run = 0;
        for (std::uint8_t code : c) {
            run = (code >> b & 1u) ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

std::uint64_t repeats(const std::vector<std::uint8_t>& c) {
    const std::size_t n = c.size();
    if (n < 2) return 0;
    std::vector<std::uint64_t> r(n + 2);
    std::uint64_t best = 0;
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned k = 0; k < 4; ++k) {
            r[n] = r[n + 1] = 0;
            r[n - 1] = 0;  // no unit starts at the last position
            for (std::size_t i = n - 1; i-- > 0;) {
                r[i] = ((c[i] >> j & 1u) && (c[i + 1] >> k & 1u)) ? r[i + 2] + 1 : 0;
                best = std::max(best, r[i]);
            }
        }
    }
    return best;
}

} // namespace

StringProperties string_properties(std::string_view text, std::string_view name) {
    const std::vector<std::uint8_t> codes = base_masks(text, name);
    StringProperties p;
    p.length = codes.size();
    if (codes.empty()) return p;
    p.gc_clamp = gc_clamp(codes);
    p.gc_ratio = gc_ratio(codes);
    p.runs = runs(codes);
    p.repeats = repeats(codes);
    return p;
}

} // namespace keldra
