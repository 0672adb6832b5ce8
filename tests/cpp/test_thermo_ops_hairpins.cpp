// The most stable hairpin of primers over their IUPAC variants.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "message_of.hpp"
#include "thermo/duplex.hpp"
#include "thermo/hairpins.hpp"
#include "thermo_strands.hpp"

using keldra::HairpinQuery;
using keldra::PrimerHairpin;
using keldra::ThermoConditions;
using thermo_test::standard_conditions;

namespace {

// Each query brings its own temperature, so the standard conditions supply only the
// concentrations. The default thread count is enough for tests that do not compare counts.
std::vector<std::optional<PrimerHairpin>> on_pool(const std::vector<HairpinQuery>& queries, bool drawn,
                                                  unsigned threads = 2) {
    keldra::ThreadPool pool(threads);
    return keldra::primer_hairpins(queries, standard_conditions(), drawn, pool, {});
}

} // namespace

TEST(ThermoHairpins, ConcretePrimersTakeTheFoldOfTheEngine) {
    const ThermoConditions c = standard_conditions();
    for (const std::string p : {"GGGGAAAACCCCTTTTGGGG", "ACGCGCATTTTGCGCGTACGATCG", "CCGGTTACCGG"}) {
        const std::optional<keldra::EnergyRecord> fold = keldra::hairpin(p, c);
        const std::optional<keldra::DrawnStructure> drawn = keldra::hairpin_drawn(p, c);
        ASSERT_TRUE(fold && drawn) << p;
        // The primers must really fold. One that does not is reported as 0, and the comparisons
        // with the engine would then test another case.
        ASSERT_LT(fold->free_energy, 0) << p;
        const std::optional<PrimerHairpin> plain = keldra::primer_hairpin(p, c, false);
        const std::optional<PrimerHairpin> with_structure = keldra::primer_hairpin(p, c, true);
        ASSERT_TRUE(plain && with_structure) << p;
        EXPECT_EQ(plain->free_energy, fold->free_energy / 1000) << p;
        // Without drawing the structure stays empty even though a fold was found.
        EXPECT_EQ(plain->structure, "") << p;
        EXPECT_EQ(with_structure->free_energy, drawn->energies.free_energy / 1000) << p;
        EXPECT_EQ(with_structure->structure, drawn->structure) << p;
        // The drawing has one character for each base of the primer.
        EXPECT_EQ(with_structure->structure.size(), p.size()) << p;
    }
}

TEST(ThermoHairpins, DegeneratePrimersTakeTheirMostStableVariant) {
    const ThermoConditions c = standard_conditions();
    // The second variant closes the longer stem.
    const std::string primer = "RGGCAAAAGCCC";
    // R reads as A or G. The G closes a fourth pair, GGGC with GCCC around AAAA, while the A
    // stands opposite C and leaves three.
    const std::vector<std::string> listed = {"AGGCAAAAGCCC", "GGGCAAAAGCCC"};
    double best = 0;
    std::string structure;
    for (const std::string& v : listed)
        if (const auto fold = keldra::hairpin_drawn(v, c); fold && fold->energies.free_energy / 1000 < best) {
            // Energy and structure are replaced together, so the expected drawing belongs to the
            // best variant.
            best = fold->energies.free_energy / 1000;
            structure = fold->structure;
        }
    ASSERT_LT(best, 0);
    // The best must come from the second variant. Otherwise code that looked only at the first one
    // would pass.
    ASSERT_LT(best, keldra::hairpin(listed[0], c)->free_energy / 1000);
    const std::optional<PrimerHairpin> got = keldra::primer_hairpin(primer, c, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->free_energy, best);
    EXPECT_EQ(got->structure, structure);
    // Leaving out the drawing must not change which variant wins or its energy.
    EXPECT_EQ(keldra::primer_hairpin(primer, c, false)->free_energy, best);
}

TEST(ThermoHairpins, LimitsAndPrimersThatDoNotFold) {
    const ThermoConditions c = standard_conditions();
    const std::string sixty = std::string(20, 'G') + std::string(20, 'A') + std::string(20, 'C');
    struct Case {
        std::string primer;
        bool result;
    };
    // Five N are 4^5 = 1024 variants and pass, six are 4096 and do not. A length of 60 passes and
    // 61 is refused, with or without degenerate letters.
    const std::vector<Case> cases = {{"", false},        {"NNNNN", true},          {"NNNNNN", false},
                                     {sixty, true},      {sixty + "A", false},     {std::string(61, 'N'), false}};
    for (const Case& k : cases) EXPECT_EQ(keldra::primer_hairpin(k.primer, c, true).has_value(), k.result) << k.primer;

    const std::optional<PrimerHairpin> flat = keldra::primer_hairpin("AAAAAAAA", c, true);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->free_energy, 0);
    // A drawn primer that does not fold gets a dot for each of its 8 bases. A dimer without a
    // duplex gets an empty drawing instead.
    EXPECT_EQ(flat->structure, "........");
    EXPECT_EQ(keldra::primer_hairpin("AAAAAAAA", c, false)->structure, "");
}

