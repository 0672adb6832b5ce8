// Text drawings of duplexes and folds, byte for byte, and the front end's
// readings of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "thermo/drawing_text.hpp"
#include "thermo/duplex.hpp"
#include "thermo/thal.hpp"
#include "thermo_strands.hpp"

using keldra::drawing_text::dot_bracket;
using keldra::drawing_text::three_lines;

namespace {

const std::string heading = "Tm: 45.3&deg;C  dG: -1234 cal/mol  dH: -50000 cal/mol  dS: -151 cal/mol*K\\n";
// A fold writes its own values, here from dH -50000 and dS -150.6, first.
const std::string fold_heading = "Tm: 58.9&deg;C  dG: -3291 cal/mol  dH: -50000 cal/mol  dS: -151 cal/mol*K\\n";

AlignmentResult result_with_values() {
    AlignmentResult r{};
    r.melting_temperature = 45.31;
    r.free_energy = -1234.4;
    r.enthalpy = -50000;
    r.entropy = -150.6;
    return r;
}

std::string take(char* text) {
    std::string s = text == nullptr ? "(null)" : text;
    std::free(text);
    return s;
}

std::string dimer(const std::string& first, const std::string& second, const std::vector<int>& p1,
                  const std::vector<int>& p2) {
    AlignmentResult r = result_with_values();
    return take(drawDimer(p1.data(), p2.data(), 4, 310.15, first.c_str(), second.c_str(), static_cast<int>(first.size()),
                          static_cast<int>(second.size()), nullptr, &r));
}

// A fold drawing of `strand` with its pairs given as 1-based (i, j).
std::string fold(const std::string& strand, const std::vector<std::pair<int, int>>& pairs, int mode = 4) {
    std::vector<int> bp(strand.size(), 0);
    for (auto [i, j] : pairs) {
        bp[static_cast<std::size_t>(i - 1)] = j;
        bp[static_cast<std::size_t>(j - 1)] = i;
    }
    AlignmentResult r = result_with_values();
    return take(drawHairpin(bp.data(), -50000, -150.6, mode, 310.15, strand.c_str(), strand.c_str(),
                            static_cast<int>(strand.size()), static_cast<int>(strand.size()), nullptr, &r));
}

} // namespace

TEST(ThermoDrawings, DuplexLayouts) {
    struct Case {
        std::string first;
        std::string second;  // reversed, as the engine aligns it
        std::vector<int> p1;
        std::vector<int> p2;
        std::string text;
        std::string lines;
    };
    const Case cases[] = {
        // The second strand overhangs at the start.
        {"ACGT", "GGTGCA", {3, 4, 5, 6}, {0, 0, 1, 2, 3, 4}, "  5' ACGT 3'\\n     ||||\\n3' GGTGCA 5'\\n",
         "  ACGT\n  ||||\nGGTGCA"},
        // The first strand leads.
        {"TTACGT", "TGCA", {0, 0, 1, 2, 3, 4}, {3, 4, 5, 6}, "5' TTACGT 3'\\n     ||||\\n  3' TGCA 5'\\n",
         "TTACGT\n  ||||\n  TGCA"},
        // An interior loop of two bases on top and one below.
        {"GCAAGC", "CGACG", {1, 2, 0, 0, 4, 5}, {1, 2, 0, 5, 6}, "5' GCAAGC 3'\\n   ||  ||\\n3' CGA-CG 5'\\n",
         "GCAAGC\n||  ||\nCGA-CG"},
        // A bulge below: the top gets the filler.
        {"GCGC", "CGTTCG", {1, 2, 5, 6}, {1, 2, 0, 0, 3, 4}, "5' GC--GC 3'\\n   ||  ||\\n3' CGTTCG 5'\\n",
         "GC--GC\n||  ||\nCGTTCG"},
        // The first strand goes on past the last pair: the bottom's fillers go.
        {"ACGTAA", "TGCA", {1, 2, 3, 4, 0, 0}, {1, 2, 3, 4}, "5' ACGTAA 3'\\n   ||||\\n3' TGCA 5'\\n",
         "ACGTAA\n||||\nTGCA"},
        // Unequal tails at both ends.
        {"AACGTTTT", "GTGCAG", {0, 0, 2, 3, 4, 5, 0, 0}, {0, 3, 4, 5, 6, 0},
         "5' AACGTTTT 3'\\n     ||||\\n 3' GTGCAG 5'\\n", "AACGTTTT\n  ||||\n GTGCAG"},
    };
    for (const Case& c : cases) {
        const std::string text = dimer(c.first, c.second, c.p1, c.p2);
        EXPECT_EQ(text, heading + c.text) << c.first;
        EXPECT_EQ(three_lines(text), c.lines) << c.first;
    }
    // Other modes draw nothing.
    AlignmentResult r = result_with_values();
    const int p[] = {1};
    EXPECT_EQ(drawDimer(p, p, 0, 310.15, "A", "T", 1, 1, nullptr, &r), nullptr);
}

