#pragma once

namespace keldra {

// Seven reaction concentrations in mol/L, in the order R passes them.
struct PcrConditions {
    double monovalent = 0;
    double magnesium = 0;
    double monovalent_other = 0;
    double buffer = 0;          // counts as monovalent at half its concentration
    double dntp = 0;
    double primer = 0;
    double extra = 0;           // validated with the others, used by no computation
};

} // namespace keldra
