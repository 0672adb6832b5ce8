#pragma once
// Reaction conditions in the units of the nearest-neighbour engine.
#include <cstdint>

#include "core/pcr_conditions.hpp"

namespace keldra {

struct ThermoConditions {
    double mono = 0;            // mM
    double div = 0;             // mM
    double dntp = 0;            // mM
    double oligo = 0;           // nM
    double temperature = 0;     // K
    std::int32_t max_loop = 30;
};

inline constexpr double body_temperature = 310.15;

ThermoConditions thermo_conditions(const PcrConditions& pcr, double temperature);

} // namespace keldra
