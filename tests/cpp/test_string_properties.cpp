/*
 * Checks string_properties, which derives length, GC clamp, GC ratio, longest run and longest
 * two-letter repeat from one text. A table pins hand-worked values, and random texts are compared
 * with reference(), which computes each property in its own plain pass. Ambiguity letters count
 * for every base they admit in runs and repeats, but by share in the ratio. Invalid input must
 * raise InvalidSequence naming the sequence and the first bad position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/sequence.hpp"
#include "core/string_properties.hpp"

using namespace keldra;

namespace {

// The definitions written out directly, pass by pass, as an oracle for the
// single-pass computation.
StringProperties reference(const std::string& text) {
    const std::vector<std::uint8_t> c = base_masks(text, "r");
    const std::size_t n = c.size();
    StringProperties p;
    p.length = n;
    // An empty text keeps the default zeros; past this point n - 1 cannot wrap and the ratio has
    // no zero divisor.
    if (n == 0) return p;
    const std::size_t m = std::min<std::size_t>(n, 5);
    std::uint64_t possible = 0, certain = 0;
    while (possible < m && (c[n - 1 - possible] & 6) != 0) ++possible;
    while (certain < m && (c[n - 1 - certain] & 0xF9) == 0) ++certain;
    // Both counts run back from the last letter over five positions at most. Bits 6 are C and G:
    // "possible" accepts letters that admit either, "certain" only C, G and S. The looser count is
    // used only when it reaches 4.
    p.gc_clamp = possible >= 4 ? possible : certain;
    std::uint64_t twelfths = 0;
    // Twelve divides evenly by 1, 2, 3 and 4 admitted bases, so the sum stays an exact integer: R
    // adds 6, V adds 8, N adds 6.
    for (std::uint8_t code : c) twelfths += 12 * std::popcount(code & 6u) / std::popcount(unsigned{code});
    p.gc_ratio = static_cast<double>(twelfths) / (12.0 * static_cast<double>(n));
    for (unsigned b = 0; b < 4; ++b)
        for (std::uint64_t run = 0; std::uint8_t code : c) p.runs = std::max(p.runs, run = (code >> b & 1) ? run + 1 : 0);
    // The two spare zeros let r[i + 2] be read from i = n - 2 without a bounds test.
    std::vector<std::uint64_t> r(n + 2);
    for (unsigned j = 0; j < 4; ++j)
        for (unsigned k = 0; k < 4; ++k) {
            std::fill(r.begin(), r.end(), 0);
            for (std::size_t i = n - 1; i-- > 0;) {
                // r[i] counts back-to-back copies of the unit jk starting at i, so it needs r[i +
                // 2] first and the loop goes downwards. ACACAC gives r[4] = 1, r[2] = 2, r[0] = 3.
                // The unit may repeat one base, so AAAAAA also scores 3.
                r[i] = ((c[i] >> j & 1) && (c[i + 1] >> k & 1)) ? r[i + 2] + 1 : 0;
                p.repeats = std::max(p.repeats, r[i]);
            }
        }
    return p;
}

} // namespace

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
        // Reached only if nothing was thrown; otherwise a missing exception would pass unnoticed.
        FAIL();
    } catch (const InvalidSequence& e) {
        EXPECT_STREQ(e.what(), "sequence 'primer 7': invalid symbol 'U' at position 3");
    }
}

TEST(StringProperties, AgreesWithTheDefinitionsOnRandomTexts) {
    std::mt19937_64 random(103);
    // Small alphabets make long runs and repeats; the full one every code.
    const std::vector<std::string> alphabets = {"ACMGRSVTWYHKDBN", "ACGT", "AT", "AN", "GCS", "A"};
    for (int trial = 0; trial < 3000; ++trial) {
        const std::string& letters = alphabets[trial % alphabets.size()];
        // Short lengths start at 0, so empty texts are covered as well. Every fiftieth trial is
        // long, 500 to 999 letters.
        const std::size_t length = trial % 50 == 0 ? 500 + random() % 500 : random() % 70;
        std::string text(length, 'A');
        for (char& c : text) c = letters[random() % letters.size()];
        const StringProperties want = reference(text), got = string_properties(text, "s");
        ASSERT_EQ(got.length, want.length) << text;
        ASSERT_EQ(got.gc_clamp, want.gc_clamp) << text;
        // Exact equality of doubles is intended here, unlike in the table: the result must match
        // the reference to the last bit.
        ASSERT_EQ(got.gc_ratio, want.gc_ratio) << text;
        ASSERT_EQ(got.runs, want.runs) << text;
        ASSERT_EQ(got.repeats, want.repeats) << text;
    }
}

TEST(StringProperties, FirstInvalidCharacterIsReported) {
    try {
        // The U at position 9 is invalid too, but the control byte at 7 comes first.
        string_properties("ACGTAC\x01GU", "x");
        FAIL();
    } catch (const InvalidSequence& e) {
        EXPECT_STREQ(e.what(), "sequence 'x': invalid byte 1 at position 7");
    }
}
