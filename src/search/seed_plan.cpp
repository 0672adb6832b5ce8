/*
 * Cuts a primer into pieces and uses single pieces, or pairs of them, as exact keys, so that a
 * site within the mismatch limit must match at least one key exactly. plan_seeds lays out the keys
 * of one primer and prices them by the share of random positions they would hit. pair_blocks then
 * weighs pair plans against the current plans of a whole batch and switches only when the saving
 * outweighs the added key shapes.
 */
#include "search/seed_plan.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <stdexcept>
#include <vector>

namespace keldra {

namespace {

// Rounding down gives neighbouring pieces a shared boundary and lengths that differ by at most
// one: length 20 in 3 pieces starts at 0, 6 and 13.
std::uint64_t piece_start(std::uint64_t k, std::uint64_t length, std::uint64_t pieces) { return k * length / pieces; }

std::uint64_t block_mask(std::uint64_t from, std::uint64_t count) {
    if (count == 0) return 0;
    // Shifting a 64-bit value by 64 is undefined, so a full-width block gets its ones directly.
    const std::uint64_t ones = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    return ones << from;
}

void add_key(SeedLayout& layout, std::uint64_t start, std::uint64_t first, std::uint64_t gap, std::uint64_t second) {
    if (layout.count >= layout.entries.size()) throw std::out_of_range("seed layout has more than 64 keys");
    KeyPlacement& k = layout.entries[layout.count++];
    k.start = static_cast<std::uint8_t>(start);
    k.first = static_cast<std::uint8_t>(first);
    k.gap = static_cast<std::uint8_t>(gap);
    k.second = static_cast<std::uint8_t>(second);
    // The gap runs from start, not from the end of the first block, so bases between the blocks
    // stay out of the mask.
    k.mask = block_mask(start, first) | block_mask(start + gap, second);
}

// Cost of the plan's keys, or a negative value when a key has too many variants.
double plan_cost(const Primer& primer, const SeedLayout& layout) {
    // Most keys admit one base at each of their positions, and so have one
    // variant, without a position-by-position count: every search plans
    // every primer, on a loop whose chunks of 1,024 primers leave most
    // workers idle on a batch of a few thousand.
    const auto [a, c, g, t] = primer.planes;
    const std::uint64_t several = (a & (c | g | t)) | (c & (g | t)) | (g & t);
    const std::uint64_t single = (a | c | g | t) & ~several;
    double cost = 0.0;
    for (std::uint64_t e = 0; e < layout.count; ++e) {
        const KeyPlacement& key = layout.entries[e];
        const std::uint64_t v = (key.mask & ~single) == 0 ? 1 : key_variants(primer, key);
        if (v > max_key_variants) return -1.0;
        // There are 4^bases possible keys, so a one-variant key of 8 bases adds 1/65536.
        cost += static_cast<double>(v) / static_cast<double>(std::uint64_t{1} << (2 * key_bases(key)));
    }
    return cost;
}

} // namespace

SeedLayout seed_layout(std::uint64_t length, std::uint64_t m, std::uint64_t kind) {
    SeedLayout layout;
    if (kind == 1) {
        // m mismatches touch at most m of the m + 1 pieces, so one stays intact.
        const std::uint64_t n = m + 1;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t s = piece_start(k, length, n);
            const std::uint64_t len = piece_start(k + 1, length, n) - s;
            add_key(layout, s, std::min<std::uint64_t>(len, max_key_bases), 0, 0);
        }
    } else if (kind == 2) {
        // With m + 2 pieces at least two stay intact, and since any two may be the ones, each pair
        // becomes a key: m = 2 gives 4 pieces and 6 keys.
        const std::uint64_t n = m + 2;
        for (std::uint64_t p = 0; p < n; ++p) {
            const std::uint64_t sp = piece_start(p, length, n);
            const std::uint64_t first = std::min<std::uint64_t>(piece_start(p + 1, length, n) - sp, 4);
            for (std::uint64_t q = p + 1; q < n; ++q) {
                const std::uint64_t sq = piece_start(q, length, n);
                const std::uint64_t lq = piece_start(q + 1, length, n) - sq;
                add_key(layout, sp, first, sq - sp, std::min<std::uint64_t>(lq, max_key_bases - first));
            }
        }
    }
    return layout;
}

