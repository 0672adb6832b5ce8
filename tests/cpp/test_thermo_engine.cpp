// The alignment engine's duplexes: entry checks, energies against the
// nearest-neighbour sums, end types, loops, long targets, the fast candidate
// paths against the plain enumeration, and exhausted memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thermo/thal.hpp"
#include "thermo/thal_detail.hpp"
#include "thermo/thal_tables.hpp"
#include "thermo_strands.hpp"

using namespace thermo_test;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

void expect_same_bits(const Outcome& x, const Outcome& y, const std::string& what) {
    EXPECT_STREQ(x.record.message, y.record.message) << what;
    EXPECT_EQ(std::memcmp(&x.record.melting_temperature, &y.record.melting_temperature, sizeof(double)), 0) << what;
    EXPECT_EQ(std::memcmp(&x.record.free_energy, &y.record.free_energy, sizeof(double)), 0) << what;
    EXPECT_EQ(std::memcmp(&x.record.entropy, &y.record.entropy, sizeof(double)), 0) << what;
    EXPECT_EQ(std::memcmp(&x.record.enthalpy, &y.record.enthalpy, sizeof(double)), 0) << what;
    EXPECT_EQ(x.record.end_first, y.record.end_first) << what;
    EXPECT_EQ(x.record.end_second, y.record.end_second) << what;
    EXPECT_EQ(x.drawing, y.drawing) << what;
}

Outcome run_plain(const std::string& first, const std::string& second, const AlignmentArgs& args, int mode) {
    keldra::thal_detail::plain_enumeration = true;
    Outcome o = run(first, second, args, mode);
    keldra::thal_detail::plain_enumeration = false;
    return o;
}

} // namespace

TEST(ThermoEngine, PerfectDuplexesMatchTheNearestNeighbourSums) {
    std::mt19937 rng(7);
    std::vector<std::string> strands = {"ACGTACGTAGCTAGCTAGGA", "GGATCC", "AATT", "CG", "ATGCAT", "GCGCGCGCGC"};
    for (int length : {2, 3, 7, 12, 18, 25, 36, 47, 60}) strands.push_back(random_strand(rng, length));
    for (int half : {4, 5, 10, 30}) {
        const std::string x = random_strand(rng, half);
        strands.push_back(x + reverse_complement(x));  // self-complementary
    }
    std::vector<keldra::ThermoConditions> conditions(4, standard_conditions());
    conditions[1].div = 0;
    conditions[1].dntp = 0;
    conditions[2].mono = 0;
    conditions[2].div = 3;
    conditions[2].dntp = 0.8;
    conditions[2].oligo = 250;
    conditions[3].temperature = 333.15;
    conditions[3].mono = 120;
    for (const keldra::ThermoConditions& c : conditions)
        for (const std::string& s : strands) {
            const Outcome o = run(s, reverse_complement(s), arguments(1, c));
            const Energies e = perfect_duplex(s, c);
            ASSERT_STREQ(o.record.message, "") << s;
            EXPECT_EQ(o.record.enthalpy, e.dh) << s;
            EXPECT_NEAR(o.record.entropy, e.ds, 1e-9) << s;
            EXPECT_NEAR(o.record.free_energy, e.dg, 1e-9) << s;
            EXPECT_NEAR(o.record.melting_temperature, e.tm, 1e-9) << s;
            EXPECT_EQ(o.record.end_first, static_cast<int>(s.size())) << s;
            EXPECT_EQ(o.record.end_second, static_cast<int>(s.size())) << s;
        }
}

TEST(ThermoEngine, SymmetricDuplexesNeedTheSameSelfComplementaryStrandTwice) {
    const keldra::ThermoConditions c = standard_conditions();
    // ACGT with itself: the concentration term of one strand and -1.4.
    const Outcome same = run("ACGT", "ACGT", arguments(1));
    const Energies e = perfect_duplex("ACGT", c);
    EXPECT_NEAR(same.record.entropy, e.ds, 1e-12);
    EXPECT_NEAR(same.record.melting_temperature, e.dh / (e.ds + 1.987 * std::log(50 / 1e9)) - 273.15, 1e-9);
    // Upper-casing comes first, so a lower-case copy is still the same strand.
    const Outcome lowered = run("ACGT", "acgt", arguments(1));
    EXPECT_EQ(lowered.record.melting_temperature, same.record.melting_temperature);
    // The same helix against a strand that only differs beyond it is not
    // symmetric: the entropy keeps its -1.4 and the concentration term its 4e9.
    const Outcome other = run("ACGT", "ACGTA", arguments(1));
    ASSERT_STREQ(other.record.message, "");
    EXPECT_NE(other.record.melting_temperature, same.record.melting_temperature);
}