TEST(ThermoDrawings, ThreeLinesOfOtherTexts) {
    EXPECT_EQ(three_lines(""), "");
    EXPECT_EQ(three_lines("head\\nonly\\ntwo"), "");
    // Real line breaks end lines too.
    EXPECT_EQ(three_lines("head\n5' ACGT 3'\n   ||||\n3' TGCA 5'\n"), "ACGT\n||||\nTGCA");
    // Short lines lose what they have.
    EXPECT_EQ(three_lines("h\\nab\\n|\\nx"), "\n\n");
}

TEST(ThermoDrawings, FoldLayouts) {
    struct Case {
        std::string strand;
        std::vector<std::pair<int, int>> pairs;
        std::string text;
        std::string brackets;
    };
    const Case cases[] = {
        // Even loop: two bases on each row and the bar turn.
        {"GGGAAAACCC", {{1, 10}, {2, 9}, {3, 8}}, "5' GGGAAU+2510\\n   |||U+2502\\n3' CCCAAU+2518\\n", "(((....)))"},
        // Odd loop: the middle base is the turn.
        {"GGGAACAACCC", {{1, 11}, {2, 10}, {3, 9}}, "5' GGGAAU+2510\\n   |||C\\n3' CCCAAU+2518\\n", "(((.....)))"},
        // A 3' tail longer than the 5' tail indents the top and the bars.
        {"AGGGAAAACCCTTT", {{2, 11}, {3, 10}, {4, 9}}, "  5' AGGGAAU+2510\\n      |||U+2502\\n3' TTTCCCAAU+2518\\n",
         ".(((....)))..."},
        // A 5' tail longer than the 3' tail indents the bottom.
        {"TTTGGGAAAACCCA", {{4, 13}, {5, 12}, {6, 11}}, "5' TTTGGGAAU+2510\\n      |||U+2502\\n  3' ACCCAAU+2518\\n",
         "...(((....)))."},
        // A bulge on top: the bottom gets a filler.
        {"GGAGCAAAAGCCC", {{1, 13}, {2, 12}, {4, 11}, {5, 10}}, "5' GGAGCAAU+2510\\n   || ||U+2502\\n3' CC-CGAAU+2518\\n",
         "((.((....))))"},
        // An interior loop of one base on top and two below.
        {"GGAGCAAAGCTTCC", {{1, 14}, {2, 13}, {4, 10}, {5, 9}},
         "5' GGA-GCAU+2510\\n   ||  ||A\\n3' CCTTCGAU+2518\\n", "((.((...))..))"},
        // Helices side by side cannot be boxed: the flat layout.
        {"GGAACCGGAACC", {{1, 6}, {2, 5}, {7, 12}, {8, 11}}, "5' GGAACCGGAACC 3'\\n   ((..))((..))\\n", "............"},
        // No pairs at all.
        {"ACGTA", {}, "5' U+2510\\n   U+2502\\n3' U+2518\\n", "....."},
    };
    for (const Case& c : cases) {
        const std::string text = fold(c.strand, c.pairs);
        EXPECT_EQ(text, fold_heading + c.text) << c.strand;
        EXPECT_EQ(dot_bracket(text, c.strand), c.brackets) << c.strand << "\n" << text;
    }
}

