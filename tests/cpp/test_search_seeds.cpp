// Seed layouts, plans, the block-pair decision and the seed index.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>

#include "core/errors.hpp"
#include "search/seed_index.hpp"
#include "search/seed_plan.hpp"
#include "search_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Flattens the used entries into plain arrays of start, first, gap and second, so that a whole
// layout compares with a literal in one check. The masks are left out and checked on their own
// below.
std::vector<std::array<unsigned, 4>> placements(const SeedLayout& layout) {
    std::vector<std::array<unsigned, 4>> out;
    for (std::uint64_t e = 0; e < layout.count; ++e) {
        const KeyPlacement& k = layout.entries[e];
        out.push_back({k.start, k.first, k.gap, k.second});
    }
    return out;
}

// The N limit of 64 equals the longest primer used here, so it drops no window unless a test
// lowers it afterwards.
SearchRules with_mismatches(std::uint64_t m) {
    SearchRules r;
    r.max_mismatches = m;
    r.max_n = 64;
    return r;
}

// Takes one draw per base from the caller's generator and so moves it on: a second call gives
// other bases, while a fixed seed keeps the whole run repeatable.
std::string random_bases(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

} // namespace

TEST(SearchSeeds, Layouts) {
    using P = std::vector<std::array<unsigned, 4>>;
    // Two mismatches cannot touch all of three disjoint pieces, so one piece still matches
    // exactly. The cuts fall at 20 x i / 3 rounded down, 0, 6 and 13, which leaves pieces of 6, 7
    // and 7 bases.
    EXPECT_EQ(placements(seed_layout(20, 2, 1)), (P{{0, 6, 0, 0}, {6, 7, 0, 0}, {13, 7, 0, 0}}));
    // Pieces of 15 bases are longer than a key may be, so each key takes the first 8 bases of its
    // piece.
    EXPECT_EQ(placements(seed_layout(30, 1, 1)), (P{{0, 8, 0, 0}, {15, 8, 0, 0}}));
    // Pairs need m + 2 = 4 pieces, here of five bases with the first four used, so that two stay
    // intact. Any two of the four make 6 keys. The gap runs from the start of the first block to
    // the start of the second, not from its end.
    EXPECT_EQ(placements(seed_layout(20, 2, 2)),
              (P{{0, 4, 5, 4}, {0, 4, 10, 4}, {0, 4, 15, 4}, {5, 4, 5, 4}, {5, 4, 10, 4}, {10, 4, 5, 4}}));
    // Five mismatches and pairs need seven pieces, one for each base, and 7 x 6 / 2 = 21 ways to
    // choose two of them.
    EXPECT_EQ(placements(seed_layout(7, 5, 2)).size(), 21u);  // pieces of one base: keys of two
    EXPECT_EQ(placements(seed_layout(7, 5, 2))[0], (std::array<unsigned, 4>{0, 1, 1, 1}));
    EXPECT_EQ(placements(seed_layout(3, 2, 1)), (P{{0, 1, 0, 0}, {1, 1, 0, 0}, {2, 1, 0, 0}}));

    const SeedLayout pairs = seed_layout(20, 2, 2);
    EXPECT_EQ(pairs.entries[0].mask, 0b1'1110'1111u);  // positions 0-3 and 5-8
    EXPECT_EQ(pairs.entries[6].mask, 0u);              // unused entries stay zero
    // The third piece starts at base 13 and has seven bases, and bit i of a mask stands for primer
    // position i.
    EXPECT_EQ(seed_layout(20, 2, 1).entries[2].mask, 0b1111111u << 13);

    // The extreme that still fits is 64 pieces of one base each. With 64 mismatches a 65th piece
    // would be needed, and the layout throws instead of returning an empty piece.
    EXPECT_EQ(seed_layout(64, 63, 1).count, 64u);
    EXPECT_THROW(seed_layout(64, 64, 1), std::out_of_range);
    // The gap is the high part and the two block lengths are digits in base nine, so lengths of 0
    // to 8 cannot run into each other. Here 5 x 81 + 4 x 9 + 4 = 445.
    EXPECT_EQ(shape_id({4, 5, 4}), 5u * 81 + 4 * 9 + 4);
    EXPECT_LT(shape_id({1, 63, 7}), shape_id_count);
}

