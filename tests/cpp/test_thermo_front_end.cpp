// The front end: checks and their messages, what it hands the engine and
// what it makes of the engine's answers, and its use from many threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "thermo/duplex.hpp"
#include "thermo/thal_detail.hpp"
#include "thermo_strands.hpp"

using keldra::Alignment;
using keldra::ThermoConditions;
using thermo_test::standard_conditions;

namespace {

// NaN fails every ordered comparison, so a range check written only as "below zero" would let it
// through; the condition cases use both constants to probe that.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The result of the call is dropped, so a call that finds no structure still counts as accepted.
// Only std::invalid_argument is turned into text; another exception passes through and fails the
// test.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN with the same
// bits.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Two empty results are equal and an empty one never equals a full one. The first two lines must
// come first, because the comparison below dereferences both.
bool same(const std::optional<keldra::EnergyRecord>& x, const std::optional<keldra::EnergyRecord>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return same_bits(x->free_energy, y->free_energy) && same_bits(x->enthalpy, y->enthalpy) &&
           same_bits(x->entropy, y->entropy) && same_bits(x->melting_temperature, y->melting_temperature);
}

// The energies are wrapped in optionals to reuse the overload above, so they too are compared bit
// by bit.
bool same(const std::optional<keldra::DrawnStructure>& x, const std::optional<keldra::DrawnStructure>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return same(std::optional(x->energies), std::optional(y->energies)) && x->structure == y->structure;
}

} // namespace

TEST(ThermoFrontEnd, StrandChecksInArgumentOrder) {
    const ThermoConditions c = standard_conditions();
    const std::string length = "a strand has 1 to 10000 bases";
    const std::string letters = "strands consist of A, C, G and T: ";
    // One base past the limit of 10000.
    const std::string long_strand(10001, 'A');
    EXPECT_EQ(message_of([&] { keldra::duplex("", "ACGT", c, Alignment::any); }), length);
    // Both strands are wrong here, the second being empty, and the first one's letters are
    // reported: the first strand is checked completely before the second.
    EXPECT_EQ(message_of([&] { keldra::duplex("ACGU", "", c, Alignment::any); }), letters + "ACGU");
    // Lower case letters pass, since the message names the second strand.
    EXPECT_EQ(message_of([&] { keldra::duplex("acgt", "ACGN", c, Alignment::any); }), letters + "ACGN");
    EXPECT_EQ(message_of([&] { keldra::duplex(long_strand, "ACGT", c, Alignment::any); }), length);
    EXPECT_EQ(message_of([&] { keldra::duplex_drawn("AC GT", "ACGT", c); }), letters + "AC GT");
    EXPECT_EQ(message_of([&] { keldra::hairpin("", c); }), length);
    EXPECT_EQ(message_of([&] { keldra::hairpin_drawn("acgx", c); }), letters + "acgx");
    // Strands come before lengths, and lengths before conditions.
    ThermoConditions bad = c;
    bad.oligo = 0;
    // Three things are wrong at once: a U in the second strand, two strands above 60 bases and a
    // zero oligo concentration. The letters win.
    EXPECT_EQ(message_of([&] { keldra::duplex(std::string(61, 'A'), std::string(61, 'U'), bad, Alignment::any); }),
              letters + std::string(61, 'U'));
    // With valid letters the length of 61 is reported, not the zero concentration.
    EXPECT_EQ(message_of([&] { keldra::hairpin(std::string(61, 'A'), bad); }),
              "a folded strand may have at most 60 bases");
}

TEST(ThermoFrontEnd, LengthLimits) {
    const ThermoConditions c = standard_conditions();
    std::mt19937 rng(8);
    const std::string s61 = thermo_test::random_strand(rng, 61);
    // This is the partner of bases 30 to 49 of s61, so a duplex surely exists and the results
    // below hold a value.
    const std::string s20 = thermo_test::reverse_complement(s61.substr(30, 20));
    EXPECT_TRUE(keldra::duplex(s61, s20, c, Alignment::any));
    EXPECT_TRUE(keldra::duplex(s20, s61, c, Alignment::any));
    // Both limits are met exactly: 10000 bases for the longer strand and 60 for the shorter.
    EXPECT_TRUE(keldra::duplex(std::string(10000, 'A'), std::string(60, 'T'), c, Alignment::any));
    const std::string both = "one of two strands may have at most 60 bases";
    EXPECT_EQ(message_of([&] { keldra::duplex(s61, s61, c, Alignment::any); }), both);
    EXPECT_EQ(message_of([&] { keldra::duplex_drawn(s61, s61, c); }), both);
    const std::string folded = "a folded strand may have at most 60 bases";
    EXPECT_EQ(message_of([&] { keldra::hairpin(s61, c); }), folded);
    EXPECT_EQ(message_of([&] { keldra::hairpin_drawn(s61, c); }), folded);
    // A random strand need not fold, so only the absence of an exception is checked, not the
    // result.
    EXPECT_EQ(message_of([&] { keldra::hairpin(s61.substr(0, 60), c); }), "(accepted)");
}

