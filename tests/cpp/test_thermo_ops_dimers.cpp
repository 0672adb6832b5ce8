// Dimers and binding energies over IUPAC variants, one query and many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "message_of.hpp"
#include "thermo/dimers.hpp"
#include "thermo/duplex.hpp"
#include "thermo_strands.hpp"

using keldra::Alignment;
using keldra::BindingPair;
using keldra::Dimer;
using keldra::DimerQuery;
using keldra::ThermoConditions;
using thermo_test::standard_conditions;

namespace {

// Scales the engine's free energy by 1/1000 to match the results under test. A missing record
// becomes 0, so the loops below can take a minimum over all pairs without testing each one. A
// positive energy passes through unclamped.
double duplex_energy(const std::string& a, const std::string& b, const ThermoConditions& c,
                     Alignment alignment = Alignment::any) {
    const auto record = keldra::duplex(a, b, c, alignment);
    return record ? record->free_energy / 1000 : 0;
}

// One pair at standard conditions. The null stop signal means that a missing result here comes
// from the limits on length, variants or pairs and not from an interruption.
std::optional<Dimer> dimer(const std::string& a, const std::string& b, bool draw = false, bool fixed_end = false) {
    return keldra::dimer(a, b, standard_conditions(), draw, nullptr, fixed_end);
}

// The pool lives for one call, so each test picks its own thread count. The default control sets
// no deadline and no cancel flag.
std::vector<std::optional<Dimer>> on_pool(const std::vector<DimerQuery>& queries, bool draw, bool fixed_end,
                                          unsigned threads = 2, const keldra::Control& control = {}) {
    keldra::ThreadPool pool(threads);
    return keldra::dimers(queries, standard_conditions(), draw, pool, control, fixed_end);
}

// The single-pair function works on base masks, so the texts are converted here. The call for many
// pairs below takes the texts themselves and reports bad letters with a query number.
std::optional<double> binding(const std::string& primer, const std::string& site,
                              const ThermoConditions& c = standard_conditions()) {
    return keldra::binding_energy(keldra::base_masks(primer, "p"), keldra::base_masks(site, "s"), c);
}

// Returns plain doubles, so a pair without a result shows up as NaN where the single call gives an
// empty optional.
std::vector<double> energies_on_pool(const std::vector<BindingPair>& pairs, unsigned threads = 2) {
    keldra::ThreadPool pool(threads);
    return keldra::binding_energies(pairs, standard_conditions(), pool, {});
}

// The last 12 bases of p20 (AGCTAGCTAGGA) are the reverse complement of the first 12 of q20, and
// ACGT at the other ends pairs too. Bases 6 to 8 of p20 lie opposite T and mismatch, so the duplex
// is stable but not perfect.
const std::string p20 = "ACGTACGTAGCTAGCTAGGA";
const std::string q20 = "TCCTAGCTAGCTTTTTACGT";

} // namespace

TEST(ThermoDimers, ConcretePairsTakeTheEngineDuplex) {
    const ThermoConditions c = standard_conditions();
    const std::optional<Dimer> plain = dimer(p20, q20);
    ASSERT_TRUE(plain.has_value());
    // Compared without tolerance: the dimer has to be the engine's own value after the same
    // division by 1000.
    EXPECT_EQ(plain->free_energy, duplex_energy(p20, q20, c));
    // Rules out that both sides of the comparison above are merely the 0 that stands for no
    // duplex.
    EXPECT_LT(plain->free_energy, 0);
    EXPECT_EQ(plain->structure, "");

    // With drawing, energy and structure are held against one drawn engine result, so the two
    // belong to the same duplex.
    const std::optional<Dimer> drawn = dimer(p20, q20, true);
    const std::optional<keldra::DrawnStructure> engine = keldra::duplex_drawn(p20, q20, c);
    ASSERT_TRUE(drawn && engine);
    EXPECT_EQ(drawn->free_energy, engine->energies.free_energy / 1000);
    EXPECT_EQ(drawn->structure, engine->structure);

    // A fixed end belongs to the first text, so swapping the texts asks another question. Both
    // orders are checked, each against its own engine call.
    EXPECT_EQ(dimer(p20, q20, false, true)->free_energy, duplex_energy(p20, q20, c, Alignment::first_end));
    EXPECT_EQ(dimer(q20, p20, false, true)->free_energy, duplex_energy(q20, p20, c, Alignment::first_end));

    // No duplex below 0: free energy 0 and no drawing.
    const std::optional<Dimer> none = dimer("AAAAAAAA", "AAAAAAAA", true);
    // A pair that does not bind still has a result. An empty optional is kept for queries that are
    // over a limit, empty or stopped.
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->free_energy, 0);
    EXPECT_EQ(none->structure, "");
}

