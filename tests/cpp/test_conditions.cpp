/*
 * Checks thermo_conditions, which turns PCR concentrations and a temperature into the units of the
 * thermodynamic model, or throws std::invalid_argument. One test compares converted values, the
 * other goes through refused inputs and matches the exact message, which tells a bad concentration
 * from an unusable combination.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "thermo/conditions.hpp"

using namespace keldra;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
const char* const bad_concentration = "concentrations must be finite and not negative";
const char* const bad_result =
    "a primer concentration, a temperature above 0 K and monovalent cations, or more magnesium than dNTPs, are needed";

std::string message_of(const PcrConditions& p, double t) {
    try {
        thermo_conditions(p, t);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // Returned when nothing was thrown, so a wrongly accepted input shows up as a mismatch with
    // the expected message.
    return "(accepted)";
}
} // namespace

TEST(ThermoConditions, Conversion) {
    const ThermoConditions t = thermo_conditions(PcrConditions{0.05, 0.0015, 0.01, 0.02, 0.0008, 2e-7, 0}, 330);
    // Molar input becomes millimolar, with buffer counted by half: 0.05 + 0.01 + 0.02 / 2 = 0.07,
    // which gives 70. The primer alone becomes nanomolar, 2e-7 giving 200.
    EXPECT_DOUBLE_EQ(t.mono, 70);
    EXPECT_DOUBLE_EQ(t.div, 1.5);
    EXPECT_DOUBLE_EQ(t.dntp, 0.8);
    EXPECT_DOUBLE_EQ(t.oligo, 200);
    EXPECT_EQ(t.temperature, 330);
    EXPECT_EQ(t.max_loop, 30);

    // No monovalent cations are needed here, as magnesium at 1.5 exceeds the dNTPs at 0.8.
    const ThermoConditions magnesium_only = thermo_conditions(PcrConditions{0, 0.0015, 0, 0, 0.0008, 2e-7, 0}, 310.15);
    EXPECT_EQ(magnesium_only.mono, 0);
    EXPECT_DOUBLE_EQ(magnesium_only.div, 1.5);
    EXPECT_DOUBLE_EQ(magnesium_only.dntp, 0.8);
    EXPECT_DOUBLE_EQ(magnesium_only.oligo, 200);

    EXPECT_DOUBLE_EQ(thermo_conditions(PcrConditions{0, 0, 0, 0.02, 0, 1e-7, 0}, 310.15).mono, 10);
    // Negative zero counts as zero, not as a negative concentration.
    EXPECT_NO_THROW(thermo_conditions(PcrConditions{-0.0, 0, 0, 0.02, 0, 1e-7, -0.0}, 310.15));
    // Temperature only has to be above 0 K, so infinity is accepted, unlike in a concentration.
    EXPECT_NO_THROW(thermo_conditions(PcrConditions{0.05, 0, 0, 0, 0, 1e-7, 0}, inf));
}

TEST(ThermoConditions, Refusals) {
    struct Case {
        PcrConditions pcr;
        double temperature;
        const char* message;
    };
    const PcrConditions ok{0.05, 0.0015, 0, 0, 0.0008, 2e-7, 0};
    std::vector<Case> cases;
    constexpr double PcrConditions::*fields[] = {&PcrConditions::monovalent, &PcrConditions::magnesium,
                                                 &PcrConditions::monovalent_other, &PcrConditions::buffer,
                                                 &PcrConditions::dntp, &PcrConditions::primer, &PcrConditions::extra};
    for (auto field : fields) {
        for (double bad : {-1e-9, not_a_number, inf, -inf}) {
            // Starting from an accepted set leaves the one changed field as the only reason for
            // refusal.
            PcrConditions p = ok;
            p.*field = bad;
            cases.push_back({p, 310.15, bad_concentration});
        }
    }
    cases.push_back({PcrConditions{0, 0, 0, 0, 0, 2e-7, 0}, 310.15, bad_result});
    // Magnesium equal to the dNTPs is not enough without monovalent cations; it has to be more.
    cases.push_back({PcrConditions{0, 0.001, 0, 0, 0.001, 2e-7, 0}, 310.15, bad_result});
    cases.push_back({PcrConditions{0.05, 0, 0, 0, 0, 0, 0}, 310.15, bad_result});
    cases.push_back({ok, 0, bad_result});
    cases.push_back({ok, -5, bad_result});
    cases.push_back({ok, not_a_number, bad_result});
    for (const auto& c : cases) EXPECT_EQ(message_of(c.pcr, c.temperature), c.message);
}
