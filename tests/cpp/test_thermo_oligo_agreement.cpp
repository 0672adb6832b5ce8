// The oligo formula and the alignment engine describe a perfect duplex with
// the same nearest-neighbour model, so their melting temperatures agree.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/sequence.hpp"
#include "thermo/duplex.hpp"
#include "thermo/oligotm.hpp"

namespace {

// The standard fixes the output of mt19937 and the remainder is taken directly, so a seed gives
// the same strands on every platform.
std::string random_strand(std::mt19937& rng, int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s += "ACGT"[rng() % 4];
    return s;
}

} // namespace

TEST(ThermoAgreement, OligoFormulaMatchesTheEngineOnPerfectDuplexes) {
    std::mt19937 rng(11);
    std::vector<std::string> strands = {"ACGTACGTAGCTAGCTAGGA", "AAAAAAAAAAAAAAAAAAAA", "GCGCGCGCGCGCGCGCGCGC",
                                        "TATATATATATATATATATAC"};
    for (int length : {8, 15, 18, 20, 22, 25, 30, 36}) strands.push_back(random_strand(rng, length));
    for (int half : {5, 10, 12}) {  // self-complementary
        const std::string x = random_strand(rng, half);
        // A strand followed by its own reverse complement is its own partner; these have 10, 20
        // and 24 bases.
        strands.push_back(x + keldra::reverse_complement(x, "x"));
    }
    std::vector<keldra::ThermoConditions> conditions(3);
    conditions[0] = {50, 1.5, 0.6, 50, 310.15, 30};
    conditions[1] = {50, 0, 0, 250, 310.15, 30};
    // Without monovalent cations the salt effect rests on the divalent ones beyond the dNTPs, 3
    // against 0.8.
    conditions[2] = {0, 3, 0.8, 200, 310.15, 30};
    for (const auto& c : conditions) {
        for (const std::string& s : strands) {
            const auto engine = keldra::duplex(s, keldra::reverse_complement(s, "s"), c, keldra::Alignment::any);
            ASSERT_TRUE(engine.has_value()) << s;
            const keldra::TmResult formula = keldra::oligotm(s.c_str(), c.oligo, c.mono, c.div, c.dntp, 0, 0, 0, 1, 1, 0);
            // The error value is ruled out first, so that a refused strand is reported as such and
            // not as a large difference.
            ASSERT_NE(formula.Tm, keldra::oligotm_error) << s;
            // The tolerance allows for rounding only, because the two sides add up their terms
            // separately.
            EXPECT_NEAR(engine->melting_temperature, formula.Tm, 1e-9) << s << " mono " << c.mono;
        }
    }
}
