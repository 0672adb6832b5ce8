// Folds of one strand: when there is none, how hairpin loops are priced,
// and that one helix is reported.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "thermo/duplex.hpp"
#include "thermo/thal.hpp"
#include "thermo/thal_tables.hpp"
#include "thermo_strands.hpp"

using namespace thermo_test;

namespace {

Outcome fold(const std::string& s, int mode = 0) { return run(s, s, arguments(4), mode); }

std::string brackets(const std::string& s) {
    const auto drawn = keldra::hairpin_drawn(s, standard_conditions());
    return drawn ? drawn->structure : "(none)";
}

} // namespace

TEST(ThermoFold, StrandsThatCannotFold) {
    for (const std::string s : {"G", "GGCC", "GACGT", "ACGTA", "AAAAAAAA", "GGGGGGGGGG"}) {
        const Outcome o = fold(s, 4);
        EXPECT_STREQ(o.record.message, "") << s;
        EXPECT_EQ(o.record.melting_temperature, 0) << s;
        EXPECT_TRUE(std::isnan(o.record.free_energy)) << s;
        EXPECT_EQ(o.record.end_first, -1) << s;
        EXPECT_FALSE(o.drawn) << s;
        EXPECT_FALSE(keldra::hairpin(s, standard_conditions())) << s;
    }
}

namespace {

// A stem of `pairs` pairs closed by a hairpin loop, as the tables price it:
// the stacks with their salt terms, the loop of three (terminal penalty) or
// more (terminal mismatch) bases with the given bonus, and the terminal
// penalty where the outermost pair meets the exterior.
Energies stem_and_loop(const std::string& s, int pairs, double bonus_h, double bonus_s) {
    const int m = static_cast<int>(s.size());
    const int l = m - 2 * pairs;
    const double salt = salt_term(standard_conditions());
    const int ci = code(s[static_cast<std::size_t>(pairs - 1)]);
    const int cj = code(s[static_cast<std::size_t>(m - pairs)]);
    double h = hairpinLoopEnthalpies[std::min(l, 30) - 1];
    double e = hairpinLoopEntropies[std::min(l, 30) - 1];
    if (l == 3) {
        h += atpH[ci][cj];
        e += atpS[ci][cj];
    } else {
        const int ni = code(s[static_cast<std::size_t>(pairs)]);
        const int nj = code(s[static_cast<std::size_t>(m - pairs - 1)]);
        h += tstack2Enthalpies[ci][ni][cj][nj];
        e += tstack2Entropies[ci][ni][cj][nj];
    }
    h += bonus_h;
    e += bonus_s;
    for (int k = pairs - 2; k >= 0; --k) {
        const int x1 = code(s[static_cast<std::size_t>(k)]), x2 = code(s[static_cast<std::size_t>(k + 1)]);
        const int y1 = code(s[static_cast<std::size_t>(m - 1 - k)]), y2 = code(s[static_cast<std::size_t>(m - 2 - k)]);
        h += stackEnthalpies[x1][x2][y1][y2];
        e += stackEntropies[x1][x2][y1][y2] + salt;
    }
    h += atpH[code(s.front())][code(s.back())];
    e += atpS[code(s.front())][code(s.back())];
    return {h, e, h - 310.15 * e, h / e - 273.15};
}

} // namespace

TEST(ThermoFold, StemsAndLoopsAddUpAsTheTablesSay) {
    struct Case {
        std::string loop;  // with its closing pair
        double bonus_h;
        double bonus_s;
    };
    const Case cases[] = {
        {"CAAAAAG", 0, 0},        // five bases: terminal mismatch alone
        {"AGAAT", -1500, 0},      // three bases: terminal penalty and triloop bonus
        {"GGTAC", -2000, 0},
        {"CGAAAG", -1100, 0},     // four bases: terminal mismatch and tetraloop bonus
        {"AGGGGT", 500, 0.64},
        {"GAAAAC", 500, -3.23},
    };
    for (const Case& c : cases) {
        const std::string s = "GCGCG" + c.loop + "CGCGC";
        const int l = static_cast<int>(c.loop.size()) - 2;
        ASSERT_EQ(brackets(s), std::string(6, '(') + std::string(static_cast<std::size_t>(l), '.') + std::string(6, ')'))
            << c.loop;
        const Energies e = stem_and_loop(s, 6, c.bonus_h, c.bonus_s);
        const Outcome o = fold(s);
        EXPECT_NEAR(o.record.enthalpy, e.dh, 1e-9) << c.loop;
        EXPECT_NEAR(o.record.entropy, e.ds, 1e-9) << c.loop;
        EXPECT_NEAR(o.record.melting_temperature, e.tm, 1e-9) << c.loop;
        EXPECT_NEAR(o.record.free_energy, e.dg, 1e-9) << c.loop;
    }
    // The reported free energy follows the temperature; the structure does not.
    const std::string s = "GCGCGCAAAAAGCGCGC";
    AlignmentArgs hot = arguments(4);
    hot.temperature = 330;
    const Outcome warm = run(s, s, hot);
    const Energies e = stem_and_loop(s, 6, 0, 0);
    EXPECT_NEAR(warm.record.enthalpy, e.dh, 1e-9);
    EXPECT_NEAR(warm.record.free_energy, e.dh - 330 * e.ds, 1e-9);
}

TEST(ThermoFold, LoopsPastThirtyBasesTakeTheValuesOfThirty) {
    const auto with_loop = [](int n) { return fold("GCGCGC" + std::string(static_cast<std::size_t>(n), 'A') + "GCGCGC"); };
    const Outcome thirty = with_loop(30);
    for (int n : {31, 40, 48}) {
        const Outcome o = with_loop(n);
        EXPECT_EQ(o.record.enthalpy, thirty.record.enthalpy) << n;
        EXPECT_EQ(o.record.entropy, thirty.record.entropy) << n;
    }
    EXPECT_NE(with_loop(29).record.entropy, thirty.record.entropy);
}

TEST(ThermoFold, OnlyTheHelixWithTheHighestMeltingTemperatureIsReported) {
    const std::string strong = "GGGCGCAAAAGCGCCC";
    const std::string weak = "TTATAAAAATATAA";
    for (const std::string& s : {strong + weak, weak + strong}) {
        const std::string b = brackets(s);
        ASSERT_EQ(b.size(), s.size());
        // One helix, on the strong half.
        EXPECT_EQ(b.find('('), b.find_first_not_of('.')) << b;
        EXPECT_LT(b.rfind('('), b.find(')')) << b;
        const std::size_t at = s.find(strong);
        EXPECT_EQ(b.substr(at, strong.size()), brackets(strong)) << b;
        EXPECT_EQ(b.find_first_of("()", 0) >= at, true) << b;
        EXPECT_LE(b.find_last_of("()"), at + strong.size()) << b;
    }
}