TEST(SearchSeeds, Plans) {
    const Primer concrete20("ACGTTGCAAGCTTACGGATC", "p");
    const SeedPlan exact = plan_seeds(concrete20, with_mismatches(0), 1);
    EXPECT_EQ(exact.kind, 1u);
    EXPECT_EQ(exact.keys, 1u);
    EXPECT_EQ(exact.length, 20u);
    // The cost is the share of positions a key is expected to hit in random sequence: an
    // eight-base key has 4^8 = 65,536 values.
    EXPECT_DOUBLE_EQ(exact.cost, 1.0 / 65536);
    // The pieces of 6, 7 and 7 bases give one key in 4,096 and two in 16,384. The six block pairs
    // on the next line have eight bases each, hence 6 / 65,536.
    EXPECT_DOUBLE_EQ(plan_seeds(concrete20, with_mismatches(2), 1).cost, 1.0 / 4096 + 2.0 / 16384);
    EXPECT_DOUBLE_EQ(plan_seeds(concrete20, with_mismatches(2), 2).cost, 6.0 / 65536);

    EXPECT_EQ(plan_seeds(concrete20, with_mismatches(20), 1).kind, 0u);  // m >= L
    EXPECT_EQ(plan_seeds(concrete20, with_mismatches(8), 2).kind, 0u);   // pairs need m < 8
    EXPECT_EQ(plan_seeds(concrete20, with_mismatches(7), 2).kind, 2u);
    // Kinds other than 1 and 2 give no plan, reported as kind 0 rather than as an exception.
    EXPECT_EQ(plan_seeds(concrete20, with_mismatches(2), 3).kind, 0u);
    const Primer four("ACGT", "p");
    EXPECT_EQ(plan_seeds(four, with_mismatches(3), 1).keys, 4u);  // L = m + 1: one-base keys
    // Pairs with three mismatches need five pieces, one more than the four bases can supply.
    EXPECT_EQ(plan_seeds(four, with_mismatches(3), 2).kind, 0u);

    // Five N codes in the first key: 1,024 variants, so no plan at all.
    const Primer degenerate("NNNNNACGTTGCAAGCTTAC", "p");
    EXPECT_EQ(plan_seeds(degenerate, with_mismatches(1), 1).kind, 0u);
    const Primer three_n("NNNAACGTTGCAAGCTTACG", "p");  // 64 variants still pass
    // The pieces start at 0 and 10, so the three N codes all fall in the first key, with 4 x 4 x 4
    // = 64 variants, and the second key is concrete with one.
    const SeedPlan three = plan_seeds(three_n, with_mismatches(1), 1);
    EXPECT_EQ(three.kind, 1u);
    EXPECT_DOUBLE_EQ(three.cost, 64.0 / 65536 + 1.0 / 65536);

    KeyPlacement key;
    key.mask = 0b11111;
    // Positions 0 to 4 are the five N codes. The check asks for more than the limit of 64 and does
    // not pin the exact count.
    EXPECT_GT(key_variants(degenerate, key), 64u);
    key.mask = 0b100000;
    EXPECT_EQ(key_variants(degenerate, key), 1u);
    // A mask without positions gives the empty product, 1, not 0.
    key.mask = 0;
    EXPECT_EQ(key_variants(degenerate, key), 1u);
}

// Plans of primers with a few IUPAC codes anywhere, against the cost
// written from the rule: each key's variants are the product of its
// positions' base counts, read symbol by symbol from the primer's text.
TEST(SearchSeeds, PlansAgreeWithTheRule) {
    std::mt19937_64 rng(41);
    const std::string symbols = "ACMGRSVTWYHKDBN";
    // The number of bases a code stands for is the number of bits in its mask: one for A, two for
    // R, four for N.
    const auto bases_of = [](char c) { return std::popcount(static_cast<unsigned>(base_mask(c))); };
    std::uint64_t degenerate_plans = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t length = 1 + rng() % 64;
        std::string text = random_bases(rng, length);
        // Up to four symbols are replaced. The draws may hit the same position twice, and the
        // symbols include A, C, G and T, so a text can end up with fewer ambiguity codes than
        // draws, or none.
        for (std::uint64_t k = 0, codes = rng() % 5; k < codes; ++k) text[rng() % length] = symbols[rng() % 15];
        const Primer primer(text, "p");
        const std::uint64_t m = rng() % 9;
        for (const std::uint64_t kind : {1u, 2u}) {
            const SeedPlan plan = plan_seeds(primer, with_mismatches(m), kind);
            // Stays at its default values, kind 0 among them, whenever the rule allows no plan, so
            // refused plans are compared field by field as well.
            SeedPlan expected;
            // Kind 1 needs m + 1 pieces and kind 2 needs m + 2, each with at least one base, which
            // is length >= kind + m. An 8-base primer with 7 mismatches thus has a plan of kind 1
            // but none of kind 2.
            if (m < length && !(kind == 2 && m >= 8) && length >= kind + m) {
                const SeedLayout layout = seed_layout(length, m, kind);
                double cost = 0;
                bool too_many = false;
                // One key over the limit rejects the whole plan, so the loop may stop there: the
                // partial cost is thrown away below.
                for (std::uint64_t e = 0; e < layout.count && !too_many; ++e) {
                    std::uint64_t variants = 1;
                    for (std::size_t i = 0; i < length; ++i)
                        if ((layout.entries[e].mask >> i) & 1u) variants *= static_cast<std::uint64_t>(bases_of(text[i]));
                    too_many = variants > max_key_variants;
                    // Two bits per base make the divisor 4 to the number of key bases. An
                    // eight-base key with one R and one N costs 2 x 4 / 65,536.
                    cost += static_cast<double>(variants) / static_cast<double>(std::uint64_t{1} << (2 * key_bases(layout.entries[e])));
                }
                if (!too_many)
                    expected = {cost, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(kind),
                                static_cast<std::uint8_t>(layout.count)};
            }
            SCOPED_TRACE(text + ", " + std::to_string(m) + " mismatches, kind " + std::to_string(kind));
            EXPECT_EQ(plan.kind, expected.kind);
            EXPECT_EQ(plan.length, expected.length);
            EXPECT_EQ(plan.keys, expected.keys);
            EXPECT_EQ(plan.cost, expected.cost);  // the same sum in the same order
            // Counts plans whose text has an ambiguity code and whose cost is not that of concrete
            // eight-base keys. Shorter keys change the cost too, which is why the text is looked
            // at as well.
            degenerate_plans += plan.kind != 0 && plan.cost != static_cast<double>(plan.keys) / 65536 &&
                                text.find_first_not_of("ACGT") != std::string::npos;
        }
    }
    // Guards against a run in which nearly every trial is concrete or refused, where the
    // comparisons above would prove little.
    EXPECT_GT(degenerate_plans, 100u);
}