TEST(ThermoDimers, DegeneratePairsTakeTheirMostStableVariants) {
    const ThermoConditions c = standard_conditions();
    // R stands for A or G and Y for C or T, so the two texts give 2 x 2 = 4 concrete pairs.
    const std::string a = "ACGTACGTAGCTAGCTAGRA";
    const std::string b = "TCCTAGCTAGCTAYGTACGT";
    // Starting from 0 gives the minimum the same ceiling as a dimer, which reports 0 when no pair
    // of variants falls below it.
    double best = 0;
    for (const std::string x : {"ACGTACGTAGCTAGCTAGAA", "ACGTACGTAGCTAGCTAGGA"})
        for (const std::string y : {"TCCTAGCTAGCTACGTACGT", "TCCTAGCTAGCTATGTACGT"})
            best = std::min(best, duplex_energy(x, y, c));
    EXPECT_EQ(dimer(a, b)->free_energy, best);
    EXPECT_EQ(dimer(a, b, true)->free_energy, best);

    // A text with itself: each unordered pair of variants is one of the pairs.
    const std::string s = "GGATCCRYGGATCC";
    // RY expands to AC, AT, GC and GT, four variants that form 4 + 3 + 2 + 1 = 10 unordered pairs.
    const std::vector<std::string> self = {"GGATCCACGGATCC", "GGATCCATGGATCC", "GGATCCGCGGATCC", "GGATCCGTGGATCC"};
    best = 0;
    // Starting j at i keeps each variant paired with itself and skips mirrored pairs, which is
    // enough because order does not count with a free end.
    for (std::size_t i = 0; i < self.size(); ++i)
        for (std::size_t j = i; j < self.size(); ++j) best = std::min(best, duplex_energy(self[i], self[j], c));
    EXPECT_EQ(dimer(s, s)->free_energy, best);
}

TEST(ThermoDimers, LimitsOfLengthsVariantsAndPairs) {
    // 20 + 20 + 20 bases: exactly the longest text that still gets a result.
    const std::string sixty = p20 + q20 + p20;
    struct Case {
        std::string a, b;
        bool result;
    };
    // The rows sit on both sides of each limit. 4096 pairs pass, while 1024 x 8 = 8192 and 81 x 64
    // = 5184 do not. Eleven N give 4^11 = 4194304 variants, too many even against a single
    // concrete partner. Texts of 60 bases pass, and 61 are refused in either place.
    const std::vector<Case> cases = {
        {"", p20, false},
        {p20, "", false},
        {"ACGTNNNACG", "CGTNNNACGT", true},          // 64 x 64 = 4096 pairs
        {"ACGTNNNNNACG", "CGTNCGTA", true},          // 1024 x 4
        {"ACGTNNNNNACG", "CGTNMGTA", false},         // 1024 x 8
        {"ACGTBBBBACG", "CGTNNNACGT", false},        // 81 x 64
        {"NNNNNNNNNNN", "ACGT", false},              // 4^11 variants
        {sixty, q20, true},
        {sixty + "A", q20, false},
        {q20, sixty + "A", false},
    };
    // A query over a limit is answered with an empty optional, not an exception, so asking for
    // has_value is enough.
    for (const Case& k : cases) EXPECT_EQ(dimer(k.a, k.b).has_value(), k.result) << k.a << " " << k.b;
}

