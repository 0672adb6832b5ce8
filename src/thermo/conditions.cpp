/*
 * Converts reaction concentrations from mol/L into the mM and nM the engine takes, and throws on
 * unusable ones.
 */
#include "thermo/conditions.hpp"

#include <cmath>
#include <stdexcept>

namespace keldra {

ThermoConditions thermo_conditions(const PcrConditions& pcr, double temperature) {
    const double all[] = {pcr.monovalent, pcr.magnesium, pcr.monovalent_other, pcr.buffer,
                          pcr.dntp, pcr.primer, pcr.extra};
    for (double c : all)
        if (!std::isfinite(c) || c < 0) throw std::invalid_argument("concentrations must be finite and not negative");

    ThermoConditions t;
    // Half the buffer counts as monovalent: 0.05 monovalent and 0.02 buffer give (0.05 + 0.01) *
    // 1000 = 60 mM.
    t.mono = (pcr.monovalent + pcr.monovalent_other + 0.5 * pcr.buffer) * 1000;
    t.div = pcr.magnesium * 1000;
    t.dntp = pcr.dntp * 1000;
    t.oligo = pcr.primer * 1e9;
    t.temperature = temperature;
    t.max_loop = 30;
    // The negated comparisons refuse a NaN temperature too.
    if (!(t.oligo > 0) || !(temperature > 0) || (t.mono == 0 && t.dntp >= t.div))
        throw std::invalid_argument(
            "a primer concentration, a temperature above 0 K and monovalent cations, or more magnesium than dNTPs, "
            "are needed");
    return t;
}

} // namespace keldra