TEST(ThermoEngine, EntryChecksInTheirOrder) {
    const std::string s20(20, 'A');
    const std::string s60(60, 'C');
    const std::string s61(61, 'G');
    const std::string s10000(10000, 'T');
    const std::string s10001(10001, 'T');
    struct Case {
        const char* first;
        const char* second;
        int type;
        double mono;
        double div;
        double dntp;
        const char* message;
        double melting;
    };
    const Case cases[] = {
        {nullptr, "ACGT", 1, 50, 0, 0, "NULL first sequence", -inf},
        {"ACGT", nullptr, 1, 50, 0, 0, "NULL second sequence", -inf},
        {nullptr, nullptr, 7, 0, 0, 0, "NULL first sequence", -inf},
        {s61.c_str(), s20.c_str(), 4, 50, 0, 0, "Sequence longer than 60 for hairpin calculation", -inf},
        {s61.c_str(), s20.c_str(), 4, 0, 0, 0, "Sequence longer than 60 for hairpin calculation", -inf},
        {s20.c_str(), s10001.c_str(), 4, 50, 0, 0,
         "Target sequence length > maximum allowed (10000) in thermodynamic alignment (2)", -inf},
        {s61.c_str(), s61.c_str(), 1, 50, 0, 0, "Both sequences longer than 60 for thermodynamic alignment", -inf},
        {s10001.c_str(), s10001.c_str(), 2, 50, 0, 0, "Both sequences longer than 60 for thermodynamic alignment",
         -inf},
        {s10001.c_str(), s20.c_str(), 1, 50, 0, 0,
         "Target sequence length > maximum allowed (10000) in thermodynamic alignment (1)", -inf},
        {s60.c_str(), s10001.c_str(), 3, 50, 0, 0,
         "Target sequence length > maximum allowed (10000) in thermodynamic alignment (2)", -inf},
        {s61.c_str(), s61.c_str(), 9, 50, 0, 0, "Both sequences longer than 60 for thermodynamic alignment", -inf},
        {s20.c_str(), s20.c_str(), 0, 50, 0, 0, "Illegal type", -inf},
        {s20.c_str(), s20.c_str(), 5, 0, 0, 0, "Illegal type", -inf},
        {s20.c_str(), s20.c_str(), 1, 0, 0, 0, "Salt concentration too low for the salt correction", -inf},
        {s20.c_str(), s20.c_str(), 1, 0, 0.5, 0.6, "Salt concentration too low for the salt correction", -inf},
        {s20.c_str(), s20.c_str(), 4, -1, 0, 0, "Salt concentration too low for the salt correction", -inf},
        {"", s20.c_str(), 1, 50, 0, 0, "Empty first sequence", 0},
        {"", "", 1, 50, 0, 0, "Empty first sequence", 0},
        {s20.c_str(), "", 2, 50, 0, 0, "Empty second sequence", 0},
        {"", "", 4, 50, 0, 0, "Empty first sequence", 0},
    };
    for (const Case& c : cases) {
        AlignmentArgs args = arguments(c.type);
        args.monovalent = c.mono;
        args.divalent = c.div;
        args.dntp = c.dntp;
        AlignmentResult r{};
        r.free_energy = 12345;
        r.drawing = reinterpret_cast<char*>(&r);
        thal(c.first, c.second, &args, 4, &r);
        EXPECT_STREQ(r.message, c.message);
        EXPECT_EQ(r.melting_temperature, c.melting) << c.message;
        EXPECT_EQ(r.free_energy, 12345) << c.message;
        EXPECT_EQ(r.drawing, nullptr) << c.message;
    }

    AlignmentResult r{};
    thal("ACGT", "ACGT", nullptr, 0, &r);
    EXPECT_STREQ(r.message, "NULL 'in' pointer");
    EXPECT_EQ(r.melting_temperature, -inf);
    const AlignmentArgs args = arguments(1);
    thal("ACGT", "ACGT", &args, 0, nullptr);  // nothing to report into: no effect

    // At the limits everything is accepted: one strand of 10000 bases with one
    // of 60, and a fold of 60 bases.
    EXPECT_STREQ(run(s10000, s60, arguments(1)).record.message, "");
    EXPECT_STREQ(run(s60, s10000, arguments(3)).record.message, "");
    EXPECT_STREQ(run(s60, s10000, arguments(4)).record.message, "");
}