TEST(ThermoDimers, AFixedEndCannotBeDrawn) {
    EXPECT_EQ(message_of([] { dimer(p20, q20, true, true); }), "no drawing of a structure with a fixed end");
    // Queries that the limits leave without a result return before the test.
    EXPECT_FALSE(dimer("", q20, true, true).has_value());
    // Too many variants end the query in the same way as an empty text, ahead of the check on
    // drawing.
    EXPECT_FALSE(dimer("NNNNNNNNNNN", q20, true, true).has_value());
    // The first query is empty and returns without error, so the message carries number 2, counted
    // from 1.
    EXPECT_EQ(message_of([] { on_pool({{"", "A"}, {p20, q20}}, true, true); }),
              "query 2: no drawing of a structure with a fixed end");
}

TEST(ThermoDimers, OrderOfAPairMattersOnlyWithDrawingOrFixedEnd) {
    // The 3' tail of the first text cannot pair, that of the second can.
    const std::string tailed = p20 + "CCCC";
    // The third query repeats the first, so a result shared between equal queries must also reach
    // the later place.
    const std::vector<DimerQuery> queries = {{tailed, q20}, {q20, tailed}, {tailed, q20}};
    const auto unordered = on_pool(queries, false, false);
    ASSERT_TRUE(unordered[0] && unordered[1] && unordered[2]);
    // Without drawing or a fixed end the two orders may share one computation, and the energies
    // are equal to the last bit.
    EXPECT_EQ(unordered[1]->free_energy, unordered[0]->free_energy);
    EXPECT_EQ(unordered[0]->free_energy, dimer(tailed, q20)->free_energy);

    const auto fixed = on_pool(queries, false, true);
    EXPECT_EQ(fixed[0]->free_energy, dimer(tailed, q20, false, true)->free_energy);
    EXPECT_EQ(fixed[1]->free_energy, dimer(q20, tailed, false, true)->free_energy);
    // A greater free energy is a less stable duplex. With the tailed text first, the fixed end is
    // the CCCC that finds no partner, and that costs stability.
    EXPECT_GT(fixed[0]->free_energy, fixed[1]->free_energy);

    const auto drawn = on_pool(queries, true, false);
    EXPECT_EQ(drawn[0]->structure, dimer(tailed, q20, true)->structure);
    EXPECT_EQ(drawn[1]->structure, dimer(q20, tailed, true)->structure);
    // The drawing depends on which text comes first. If swapped pairs shared one result here, one
    // of the two queries would get the drawing of the other order.
    EXPECT_NE(drawn[0]->structure, drawn[1]->structure);
    EXPECT_EQ(drawn[2]->structure, drawn[0]->structure);
    EXPECT_TRUE(on_pool({}, false, false).empty());
}

TEST(ThermoDimers, AnInvalidTextNamesItsFirstQueryWhateverTheThreadCount) {
    EXPECT_EQ(message_of([] { on_pool({{p20, q20}, {"ACGT", "ACJT"}}, false, false); }),
              "query 2: sequence 'primer': invalid symbol 'J' at position 3");
    std::vector<std::string> texts;
    // A fixed seed makes the texts the same on each run, so the expected query number stays valid.
    std::mt19937 rng(9);
    for (int k = 0; k < 500; ++k) texts.push_back(thermo_test::random_strand(rng, 8));
    texts[123] = "ACGU";
    // This one is first met in query 400, as its second text. It must lose to the U of query 123
    // even if another thread reads it earlier.
    texts[400] = "ACGZ";
    std::vector<DimerQuery> queries;
    // Each text is the second of one query and the first of the next. The modulo closes the ring,
    // pairing text 499 with text 0.
    for (std::size_t k = 0; k < texts.size(); ++k) queries.push_back({texts[k], texts[(k + 1) % texts.size()]});
    // Text 123 (0-based) is first named by query 123 (1-based), as its second text.
    for (unsigned threads : {1u, 4u, 8u})
        EXPECT_EQ(message_of([&] { on_pool(queries, false, false, threads); }),
                  "query 123: sequence 'primer': invalid symbol 'U' at position 4")
            << threads;
}

