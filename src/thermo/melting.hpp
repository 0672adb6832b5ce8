#pragma once
// Melting temperatures of primers over their IUPAC variants.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

struct MeltingRange {
    double lowest;    // degrees C, over the variants
    double highest;   // degrees C
    double enthalpy;  // cal/mol, of the first variant with the lowest temperature
    double entropy;   // cal/(mol K); both NaN when that temperature came from the oligo formula
};

// Every variant against its own reverse complement, the primer
// concentration shared among the variants. Empty for an empty text, more
// than 1024 variants, more than 60 bases, or a variant without a temperature.
std::optional<MeltingRange> melting(std::string_view primer, const ThermoConditions& conditions);

// One result per query; each distinct text is computed once.
std::vector<std::optional<MeltingRange>> melting_temperatures(std::span<const std::string_view> primers,
                                                              const ThermoConditions& conditions, ThreadPool& pool,
                                                              const Control& control);

} // namespace keldra