TEST(ThermoEngine, StrandsWithoutPairsHaveNoStructure) {
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {"AAAAAAAA", "AAAAAAAA"}, {"NNNN", "ACGT"}, {"GGGG", "TTTT"}, {"A", "A"}, {"x", "y"}}) {
        const Outcome o = run(first, second, arguments(1), 4);
        EXPECT_STREQ(o.record.message, "") << first;
        EXPECT_EQ(o.record.melting_temperature, 0) << first;
        EXPECT_TRUE(std::isnan(o.record.free_energy)) << first;
        EXPECT_EQ(o.record.end_first, -1) << first;
        EXPECT_FALSE(o.drawn) << first;
    }
}

TEST(ThermoEngine, EndTypesAskForTheLastBaseOfOneStrand) {
    // The last A of the first strand finds no T in the second.
    const std::string first = "GGGCCCGGGCCCA";
    const std::string second = "GGGCCCGGGCCC";
    const Outcome any = run(first, second, arguments(1));
    EXPECT_GT(any.record.melting_temperature, 0);
    const Outcome first_end = run(first, second, arguments(2));
    EXPECT_EQ(first_end.record.melting_temperature, 0);
    EXPECT_TRUE(std::isnan(first_end.record.free_energy));
    // Type 3 asks the same of the second strand, which it aligns as the first.
    const Outcome second_end = run(second, first, arguments(3));
    expect_same_bits(second_end, first_end, "type 3 mirrors type 2");

    std::mt19937 rng(11);
    for (int k = 0; k < 20; ++k) {
        const std::string a = random_strand(rng, 12 + static_cast<int>(rng() % 20));
        const std::string b = damaged_partner(rng, a, 3) + random_strand(rng, 4);
        const Outcome two = run(a, b, arguments(2), 4);
        expect_same_bits(run(b, a, arguments(3), 4), two, a + " " + b);
        if (two.record.melting_temperature != 0) {
            EXPECT_EQ(two.record.end_first, static_cast<int>(a.size()));
        }
        // Asking for an end can only make the duplex less stable.
        const Outcome one = run(a, b, arguments(1));
        if (two.record.melting_temperature != 0) {
            EXPECT_LE(one.record.free_energy, two.record.free_energy + 1e-9);
        }
    }
}

