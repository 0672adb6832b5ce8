#pragma once
// Rows of a property store filtered against limits, cheapest properties
// first, each limit evaluated only on the rows that passed every earlier one.
#include <cstdint>
#include <span>
#include <vector>

#include "candidates/property_store.hpp"
#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

// A value passes when it is a number within [min, max].
struct Limit {
    Property property = Property::length;
    double min = 0;
    double max = 0;
};

struct TieredResult {
    std::vector<std::int32_t> failed;      // per given row: the caller's index of the limit it failed, -1 for none
    std::vector<std::uint64_t> evaluated;  // per limit: rows it was evaluated on
};

// Cost tier of a property: 0 string properties, 1 hairpin, 2 self-dimer,
// 3 melting.
std::int32_t tier_of(Property property);

TieredResult tiered_evaluation(PropertyStore& store, const ThermoConditions& conditions,
                               std::span<const std::uint64_t> rows, std::span<const Limit> limits, ThreadPool& pool,
                               const Control& control);

} // namespace keldra