std::uint64_t key_variants(const Primer& primer, const KeyPlacement& key) {
    std::uint64_t v = 1;
    for (std::uint64_t rest = key.mask; rest != 0; rest &= rest - 1) {
        const auto pos = static_cast<std::uint64_t>(std::countr_zero(rest));
        v *= static_cast<std::uint64_t>(std::popcount(primer.at(pos)));
        // Stopping here keeps the product from overflowing; the partial value only tells that the
        // limit was passed.
        if (v > max_key_variants) return v;
    }
    return v;
}

SeedPlan plan_seeds(const Primer& primer, const SearchRules& rules, std::uint64_t kind) {
    const std::uint64_t L = primer.length;
    const std::uint64_t m = rules.max_mismatches;
    // Testing m against L first keeps kind + m from wrapping in the last test, which ensures at
    // least one base per piece. For pairs, m = 7 gives 9 pieces and 36 keys, within the 64 a
    // layout holds.
    if (m >= L || (kind != 1 && kind != 2) || (kind == 2 && m >= 8) || L < kind + m) return {};
    const SeedLayout layout = seed_layout(L, m, kind);
    const double cost = plan_cost(primer, layout);
    if (cost < 0.0) return {};
    return {cost, static_cast<std::uint8_t>(L), static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(layout.count)};
}

PositionRange indexed_range(const Template& t, std::uint64_t M, RegionRule rule) {
    const Region r = t.region;
    switch (rule) {
    case RegionRule::within:
        return {r.begin, r.end};
    case RegionRule::overlap:
        if (r.begin == r.end) return {0, 0};
        // A window starting up to M before the region can still reach into it. The inner minimum
        // stops the unsigned subtraction from wrapping: region 100 to 200, M 30 and length 210
        // give 70 to 210.
        return {r.begin - std::min(M, r.begin), std::min(t.length, r.end + M)};
    default:
        return {0, t.length};
    }
}

void pair_blocks(std::span<const Primer> primers, std::span<const std::uint32_t> seeded, const TemplateSet& set,
                 const Repeats& repeats, std::uint64_t max_primer_length, const SearchRules& rules,
                 std::span<SeedPlan> plans, ThreadPool& pool, const Control& control) {
    std::vector<SeedPlan> paired(seeded.size());
    pool.parallel_for(seeded.size(), 1024, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) paired[i] = plan_seeds(primers[seeded[i]], rules, 2);
    }, control);

    std::vector<std::uint32_t> candidates;
    double saving = 0.0;
    std::uint64_t new_shapes = 0;
    std::bitset<shape_id_count> seen_shapes;
    std::bitset<65> seen_lengths;
    for (std::uint64_t i = 0; i < seeded.size(); ++i) {
        const SeedPlan& pair = paired[i];
        const SeedPlan& current = plans[seeded[i]];
        if (pair.kind == 0 || !(pair.cost <= current.cost / 2)) continue;
        candidates.push_back(static_cast<std::uint32_t>(i));
        saving += current.cost - pair.cost;
        // With m and kind fixed, shapes depend on length alone, so one primer per length is
        // enough.
        if (seen_lengths[pair.length]) continue;
        seen_lengths[pair.length] = true;
        const SeedLayout layout = seed_layout(pair.length, rules.max_mismatches, 2);
        for (std::uint64_t e = 0; e < layout.count; ++e) {
            const unsigned id = shape_id(shape_of(layout.entries[e]));
            if (seen_shapes[id]) continue;
            seen_shapes[id] = true;
            ++new_shapes;
        }
    }

    std::uint64_t positions = 0;
    for (std::uint64_t t = 0; t < set.size(); ++t) {
        if (!repeats.is_copy.empty() && repeats.is_copy[t] != 0) continue;
        const PositionRange r = indexed_range(set.templates[t], max_primer_length, rules.region_rule);
        positions += r.end - r.begin;
    }

    const double P = static_cast<double>(positions);
    const double D = static_cast<double>(new_shapes);
    // With 1,000,000 positions and 10 new shapes, the summed saving must exceed 22, and up to
    // 13,421,772 positions are accepted.
    const bool worth = new_shapes > 0 && P * saving > D * (2.0 * P + 200000.0) &&
                       (std::uint64_t{134217728} / std::max<std::uint64_t>(new_shapes, 1)) >= positions &&
                       !seeded.empty();
    if (!worth) return;
    // candidates holds slots of seeded, not primer numbers, hence the two indexes. Either all
    // candidates switch or none does.
    for (std::uint32_t i : candidates) plans[seeded[i]] = paired[i];
}

} // namespace keldra