// A duplex of two helices joined by one loop, priced by hand from the
// tables: `inner` is the last base of the left helix on the first strand.
TEST(ThermoEngine, LoopsArePricedByTheirKind) {
    const keldra::ThermoConditions c = standard_conditions();
    const double salt = salt_term(c);
    // Neither helix is self-complementary.
    const std::string left = "GCCGCGCC";
    const std::string right = "CGGCCGCG";
    auto comp = [](const std::string& s) {
        std::string r = s;
        for (char& x : r) x = complement(x);
        return r;
    };
    struct Case {
        std::string top;      // unpaired bases on the first strand
        std::string bottom;   // unpaired bases on the (reversed) second strand
    };
    const Case cases[] = {{"", "AA"}, {"AA", ""}, {"", "A"}, {"A", "A"}, {"AA", "AA"}, {"CAA", "A"}, {"AA", "AAA"}};
    for (const Case& k : cases) {
        const std::string a = left + k.top + right;
        const std::string b = comp(left) + k.bottom + comp(right);  // reversed second strand
        const std::string second(b.rbegin(), b.rend());
        const Outcome o = run(a, second, arguments(1), 4);
        ASSERT_STREQ(o.record.message, "");

        // Both helices with their stacks, the two strand ends, initiation.
        const Energies whole_left = perfect_duplex(left, c);
        const Energies whole_right = perfect_duplex(right, c);
        double dh = whole_left.dh + whole_right.dh - 200;
        double ds = whole_left.ds + whole_right.ds + 5.6 - 2e-11 + salt;
        // The helix ends at the loop count only through the loop's terms.
        auto at_h = [](char x) { return x == 'A' || x == 'T' ? 2200.0 : 0.0; };
        auto at_s = [](char x) { return x == 'A' || x == 'T' ? 6.9 : 1e-11; };
        dh -= at_h(left.back()) + at_h(right.front());
        ds -= at_s(left.back()) + at_s(right.front());
        const int x1 = code(left.back()), y1 = code(complement(left.back()));
        const int x2 = code(right.front()), y2 = code(complement(right.front()));
        const std::size_t l1 = k.top.size(), l2 = k.bottom.size();
        if (l1 == 0 || l2 == 0) {
            const std::size_t size = l1 + l2;
            ds += bulgeLoopEntropies[size - 1];
            if (size == 1) {
                dh += stackEnthalpies[x1][x2][y1][y2];
                ds += stackEntropies[x1][x2][y1][y2];
            } else {
                dh += atpH[x1][y1] + atpH[x2][y2];
                ds += atpS[x1][y1] + atpS[x2][y2];
            }
        } else if (l1 == 1 && l2 == 1) {
            const int t = code(k.top[0]), u = code(k.bottom[0]);
            dh += stackint2Enthalpies[x1][t][y1][u] + stackint2Enthalpies[y2][u][x2][t];
            ds += stackint2Entropies[x1][t][y1][u] + stackint2Entropies[y2][u][x2][t];
        } else {
            const int t1 = code(k.top.front()), u1 = code(k.bottom.front());
            const int t2 = code(k.top.back()), u2 = code(k.bottom.back());
            dh += interiorLoopEnthalpies[l1 + l2 - 1] + tstack2Enthalpies[x1][t1][y1][u1] +
                  tstack2Enthalpies[y2][u2][x2][t2];
            ds += interiorLoopEntropies[l1 + l2 - 1] + tstack2Entropies[x1][t1][y1][u1] +
                  tstack2Entropies[y2][u2][x2][t2] - 0.9672738997259391 * std::abs(double(l1) - double(l2));
        }
        EXPECT_NEAR(o.record.enthalpy, dh, 1e-9) << k.top << "/" << k.bottom << "\n" << o.drawing;
        EXPECT_NEAR(o.record.entropy, ds, 1e-9) << k.top << "/" << k.bottom << "\n" << o.drawing;
    }
}

TEST(ThermoEngine, TheLongestLoopLimitsLoopSizes) {
    // A bulge of three bases joins two helices only when loops of three are
    // allowed; with two, the duplex keeps the better helix alone.
    const std::string left = "GCCGCGGCCG";
    const std::string right = "CCGCGCGGCC";
    const std::string a = left + right;
    const std::string second = reverse_complement(right) + "TTT" + reverse_complement(left);
    AlignmentArgs args = arguments(1);
    args.max_loop = 3;
    const Outcome joined = run(a, second, args, 4);
    EXPECT_NE(joined.drawing.find("---"), std::string::npos) << joined.drawing;
    args.max_loop = 2;
    const Outcome cut = run(a, second, args, 4);
    EXPECT_EQ(cut.drawing.find("---"), std::string::npos) << cut.drawing;
    EXPECT_GT(cut.record.free_energy, joined.record.free_energy);
}

TEST(ThermoEngine, AnNBesideAHelixAddsNothing) {
    const std::string s = "GACCTGAGTCAGTTCGA";
    const Outcome plain = run(s, reverse_complement(s), arguments(1));
    for (const std::string& flanked : {"N" + s, s + "N", "NN" + s + "NNN", "X" + s + "-"}) {
        const Outcome o = run(flanked, reverse_complement(s), arguments(1));
        EXPECT_EQ(o.record.enthalpy, plain.record.enthalpy) << flanked;
        EXPECT_EQ(o.record.entropy, plain.record.entropy) << flanked;
    }
    // Lower case is the same strand.
    expect_same_bits(run(lower(s), lower(reverse_complement(s)), arguments(1), 4),
                     run(s, reverse_complement(s), arguments(1), 4), "lower case");
    // An N inside breaks the helix.
    std::string broken = s;
    broken[8] = 'N';
    EXPECT_GT(run(broken, reverse_complement(s), arguments(1)).record.free_energy, plain.record.free_energy);
}

