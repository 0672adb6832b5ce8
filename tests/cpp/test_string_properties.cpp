#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/string_properties.hpp"

using namespace keldra;

TEST(StringProperties, Table) {
    struct Case {
        std::string text;
        std::uint64_t length, clamp;
        double ratio;
        std::uint64_t runs, repeats;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, 0, 0, 0},
        {"A", 1, 0, 0, 1, 0},
        {"G", 1, 1, 1, 1, 0},
        {"GCGCG", 5, 5, 1, 1, 2},
        {"ATGGC", 5, 3, 0.6, 2, 1},
        // AC, then NN twice, all admit the unit AC.
        {"ACNNNN", 6, 5, (0 + 12 + 6 * 4) / 72.0, 5, 3},
        {"AANNN", 5, 0, 18 / 60.0, 5, 2},
        {"AAAAAA", 6, 0, 0, 6, 3},
        {"ACACAC", 6, 1, 0.5, 1, 3},
        {"ANA", 3, 0, 6 / 36.0, 3, 1},
        // Every R admits G: four possible, so the clamp is 4.
        {"RRRR", 4, 4, 0.5, 4, 2},
        {"ttggcc", 6, 4, 4 / 6.0, 2, 1},
        // Possible C/G count 3 is below 4, so the certain count (S, G) decides.
        {"ATSNG", 5, 1, (0 + 0 + 12 + 6 + 12) / 60.0, 3, 2},
        {"AAAASG", 6, 2, 24 / 72.0, 4, 2},
        {"VHVHV", 5, 5, (8 + 4 + 8 + 4 + 8) / 60.0, 5, 2},
        {"ATATATAT", 8, 0, 0, 1, 4},
    };
    for (const auto& c : cases) {
        const StringProperties p = string_properties(c.text, "s");
        EXPECT_EQ(p.length, c.length) << c.text;
        EXPECT_EQ(p.gc_clamp, c.clamp) << c.text;
        EXPECT_DOUBLE_EQ(p.gc_ratio, c.ratio) << c.text;
        EXPECT_EQ(p.runs, c.runs) << c.text;
        EXPECT_EQ(p.repeats, c.repeats) << c.text;
    }
}

TEST(StringProperties, InvalidSymbolNamesTheSequence) {
    try {
        string_properties("ACU", "primer 7");
        FAIL();
    } catch (const InvalidSequence& e) {
        EXPECT_STREQ(e.what(), "sequence 'primer 7': invalid symbol 'U' at position 3");
    }
}