TEST(ThermoDimers, DeadlineDuringALargeCall) {
    std::vector<std::string> texts;
    std::mt19937 rng(6);
    for (int k = 0; k < 400; ++k) texts.push_back(thermo_test::random_strand(rng, 60));
    std::vector<DimerQuery> queries;
    // The upper triangle with its diagonal gives 400 x 401 / 2 = 80200 queries, which keeps the
    // same unordered pair of indices from being listed twice.
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i; j < texts.size(); ++j) queries.push_back({texts[i], texts[j]});
    keldra::Control soon;
    // Polling every 5 ms is finer than the 20 ms deadline.
    soon.poll_ms = 5;
    const auto start = std::chrono::steady_clock::now();
    soon.deadline = start + std::chrono::milliseconds(20);
    // Seconds of work: the deadline passes inside the call however it is scheduled.
    EXPECT_THROW(on_pool(queries, false, false, 2, soon), keldra::TimedOut);
}

// The stop signal is polled between the variant pairs of one query.
TEST(ThreadedDimerStop, AStopEndsOneLongQueryPromptly) {
    // 4096 pairs of 60-mers: about a second of work on one thread.
    const std::string a = p20 + "NNN" + q20 + std::string(17, 'A');
    const std::string b = q20 + "NNN" + p20 + std::string(17, 'C');
    std::atomic<bool> flag{false};
    const keldra::Control control;
    // The signal holds pointers to the flag and the control, so both must outlive the calls that
    // use it.
    const keldra::StopSignal signal{&flag, &control};
    // Raised before the call, which makes the outcome independent of timing. The single query
    // answers a stop with an empty optional, where a call on the pool throws.
    flag = true;
    EXPECT_FALSE(keldra::dimer(a, b, standard_conditions(), false, &signal, false).has_value());

    // Lowered again so that only the deadline can end the next call.
    flag = false;
    // A deadline that passes while the query works through its 4096 pairs
    // (however late the call starts, it is past before the last pair): the
    // query ends without a result.
    keldra::Control soon;
    soon.deadline = keldra::SteadyClock::now() + std::chrono::milliseconds(20);
    const keldra::StopSignal timed{&flag, &soon};
    EXPECT_FALSE(keldra::dimer(a, b, standard_conditions(), true, &timed, false).has_value());
}

TEST(ThermoBinding, ConcretePerfectSitesTakeTheDuplexWithTheReverseComplement) {
    const ThermoConditions c = standard_conditions();
    // A site is written in the direction of the primer, so a perfect site is the primer's own text
    // and the strand it binds is the reverse complement.
    for (const std::string& p : {p20, q20, std::string("GGATCCGCGT")})
        EXPECT_EQ(binding(p, p), duplex_energy(p, thermo_test::reverse_complement(p), c)) << p;
    // A site that differs: the primer against the reverse complement of the site.
    const std::string site = "ACGTACGTAGCTTGCTAGGA";
    // The site differs from p20 only at base 13, T for A. Its reverse complement has an A there,
    // so the duplex carries one A-A mismatch.
    EXPECT_EQ(binding(p20, site), duplex_energy(p20, thermo_test::reverse_complement(site), c));
}

TEST(ThermoBinding, DegenerateSitesTakeTheirPairs) {
    const ThermoConditions c = standard_conditions();
    // R against R: all four pairs, among them the mismatches A-G and G-A.
    double best = 0;
    // Both loops run over the two readings of R. The site's reading is reverse complemented before
    // it meets the primer.
    for (const std::string x : {"ACGTACGTAGCTAGCTAGAA", "ACGTACGTAGCTAGCTAGGA"})
        for (const std::string y : {"ACGTACGTAGCTAGCTAGAA", "ACGTACGTAGCTAGCTAGGA"})
            best = std::min(best, duplex_energy(x, thermo_test::reverse_complement(y), c));
    EXPECT_EQ(binding("ACGTACGTAGCTAGCTAGRA", "ACGTACGTAGCTAGCTAGRA"), best);
    // Too many pairs: only the matching choices remain.
    EXPECT_EQ(binding("NNNNNNACGT", "ACGTACACGT"), binding("ACGTACACGT", "ACGTACACGT"));
    // Even those are too many.
    EXPECT_FALSE(binding("NNNNNNACGT", "NNNNNNACGT").has_value());
}