TEST(ThermoDrawings, FoldValuesAndModes) {
    std::vector<int> bp = {10, 9, 8, 0, 0, 0, 0, 3, 2, 1};
    AlignmentResult r{};
    EXPECT_EQ(drawHairpin(bp.data(), -30000, -90, 0, 330, "GGGAAAACCC", "GGGAAAACCC", 10, 10, nullptr, &r), nullptr);
    EXPECT_DOUBLE_EQ(r.melting_temperature, -30000.0 / -90 - 273.15);
    EXPECT_DOUBLE_EQ(r.free_energy, -30000 - 330 * -90.0);
    EXPECT_EQ(r.enthalpy, -30000);
    EXPECT_EQ(r.entropy, -90);

    // Values that are not finite: a message for numbers only, a drawing
    // without heading otherwise.
    const double inf = std::numeric_limits<double>::infinity();
    AlignmentResult none{};
    none.melting_temperature = 7;
    EXPECT_EQ(drawHairpin(bp.data(), inf, -1, 0, 310.15, "GGGAAAACCC", "GGGAAAACCC", 10, 10, nullptr, &none), nullptr);
    EXPECT_STREQ(none.message, "No predicted sec struc for given seq\n");
    EXPECT_EQ(none.melting_temperature, 0);
    AlignmentResult drawn{};
    EXPECT_EQ(take(drawHairpin(bp.data(), inf, -1, 4, 310.15, "GGGAAAACCC", "GGGAAAACCC", 10, 10, nullptr, &drawn)),
              "5' GGGAAU+2510\\n   |||U+2502\\n3' CCCAAU+2518\\n");
    EXPECT_STREQ(drawn.message, "");
    EXPECT_EQ(fold("GGGAAAACCC", {{1, 10}}, 3), "(null)");
}

TEST(ThermoDrawings, DotBracketRefusesWhatDoesNotFit) {
    const std::string text = fold("GGGAAAACCC", {{1, 10}, {2, 9}, {3, 8}});
    // The bars must pair the strand's own bases, in either case.
    EXPECT_EQ(dot_bracket(text, "gggaaaaccc"), "(((....)))");
    EXPECT_EQ(dot_bracket(text, "GGGAAAAGGG"), "..........");
    // More drawn bases than the strand has.
    EXPECT_EQ(dot_bracket(text, "GGGAAAA"), ".......");
    // Real line breaks read the same.
    std::string broken = text;
    for (std::size_t at; (at = broken.find("\\n")) != std::string::npos;) broken.replace(at, 2, "\n");
    EXPECT_EQ(dot_bracket(broken, "GGGAAAACCC"), "(((....)))");
    // A bar outside the lists, and no lists at all.
    EXPECT_EQ(dot_bracket("5' GGG\\n   |  |\\n3' CCC", "GGGCCC"), "......");
    EXPECT_EQ(dot_bracket("||||", "ACGT"), "....");
    EXPECT_EQ(dot_bracket("", "AC"), "..");
}

TEST(ThermoDrawings, EngineDrawings) {
    const keldra::ThermoConditions c = thermo_test::standard_conditions();
    const auto fold_of = keldra::hairpin_drawn("GGGGCAAAAGCCCC", c);
    ASSERT_TRUE(fold_of);
    EXPECT_EQ(fold_of->structure, "(((((....)))))");
    const auto lower = keldra::hairpin_drawn("ggggcaaaagcccc", c);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->structure, fold_of->structure);
    EXPECT_EQ(lower->energies.free_energy, fold_of->energies.free_energy);
    const auto plain = keldra::hairpin("GGGGCAAAAGCCCC", c);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->free_energy, fold_of->energies.free_energy);
    EXPECT_FALSE(keldra::hairpin_drawn("AAAAAAAA", c));

    const auto pair = keldra::duplex_drawn("ACGTACGTAGCTAGCTAGGA", "TCCTAGCTTTAGCTACGTTACGTCC", c);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->structure,
              "  ACGT-ACGTAGCT--AGCTAGGA\n"
              "  |||| ||||||||  ||||||||\n"
              "CCTGCATTGCATCGATTTCGATCCT");
    const auto plain_pair = keldra::duplex("ACGTACGTAGCTAGCTAGGA", "TCCTAGCTTTAGCTACGTTACGTCC", c,
                                           keldra::Alignment::any);
    ASSERT_TRUE(plain_pair);
    EXPECT_EQ(plain_pair->melting_temperature, pair->energies.melting_temperature);
    EXPECT_FALSE(keldra::duplex_drawn("AAAAAAAA", "AAAAAAAA", c));
}