TEST(ThermoFrontEnd, ConditionChecksInTheirOrder) {
    const std::string amounts =
        "concentrations must not be negative, the oligonucleotide concentration and the temperature must be positive";
    const std::string loop = "the longest loop must be 2 to 30 bases";
    const std::string cations = "there must be monovalent cations, or more divalent cations than dNTPs";
    struct Case {
        double mono, div, dntp, oligo, temperature;
        int max_loop;
        std::string message;
    };
    // Rows with two faults fix the order. A NaN temperature with a longest loop of 1 gives the
    // amounts message, and a loop of 31 without usable cations gives the loop message. Divalent
    // cations equal to the dNTPs (1.5 and 1.5) are not enough without monovalent ones, whereas 2
    // against 0.8 is. Negative zero is not below zero and passes.
    const Case cases[] = {
        {-1, 1.5, 0.6, 50, 310.15, 30, amounts}, {50, -0.1, 0.6, 50, 310.15, 30, amounts},
        {50, 1.5, nan_value, 50, 310.15, 30, amounts}, {inf, 1.5, 0.6, 50, 310.15, 30, amounts},
        {50, 1.5, 0.6, 0, 310.15, 30, amounts}, {50, 1.5, 0.6, inf, 310.15, 30, amounts},
        {50, 1.5, 0.6, 50, 0, 30, amounts}, {50, 1.5, 0.6, 50, inf, 30, amounts},
        {50, 1.5, 0.6, 50, nan_value, 1, amounts}, {50, 1.5, 0.6, 50, 310.15, 1, loop},
        {50, 1.5, 0.6, 50, 310.15, 31, loop}, {0, 1.5, 1.5, 50, 310.15, 31, loop},
        {0, 1.5, 1.5, 50, 310.15, 30, cations}, {0, 0, 0, 50, 310.15, 30, cations},
        {0, 2, 0.8, 50, 310.15, 30, "(accepted)"}, {50, 0, 0, 50, 310.15, 2, "(accepted)"},
        {-0.0, 1, 0, 1e-3, 1, 30, "(accepted)"},
    };
    for (const Case& k : cases) {
        // The values are assigned by position, so this list has to follow the field order of
        // ThermoConditions.
        ThermoConditions c{k.mono, k.div, k.dntp, k.oligo, k.temperature, k.max_loop};
        EXPECT_EQ(message_of([&] { keldra::duplex("GACCTGAGTC", "GACTCAGGTC", c, Alignment::any); }), k.message)
            << k.mono << " " << k.div << " " << k.dntp << " " << k.max_loop;
        // Folding must apply the same checks with the same messages, although it is another entry
        // point.
        EXPECT_EQ(message_of([&] { keldra::hairpin_drawn("GGGGAAAACCCC", c); }), k.message);
    }
}

TEST(ThermoFrontEnd, WhatTheEngineReports) {
    const ThermoConditions c = standard_conditions();
    const std::string a = "GACCTGAGTCAGTTCGA";
    const std::string b = "TCGAACTGACTCAGGTCAAAA";
    const struct {
        // Each alignment is paired with the engine's own type number. The value 7 matches none of
        // the three names above it and is expected to run as type 1.
        Alignment alignment;
        int type;
    } modes[] = {{Alignment::any, 1}, {Alignment::first_end, 2}, {Alignment::second_end, 3},
                 {static_cast<Alignment>(7), 1}};
    for (const auto& mode : modes) {
        const auto record = keldra::duplex(a, b, c, mode.alignment);
        const thermo_test::Outcome raw = thermo_test::run(a, b, thermo_test::arguments(mode.type, c));
        // A melting temperature of exactly 0 is how the engine says that it found nothing; the
        // front end turns that into an empty optional, so there is no record left to compare.
        if (raw.record.melting_temperature == 0) {
            EXPECT_FALSE(record) << mode.type;
            continue;
        }
        ASSERT_TRUE(record) << mode.type;
        // Exact equality is intended: the front end hands the engine's numbers on without rounding
        // or converting them.
        EXPECT_EQ(record->free_energy, raw.record.free_energy);
        EXPECT_EQ(record->enthalpy, raw.record.enthalpy);
        EXPECT_EQ(record->entropy, raw.record.entropy);
        EXPECT_EQ(record->melting_temperature, raw.record.melting_temperature);
    }

    const auto folded = keldra::hairpin("GGGGCAAAAGCCCC", c);
    // The engine folds a strand when it gets the same strand twice with type 4.
    const thermo_test::Outcome raw = thermo_test::run("GGGGCAAAAGCCCC", "GGGGCAAAAGCCCC", thermo_test::arguments(4, c));
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->enthalpy, raw.record.enthalpy);
    EXPECT_EQ(folded->melting_temperature, raw.record.melting_temperature);

    // The longest loop reaches the engine.
    ThermoConditions short_loops = c;
    short_loops.max_loop = 2;
    const std::string left = "GCCGCGGCCG", right = "CCGCGCGGCC";
    // The second strand pairs with left and right in full but has TTT between the two helices, a
    // bulge of three bases. With a longest loop of 2 the helices cannot be joined, so the free
    // energy is higher than under the standard limit.
    const std::string second = thermo_test::reverse_complement(right) + "TTT" + thermo_test::reverse_complement(left);
    EXPECT_LT(keldra::duplex(left + right, second, c, Alignment::any)->free_energy,
              keldra::duplex(left + right, second, short_loops, Alignment::any)->free_energy);

    EXPECT_FALSE(keldra::duplex("AAAA", "AAAA", c, Alignment::any));
    EXPECT_FALSE(keldra::hairpin("AAAAAAAA", c));
    EXPECT_FALSE(keldra::hairpin_drawn("AAAAAAAA", c));
    // ACGT is its own reverse complement, so two copies of this strand can pair there.
    EXPECT_FALSE(keldra::duplex_drawn("ACGTTGCA", "ACGTTGCA", c)->structure.empty());
}