TEST(SearchSeeds, IndexedRange) {
    const Template t(std::string(100, 'A'), "t", Region{10, 40});
    const Template empty(std::string(100, 'A'), "e", Region{30, 30});
    const Template edge(std::string(100, 'A'), "g", Region{5, 95});
    // Turns the range into a pair so that both ends are compared in one check. The second argument
    // is the longest primer length, which the overlap rule uses as its margin.
    const auto range = [](const Template& x, std::uint64_t m, RegionRule r) {
        const PositionRange p = indexed_range(x, m, r);
        return std::pair{p.begin, p.end};
    };
    EXPECT_EQ(range(t, 20, RegionRule::within), (std::pair<std::uint64_t, std::uint64_t>{10, 40}));
    // Overlap widens the region by the longest primer on both sides and clips to the template: 10
    // - 20 becomes 0, and 40 + 20 gives 60. With a margin of 5 nothing is clipped and the range is
    // 5 to 45.
    EXPECT_EQ(range(t, 20, RegionRule::overlap), (std::pair<std::uint64_t, std::uint64_t>{0, 60}));
    EXPECT_EQ(range(t, 5, RegionRule::overlap), (std::pair<std::uint64_t, std::uint64_t>{5, 45}));
    // An empty region stays without positions; the margin must not widen 30..30 to 25..35.
    EXPECT_EQ(range(empty, 5, RegionRule::overlap), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // Both ends are clipped here, as 5 - 20 lies before the template and 95 + 20 beyond its 100
    // bases.
    EXPECT_EQ(range(edge, 20, RegionRule::overlap), (std::pair<std::uint64_t, std::uint64_t>{0, 100}));
    EXPECT_EQ(range(t, 20, RegionRule::anywhere), (std::pair<std::uint64_t, std::uint64_t>{0, 100}));
}

TEST(SearchSeeds, BlockPairsWhenTheSavingOutweighsTheTables) {
    // Twenty-mers with an N in each single-block piece: block pairs cut
    // their cost from 0.0156 to 0.0017 per position with four new shapes.
    std::mt19937_64 rng(7);
    std::vector<Primer> primers;
    std::vector<std::uint32_t> seeded;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        std::string text = random_bases(rng, 20);
        for (int p : {2, 7, 12, 17}) text[p] = 'N';
        primers.emplace_back(text, "p");
        seeded.push_back(i);
    }
    primers.emplace_back("ACGT", "short");  // no block-pair plan: keeps its own
    seeded.push_back(1000);
    const SearchRules rules = with_mismatches(3);
    // Each call starts again from single-block plans, because pair_blocks changes the plans in
    // place. The region spans the whole template, so the number of indexed positions P is exactly
    // the argument.
    const auto decide = [&](std::uint64_t positions, std::uint64_t count) {
        std::vector<Template> templates;
        templates.emplace_back(random_bases(rng, positions), "t", Region{0, positions});
        ThreadPool pool(2);
        const TemplateSet set(std::move(templates), &pool, Control{});
        std::vector<SeedPlan> plans;
        for (const Primer& p : primers) plans.push_back(plan_seeds(p, rules, 1));
        // Only the first count primers are offered to the decision, though the primers and plans
        // passed with them are complete.
        const std::span<const std::uint32_t> listed(seeded.data(), count);
        pair_blocks(primers, listed, set, Repeats{}, 20, rules, plans, pool, Control{});
        return plans;
    };
    // 1,000,000 positions: P x S = 1.39e7 > 4 x (2P + 200,000) = 8.8e6.
    const std::vector<SeedPlan> switched = decide(1000000, seeded.size());
    EXPECT_EQ(switched[0].kind, 2u);
    // Three mismatches and pairs need five pieces, and any two of five make 10 keys.
    EXPECT_EQ(switched[0].keys, 10u);
    // The N at 2, 7, 12 and 17 lie in four of the five four-base pieces. Six pairs hold two N with
    // 16 variants each and four pairs hold one with 4 each: 96 + 16 = 112.
    EXPECT_NEAR(switched[0].cost, 112.0 / 65536, 1e-15);
    EXPECT_EQ(switched[1000].kind, 1u);
    // 100,000 positions: 1.39e6 < 1.6e6, nothing changes.
    EXPECT_EQ(decide(100000, seeded.size())[0].kind, 1u);
    // Primers outside the seeded list are never switched.
    const std::vector<SeedPlan> most = decide(1000000, 800);
    EXPECT_EQ(most[0].kind, 2u);
    EXPECT_EQ(most[900].kind, 1u);
}

// The primers have an N in every single-block piece, as above, so pairs would be cheaper per
// position. With empty regions under the within rule P is 0, the saving is 0, and the fixed part
// of the table cost alone must keep the plans as they are.
TEST(SearchSeeds, NoBlockPairsWithoutIndexedPositions) {
    std::vector<Primer> primers;
    std::vector<std::uint32_t> seeded;
    for (std::uint32_t i = 0; i < 50; ++i) {
        primers.emplace_back("ACNTACGNACGTNCGTANGT", "p");
        seeded.push_back(i);
    }
    std::vector<Template> templates;
    for (int i = 0; i < 5; ++i) templates.emplace_back(std::string(500, 'A'), "t", Region{100, 100});
    ThreadPool pool(1);
    const TemplateSet set(std::move(templates), &pool, Control{});
    SearchRules rules = with_mismatches(3);
    rules.region_rule = RegionRule::within;
    std::vector<SeedPlan> plans;
    for (const Primer& p : primers) plans.push_back(plan_seeds(p, rules, 1));
    pair_blocks(primers, seeded, set, Repeats{}, 20, rules, plans, pool, Control{});
    for (const SeedPlan& p : plans) EXPECT_EQ(p.kind, 1u);
}

namespace {

// Holds an index together with all it was built from, so that a test can query it by primer
// number. Members are destroyed in reverse order: with the index declared last, it goes before the
// pool, the plans and the template set.
struct Indexed {
    TemplateSet set;
    std::vector<Primer> primers;
    std::vector<SeedPlan> plans;
    SearchRules rules;
    ThreadPool pool{2};
    std::unique_ptr<SeedIndex> index;

