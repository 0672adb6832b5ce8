/*
 * Tests the expansion of ambiguous base codes into concrete strands, alone or as primer and site
 * pairs. Text becomes base masks, which are multiplied out position by position up to a limit. A
 * result over the limit comes back empty, so tests assert on it before dereferencing. For pairs,
 * the full product is tried first and the strict lists, which keep only matching bases where a
 * position shares one, serve as the fallback. Expected lists are compared in order, so the order
 * of expansion is part of what is checked.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/sequence.hpp"
#include "core/variants.hpp"

using namespace keldra;

namespace {

std::vector<std::uint8_t> codes(const std::string& text) { return base_masks(text, "t"); }

// Puts the first strand before the slash, so a whole result compares as plain strings, order
// included.
std::vector<std::string> joined(const std::vector<SitePair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p[0] + "/" + p[1]);
    return out;
}

} // namespace

TEST(Variants, OrderFirstPositionSlowest) {
    using V = std::vector<std::string>;
    EXPECT_EQ(variants(codes("ACGT"), 1024), V({"ACGT"}));
    EXPECT_EQ(variants(codes("AN"), 1024), V({"AA", "AC", "AG", "AT"}));
    // R is A or G and Y is C or T, giving 2 * 2 * 1 = 4 strands with the later position changing
    // fastest.
    EXPECT_EQ(variants(codes("RYA"), 1024), V({"ACA", "ATA", "GCA", "GTA"}));
    // No positions still make one result, the empty strand, not an empty list.
    EXPECT_EQ(variants(codes(""), 1024), V({""}));

    const auto nn = variants(codes("NN"), 1024);
    ASSERT_TRUE(nn);
    ASSERT_EQ(nn->size(), 16u);
    const std::string letters = "ACGT";
    // Reads k as a two-digit base-4 number: k = 6 gives letters[1] and letters[2], "CG".
    for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ((*nn)[k], std::string({letters[k / 4], letters[k % 4]})) << k;
}

TEST(Variants, Limit) {
    EXPECT_FALSE(variants(codes("NNNNNNN"), 1024));  // 16384
    const auto five = variants(codes("NNNNN"), 1024);  // exactly the limit
    ASSERT_TRUE(five);
    EXPECT_EQ(five->size(), 1024u);
    EXPECT_EQ(five->front(), "AAAAA");
    EXPECT_EQ(five->back(), "TTTTT");
    EXPECT_FALSE(variants(codes("NNNNN"), 1023));
    // R doubles the count to 2, one over the limit.
    EXPECT_FALSE(variants(codes("AR"), 1));
    EXPECT_TRUE(variants(codes("AC"), 1));
}

TEST(Variants, ProductNeverOverflows) {
    constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
    // 4^33 wraps to 0 in 64 bits; it must be refused, not allocated.
    EXPECT_FALSE(variants(codes(std::string(33, 'N')), no_limit));
    // One more than the largest 64-bit value, so even no_limit cannot admit it.
    EXPECT_FALSE(variants(codes(std::string(32, 'N')), no_limit));  // 2^64
    // 16^33 pairs, and 4^33 under the strict lists: both refused.
    EXPECT_FALSE(site_variants(codes(std::string(33, 'N')), codes(std::string(33, 'N')), no_limit));
    // Only the strict lists (one pair per position) fit.
    const auto strict = site_variants(codes(std::string(40, 'N')), codes(std::string(40, 'A')), 1);
    // N and A share only A, so each strict list has one pair and the product stays 1, while the
    // full lists would give 4^40.
    ASSERT_TRUE(strict);
    EXPECT_EQ(joined(*strict), std::vector<std::string>({std::string(40, 'A') + "/" + std::string(40, 'A')}));
}

TEST(Variants, BasesOf) {
    EXPECT_EQ(bases_of(15), "ACGT");
    EXPECT_EQ(bases_of(base_mask('B')), "CGT");
    EXPECT_EQ(bases_of(base_mask('W')), "AT");
    try {
        bases_of(0);
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a code stands for no base");
    }
}

TEST(Variants, PairLists) {
    const auto full = pair_lists(codes("RA"), codes("SC"), false);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0], PairList({{'A', 'C'}, {'A', 'G'}, {'G', 'C'}, {'G', 'G'}}));
    EXPECT_EQ(full[1], PairList({{'A', 'C'}}));
    const auto strict = pair_lists(codes("RA"), codes("SC"), true);
    EXPECT_EQ(strict[0], PairList({{'G', 'G'}}));  // R and S share only G
    EXPECT_EQ(strict[1], PairList({{'A', 'C'}}));  // nothing shared: full product
    EXPECT_EQ(pair_lists(codes("N"), codes("N"), true)[0], PairList({{'A', 'A'}, {'C', 'C'}, {'G', 'G'}, {'T', 'T'}}));
}

TEST(Variants, ExpandPairs) {
    const std::vector<PairList> lists = {{{'A', 'T'}, {'C', 'G'}}, {{'G', 'C'}}, {{'A', 'A'}, {'T', 'T'}}};
    const auto all = expand_pairs(lists, 4);
    ASSERT_TRUE(all);
    // 2 * 1 * 2 = 4 pairs; taking the first choice at each position, A/T, G/C and A/A, spells
    // AGA/TCA.
    EXPECT_EQ(joined(*all), std::vector<std::string>({"AGA/TCA", "AGT/TCT", "CGA/GCA", "CGT/GCT"}));
    EXPECT_FALSE(expand_pairs(lists, 3));
    const auto none = expand_pairs({}, 1);
    ASSERT_TRUE(none);
    // With no lists the product is one pair of empty strands, which joins to a bare slash.
    EXPECT_EQ(joined(*none), std::vector<std::string>({"/"}));
}

TEST(Variants, SiteVariantsStrictFallback) {
    const auto all = site_variants(codes("R"), codes("R"), 4);
    ASSERT_TRUE(all);
    EXPECT_EQ(joined(*all), std::vector<std::string>({"A/A", "A/G", "G/A", "G/G"}));
    // The full product of 4 no longer fits, but the 2 strict pairs do.
    const auto strict = site_variants(codes("R"), codes("R"), 3);
    ASSERT_TRUE(strict);
    EXPECT_EQ(joined(*strict), std::vector<std::string>({"A/A", "G/G"}));
    // Neither the 4 full pairs nor the 2 strict ones fit.
    EXPECT_FALSE(site_variants(codes("R"), codes("R"), 1));

    // With no shared base the strict list equals the full one, so the limit cannot change the
    // answer.
    for (std::uint64_t limit : {1u, 2u, 1024u}) {
        const auto mismatch = site_variants(codes("A"), codes("C"), limit);
        ASSERT_TRUE(mismatch);
        EXPECT_EQ(joined(*mismatch), std::vector<std::string>({"A/C"}));
    }
    // Strict keeps matching choices only where a base is shared; the second
    // position (A against Y) keeps both of its pairs.
    const auto mixed = site_variants(codes("NA"), codes("NY"), 8);
    // The full product is 16 * 2 = 32, over the limit; the strict one is 4 * 2 = 8 and just fits.
    ASSERT_TRUE(mixed);
    EXPECT_EQ(joined(*mixed), std::vector<std::string>({"AA/AC", "AA/AT", "CA/CC", "CA/CT", "GA/GC", "GA/GT",
                                                        "TA/TC", "TA/TT"}));
    EXPECT_FALSE(site_variants(codes("NA"), codes("NY"), 7));
}

TEST(Variants, SiteVariantsLengthMismatch) {
    try {
        site_variants(codes("ACG"), codes("ACGT"), 1024);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a primer and its site differ in length");
    }
}