TEST(ThermoFrontEnd, ExhaustedMemoryIsBadAlloc) {
    const ThermoConditions c = standard_conditions();
    // A count of 0 makes the engine's next allocation fail, and -1 turns the failures off again.
    // The reset comes before the return so that later calls, and later tests, run normally.
    const auto fails = [](auto&& call) {
        keldra::thal_detail::allocations_before_failure = 0;
        bool bad_alloc = false;
        try {
            call();
        } catch (const std::bad_alloc&) {
            bad_alloc = true;
        }
        keldra::thal_detail::allocations_before_failure = -1;
        return bad_alloc;
    };
    EXPECT_TRUE(fails([&] { keldra::duplex("GACCTGAGTC", "GACTCAGGTC", c, Alignment::any); }));
    EXPECT_TRUE(fails([&] { keldra::duplex_drawn("GACCTGAGTC", "GACTCAGGTC", c); }));
    EXPECT_TRUE(fails([&] { keldra::hairpin("GGGGAAAACCCC", c); }));
    EXPECT_TRUE(fails([&] { keldra::hairpin_drawn("GGGGAAAACCCC", c); }));
    // An ordinary call succeeds right after the failed ones, which shows that they left nothing
    // behind that blocks the engine.
    EXPECT_TRUE(keldra::hairpin("GGGGAAAACCCC", c));
}

TEST(ThreadedThermo, SameResultsOnEveryThread) {
    std::mt19937 rng(31);
    struct Query {
        std::string a;
        std::string b;
    };
    std::vector<Query> queries;
    for (int k = 0; k < 24; ++k) {
        // Lengths run from 15 to 34 bases, within the limit of 60 for folding. Even queries get a
        // damaged partner, odd ones an unrelated strand, so strong and weak pairings are mixed.
        const std::string a = thermo_test::random_strand(rng, 15 + static_cast<int>(rng() % 20));
        queries.push_back({a, k % 2 == 0 ? thermo_test::damaged_partner(rng, a, 2)
                                         : thermo_test::random_strand(rng, 20)});
    }
    const ThermoConditions c = standard_conditions();
    struct Results {
        std::vector<std::optional<keldra::EnergyRecord>> duplexes, hairpins;
        std::vector<std::optional<keldra::DrawnStructure>> drawn_duplexes, drawn_hairpins;
    };
    // The queries and conditions are only read and each call writes to its own Results, so the
    // threads share no changing data on the test's side.
    const auto compute = [&](Results& r) {
        for (const Query& q : queries) {
            r.duplexes.push_back(keldra::duplex(q.a, q.b, c, Alignment::any));
            r.hairpins.push_back(keldra::hairpin(q.a, c));
            r.drawn_duplexes.push_back(keldra::duplex_drawn(q.a, q.b, c));
            r.drawn_hairpins.push_back(keldra::hairpin_drawn(q.a, c));
        }
    };
    Results serial;
    compute(serial);
    // hardware_concurrency may return 0 when the number is unknown; the bounds turn 0 into 2
    // threads and 16 into 8.
    const unsigned count = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<Results> parallel(count);
    std::vector<std::thread> threads;
    // The vector already has its final size, so the elements do not move while threads write to
    // them. The index t is captured by value because the loop goes on changing it.
    for (unsigned t = 0; t < count; ++t) threads.emplace_back([&, t] { compute(parallel[t]); });
    // All threads must have finished before their results are read.
    for (std::thread& t : threads) t.join();
    for (const Results& r : parallel)
        for (std::size_t k = 0; k < queries.size(); ++k) {
            EXPECT_TRUE(same(r.duplexes[k], serial.duplexes[k])) << k;
            EXPECT_TRUE(same(r.hairpins[k], serial.hairpins[k])) << k;
            EXPECT_TRUE(same(r.drawn_duplexes[k], serial.drawn_duplexes[k])) << k;
            EXPECT_TRUE(same(r.drawn_hairpins[k], serial.drawn_hairpins[k])) << k;
        }
}
