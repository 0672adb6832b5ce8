/*
 * Checks how nucleotide text becomes four-bit masks (A 1, C 2, G 4, T 8, ambiguity letters their
 * sums) and how Primer and Template spread those masks over four bit planes, one per base. The
 * mask functions are pinned first against literal values; base_masks and base_mask then serve as
 * the reference for the planes, at() and error messages of the packed types. Bad input must give
 * the same message through each route, with positions counted from 1. The order of checks is
 * pinned too: length or region comes before the characters.
 */
#include <gtest/gtest.h>

#include "message_of.hpp"

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/sequence.hpp"

using namespace keldra;

TEST(BaseCode, LettersBothCasesAndComplements) {
    EXPECT_EQ(base_masks("acgtn", "x"), (std::vector<std::uint8_t>{1, 2, 4, 8, 15}));
    EXPECT_EQ(base_masks("ACGTN", "x"), (std::vector<std::uint8_t>{1, 2, 4, 8, 15}));
    // Each non-empty combination of the four bits has a letter, so code to letter and back must be
    // lossless. Adding 32 to an ASCII capital gives its lower-case form, which has to decode to
    // the same code.
    for (std::uint8_t code = 1; code <= 15; ++code) {
        EXPECT_EQ(base_mask(base_symbol(code)), code);
        EXPECT_EQ(base_mask(static_cast<char>(base_symbol(code) + 32)), code);
        EXPECT_EQ(complement_code(complement_code(code)), code);
    }
    // Zero and 16 lie just outside the codes 1 to 15 and give a placeholder instead of a letter.
    EXPECT_EQ(base_symbol(0), '?');
    EXPECT_EQ(base_symbol(16), '?');
    EXPECT_EQ(base_mask('U'), 0);
    EXPECT_EQ(base_mask('-'), 0);
    // S, W and N are their own complements.
    for (char c : std::string("SWN")) EXPECT_EQ(complement_code(base_mask(c)), base_mask(c));
}

TEST(BaseCode, InvalidCharacterMessages) {
    struct Case {
        std::string text, name, message;
    };
    // Control and non-ASCII characters are reported by byte value, while printable ones, the space
    // included, are quoted. In "AX1" both X and 1 are invalid and the earlier one is named.
    const std::vector<Case> cases = {
        {"U", "s", "sequence 's': invalid symbol 'U' at position 1"},
        {"AAU", "p1", "sequence 'p1': invalid symbol 'U' at position 3"},
        {"\tA", "p1", "sequence 'p1': invalid byte 9 at position 1"},
        {"AC\t", "x", "sequence 'x': invalid byte 9 at position 3"},
        {std::string("A") + static_cast<char>(200), "x", "sequence 'x': invalid byte 200 at position 2"},
        {"A C", "x", "sequence 'x': invalid symbol ' ' at position 2"},
        {"AX1", "x", "sequence 'x': invalid symbol 'X' at position 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { base_masks(c.text, c.name); }), c.message);
        EXPECT_EQ(message_of([&] { reverse_complement(c.text, c.name); }), c.message);
        EXPECT_EQ(message_of([&] { Template(c.text, c.name, Region{}); }), c.message);
        EXPECT_THROW(base_masks(c.text, c.name), InvalidSequence);
    }
    EXPECT_EQ(message_of([] { Primer("AAU", "p1"); }), "sequence 'p1': invalid symbol 'U' at position 3");
}

TEST(BaseCode, ReverseComplement) {
    // M is A or C (1 + 2), so its complement is T or G (8 + 4), which is K; being last, it comes
    // out first.
    EXPECT_EQ(reverse_complement("AACGTM", "x"), "KACGTT");
    EXPECT_EQ(reverse_complement("aacgtm", "x"), "KACGTT");
    EXPECT_EQ(reverse_complement("", "x"), "");
    EXPECT_EQ(reverse_complement("acgtn", "x"), "NACGT");
    EXPECT_EQ(reverse_complement("RYSWKMBDHVN", "x"), "NBDHVKMWSRY");
}

TEST(Primer, PlanesLengthAndLimits) {
    const Primer p("ACGTN", "p");
    EXPECT_EQ(p.length, 5u);
    // Bit i of plane b says whether position i admits base b. In ACGTN the A plane has bit 0 from
    // the A and bit 4 from the N, giving 0b10001.
    EXPECT_EQ(p.planes[0], 0b10001u);
    EXPECT_EQ(p.planes[1], 0b10010u);
    EXPECT_EQ(p.planes[2], 0b10100u);
    EXPECT_EQ(p.planes[3], 0b11000u);
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(p.at(i), base_masks("ACGTN", "p")[i]);
    EXPECT_THROW(p.at(5), std::out_of_range);

    // Sixty-four positions use every bit of the word, so this is the longest primer one word per
    // plane can hold.
    EXPECT_EQ(Primer(std::string(64, 'N'), "p").planes[0], ~std::uint64_t{0});
    EXPECT_EQ(message_of([] { Primer(std::string(65, 'A'), "long"); }),
              "primer 'long' has 65 positions; 1 to 64 are supported");
    EXPECT_EQ(message_of([] { Primer("", "empty"); }), "primer 'empty' has 0 positions; 1 to 64 are supported");
    // The length is tested before any character is read.
    EXPECT_EQ(message_of([] { Primer(std::string(65, 'U'), "u"); }),
              "primer 'u' has 65 positions; 1 to 64 are supported");
}

TEST(Template, PlanesWindowsAndNCounts) {
    // Lengths around word boundaries, each checked bit by bit against at().
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        std::string text;
        // 7 and 15 share no factor, so the index visits 15 different letters before it repeats: 3,
        // 10, 2, 9 and so on.
        for (std::size_t i = 0; i < length; ++i) text += base_letters[(i * 7 + 3) % 15];
        const Template t(text, "t", Region{0, length});
        ASSERT_EQ(t.length, length);
        // The extra word lets a 64-bit window start at any position up to the length. At length
        // 64, a window at 64 covers words 1 and 2, and both exist among the three.
        for (const auto& plane : t.planes) ASSERT_EQ(plane.size(), length / 64 + 2);
        ASSERT_EQ(t.n_mask.size(), length / 64 + 2);
        const auto codes = base_masks(text, "t");
        for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(t.at(i), codes[i]);
        EXPECT_THROW(t.at(length), std::out_of_range);
        // The end position itself is included: a window there must be all zeros, as must the bits
        // of any window that reach past the text.
        for (std::uint64_t pos = 0; pos <= length; ++pos) {
            for (unsigned b = 0; b < 4; ++b) {
                const std::uint64_t w = t.window(b, pos);
                for (unsigned k = 0; k < 64; ++k) {
                    const bool expected = pos + k < length && (codes[pos + k] >> b & 1u);
                    ASSERT_EQ((w >> k & 1u) != 0, expected) << length << " " << pos << " " << k;
                }
            }
            unsigned n64 = 0;
            // n_count looks at 64 positions at most, so asking for 100 must give the count over
            // the first 64, or fewer near the end.
            for (std::uint64_t k = pos; k < std::min<std::uint64_t>(length, pos + 64); ++k) n64 += codes[k] == 15;
            EXPECT_EQ(t.n_count(pos, 100), n64);
            EXPECT_EQ(t.n_count(pos, 0), 0u);
        }
    }
    EXPECT_THROW(Template("ACGT", "t", Region{}).window(4, 0), std::out_of_range);
}

