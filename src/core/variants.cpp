#include "core/variants.hpp"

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
    if (product > limit) return std::nullopt;
    for (const auto& list : lists) {
        const std::uint64_t size = list.size();
        if (size != 0 && product > limit / size) return std::nullopt;
        product *= size;
    }
    return product;
}

// Every combination of one choice per position, the last position varying
// fastest; put(out, choice) appends one position's choice to a result.
template <class Out, class Lists, class Put>
std::vector<Out> expand(const Lists& lists, std::uint64_t count, Put put) {
    const std::size_t n = lists.size();
    std::vector<Out> out(count);
    std::vector<std::size_t> index(n, 0);
    for (Out& combination : out) {
        for (std::size_t j = 0; j < n; ++j) put(combination, lists[j][index[j]]);
        for (std::size_t j = n; j-- > 0;) {
            if (++index[j] < lists[j].size()) break;
            index[j] = 0;
        }
    }
    return out;
}

} // namespace

std::string bases_of(std::uint8_t code) {
    if ((code & 15u) == 0) throw std::invalid_argument("a code stands for no base");
    std::string letters;
    for (unsigned b = 0; b < 4; ++b)
        if (code >> b & 1u) letters.push_back(base_symbol(static_cast<std::uint8_t>(1u << b)));
    return letters;
}

std::vector<PairList> pair_lists(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                                 bool strict) {
    check_same_length(primer, site);
    std::vector<PairList> lists(primer.size());
    for (std::size_t i = 0; i < primer.size(); ++i) {
        PairList& list = lists[i];
        if (strict && (primer[i] & site[i] & 15u) != 0) {
            for (char b : bases_of(primer[i] & site[i])) list.push_back({b, b});
            continue;
        }
        const std::string site_letters = bases_of(site[i]);
        for (char p : bases_of(primer[i]))
            for (char s : site_letters) list.push_back({p, s});
    }
    return lists;
}

std::optional<std::vector<SitePair>> expand_pairs(const std::vector<PairList>& lists, std::uint64_t limit) {
    const std::optional<std::uint64_t> count = bounded_count(lists, limit);
    if (!count) return std::nullopt;
    const std::size_t n = lists.size();
    return expand<SitePair>(lists, *count, [n](SitePair& out, const BasePair& pair) {
        if (out[0].empty()) {
            out[0].reserve(n);
            out[1].reserve(n);
        }
        out[0].push_back(pair[0]);
        out[1].push_back(pair[1]);
    });
}

std::optional<std::vector<std::string>> variants(std::span<const std::uint8_t> codes, std::uint64_t limit) {
    std::vector<std::string> letters;
    letters.reserve(codes.size());
    for (std::uint8_t code : codes) letters.push_back(bases_of(code));
    const std::optional<std::uint64_t> count = bounded_count(letters, limit);
    if (!count) return std::nullopt;
    const std::size_t n = codes.size();
    return expand<std::string>(letters, *count, [n](std::string& out, char letter) {
        if (out.empty()) out.reserve(n);
        out.push_back(letter);
    });
}

std::optional<std::vector<SitePair>> site_variants(std::span<const std::uint8_t> primer,
                                                   std::span<const std::uint8_t> site, std::uint64_t limit) {
    check_same_length(primer, site);
    if (auto all = expand_pairs(pair_lists(primer, site, false), limit)) return all;
    return expand_pairs(pair_lists(primer, site, true), limit);
}

} // namespace keldra
