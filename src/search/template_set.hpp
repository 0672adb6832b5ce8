#pragma once
// The searchable template set and the records every site query shares: a
// site (`Match`), the rules that make a site valid, and the site callback.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

// One bitset per IUPAC code over the concatenation of all templates; bit p of
// template t in the bitset of code c is set when t's code at p shares a base
// with c. Each template owns length / 64 + 2 words, so at least one zero word
// follows its last position and a 64-bit window can be read at any position
// up to its length.
class TemplateSet {
public:
    std::vector<Template> templates;
    std::vector<std::uint64_t> word_offsets;
    // Left unwritten on allocation: the fill writes every word of every
    // template, on the pool, which so maps the pages side by side.
    std::array<UnwrittenVector<std::uint64_t>, 15> code_bits;  // indexed by code - 1

    TemplateSet(std::vector<Template> templates, ThreadPool* pool, const Control& control);

    std::size_t size() const { return templates.size(); }
    std::uint64_t word_count() const { return code_bits[0].size(); }
    // The global position of a template position, as the seed index stores it.
    std::uint64_t global_position(std::uint64_t t, std::uint64_t pos) const { return 64 * word_offsets[t] + pos; }
};

inline constexpr std::uint64_t template_words(std::uint64_t length) { return length / 64 + 2; }

// The 64 bits of `words` from bit `pos` on, without a branch for aligned
// positions; reads words pos / 64 and pos / 64 + 1.
inline std::uint64_t bit_window(const std::uint64_t* words, std::uint64_t pos) {
    const std::uint64_t w = pos >> 6;
    const unsigned shift = static_cast<unsigned>(pos & 63);
    return (words[w] >> shift) | ((words[w + 1] << 1) << (63 - shift));
}

// Template::n_count over a template's N mask, inlined for the search's
// inner loops.
inline std::uint64_t n_count_at(const std::uint64_t* n_mask, std::uint64_t pos, std::uint64_t count) {
    std::uint64_t bits = bit_window(n_mask, pos);
    if (count < 64) bits &= (std::uint64_t{1} << count) - 1;
    return static_cast<std::uint64_t>(__builtin_popcountll(bits));
}
inline std::uint64_t site_n_count(const Template& t, std::uint64_t pos, std::uint64_t count) {
    return n_count_at(t.n_mask.data(), pos, count);
}

// One binding site.
struct Match {
    std::uint32_t primer_index = 0;
    std::uint32_t template_index = 0;
    std::uint32_t start = 0;          // template position facing the primer's 5' end
    std::uint64_t mismatch_mask = 0;  // bit i: primer position i does not pair
    friend bool operator==(const Match&, const Match&) = default;
};

struct SearchRules {
    std::uint64_t max_mismatches = 0;
    std::uint64_t three_prime_mask = 0;  // bit k: the k-th base from the 3' end must pair
    std::uint64_t max_n = 0;
    RegionRule region_rule = RegionRule::anywhere;
};

enum class SearchMethod : std::uint8_t { automatic = 0, scan = 1, seed_index = 2 };

// Templates whose searched region repeats an earlier template's; both vectors
// stay empty when none does.
struct Repeats {
    std::vector<std::vector<std::uint32_t>> copies;  // per first template, its later copies
    std::vector<std::uint8_t> is_copy;
};

Repeats find_repeats(const TemplateSet& set, const SearchRules& rules);

struct StartRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    friend bool operator==(const StartRange&, const StartRange&) = default;
};

// Half-open range of allowed start positions; an empty range is {0, 0}.
// Inline: the seed look-up asks it for every candidate site.
inline StartRange start_range(std::uint64_t length, Region region, std::uint64_t n, RegionRule rule) {
    if (n - 1 >= length) return {};
    const std::uint64_t last = length - n + 1;
    const std::uint64_t b = region.begin;
    const std::uint64_t e = region.end;
    StartRange range;
    switch (rule) {
    case RegionRule::within:
        if (e - b < n) return {};
        range = {b, std::min(last, e - n + 1)};
        break;
    case RegionRule::overlap:
        if (b == e) return {};
        range = {b >= n ? b - n + 1 : 0, std::min(last, e)};
        break;
    default:
        range = {0, last};
        break;
    }
    if (range.first >= range.end) return {};
    return range;
}


// Mask over primer positions (bit i = position i from the 5' end) of the
// 3'-end positions that must pair.
std::uint64_t required_positions(std::uint64_t three_prime_mask, std::uint64_t primer_length);

// Receives all valid sites of one primer on one template, sorted by start,
// from the pool worker given first. All calls for one primer on one aligned
// block of 64 templates come from one worker, one after another.
using SiteCallback = std::function<void(unsigned, std::span<const Match>)>;

} // namespace keldra