    // Plans every primer with the one given kind and then builds the index. Primers without a plan
    // keep their entry of kind 0, so that primers and plans share their numbering; tests skip
    // these before a look-up. Without repeats each template is indexed on its own.
    Indexed(std::vector<std::pair<std::string, Region>> texts, std::vector<std::string> primer_texts,
            SearchRules rules_, const Repeats* repeats = nullptr, std::uint64_t kind = 1)
        : set([&] {
              std::vector<Template> t;
              for (auto& [text, region] : texts) t.emplace_back(text, "t", region);
              return TemplateSet(std::move(t), nullptr, Control{});
          }()),
          primers(primers_of(primer_texts)),
          rules(rules_) {
        // The index needs the longest primer because the overlap rule widens the indexed range by
        // that length.
        std::uint64_t longest = 0;
        for (const Primer& p : primers) {
            plans.push_back(plan_seeds(p, rules, kind));
            longest = std::max(longest, p.length);
        }
        index = std::make_unique<SeedIndex>(set, plans, longest, rules, pool, Control{}, repeats);
    }

    std::vector<Match> find(std::uint32_t p, bool portable = true) const {
        std::vector<Match> out;
        index->find(primers[p], plans[p], p, out, portable);
        return out;
    }

    // The coverage look-up's row of the primer.
    std::vector<std::uint64_t> cover(std::uint32_t p, bool portable) const {
        // One bit per template, rounded up to whole words: 150 templates take three words. The row
        // starts as zeros, so the bits seen afterwards come from the look-up.
        std::vector<std::uint64_t> row((set.size() + 63) / 64);
        index->cover(primers[p], plans[p], row.data(), portable);
        return row;
    }

    // The same row from the primer's site list.
    std::vector<std::uint64_t> templates_with_sites(std::uint32_t p) const {
        std::vector<std::uint64_t> row((set.size() + 63) / 64);
        // Template 70 is bit 6 of word 1. Several sites in one template set the same bit again, so
        // the row does not depend on their number.
        for (const Match& m : find(p)) row[m.template_index / 64] |= std::uint64_t{1} << (m.template_index % 64);
        return row;
    }
};

} // namespace

// One mismatch gives two keys, at bases 0 to 7 and 10 to 17. Both match exactly at both copies of
// the site, so each site is found twice and must be reported once. The second copy starts at 4 +
// 20 + 2 = 26.
TEST(SearchSeedIndex, TwoExactPiecesReportOneSite) {
    const std::string site = "ACGTTGCAAGCTTACGGATC";
    const Indexed x({{"TTTT" + site + "GG" + site, {0, 46}}}, {site}, with_mismatches(1));
    const std::vector<Match> found = x.find(0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Match{0, 0, 4, 0}));
    EXPECT_EQ(found[1], (Match{0, 0, 26, 0}));
}

TEST(SearchSeedIndex, AmbiguousKeysOnBothSides) {
    // The primer's key holds an R, and so does the template window: the
    // window is listed under the A and the G key, the primer reads both
    // buckets, and the site is reported once.
    SearchRules rules = with_mismatches(0);
    const Indexed x({{"CCACRTACGG", {0, 10}}}, {"ACRTAC"}, rules);
    // With no mismatch allowed, the six-base primer is one piece and one key, so the table to look
    // at is the single block of six.
    const SeedIndex::Table& table = x.index->table_of({6, 0, 0});
    // The first base of a key is its highest digit in base four: ACGTAC is 256 + 2 x 64 + 3 x 16 +
    // 1 = 433. The positions of key k lie between starts[k] and starts[k + 1].
    const auto bucket = [&](std::string_view key) {
        std::uint32_t k = 0;
        for (char c : key) k = k * 4 + static_cast<std::uint32_t>(std::string_view("ACGT").find(c));
        return std::vector<std::uint32_t>(table.positions.begin() + table.starts[k],
                                          table.positions.begin() + table.starts[k + 1]);
    };
    EXPECT_EQ(bucket("ACATAC"), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(bucket("ACGTAC"), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(x.find(0), (std::vector<Match>{{0, 0, 2, 0}}));
    EXPECT_EQ(x.find(0, false), x.find(0));
}

TEST(SearchSeedIndex, FallbackWindowsAndTheNLimit) {
    // Three N in one key window: 64 concrete keys, so a fallback window that
    // every look-up verifies; with max_n 2 it is not indexed at all.
    const std::string text = "GGGGGGACNNNTGCGGGGGG";
    // The text has exactly three N in a row, so the two limits stand on either side of the
    // boundary: 3 keeps the windows and 2 drops them.
    for (std::uint64_t max_n : {3u, 2u}) {
        SearchRules rules = with_mismatches(0);
        rules.max_n = max_n;
        const Indexed x({{text, {0, 20}}}, {"ACGTATGC"}, rules);
        const SeedIndex::Table& table = x.index->table_of({8, 0, 0});
        if (max_n == 3) {
            // The N are at 8 to 10, and an eight-base window holds all three when it starts at 3
            // to 8. Windows with two of them have 16 keys and go to the buckets instead.
            EXPECT_EQ(table.fallback, (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8}));
            EXPECT_EQ(x.find(0), (std::vector<Match>{{0, 0, 6, 0}}));
        } else {
            EXPECT_TRUE(table.fallback.empty());
            EXPECT_TRUE(x.find(0).empty());
        }
        for (const bool portable : {true, false}) EXPECT_EQ(x.cover(0, portable), x.templates_with_sites(0));
        // The last start closes the last bucket, so it must equal the number of listed positions,
        // whether or not windows were dropped.
        EXPECT_EQ(table.starts.back(), table.positions.size());
    }
}

// The region of the second template, from base 2 on, reads the same as the first template. Marked
// as a copy it is left out of the index, and find reports the site in the first template alone;
// without the repeats both are listed. The within rule matters, since only the text inside the
// regions is equal.
TEST(SearchSeedIndex, CopiesHaveNoWindows) {
    SearchRules rules = with_mismatches(0);
    rules.region_rule = RegionRule::within;
    const std::vector<std::pair<std::string, Region>> texts = {{"ACGTACGTAC", {0, 10}}, {"GGACGTACGTAC", {2, 12}}};
    Repeats repeats;
    repeats.copies = {{1}, {}};
    repeats.is_copy = {0, 1};
    const Indexed with(texts, {"GTACGTAC"}, rules, &repeats);
    EXPECT_EQ(with.find(0), (std::vector<Match>{{0, 0, 2, 0}}));
    const Indexed without(texts, {"GTACGTAC"}, rules);
    EXPECT_EQ(without.find(0), (std::vector<Match>{{0, 0, 2, 0}, {0, 1, 4, 0}}));
}

TEST(SearchSeedIndex, PlanNotGivenToTheIndex) {
    const Indexed x({{"ACGTACGTACGTACGT", {0, 16}}}, {"ACGTACGT"}, with_mismatches(1));
    // Nine bases cut into two pieces give keys of 4 and 5 bases, while the index was built for an
    // eight-base primer with keys of 4 and 4. There is no table for the five-base key.
    const Primer other("ACGTACGTA", "q");
    // Starts with a made-up match, so that the check for an empty list shows that find clears old
    // results even when it throws.
    std::vector<Match> out{{1, 2, 3, 4}};
    const SeedPlan other_plan = plan_seeds(other, with_mismatches(1), 1);
    try {
        x.index->find(other, other_plan, 0, out, false);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "seed index: the plan was not given to the index");
        // The handler also catches types derived from std::invalid_argument. The cast makes sure
        // that a plan mix-up is not reported as a bad sequence.
        EXPECT_EQ(dynamic_cast<const InvalidSequence*>(&e), nullptr);
    }
    EXPECT_TRUE(out.empty());
    // A default plan has no keys to look up, and the pair plan below it needs tables that an index
    // of single blocks does not have. Both are refused, although the primer itself is known to the
    // index.
    EXPECT_THROW(x.index->find(x.primers[0], SeedPlan{}, 0, out, false), std::invalid_argument);
    EXPECT_THROW(x.index->find(x.primers[0], plan_seeds(x.primers[0], with_mismatches(1), 2), 0, out, false),
                 std::invalid_argument);
}