TEST(ThermoBinding, LimitsAndLengths) {
    const std::string sixty = p20 + q20 + p20;
    EXPECT_TRUE(binding(sixty, sixty).has_value());
    EXPECT_FALSE(binding(sixty + "A", sixty + "A").has_value());
    EXPECT_FALSE(binding("", "").has_value());
    // Differing lengths are a mistake of the caller and throw, whereas empty or over-long pairs of
    // equal length just have no result.
    EXPECT_EQ(message_of([] { binding(p20, p20 + "A"); }), "a primer and its site differ in length");
}

TEST(ThermoBinding, AnEnergyAboveZeroIsKept) {
    // At 380 K even the perfect duplex of a 4-mer is unstable.
    ThermoConditions hot = standard_conditions();
    // The same conditions go to both sides below, so the changed temperature must reach the engine
    // through the binding call.
    hot.temperature = 380;
    const std::optional<double> e = binding("ACGT", "ACGT", hot);
    ASSERT_TRUE(e.has_value());
    // Differs from a dimer, which reports 0 in such a case. The check also ensures that the
    // equality below compares a real record and not the 0 for a missing one.
    EXPECT_GT(*e, 0);
    EXPECT_EQ(*e, duplex_energy("ACGT", "ACGT", hot));
}

TEST(ThermoBinding, ManyPairs) {
    // Places 0 and 3 hold the same pair, place 1 has too many pairs even after reduction, and
    // place 2 is empty.
    const std::vector<BindingPair> pairs = {{p20, p20}, {"NNNNNNACGT", "NNNNNNACGT"}, {"", ""}, {p20, p20}, {q20, q20}};
    const std::vector<double> got = energies_on_pool(pairs);
    ASSERT_EQ(got.size(), pairs.size());
    EXPECT_EQ(got[0], *binding(p20, p20));
    // NaN is unequal to itself, so a pair without result has to be tested with isnan.
    EXPECT_TRUE(std::isnan(got[1]));
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], got[0]);
    EXPECT_EQ(got[4], *binding(q20, q20));
    EXPECT_TRUE(energies_on_pool({}).empty());
}

TEST(ThermoBinding, ErrorsNameTheSequenceByItsQuery) {
    EXPECT_EQ(message_of([] { energies_on_pool({{p20, p20}, {"ACGT", "ACGT"}, {"ACGX", "ACGT"}}); }),
              "sequence 'primer 3': invalid symbol 'X' at position 4");
    // The site is read first; a repeated pair is named by its first query.
    EXPECT_EQ(message_of([] { energies_on_pool({{"ACGT", "ACGT"}, {"AUGX", "AGGU"}, {"AUGX", "AGGU"}}); }),
              "sequence 'site 2': invalid symbol 'U' at position 4");
    // This message carries no query number, unlike those about invalid symbols.
    EXPECT_EQ(message_of([] { energies_on_pool({{p20, p20}, {p20, q20 + "A"}}); }),
              "a primer and its site differ in length");
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (int k = 0; k < 700; ++k) texts.push_back(thermo_test::random_strand(rng, 8));
    std::vector<BindingPair> many;
    for (const std::string& t : texts) many.push_back({t, t});
    // Index 321 is query 322, and the dash is its seventh letter. The invalid primer at index 650
    // comes later and must not be reported, whichever thread reaches it first.
    many[321].site = "ACGTAC-A";
    many[650].primer = "ACGTACGU";
    for (unsigned threads : {1u, 5u})
        EXPECT_EQ(message_of([&] { energies_on_pool(many, threads); }),
                  "sequence 'site 322': invalid symbol '-' at position 7")
            << threads;
}

