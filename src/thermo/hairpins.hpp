#pragma once
// The most stable hairpin of a primer over its IUPAC variants.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

struct HairpinQuery {
    std::string_view sequence;  // IUPAC text; the caller keeps it alive
    double temperature;         // K, in place of the conditions' temperature
};

struct PrimerHairpin {
    double free_energy;     // kcal/mol, never above 0
    std::string structure;  // dot-bracket text when drawn, else empty
};

// Empty for an empty text, more than 60 bases or more than 1024 variants.
// Ties keep the first variant; no fold below 0 gives 0 (and dots when drawn).
std::optional<PrimerHairpin> primer_hairpin(std::string_view primer, const ThermoConditions& conditions, bool drawn);

// One result per query; equal texts at equal temperatures are computed once.
std::vector<std::optional<PrimerHairpin>> primer_hairpins(std::span<const HairpinQuery> queries,
                                                          const ThermoConditions& conditions, bool drawn,
                                                          ThreadPool& pool, const Control& control);

} // namespace keldra