TEST(SearchSeedIndex, PortableAndBmi2LookUpsAgree) {
    Shape shape;
    shape.lengths = {500, 700, 64, 129, 1000, 333};
    shape.primers = 60;
    shape.min_primer = 8;
    shape.max_primer = 40;
    shape.ambiguity = 0.05;
    const FixtureText f = make_fixture(11, shape);
    std::vector<std::pair<std::string, Region>> texts;
    for (std::size_t t = 0; t < f.templates.size(); ++t) texts.emplace_back(f.templates[t], f.regions[t]);
    for (std::uint64_t kind : {1u, 2u}) {
        SearchRules rules = with_mismatches(3);
        rules.max_n = 2;
        const Indexed x(texts, f.primers, rules, nullptr, kind);
        std::uint64_t sites = 0;
        for (std::uint32_t p = 0; p < x.primers.size(); ++p) {
            if (x.plans[p].kind == 0) continue;
            const std::vector<Match> portable = x.find(p, true);
            EXPECT_EQ(x.find(p, false), portable) << "primer " << p;
            // Coverage skips a covered template's further candidates and the
            // tests that keep each site once; it must still cover the same.
            const std::vector<std::uint64_t> covered = x.templates_with_sites(p);
            EXPECT_EQ(x.cover(p, true), covered) << "primer " << p;
            EXPECT_EQ(x.cover(p, false), covered) << "primer " << p;
            // The direct call below runs BMI2 instructions, which fault on a processor without
            // them, so it must stay behind this test.
            if (seed_look_up_has_bmi2()) {
                SeedIndex::Sought sought;
                sought.primer = &x.primers[p];
                sought.planes = x.primers[p].planes;
                // Shifting a 64-bit value by 64 is undefined, so a full-length primer takes all
                // ones directly. A primer of 20 bases gives the lowest 20 bits.
                sought.length_mask = x.primers[p].length == 64 ? ~0ull : (1ull << x.primers[p].length) - 1;
                sought.required = 0;
                // The 3 must stay equal to the mismatch limit of the rules above; another value
                // would give a layout whose shapes the index may not hold.
                const SeedLayout layout = seed_layout(x.primers[p].length, 3, kind);
                std::vector<Match> a;
                std::vector<Match> b;
                x.index->look_up(sought, layout, p, a);
                x.index->look_up_bmi2(sought, layout, p, b);
                EXPECT_EQ(a, b);  // same order too, before any sort
            }
            sites += portable.size();
        }
        // Keeps the comparison from passing on empty lists.
        EXPECT_GT(sites, 50u);
    }
}

