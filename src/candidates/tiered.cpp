/*
 * Orders the limits by cost tier, then narrows one list of row positions limit by limit, asking
 * the store in one batch for the values of the rows still in play.
 */
#include "candidates/tiered.hpp"

#include <algorithm>
#include <numeric>

namespace keldra {

namespace {

// By enumerator; the melting properties cost the most since each IUPAC
// variant is aligned with its complement, after hairpins and self-dimers.
constexpr std::int32_t tiers[9] = {0, 0, 0, 0, 0, 3, 3, 1, 2};

} // namespace

std::int32_t tier_of(Property property) {
    const auto p = static_cast<std::uint8_t>(property);
    // The melting enthalpy and entropy, 9 and 10, lie past the end of the table and share tier 3
    // with the other melting properties.
    return p < 9 ? tiers[p] : 3;
}

TieredResult tiered_evaluation(PropertyStore& store, const ThermoConditions& conditions,
                               std::span<const std::uint64_t> rows, std::span<const Limit> limits, ThreadPool& pool,
                               const Control& control) {
    TieredResult result;
    result.failed.assign(rows.size(), -1);
    result.evaluated.assign(limits.size(), 0);

    std::vector<std::size_t> order(limits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so that limits of equal tier keep the caller's order: tiers 3, 0, 0 run as limits 1,
    // 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tier_of(limits[a].property) < tier_of(limits[b].property);
    });

    std::vector<std::uint64_t> surviving(rows.size());  // positions in `rows`
    std::iota(surviving.begin(), surviving.end(), std::uint64_t{0});
    std::vector<std::uint64_t> asked;
    for (const std::size_t k : order) {
        // Limits not reached keep an evaluated count of 0.
        if (surviving.empty()) break;
        const Limit& limit = limits[k];
        asked.resize(surviving.size());
        for (std::size_t i = 0; i < surviving.size(); ++i) asked[i] = rows[surviving[i]];
        const std::vector<double> values = store.values(limit.property, conditions, asked, pool, control);
        result.evaluated[k] = surviving.size();
        // Compacted in place: kept never exceeds i, so no position is overwritten before it is
        // read; {0, 2, 5} with 2 failing becomes {0, 5}.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < surviving.size(); ++i) {
            const double v = values[i];
            // Written so that a NaN value or bound fails.
            if (v >= limit.min && v <= limit.max)
                surviving[kept++] = surviving[i];
            else
                result.failed[surviving[i]] = static_cast<std::int32_t>(k);
        }
        surviving.resize(kept);
    }
    return result;
}

} // namespace keldra