TEST(ThermoHairpins, QueriesAreDistinctByTextAndTemperature) {
    const std::string p = "GGGGAAAACCCCTTTTGGGG";
    // The first and last queries are equal and may share a result. The third has the same text at
    // another temperature, so a result looked up by text alone would be wrong for it.
    const std::vector<HairpinQuery> queries = {{p, 310.15}, {"ACGTACGTAC", 310.15}, {p, 330}, {p, 310.15}};
    const auto got = on_pool(queries, true);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(got[0] && got[2] && got[3]);
    EXPECT_EQ(got[3]->free_energy, got[0]->free_energy);
    EXPECT_EQ(got[3]->structure, got[0]->structure);
    // Warmer, the same stem is less stable.
    EXPECT_GT(got[2]->free_energy, got[0]->free_energy);
    // Only the energy moves between the two temperatures, the fold stays the same.
    EXPECT_EQ(got[2]->structure, got[0]->structure);
    ThermoConditions warm = standard_conditions();
    // Setting the temperature in the conditions must give what the temperature in the query gives.
    warm.temperature = 330;
    EXPECT_EQ(got[2]->free_energy, keldra::primer_hairpin(p, warm, true)->free_energy);
    EXPECT_TRUE(on_pool({}, false).empty());
}

TEST(ThermoHairpins, InvalidArgumentsNameTheirFirstQuery) {
    EXPECT_EQ(message_of([] { on_pool({{"ACGX", 310.15}}, false); }),
              "query 1: sequence 'primer': invalid symbol 'X' at position 4");
    // An empty primer has no result before its temperature is looked at.
    EXPECT_EQ(message_of([] { on_pool({{"", 0}, {"ACGT", 310.15}, {"ACGT", 0}, {"ACGT", 0}}, true, 3); }),
              "query 3: concentrations must not be negative, the oligonucleotide concentration and the temperature "
              "must be positive");
}

// Enough queries that the pool numbers them, with texts and temperatures
// repeated: every query gets what its own text at its own temperature gives.
TEST(ThreadedThermoHairpins, RepeatedQueriesOnAnyNumberOfThreadsTakeTheirOwnFold) {
    std::mt19937 rng(21);
    std::vector<std::string> texts;
    // Lengths run from 10 to 14.
    for (int k = 0; k < 120; ++k) texts.push_back(thermo_test::random_strand(rng, 10 + k % 5));
    // A degenerate text among the concrete ones, so some shared results come from a search over
    // variants.
    texts[7][4] = 'R';
    // A text known from the tests above to fold, so not every result depends on random strands.
    texts[8] = "GGGGAAAACCCCTTTTGGGG";
    const double temperatures[] = {310.15, 330};
    std::vector<HairpinQuery> queries;
    // 120 texts at 2 temperatures allow at most 240 distinct queries, so 6000 draws repeat them
    // many times. Both draws stand in a braced list, which is evaluated from left to right, and so
    // the fixed seed gives the same queries everywhere.
    for (int k = 0; k < 6000; ++k) queries.push_back({texts[rng() % texts.size()], temperatures[rng() % 2]});
    std::vector<std::optional<PrimerHairpin>> want;
    for (const HairpinQuery& q : queries) {
        ThermoConditions at = standard_conditions();
        at.temperature = q.temperature;
        // The expected values come from single calls without a pool, so they cannot share an error
        // in how the pool distributes results.
        want.push_back(keldra::primer_hairpin(q.sequence, at, true));
    }
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        const auto got = on_pool(queries, true, threads);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_TRUE(got[k] && want[k]) << k;
            EXPECT_EQ(got[k]->free_energy, want[k]->free_energy) << k << " on " << threads;
            EXPECT_EQ(got[k]->structure, want[k]->structure) << k << " on " << threads;
        }
    }
    // The invalid text that first appears earliest is named by that first query.
    queries[4500].sequence = queries[5200].sequence = "ACGU";
    // Index 4800 lies between the two places of ACGU. It is later than 4500, so query 4501 is
    // still the one named.
    queries[4800].sequence = "ACGZ";
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_EQ(message_of([&] { on_pool(queries, false, threads); }),
                  "query 4501: sequence 'primer': invalid symbol 'U' at position 4")
            << threads;
}