// Over large templates coverage drops the candidates of covered templates
// and verifies the rest a batch at a time; over small ones it verifies each
// in place. With related templates each key points into most of them, so a
// primer's candidates fill many batches, and templates become covered while
// later batches of the same key wait. Its rows must still be those of the
// site lists, on both look-ups and on both sides of the size that switches.
TEST(SearchSeedIndex, CoverageInBatchesOfRelatedTemplates) {
    // The batches flag states which side of the size switch a set is meant to be on, and the
    // assertion below holds it to that.
    struct Size {
        int templates;
        std::size_t length;
        bool batches;
    };
    for (const Size size : {Size{150, 250, false}, Size{1300, 1900, true}}) {
        std::mt19937_64 rng(41);
        // A template starts at most 19 bases in and is at most 49 bases longer than size.length,
        // so the 70 spare bases keep substr from cutting one short.
        const std::string ancestor = random_bases(rng, size.length + 70);
        std::vector<std::pair<std::string, Region>> texts;
        for (int t = 0; t < size.templates; ++t) {
            std::string s = ancestor.substr(rng() % 20, size.length + rng() % 50);
            for (char& c : s)
                if (rng() % 40 == 0) c = "ACGTRYN"[rng() % 7];
            const std::uint64_t begin = rng() % 30;
            // Up to 29 bases are trimmed from either end. The shortest template has 250 bases, so
            // no region becomes empty.
            texts.push_back({s, Region{begin, s.size() - rng() % 30}});
        }
        std::vector<std::string> primers;
        for (int p = 0; p < 30; ++p) primers.push_back(ancestor.substr(30 + rng() % 200, 16 + rng() % 9));
        primers.push_back("ACGTRCGTACGTNACGTA");  // degenerate keys, and sites nowhere
        std::uint64_t widest = 0;
        for (const std::uint64_t m : {0u, 1u, 3u}) {
            for (const std::uint64_t kind : {1u, 2u}) {
                for (const RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
                    if (size.batches && rule == RegionRule::anywhere) continue;  // one rule suffices at this size
                    SearchRules rules = with_mismatches(m);
                    rules.max_n = 1;
                    rules.region_rule = rule;
                    const Indexed x(texts, primers, rules, nullptr, kind);
                    // Checks that the set really lands on the intended side. At least 1,300 x
                    // 1,900 positions in words of 64 make over 38,000 words, about 1.2 million
                    // bytes at 32 per word. If the threshold or the sizes change, this fails
                    // instead of leaving one path untested.
                    ASSERT_EQ(32 * x.set.word_count() > cover_batch_bytes, size.batches);
                    for (std::uint32_t p = 0; p < x.primers.size(); ++p) {
                        if (x.plans[p].kind == 0) continue;
                        const std::vector<std::uint64_t> covered = x.templates_with_sites(p);
                        std::uint64_t count = 0;
                        // The set bits of a row are the templates that the primer covers; the
                        // largest such count over all settings is checked at the end.
                        for (const std::uint64_t w : covered) count += static_cast<std::uint64_t>(std::popcount(w));
                        widest = std::max(widest, count);
                        const std::string where = "templates " + std::to_string(size.templates) + ", mismatches " +
                                                  std::to_string(m) + ", kind " + std::to_string(kind) +
                                                  ", primer " + std::to_string(p);
                        EXPECT_EQ(x.cover(p, true), covered) << where;
                        EXPECT_EQ(x.cover(p, false), covered) << where;
                    }
                }
            }
        }
        EXPECT_GT(widest, 128u);  // rows of several words, and batches that fill
    }
}

// The index keeps each word's template number in 16 bits while the numbers
// fit and in 32 beyond: both widths, on either side of the switch, must give
// the sites and rows that the texts alone give.
TEST(SearchSeedIndex, TemplateNumbersOnBothSidesOfSixteenBits) {
    // With 65,536 templates the highest number is 65,535, the last that fits 16 bits. One template
    // more makes the highest 65,536.
    for (const std::size_t count : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(::testing::Message() << count << " templates");
        std::mt19937_64 rng(7);
        const std::string ancestor = random_bases(rng, 60);
        FixtureText f;
        for (std::size_t t = 0; t < count; ++t) {
            std::string s = ancestor.substr(rng() % 8, 40 + rng() % 12);
            for (char& c : s)
                if (rng() % 30 == 0) c = "ACGTN"[rng() % 5];
            // The region is computed before the text is moved away on the next line; after the
            // move its size could no longer be relied on.
            f.regions.push_back(Region{rng() % 4, s.size() - rng() % 4});
            f.templates.push_back(std::move(s));
        }
        for (int p = 0; p < 6; ++p) f.primers.push_back(ancestor.substr(10 + rng() % 20, 16 + rng() % 6));
        std::vector<std::pair<std::string, Region>> texts;
        for (std::size_t t = 0; t < count; ++t) texts.emplace_back(f.templates[t], f.regions[t]);
        SearchRules rules = with_mismatches(1);
        rules.max_n = 1;
        rules.region_rule = RegionRule::within;
        const Indexed x(texts, f.primers, rules);
        // The expected sites come from the texts and rules alone, without the index, so an error
        // shared by both look-ups would still show.
        std::vector<Match> expected = reference_sites(f, rules);
        sort_sites(expected);
        std::vector<Match> found;
        for (std::uint32_t p = 0; p < x.primers.size(); ++p) {
            // A primer without a plan could not be looked up, and its expected sites would then
            // seem to be missing.
            ASSERT_NE(x.plans[p].kind, 0u);
            const std::vector<Match> portable = x.find(p, true);
            EXPECT_EQ(x.find(p, false), portable) << "primer " << p;
            found.insert(found.end(), portable.begin(), portable.end());
            // The row is built from the reference sites and not from find, so coverage is checked
            // independently of the site list.
            std::vector<std::uint64_t> covered((count + 63) / 64);
            for (const Match& m : expected)
                if (m.primer_index == p) covered[m.template_index / 64] |= std::uint64_t{1} << (m.template_index % 64);
            EXPECT_EQ(x.cover(p, true), covered) << "primer " << p;
            EXPECT_EQ(x.cover(p, false), covered) << "primer " << p;
        }
        // The found sites are grouped by primer; sorting both lists with the same function makes
        // the comparison independent of the order of the look-ups.
        sort_sites(found);
        EXPECT_EQ(found, expected);
        // Sites in the last templates, whose numbers need the 17th bit.
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const Match& m) { return m.template_index >= 65500; }));
    }
}

