#pragma once
// Expansion of IUPAC codes into the concrete A/C/G/T sequences they stand
// for, in a fixed order (first position varying slowest) and only up to a
// caller's limit: an empty optional means more variants than allowed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keldra {

// (primer letter, site letter), each one of A, C, G, T.
using BasePair = std::array<char, 2>;
using PairList = std::vector<BasePair>;
// {primer text, site text} of equal length.
using SitePair = std::array<std::string, 2>;

// The letters a code admits, in the order A, C, G, T.
std::string bases_of(std::uint8_t code);

// One pair list per position. Strict lists keep only the shared bases where
// primer and site share one; otherwise every (primer, site) letter pair.
std::vector<PairList> pair_lists(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                                 bool strict);

std::optional<std::vector<SitePair>> expand_pairs(const std::vector<PairList>& lists, std::uint64_t limit);

std::optional<std::vector<std::string>> variants(std::span<const std::uint8_t> codes, std::uint64_t limit);

// All (primer, site) variants; when there are too many, only the matching
// choices where the two share a base (the most stable assumption).
std::optional<std::vector<SitePair>> site_variants(std::span<const std::uint8_t> primer,
                                                   std::span<const std::uint8_t> site, std::uint64_t limit);

} // namespace keldra
