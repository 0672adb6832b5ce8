#pragma once
// How a primer is cut into short exact keys for the seed index, and what a
// plan of such keys is expected to cost.
#include <array>
#include <cstdint>
#include <span>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"

namespace keldra {

inline constexpr unsigned max_key_bases = 8;
inline constexpr unsigned shape_id_count = 5184;  // every shape id lies below it
inline constexpr std::uint64_t max_key_variants = 64;

// One key of a layout: a block of `first` bases from `start`, and for block
// pairs a second block of `second` bases from `start` + `gap`.
struct KeyPlacement {
    std::uint8_t start = 0;
    std::uint8_t first = 0;
    std::uint8_t gap = 0;
    std::uint8_t second = 0;
    std::uint64_t mask = 0;  // primer positions the key covers
};

struct SeedLayout {
    std::array<KeyPlacement, 64> entries{};
    std::uint64_t count = 0;
};

struct KeyShape {
    std::uint8_t first = 0;
    std::uint8_t gap = 0;
    std::uint8_t second = 0;
};

inline constexpr unsigned shape_id(KeyShape s) { return s.gap * 81u + s.second * 9u + s.first; }
inline constexpr KeyShape shape_of(const KeyPlacement& k) { return {k.first, k.gap, k.second}; }
inline constexpr unsigned key_bases(const KeyPlacement& k) { return k.first + k.second; }
// Positions from a window's start that a key of this shape reaches.
inline constexpr unsigned key_span(KeyShape s) { return s.second > 0 ? s.gap + s.second : s.first; }

struct SeedPlan {
    double cost = 0.0;       // expected key hits per template position
    std::uint8_t length = 0;
    std::uint8_t kind = 0;   // 0 none, 1 single blocks, 2 block pairs
    std::uint8_t keys = 0;
};

SeedLayout seed_layout(std::uint64_t length, std::uint64_t mismatches, std::uint64_t kind);

// Concrete variants of the primer's codes at a key's positions; any value
// above 64 means "too many".
std::uint64_t key_variants(const Primer& primer, const KeyPlacement& key);

SeedPlan plan_seeds(const Primer& primer, const SearchRules& rules, std::uint64_t kind);

// The template positions that the index covers for one template.
struct PositionRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
PositionRange indexed_range(const Template& t, std::uint64_t max_primer_length, RegionRule rule);

// Switches selective primers from single-block to block-pair plans as one
// batch when the hits saved outweigh the extra tables.
void pair_blocks(std::span<const Primer> primers, std::span<const std::uint32_t> seeded, const TemplateSet& set,
                 const Repeats& repeats, std::uint64_t max_primer_length, const SearchRules& rules,
                 std::span<SeedPlan> plans, ThreadPool& pool, const Control& control);

} // namespace keldra