TEST(ThermoEngine, ShortStrandsFindTheirSiteOnLongTargets) {
    std::mt19937 rng(3);
    const std::string primer = "GACCTGAGTCAGTTCGAGCA";
    const std::string site = reverse_complement(primer);
    std::string target = random_strand(rng, 1500) + site + random_strand(rng, 2000);
    const Outcome o = run(primer, target, arguments(1));
    ASSERT_STREQ(o.record.message, "");
    EXPECT_EQ(o.record.end_first, 20);
    // Positions in the reversed target: the site ends 2000 bases from the end.
    EXPECT_EQ(o.record.end_second, 2000 + 20);
    EXPECT_NEAR(o.record.free_energy, perfect_duplex(primer, standard_conditions()).dg, 2000);
    // The long strand may come first, for the free and the fixed end alike.
    const Outcome swapped = run(target, primer, arguments(1));
    EXPECT_EQ(swapped.record.end_first, 1500 + 20);
    EXPECT_EQ(swapped.record.end_second, 20);
    EXPECT_DOUBLE_EQ(swapped.record.free_energy, o.record.free_energy);
    const std::string s61 = random_strand(rng, 61);
    EXPECT_STREQ(run(s61, reverse_complement(s61.substr(20, 20)), arguments(1)).record.message, "");
}

TEST(ThermoEngine, FastCandidatePathsMatchThePlainEnumeration) {
    std::mt19937 rng(2024);
    // Besides strands of primers: the nearest loop partners missing at the
    // strands' starts, fewer than five columns, the last second strand read
    // as one word per row and the first one that is not.
    const std::pair<int, int> sizes[] = {{1, 1},   {2, 3},    {5, 5},    {20, 20},  {20, 24},  {36, 30},
                                         {60, 60}, {61, 20},  {62, 60},  {63, 40},  {64, 12},  {20, 199},
                                         {30, 200}, {60, 201}, {10, 202}, {120, 33}, {40, 400},
                                         {1500, 30}, {30, 1500}, {3, 4},  {4, 3},   {6, 6},    {2, 60},
                                         {60, 2},  {20, 4},   {100, 4},  {40, 63},  {40, 64},  {60, 63}};
    // Some bases as N or in lower case: an N pairs with nothing, so rows and
    // columns without pairs and sentinels inside the strands are met too.
    const auto blur = [&rng](std::string& s) {
        for (char& c : s)
            if (rng() % 8 == 0) c = rng() % 2 == 0 ? 'N' : static_cast<char>(c - 'A' + 'a');
    };
    for (const auto& [m, n] : sizes)
        for (int round = 0; round < 5; ++round) {
            std::string a = random_strand(rng, m);
            std::string b;
            if (round % 2 == 0 && round != 4) {
                b = random_strand(rng, n);
            } else {
                // A damaged partner of a piece of the first strand, padded to n.
                const int piece = std::min(m, n);
                b = damaged_partner(rng, a.substr(0, static_cast<std::size_t>(piece)), 1 + piece / 8);
                if (static_cast<int>(b.size()) > n) b.resize(static_cast<std::size_t>(n));
                while (static_cast<int>(b.size()) < n) b.insert(rng() % (b.size() + 1), 1, "ACGT"[rng() % 4]);
            }
            if (round == 4) {
                blur(a);
                blur(b);
            }
            for (int type : {1, 2, 3}) {
                AlignmentArgs args = arguments(type);
                args.max_loop = round == 3 ? 2 + static_cast<int>(rng() % 29) : 30;
                const std::string what = std::to_string(m) + "x" + std::to_string(n) + " type " + std::to_string(type);
                expect_same_bits(run(a, b, args, 4), run_plain(a, b, args, 4), what);
                // Without a drawing the fill keeps no traceback.
                expect_same_bits(run(a, b, args, 0), run_plain(a, b, args, 0), what + " numbers");
                if (round == 1) {
                    // Loop limits that end the loops at the shortest distances.
                    args.max_loop = 1 + type;
                    expect_same_bits(run(a, b, args, 4), run_plain(a, b, args, 4), what + " loop " +
                                     std::to_string(args.max_loop));
                }
            }
        }
}

