#pragma once
// The road from the rest of the core into the alignment engine: checked
// strands and conditions in, optional energies and drawings out, engine
// failures as exceptions. Reentrant; called from pool workers at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "thermo/conditions.hpp"

namespace keldra {

struct EnergyRecord {
    double free_energy;          // cal/mol at the conditions' temperature
    double enthalpy;             // cal/mol
    double entropy;              // cal/(mol K)
    double melting_temperature;  // degrees C
};

struct DrawnStructure {
    EnergyRecord energies;
    std::string structure;
};

// Which end of a duplex must be paired; any other value acts as `any`.
enum class Alignment : std::uint8_t {
    any = 0,
    first_end = 1,   // the last base of the first strand
    second_end = 2,  // the last base of the second strand
};

// Both strands are read 5' to 3'; one of them may have up to 10000 bases when
// the other has at most 60. Empty when the strands form no duplex.
std::optional<EnergyRecord> duplex(std::string_view first, std::string_view second, const ThermoConditions& conditions,
                                   Alignment alignment);
// The most stable fold of a strand of at most 60 bases; empty without one.
std::optional<EnergyRecord> hairpin(std::string_view strand, const ThermoConditions& conditions);
// The duplex with a three-line drawing: the first strand 5' to 3', bars at
// the paired columns, the second strand 3' to 5' under it.
std::optional<DrawnStructure> duplex_drawn(std::string_view first, std::string_view second,
                                           const ThermoConditions& conditions);
// The fold with its dot-bracket text, as long as the strand.
std::optional<DrawnStructure> hairpin_drawn(std::string_view strand, const ThermoConditions& conditions);

} // namespace keldra
