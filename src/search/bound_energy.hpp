#pragma once
// A one-pass nearest-neighbour estimate of how strongly a primer binds a site
// in the position the search found it, for the binding gate to price sites
// before it pays for a full alignment.
#include <array>
#include <cstdint>
#include <span>

#include "core/sequence.hpp"
#include "thermo/conditions.hpp"
#include "thermo/oligotm.hpp"

namespace keldra {

struct StackEnergy {
    double enthalpy;  // kcal/mol
    double entropy;   // cal/(mol K)
};

// Watson-Crick stacks [first][second] of the step first-then-second read 5'
// to 3', base indices A 0, C 1, G 2, T 3: the unified parameters of
// SantaLucia 1998, taken from the oligo formulas' copy of that table (its
// units are -100 cal/mol and -0.1 cal/(mol K)).
inline constexpr std::array<std::array<StackEnergy, 4>, 4> watson_crick_stacks = [] {
    std::array<std::array<StackEnergy, 4>, 4> out{};
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            out[x][y] = {-oligo_tm_tables[1].enthalpy[x][y] / 10.0, -oligo_tm_tables[1].entropy[x][y] / 10.0};
    return out;
}();

// The helix terms of the estimate (kcal/mol, entropies cal/(mol K)), from the
// same 1998 unified set.
inline constexpr double helix_initiation_enthalpy = 0.2;
inline constexpr double helix_initiation_entropy = -5.6;
inline constexpr double symmetric_initiation_entropy = -7.0;  // self-complementary primers of even length
inline constexpr double terminal_at_enthalpy = 2.2;
inline constexpr double terminal_at_entropy = 6.9;
// Salt term per stack: 0.368 ln([Na+] in mol/L), divalent cations counted as
// 120 sqrt(free Mg2+) mM of sodium.
inline constexpr double salt_entropy_factor = 0.368;
inline constexpr double divalent_weight = 120;
// Mismatch enthalpy sums (cal/mol) at or above this mark entries that cannot
// occur; such a mismatch is not bridged.
inline constexpr double bridge_limit = 1e100;

// kcal/mol, +infinity when no helix of at least one stack exists. The site
// codes are the template's own, in template direction: position i pairs when
// the two codes share a base.
double bound_energy(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                    const ThermoConditions& conditions);

// The number of concrete sequences a primer stands for.
double variant_count(const Primer& primer);

} // namespace keldra
