/*
 * Turns base codes, whose low four bits each admit one letter, into the concrete sequences they
 * allow. Each position first becomes a list of choices; the list sizes are multiplied against the
 * limit, and only a count within it leads to the combinations being built, so an oversized request
 * costs no more than its lists. One expansion serves single sequences and primer/site pairs alike,
 * through a callback that writes one position. The only shared data is a letter table fixed at
 * compile time.
 */
#include "core/variants.hpp"

#include <array>
#include <stdexcept>

#include "core/sequence.hpp"

namespace keldra {

namespace {

void check_same_length(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site) {
    if (primer.size() != site.size()) throw std::invalid_argument("a primer and its site differ in length");
}

// The number of combinations, or none once the running product passes the
// limit; tested before each multiplication so the product never overflows.
template <class Lists>
std::optional<std::uint64_t> bounded_count(const Lists& lists, std::uint64_t limit) {
    std::uint64_t product = 1;
    // No positions still make one empty combination, which a limit of 0 refuses.
    if (product > limit) return std::nullopt;
    for (const auto& list : lists) {
        const std::uint64_t size = list.size();
        // With limit 10, product 4 and size 3, 10 / 3 is 3 and 4 > 3 stops before 12 is formed. An
        // empty list skips the division and makes the product 0.
        if (size != 0 && product > limit / size) return std::nullopt;
        product *= size;
    }
    return product;
}

// Every combination of one choice per position, the last position varying
// fastest; put(out, j, choice) sets position j of a result, j = 0 first.
template <class Out, class Lists, class Put>
std::vector<Out> expand(const Lists& lists, std::uint64_t count, Put put) {
    const std::size_t n = lists.size();
    // `count` must be the product of the list sizes; for an empty list it is 0, so the loop never
    // indexes into that list.
    std::vector<Out> out(count);
    std::vector<std::size_t> index(n, 0);
    for (Out& combination : out) {
        for (std::size_t j = 0; j < n; ++j) put(combination, j, lists[j][index[j]]);
        // Counts like an odometer: sizes 2 and 3 give 00, 01, 02, 10, 11, 12. A position that runs
        // out resets and carries to its left.
        for (std::size_t j = n; j-- > 0;) {
            if (++index[j] < lists[j].size()) break;
            index[j] = 0;
        }
    }
    return out;
}

} // namespace

namespace {

// The letters of a code in the order A, C, G, T, without an allocation.
struct Letters {
    char at[4];
    std::size_t count;
    std::size_t size() const { return count; }
    char operator[](std::size_t k) const { return at[k]; }
};

constexpr std::array<Letters, 16> make_letter_table() {
    std::array<Letters, 16> table{};
    // Single-bit codes 1, 2, 4, 8 read entries 0, 1, 3, 7 of base_letters; code 5 has bits 0 and 2
    // and gets A and G.
    for (unsigned code = 0; code < 16; ++code)
        for (unsigned b = 0; b < 4; ++b)
            if (code >> b & 1u) table[code].at[table[code].count++] = base_letters[(1u << b) - 1];
    return table;
}

constexpr std::array<Letters, 16> letter_table = make_letter_table();

// Throwing on a code without a base keeps every list built from these letters non-empty.
Letters letters_of(std::uint8_t code) {
    if ((code & 15u) == 0) throw std::invalid_argument("a code stands for no base");
    return letter_table[code & 15u];
}

} // namespace

std::string bases_of(std::uint8_t code) {
    const Letters letters = letters_of(code);
    return std::string(letters.at, letters.count);
}

std::vector<PairList> pair_lists(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                                 bool strict) {
    check_same_length(primer, site);
    std::vector<PairList> lists(primer.size());
    for (std::size_t i = 0; i < primer.size(); ++i) {
        PairList& list = lists[i];
        // For primer 5 and site 5 strict gives (A, A) and (G, G) instead of four pairs. Without a
        // shared base, strict also falls through to the full product.
        if (strict && (primer[i] & site[i] & 15u) != 0) {
            const Letters both = letters_of(primer[i] & site[i]);
            for (std::size_t k = 0; k < both.count; ++k) list.push_back({both.at[k], both.at[k]});
            continue;
        }
        const Letters site_letters = letters_of(site[i]);
        const Letters primer_letters = letters_of(primer[i]);
        for (std::size_t p = 0; p < primer_letters.count; ++p)
            for (std::size_t k = 0; k < site_letters.count; ++k)
                list.push_back({primer_letters.at[p], site_letters.at[k]});
    }
    return lists;
}

std::optional<std::vector<SitePair>> expand_pairs(const std::vector<PairList>& lists, std::uint64_t limit) {
    const std::optional<std::uint64_t> count = bounded_count(lists, limit);
    if (!count) return std::nullopt;
    const std::size_t n = lists.size();
    return expand<SitePair>(lists, *count, [n](SitePair& out, std::size_t j, const BasePair& pair) {
        // expand sets position 0 first, so both strings have their length before any write.
        if (j == 0) {
            out[0].resize(n);
            out[1].resize(n);
        }
        out[0][j] = pair[0];
        out[1][j] = pair[1];
    });
}

std::optional<std::vector<std::string>> variants(std::span<const std::uint8_t> codes, std::uint64_t limit) {
    std::vector<Letters> letters;
    letters.reserve(codes.size());
    for (std::uint8_t code : codes) letters.push_back(letters_of(code));
    const std::optional<std::uint64_t> count = bounded_count(letters, limit);
    if (!count) return std::nullopt;
    const std::size_t n = codes.size();
    return expand<std::string>(letters, *count, [n](std::string& out, std::size_t j, char letter) {
        if (j == 0) out.resize(n);
        out[j] = letter;
    });
}

std::optional<std::vector<SitePair>> site_variants(std::span<const std::uint8_t> primer,
                                                   std::span<const std::uint8_t> site, std::uint64_t limit) {
    check_same_length(primer, site);
    // Two positions of code 5 on both sides make 16 full pairs but 4 strict ones, so a limit of 10
    // takes the second call. That one can exceed the limit too and return none.
    if (auto all = expand_pairs(pair_lists(primer, site, false), limit)) return all;
    return expand_pairs(pair_lists(primer, site, true), limit);
}

} // namespace keldra