// Letters of either case on both sides of sixteen-symbol steps, against the
// code table symbol by symbol; and a text with an invalid byte at any
// position (a second one after it) names the first, as the code table's
// check does.
TEST(Template, EitherCaseAndTheFirstInvalidSymbol) {
    std::mt19937_64 rng(41);
    // Includes the direct neighbours of the letter ranges ('@', '[', '`', '{') and 'A' and 'a'
    // with the high bit set (0xC1, 0xE1), which a check that drops that bit would accept. The list
    // of single characters keeps the leading zero byte, where a C string would end.
    const std::string bad_bytes = {'\0', 'U', 'u', 'X', '@', '[', '`', '{', ' ', '-', '\xc1', '\xe1', '\xff'};
    for (const std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = base_letters[rng() % base_letters.size()];
            text += rng() % 2 == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const Template t(text, "t", Region{});
        for (std::size_t i = 0; i < length; ++i) {
            ASSERT_EQ(t.at(i), base_mask(text[i])) << length << " " << i;
            ASSERT_EQ((t.n_mask[i / 64] >> (i % 64) & 1u) != 0, base_mask(text[i]) == code_n) << length << " " << i;
        }
        for (std::size_t p = 0; p < length; ++p) {
            for (const char bad : bad_bytes) {
                std::string wrong = text;
                wrong[p] = bad;
                // The second bad symbol may share a sixteen-symbol step with the first or fall in
                // the next one, as with positions 14 and 17; the lower position must win in both
                // cases.
                if (p + 3 < length) wrong[p + 3] = 'U';
                const std::string expected = message_of([&] { base_masks(wrong, "t"); });
                // Without this, two calls that both failed to throw would compare equal and pass.
                ASSERT_NE(expected, "(no exception)");
                ASSERT_EQ(message_of([&] { Template(wrong, "t", Region{}); }), expected) << length << " " << p;
            }
        }
    }
}

TEST(Template, OnlyNSetsTheNMask) {
    const Template t("NRNAN", "t", Region{});
    // N stands at 0, 2 and 4. R also admits more than one base but must leave its bit clear, since
    // the mask marks only code 15.
    EXPECT_EQ(t.n_mask[0], 0b10101u);
    EXPECT_EQ(t.n_count(0, 2), 1u);
    EXPECT_EQ(t.n_count(1, 3), 1u);
}

TEST(Template, RegionChecks) {
    EXPECT_NO_THROW(Template("", "e", Region{0, 0}));
    EXPECT_EQ(message_of([] { Template("ACGTACGT", "t", Region{5, 3}); }),
              "sequence 't': allowed region outside the sequence");
    EXPECT_EQ(message_of([] { Template("ACGT", "t", Region{0, 5}); }),
              "sequence 't': allowed region outside the sequence");
    // The region is tested before the characters.
    EXPECT_EQ(message_of([] { Template("UU", "t", Region{0, 3}); }),
              "sequence 't': allowed region outside the sequence");
    EXPECT_EQ(Template("ACGT", "t", Region{1, 3}).region, (Region{1, 3}));
}

TEST(Region, Mirrored) {
    // Regions are half-open, so [begin, end) becomes [length - end, length - begin): 10 - 5 = 5
    // and 10 - 2 = 8.
    EXPECT_EQ(mirrored(Region{2, 5}, 10), (Region{5, 8}));
    EXPECT_EQ(mirrored(Region{0, 10}, 10), (Region{0, 10}));
    EXPECT_EQ(mirrored(Region{0, 0}, 0), (Region{0, 0}));
    EXPECT_EQ(message_of([] { mirrored(Region{2, 11}, 10); }), "region outside the sequence");
    EXPECT_EQ(message_of([] { mirrored(Region{5, 4}, 10); }), "region outside the sequence");
}

TEST(Coding, DefaultRejectsEveryMismatch) {
    const Coding c;
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.start, 0u);
    EXPECT_EQ(c.frame, 0);
}