// A strand against its reverse complement: where the helix is proven the
// answer no table is filled, elsewhere the fill runs. Both must give the
// plain enumeration's bits; repeats, palindromes and little salt make
// shifted helices compete, so that both roads are taken.
TEST(ThermoEngine, HelicesOfReverseComplementsMatchThePlainEnumeration) {
    std::mt19937 rng(16);
    std::vector<std::string> strands = {"A", "AT", "GC", "ACGT", "AAAAAAAAAAAAAAAAAAAA", "GCGCGCGCGCGCGCGCGCGC",
                                        "ATATATATATATATATATAT", "CACACACACACACACACACACA", "GGGGGGCCCCCC",
                                        "AGAGAGAGAGTCTCTCTCTC", "ACGTACGTACGTACGTACGTACGT"};
    for (int length : {2, 3, 5, 8, 12, 16, 20, 21, 22, 23, 24, 25, 30, 40, 50, 60})
        for (int k = 0; k < 6; ++k) strands.push_back(random_strand(rng, length));
    for (int k = 0; k < 10; ++k) {  // a random half and its reverse complement
        const std::string half = random_strand(rng, 4 + static_cast<int>(rng() % 26));
        strands.push_back(half + reverse_complement(half));
    }
    for (int k = 0; k < 10; ++k) {  // a random motif repeated
        const std::string motif = random_strand(rng, 2 + static_cast<int>(rng() % 4));
        std::string s;
        while (s.size() < 24) s += motif;
        strands.push_back(s);
    }
    std::vector<keldra::ThermoConditions> conditions(4, thermo_test::standard_conditions());
    conditions[1].mono = 1;  // so little salt that some stacks cost free energy
    conditions[1].div = 0;
    conditions[1].dntp = 0;
    conditions[2].max_loop = 2;
    conditions[3].oligo = 5000;
    conditions[3].mono = 1000;
    const long tries = keldra::thal_detail::helix_tries;
    const long fills = keldra::thal_detail::helix_fills;
    for (const keldra::ThermoConditions& c : conditions)
        for (const std::string& s : strands)
            for (const std::string& first : {s, lower(s)}) {
                const AlignmentArgs args = arguments(1, c);
                const std::string partner = reverse_complement(s);
                expect_same_bits(run(first, partner, args, 0), run_plain(first, partner, args, 0), s);
            }
    const long tried = keldra::thal_detail::helix_tries - tries;
    const long filled = keldra::thal_detail::helix_fills - fills;
    EXPECT_EQ(tried, static_cast<long>(2 * conditions.size() * strands.size()));
    EXPECT_GT(filled, 0);
    EXPECT_LT(filled, tried / 2);
}

TEST(ThermoEngine, FastFoldPathsMatchThePlainEnumeration) {
    std::mt19937 rng(99);
    for (int m : {1, 4, 5, 6, 9, 12, 20, 31, 40, 59, 60})
        for (int round = 0; round < 7; ++round) {
            std::string s = random_strand(rng, m);
            if ((round % 2 == 1 || round == 6) && m >= 12) {
                // Fold a damaged stem back onto itself.
                const int stem = m / 3;
                const std::string partner = damaged_partner(rng, s.substr(0, static_cast<std::size_t>(stem)), 2);
                s = s.substr(0, static_cast<std::size_t>(m) - std::min<std::size_t>(partner.size(), m - stem)) + partner;
                s.resize(static_cast<std::size_t>(m), 'A');
            }
            if (round == 6)
                for (char& c : s)
                    if (rng() % 8 == 0) c = 'N';
            AlignmentArgs args = arguments(4);
            args.max_loop = round >= 4 ? 2 + static_cast<int>(rng() % 29) : 30;
            expect_same_bits(run(s, s, args, 4), run_plain(s, s, args, 4), s);
        }
}

// Each thread keeps its work tables for its next call: calls of growing and
// shrinking sizes, of both kinds and with blocks above what is kept, must
// give what each gives on a thread of its own, which starts with none.
TEST(ThermoEngine, KeptWorkTablesChangeNoResult) {
    std::mt19937 rng(31);
    struct Call {
        std::string first, second;
        int type, mode;
    };
    std::vector<Call> calls;
    for (int length : {20, 60, 8, 25, 60, 3, 40}) {
        const std::string s = random_strand(rng, length);
        calls.push_back({s, random_strand(rng, length + 3), 1, length % 2 == 0 ? 0 : 4});
        calls.push_back({s, reverse_complement(s), 1, 0});
        calls.push_back({s, s, 4, length % 3 == 0 ? 4 : 0});
    }
    // Tables of a primer against long targets are not kept.
    const std::string primer = random_strand(rng, 20);
    calls.insert(calls.begin() + 4, {primer, random_strand(rng, 9000), 1, 4});
    calls.insert(calls.begin() + 9, {random_strand(rng, 6000), primer, 3, 0});
    std::vector<Outcome> alone;
    for (const Call& c : calls) {
        Outcome o;
        std::thread([&] { o = run(c.first, c.second, arguments(c.type), c.mode); }).join();
        alone.push_back(std::move(o));
    }
    std::thread([&] {
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t k = 0; k < calls.size(); ++k)
                expect_same_bits(run(calls[k].first, calls[k].second, arguments(calls[k].type), calls[k].mode),
                                 alone[k], "call " + std::to_string(k));
    }).join();
}