// Results do not depend on the number of threads.
TEST(ThreadedThermoOps, ManyThreadsGiveTheResultsOfOne) {
    std::mt19937 rng(12);
    std::vector<std::string> texts;
    for (int k = 0; k < 24; ++k) texts.push_back(thermo_test::random_strand(rng, 12));
    // One degenerate text brings the search over variants into the comparison.
    texts[5][3] = 'R';
    std::vector<DimerQuery> queries;
    std::vector<BindingPair> pairs;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        // 5 and 24 have no common factor, so k * 5 + 1 modulo 24 makes each text the second one
        // exactly once, for example 2 for k = 5. No index meets itself.
        queries.push_back({texts[k], texts[(k * 5 + 1) % texts.size()]});
        pairs.push_back({texts[k], texts[k]});
    }
    const auto one = on_pool(queries, true, false, 1);
    const auto many = on_pool(queries, true, false, 4);
    for (std::size_t k = 0; k < queries.size(); ++k) {
        ASSERT_TRUE(one[k] && many[k]);
        EXPECT_EQ(many[k]->free_energy, one[k]->free_energy);
        EXPECT_EQ(many[k]->structure, one[k]->structure);
    }
    const std::vector<double> e1 = energies_on_pool(pairs, 1);
    const std::vector<double> e4 = energies_on_pool(pairs, 4);
    // Comparing whole vectors also demands that no entry is NaN, since NaN would make them
    // unequal.
    EXPECT_EQ(e1, e4);
}

// Thousands of queries with pairs repeated in both orders: every query gets
// what its own pair gives, taken in byte order when the order does not
// count, on any number of threads.
TEST(ThreadedThermoOps, RepeatedQueriesOnAnyNumberOfThreadsTakeTheirOwnPair) {
    std::mt19937 rng(22);
    std::vector<std::string> texts;
    // Lengths run from 10 to 13, so equal and unequal lengths both occur among the random pairs.
    for (int k = 0; k < 80; ++k) texts.push_back(thermo_test::random_strand(rng, 10 + k % 4));
    texts[3][5] = 'Y';
    std::vector<DimerQuery> queries;
    std::vector<BindingPair> pairs;
    // 80 texts form only 80 x 81 / 2 = 3240 unordered pairs, so 6000 queries must repeat some of
    // them.
    for (int k = 0; k < 6000; ++k) {
        const std::string& x = texts[rng() % texts.size()];
        const std::string& y = texts[rng() % texts.size()];
        queries.push_back({x, y});
        // A site must be as long as its primer or the call throws. So y is taken only when the
        // lengths agree, and x serves as its own site otherwise.
        pairs.push_back({x, rng() % 2 ? x : y.size() == x.size() ? y : x});
    }
    for (bool fixed_end : {false, true}) {
        std::vector<std::optional<Dimer>> want;
        for (const DimerQuery& q : queries) {
            // The energies are compared exactly, so the expected value is computed in the same
            // order of texts as on the pool: smaller text first with a free end, as given with a
            // fixed one.
            const bool swap = !fixed_end && q.second < q.first;
            want.push_back(keldra::dimer(swap ? q.second : q.first, swap ? q.first : q.second, standard_conditions(),
                                         false, nullptr, fixed_end));
        }
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            const auto got = on_pool(queries, false, fixed_end, threads);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < want.size(); ++k) {
                ASSERT_TRUE(got[k] && want[k]) << k;
                EXPECT_EQ(got[k]->free_energy, want[k]->free_energy) << k << " on " << threads;
            }
        }
    }
    std::vector<double> want;
    // Taking the value without a check relies on pairs of equal length, at most 13 bases and one
    // degenerate letter, which all have a result.
    for (const BindingPair& p : pairs) want.push_back(*binding(std::string(p.primer), std::string(p.site)));
    for (unsigned threads : {1u, 2u, 3u, 8u}) EXPECT_EQ(energies_on_pool(pairs, threads), want) << threads;

    // The invalid text that first appears earliest is named by that first query.
    queries[4500].second = queries[5300].first = "ACGU";
    // Index 4900 lies after index 4500, so the Z must lose to the U of query 4501.
    queries[4900].first = "ACGZ";
    pairs[4700].site = "ACGU";
    // Within one pair the site is read first, but across pairs the earlier query wins: the primer
    // of 4601 comes before the site of 4701. It is also shorter than its site, yet the symbol is
    // what gets reported.
    pairs[4600].primer = "ACG-";
    for (unsigned threads : {1u, 3u, 8u}) {
        EXPECT_EQ(message_of([&] { on_pool(queries, false, false, threads); }),
                  "query 4501: sequence 'primer': invalid symbol 'U' at position 4")
            << threads;
        EXPECT_EQ(message_of([&] { energies_on_pool(pairs, threads); }),
                  "sequence 'primer 4601': invalid symbol '-' at position 4")
            << threads;
    }
}