namespace {

// One shape's table listed from the rule, window by window: every concrete
// key of every indexed window in template and position order, windows with
// more than 16 keys aside.
struct PlainTable {
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> fallback;
};

PlainTable plain_table(const TemplateSet& set, KeyShape shape, std::uint64_t longest, const SearchRules& rules,
                       const Repeats* repeats) {
    PlainTable out;
    // One bucket for each possible key, 4 to the number of bases: 65,536 for eight bases.
    std::vector<std::vector<std::uint32_t>> buckets(std::size_t{1} << (2 * (shape.first + shape.second)));
    for (std::uint64_t t = 0; t < set.size(); ++t) {
        if (repeats != nullptr && !repeats->is_copy.empty() && repeats->is_copy[t] != 0) continue;
        const Template& tmpl = set.templates[t];
        const PositionRange range = indexed_range(tmpl, longest, rules.region_rule);
        const unsigned span = key_span(shape);
        std::vector<std::uint64_t> offsets;
        for (unsigned i = 0; i < shape.first; ++i) offsets.push_back(i);
        // The second block is counted from the window's start. Shape {4, 5, 4} reads offsets 0 to
        // 3 and 5 to 8 and skips base 4.
        for (unsigned i = 0; i < shape.second; ++i) offsets.push_back(shape.gap + i);
        // Written as a sum because the values are unsigned: range.end - span would wrap round when
        // the range is shorter than the span.
        for (std::uint64_t x = range.begin; x + span <= range.end; ++x) {
            // Begins with the single empty key and lengthens every key by each base the code
            // allows. An R doubles the list and an N makes it four times as long.
            std::vector<std::uint32_t> keys = {0};
            bool concrete = true;
            for (std::uint64_t o : offsets) {
                const std::uint8_t code = tmpl.at(x + o);
                // Looks at the key's own positions only; ambiguity codes in the gap between two
                // blocks do not count here.
                concrete = concrete && std::popcount(code) == 1;
                std::vector<std::uint32_t> grown;
                for (std::uint32_t k : keys)
                    for (std::uint32_t b = 0; b < 4; ++b)
                        if ((code >> b) & 1u) grown.push_back(k * 4 + b);
                keys = grown;
            }
            const auto g = static_cast<std::uint32_t>(set.global_position(t, x));
            // A window whose key bases are all concrete stays, whatever its gap holds. For the
            // others the N of the whole span count, gap included. The test comes before the
            // fallback one, so a window over the limit is in neither list.
            if (!concrete && tmpl.n_count(x, span) > rules.max_n) continue;
            // Two N make 16 keys and still go to the buckets; a further R makes 32 and sends the
            // window to the fallback list, where it appears once.
            if (keys.size() > 16) {
                out.fallback.push_back(g);
                continue;
            }
            for (std::uint32_t k : keys) buckets[k].push_back(g);
        }
    }
    for (const std::vector<std::uint32_t>& bucket : buckets) {
        // Buckets of 2, 0 and 1 positions give starts 0, 2, 2 and, from the closing entry after
        // the loop, 3. An empty bucket shows as two equal starts.
        out.starts.push_back(static_cast<std::uint32_t>(out.positions.size()));
        out.positions.insert(out.positions.end(), bucket.begin(), bucket.end());
    }
    out.starts.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return out;
}

// Builds the index of the plans at 1, 2, 3 and 8 threads and compares each
// of its tables with the plain listing.
void expect_plain_tables(const TemplateSet& set, const std::vector<SeedPlan>& plans, std::uint64_t longest,
                         const SearchRules& rules, std::size_t min_shapes) {
    // The same repeats go to the plain listing and to the index, so both leave out the same
    // copies.
    const Repeats repeats = find_repeats(set, rules);
    // Keyed by shape number, so that a shape used by several keys or plans counts once, as the
    // index is expected to keep one table for it.
    std::map<std::uint16_t, KeyShape> shapes;
    for (const SeedPlan& plan : plans) {
        const SeedLayout layout = seed_layout(plan.length, rules.max_mismatches, plan.kind);
        for (std::uint64_t e = 0; e < layout.count; ++e)
            shapes[shape_id(shape_of(layout.entries[e]))] = shape_of(layout.entries[e]);
    }
    // Makes sure the plans exercise enough different shapes. A failed assertion leaves this helper
    // only, and the calling test goes on with its next case.
    ASSERT_GE(shapes.size(), min_shapes);
    std::vector<std::pair<KeyShape, PlainTable>> expected;
    // The plain listing does not depend on threads, so it is made once and serves all four pools.
    for (const auto& [id, s] : shapes) expected.emplace_back(s, plain_table(set, s, longest, rules, &repeats));
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        ThreadPool pool(threads);
        const SeedIndex index(set, plans, longest, rules, pool, Control{}, &repeats);
        ASSERT_EQ(index.table_count(), shapes.size());
        for (const auto& [s, plain] : expected) {
            SCOPED_TRACE(::testing::Message() << "shape " << shape_id(s));
            const SeedIndex::Table& table = index.table_of(s);
            EXPECT_EQ(table.starts, plain.starts);
            // Giving both end iterators also compares the lengths, so a table with extra positions
            // at its end does not pass.
            EXPECT_TRUE(std::equal(table.positions.begin(), table.positions.end(), plain.positions.begin(),
                                   plain.positions.end()));
            EXPECT_EQ(table.fallback, plain.fallback);
            if (plain.fallback.empty()) {
                EXPECT_TRUE(table.fallback_bits.empty());
                continue;
            }
            // The fallback windows once more as a bit map over global positions: 70 is bit 6 of
            // word 1. When there are none, the index must leave the map empty rather than filled
            // with zeros.
            std::vector<std::uint64_t> bits(set.word_count(), 0);
            for (std::uint32_t x : plain.fallback) bits[x >> 6] |= std::uint64_t{1} << (x & 63);
            EXPECT_EQ(table.fallback_bits, bits);
        }
    }
}

} // namespace