TEST(ThermoEngine, ExhaustedMemoryEndsTheCallCleanly) {
    std::mt19937 rng(5);
    const std::string primer = "GACCTGAGTCAGTTCGAGCA";
    const std::string target = random_strand(rng, 300) + reverse_complement(primer) + random_strand(rng, 100);
    const std::pair<std::string, std::string> calls[] = {
        {primer, reverse_complement(primer)}, {primer, target}, {"GGGGAAAACCCCAAAAGGTTTTCCCC", ""}};
    for (const auto& [first, second] : calls)
        for (int mode : {0, 4}) {
            const int type = second.empty() ? 4 : 1;
            const std::string other = second.empty() ? first : second;
            const Outcome expected = run(first, other, arguments(type), mode);
            bool succeeded = false;
            for (long allowed = 0; allowed < 100 && !succeeded; ++allowed) {
                keldra::thal_detail::allocations_before_failure = allowed;
                errno = 0;
                Outcome o = run(first, other, arguments(type), mode);
                const int error = errno;
                keldra::thal_detail::allocations_before_failure = -1;
                const bool failed = std::strcmp(o.record.message, "Out of memory") == 0;
                if (failed) {
                    EXPECT_STREQ(o.record.message, "Out of memory") << allowed;
                    EXPECT_EQ(error, ENOMEM) << allowed;
                    EXPECT_EQ(o.record.melting_temperature, -inf) << allowed;
                    EXPECT_FALSE(o.drawn) << allowed;
                } else {
                    succeeded = true;
                    EXPECT_GT(allowed, 0);  // at least one allocation failed first
                    expect_same_bits(o, expected, "after enough allocations");
                }
            }
            EXPECT_TRUE(succeeded);
        }

    // Outside a computation the calls report the failure by returning null.
    char message[255] = "";
    keldra::thal_detail::allocations_before_failure = 0;
    errno = 0;
    EXPECT_EQ(safe_malloc(16, nullptr, message), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(message, "Out of memory");
    keldra::thal_detail::allocations_before_failure = -1;
    void* p = safe_calloc(4, 4, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    p = safe_realloc(p, 64, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    std::free(p);
}

TEST(ThermoEngine, LetterCodesDefaultsAndConstants) {
    const std::string letters = "0123456789ACGTUNacgt-:*@Z";
    const int expected[] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    for (std::size_t k = 0; k < letters.size(); ++k) EXPECT_EQ(str2int(letters[k]), expected[k]) << letters[k];
    EXPECT_EQ(str2int('\0'), 4);
    EXPECT_EQ(str2int(static_cast<char>(200)), 4);

    AlignmentArgs a;
    set_thal_default_args(&a);
    EXPECT_EQ(a.alignment_type, 1);
    EXPECT_EQ(a.max_loop, 30);
    EXPECT_EQ(a.monovalent, 50);
    EXPECT_EQ(a.divalent, 1.5);
    EXPECT_EQ(a.dntp, 0.6);
    EXPECT_EQ(a.oligo_concentration, 50);
    EXPECT_EQ(a.temperature, 310.15);
    set_thal_oligo_default_args(&a);
    EXPECT_EQ(a.divalent, 0);
    EXPECT_EQ(a.dntp, 0);
    EXPECT_EQ(a.monovalent, 50);

    EXPECT_EQ(MIN_LOOP, 0);
    EXPECT_EQ(MAX_LOOP, 30);
    EXPECT_EQ(TEMP_KELVIN, 310.15);
    EXPECT_EQ(ABSOLUTE_ZERO, 273.15);
    EXPECT_EQ(MinEntropy, -3224.0);
    EXPECT_EQ(_INFINITY, inf);
    EXPECT_EQ(sizeof(AlignmentCell), 24u);
}