TEST(SearchSeedIndex, TablesMatchAPlainListingAtEveryThreadCount) {
    // Keys of 6, 7 and 8 bases (buckets over many blocks), single blocks and
    // block pairs, over enough templates that each shape's windows are
    // counted in several parts, with ambiguity codes, N runs and repeats.
    // The second set has one long template among short ones, some without
    // windows or regions, so that parts split by windows hold one template
    // or none.
    Shape even;
    even.lengths.assign(60, 0);
    for (std::size_t t = 0; t < even.lengths.size(); ++t) even.lengths[t] = 700 + 37 * (t % 11);
    Shape uneven;
    uneven.lengths = {90, 12, 30000, 5, 400, 250};
    for (std::size_t t = 0; t < 30; ++t) uneven.lengths.push_back(t % 7 == 0 ? 9 : 60 + 41 * (t % 5));
    uneven.empty_regions = 0.2;
    // Goes over pointers because an initializer list of the shapes themselves would hold constant
    // copies, and the settings would not reach the originals. No fixture primers are needed, as
    // the test gives its own.
    for (Shape* shape : {&even, &uneven}) {
        shape->primers = 0;
        shape->ambiguity = 0.03;
        shape->n_runs = 0.005;
    }
    for (const Shape& shape : {even, uneven}) {
        SCOPED_TRACE(::testing::Message() << shape.lengths.size() << " templates");
        const FixtureText f = make_fixture(17, shape);
        std::vector<Template> list;
        for (std::size_t t = 0; t < f.templates.size(); ++t) list.emplace_back(f.templates[t], "t", f.regions[t]);
        const TemplateSet set(std::move(list), nullptr, Control{});
        // Lengths 18, 20, 24 and 12 cut in three give single blocks of 6, 7, 8 and 4 bases. The
        // longest, 24, is passed on as the longest primer and must follow any change here.
        const std::vector<Primer> primers = primers_of({"ACGTTGCAAGCTTACGGA", "ACGTTGCAAGCTTACGGATC",
                                                        "ACGTTGCAAGCTTACGGATCCAGT", "ACGTTGCAAGCT"});
        for (const RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
            for (const std::uint64_t kind : {1u, 2u}) {
                SearchRules rules = with_mismatches(2);
                rules.max_n = 2;
                rules.region_rule = rule;
                SCOPED_TRACE(::testing::Message() << "rule " << static_cast<int>(rule) << ", kind " << kind);
                std::vector<SeedPlan> plans;
                for (const Primer& p : primers) plans.push_back(plan_seeds(p, rules, kind));
                expect_plain_tables(set, plans, 24, rules, 3);
            }
        }
    }
}

TEST(SearchSeedIndex, OneBaseKeysAndWideGapsMatchAPlainListing) {
    // Keys of one base (an 8-base primer with 7 mismatches) and block pairs
    // whose second block lies up to 56 bases on (a 64-base primer), over
    // templates shorter and longer than a word, so that keys cross words of
    // the base stream at every offset. With few ambiguity codes most runs of
    // 64 windows are all concrete, and their keys are rolled on base by
    // base; with many, most hold a window decoded on its own.
    const std::vector<Primer> primers =
        primers_of({"ACGTTGCA", "ACGTTGCAAGCTTACGGATCCAGTACGTTGCAAGCTTACGGATCCAGTACGTTGCAAGCTTACG"});
    for (const double ambiguity : {0.03, 0.0005}) {
        SCOPED_TRACE(::testing::Message() << "ambiguity " << ambiguity);
        Shape shape;
        // Lengths lie just below, at and above 32 and 64 bases, with some shorter than any wide
        // block pair, which must then yield no windows for that shape.
        shape.lengths = {3, 8, 31, 32, 33, 63, 64, 65, 130, 700, 2500};
        for (std::size_t t = 0; t < 20; ++t) shape.lengths.push_back(90 + 157 * t);
        shape.primers = 0;
        shape.ambiguity = ambiguity;
        // The N runs shrink with the ambiguity, so that the sparse case really leaves most runs of
        // windows concrete.
        shape.n_runs = ambiguity / 6;
        const FixtureText f = make_fixture(29, shape);
        std::vector<Template> list;
        for (std::size_t t = 0; t < f.templates.size(); ++t) list.emplace_back(f.templates[t], "t", f.regions[t]);
        const TemplateSet set(std::move(list), nullptr, Control{});
        for (const RegionRule rule : {RegionRule::within, RegionRule::anywhere}) {
            SCOPED_TRACE(::testing::Message() << "rule " << static_cast<int>(rule));
            SearchRules rules = with_mismatches(7);
            rules.max_n = 3;
            rules.region_rule = rule;
            const std::vector<SeedPlan> plans = {plan_seeds(primers[0], rules, 1), plan_seeds(primers[1], rules, 2)};
            // Both plans must exist before their layouts are taken; seven mismatches is the most
            // that block pairs accept.
            ASSERT_EQ(plans[0].kind, 1u);
            ASSERT_EQ(plans[1].kind, 2u);
            // The nine shapes are the one-base key and eight pair shapes: 64 bases cut in nine
            // pieces start at 0, 7, 14 and so on to 56, so the gaps are the multiples of 7 up to
            // 56.
            expect_plain_tables(set, plans, 64, rules, 9);
        }
    }
}
