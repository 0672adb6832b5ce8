/*
 * Checks the nearest-neighbour melting temperature and free energy functions, working upward from
 * their parameter tables. The tables are first compared with the published steps and their N
 * entries with the core steps they cover; then whole sequences are run against worked numbers,
 * physical properties and refused inputs. The oligo routine, the long-sequence formula and the
 * function that picks between them by length are tested separately and against each other.
 * Failures are reported in the returned values through one sentinel, so nearly every group of
 * tests also checks for it. The last test repeats the oligo calls from several threads and needs
 * results equal to the serial ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "thermo/oligotm.hpp"

using namespace keldra;

namespace {

// A sentinel, not a computed number. Tests compare it exactly, and case tables hold it as an
// expected value to say that a result must be refused or left unset.
constexpr double err = oligotm_error;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
// The position of a letter is its index in the tables: A 0, C 1, G 2, T 3, N 4. Reordering the
// letters would mislabel the traces.
constexpr const char* letters = "ACGTN";
const std::string primer = "AGCGTACCGATGGTCAAGTC";

// Published step parameters in the papers' units: dH kcal/mol, dS cal/(K mol), dG kcal/mol.
struct Published {
    double dH, dS, dG;
};
using PublishedCore = Published[4][4];

// Rows are the first base and columns the second, in the order A, C, G, T. A step and its reverse
// complement are the same duplex, so AC at [0][1] and GT at [2][3] must hold the same triple.
constexpr PublishedCore breslauer_1986 = {
    {{-9.1, -24.0, -1.9}, {-6.5, -17.3, -1.3}, {-7.8, -20.8, -1.6}, {-8.6, -23.9, -1.5}},
    {{-5.8, -12.9, -1.9}, {-11.0, -26.6, -3.1}, {-11.9, -27.8, -3.6}, {-7.8, -20.8, -1.6}},
    {{-5.6, -13.5, -1.6}, {-11.1, -26.7, -3.1}, {-11.0, -26.6, -3.1}, {-6.5, -17.3, -1.3}},
    {{-6.0, -16.9, -0.9}, {-5.6, -13.5, -1.6}, {-5.8, -12.9, -1.9}, {-9.1, -24.0, -1.9}},
};

// Indexed as the set above. This core serves two tests: it is used as it stands for the 1998
// tables and with AA and TT replaced for the 2004 ones.
constexpr PublishedCore santalucia_1998 = {
    {{-7.9, -22.2, -1.0}, {-8.4, -22.4, -1.44}, {-7.8, -21.0, -1.28}, {-7.2, -20.4, -0.88}},
    {{-8.5, -22.7, -1.45}, {-8.0, -19.9, -1.84}, {-10.6, -27.2, -2.17}, {-7.8, -21.0, -1.28}},
    {{-8.2, -22.2, -1.3}, {-9.8, -24.4, -2.24}, {-8.0, -19.9, -1.84}, {-8.4, -22.4, -1.44}},
    {{-7.2, -21.3, -0.58}, {-8.2, -22.2, -1.3}, {-8.5, -22.7, -1.45}, {-7.9, -22.2, -1.0}},
};

// The 2004 set changes only AA/TT.
constexpr Published santalucia_2004_aa = {-7.6, -21.3, -1.0};

// The braces build a two-character string, so (1, 4) gives "CN". Both indices must stay below 5.
std::string step_name(std::size_t x, std::size_t y) { return {letters[x], letters[y]}; }

// Constant-initialised: usable at compile time.
static_assert(oligo_tm_tables[1].entropy[1][2] == 272 && oligo_dg_breslauer[4][4] == 1994);

// The tables hold integers with the sign dropped: tenths for enthalpy and entropy, thousandths for
// free energy. CG entropy is stored as 272, and 272 * -0.1 gives the published -27.2. The
// tolerance of 1e-9 covers just the rounding of that scaling, so an entry wrong by one unit fails.
void expect_core(const OligoTmTables& tables, const OligoTable* free_energy, const PublishedCore& published,
                 bool hicks_2004) {
    for (std::size_t x = 0; x < 4; ++x)
        for (std::size_t y = 0; y < 4; ++y) {
            SCOPED_TRACE(step_name(x, y));
            // AA is (0, 0) and TT is (3, 3). The test for 0 or 3 is needed because CC and GG also
            // have x == y but keep their 1998 values.
            const bool aa = hicks_2004 && x == y && (x == 0 || x == 3);
            const Published& p = aa ? santalucia_2004_aa : published[x][y];
            EXPECT_NEAR(tables.enthalpy[x][y] * -0.1, p.dH, 1e-9);
            EXPECT_NEAR(tables.entropy[x][y] * -0.1, p.dS, 1e-9);
            // The 2004 set is checked without a free energy table, so its caller passes null and
            // dG is not compared.
            if (free_energy != nullptr) {
                EXPECT_NEAR((*free_energy)[x][y] * -0.001, p.dG, 1e-9);
            }
        }
}

// The core entries that a step with N stands for.
std::vector<int> expansion(const OligoTable& table, std::size_t x, std::size_t y) {
    // Index 4 matches any base on its side. (0, 4) collects the four steps AA, AC, AG and AT, (4,
    // 4) collects all sixteen, and two plain bases give a single entry, so the result is not empty
    // for indices up to 4.
    std::vector<int> out;
    for (std::size_t a = 0; a < 4; ++a)
        for (std::size_t b = 0; b < 4; ++b)
            if ((x == 4 || x == a) && (y == 4 || y == b)) out.push_back(table[a][b]);
    return out;
}

// Runs oligotm without DMSO or formamide; the DMSO factor of 0.6 then has nothing to scale. With
// the default annealing temperature of 0 the bound fraction comes back as the sentinel.
TmResult melt(const std::string& seq, double dna, double salt, double div, double dntp, int method, int correction,
            double annealing = 0) {
    return oligotm(seq.c_str(), dna, salt, div, dntp, 0, 0.6, 0, method, correction, annealing);
}

} // namespace

TEST(OligoTables, CoresArePublishedValues) {
    {
        SCOPED_TRACE("Breslauer 1986");
        expect_core(oligo_tm_tables[0], &oligo_dg_breslauer, breslauer_1986, false);
    }
    {
        SCOPED_TRACE("SantaLucia 1998");
        expect_core(oligo_tm_tables[1], &oligo_dg_santalucia, santalucia_1998, false);
    }
    {
        SCOPED_TRACE("SantaLucia 2004");
        expect_core(oligo_tm_tables[2], nullptr, santalucia_1998, true);
    }
}

TEST(OligoTables, NEntries) {
    // Breslauer: the listed values, each within one unit of the mean it stands for.
    struct Listed {
        std::size_t x, y;
        int entropy, enthalpy, free_energy;
    };
    // For AN, the core entropies 240, 173, 208 and 239 add up to 860, and a quarter of that is
    // 215. The exact values are pinned here as well as compared with the means, because the
    // rounding can't be derived from one rule.
    const Listed listed[] = {{0, 4, 215, 80, 1575}, {1, 4, 220, 91, 2550}, {2, 4, 210, 85, 2275},
                             {3, 4, 168, 66, 1575}, {4, 0, 168, 66, 1575}, {4, 1, 210, 85, 2275},
                             {4, 2, 220, 91, 2550}, {4, 3, 215, 80, 1575}, {4, 4, 203, 80, 1994}};
    // Sums in floating point so that the mean keeps its fraction. The input must not be empty.
    const auto mean = [](const std::vector<int>& v) {
        double s = 0;
        for (int e : v) s += e;
        return s / static_cast<double>(v.size());
    };
    const OligoTmTables& b = oligo_tm_tables[0];
    for (const Listed& n : listed) {
        SCOPED_TRACE(step_name(n.x, n.y));
        EXPECT_EQ(b.entropy[n.x][n.y], n.entropy);
        EXPECT_EQ(b.enthalpy[n.x][n.y], n.enthalpy);
        EXPECT_EQ(oligo_dg_breslauer[n.x][n.y], n.free_energy);
        // One unit of slack is needed since the listed values are rounded in both directions: the
        // NN enthalpies average 80.75 and are listed as 80, while the NN free energies average
        // 1993.75 and are listed as 1994.
        EXPECT_LE(std::abs(n.entropy - mean(expansion(b.entropy, n.x, n.y))), 1.0);
        EXPECT_LE(std::abs(n.enthalpy - mean(expansion(b.enthalpy, n.x, n.y))), 1.0);
        EXPECT_LE(std::abs(n.free_energy - mean(expansion(oligo_dg_breslauer, n.x, n.y))), 1.0);
    }
    // SantaLucia sets: the least stable entry it stands for (largest entropy
    // magnitude, smallest enthalpy and free-energy magnitudes).
    for (std::size_t x = 0; x < 5; ++x)
        for (std::size_t y = 0; y < 5; ++y) {
            // Steps without N stand for themselves alone, so comparing them would prove nothing.
            // Nine of the 25 entries remain.
            if (x != 4 && y != 4) continue;
            SCOPED_TRACE(step_name(x, y));
            for (std::size_t method : {1, 2}) {
                const OligoTmTables& t = oligo_tm_tables[method];
                const std::vector<int> s = expansion(t.entropy, x, y);
                const std::vector<int> h = expansion(t.enthalpy, x, y);
                // Entropy and enthalpy are picked separately and may come from different steps. In
                // the 1998 set, AN takes entropy 224 from AC but enthalpy 72 from AT.
                EXPECT_EQ(t.entropy[x][y], *std::max_element(s.begin(), s.end()));
                EXPECT_EQ(t.enthalpy[x][y], *std::min_element(h.begin(), h.end()));
            }
            // Outside the method loop because there is one SantaLucia free energy table. For NN
            // the smallest magnitude is 580, from TA.
            const std::vector<int> g = expansion(oligo_dg_santalucia, x, y);
            EXPECT_EQ(oligo_dg_santalucia[x][y], *std::min_element(g.begin(), g.end()));
        }
}

// Reference values computed independently from the published parameters in
// the papers' units, covering every parameter set, salt correction and branch
// of the magnesium correction.
TEST(Oligotm, WorkedValues) {
    // Fields follow the argument order of oligotm, with the expected Tm and bound percentage last.
    // A bound equal to the sentinel means that no percentage may be reported.
    struct Case {
        const char* seq;
        double dna, salt, div, dntp, dmso, dmso_fact, formamide;
        int method, correction;
        double annealing, tm, bound;
    };
    // The solvent rows can be checked against the first one: 5 of DMSO times the factor 0.6 takes
    // 3 degrees off 54.09, leaving 51.09, and 1.2 of formamide takes off 3.157. With both, the two
    // reductions add up. A percentage is expected only where an annealing temperature is given and
    // the salt correction is 0 or 1; correction 2 yields the sentinel even at 55 degrees.
    const Case cases[] = {
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 1, 1, 0, 54.093147817895726, err},
        {"AGCGTACCGATGGTCAAGTC", 250, 50, 1.5, 0.6, 0, 0.6, 0, 1, 1, 55, 62.090860390757655, 94.669903391409548},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 0, 0, 50, 60.141510944155641, 96.989726864451583},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 2, 1, 50, 54.013735822109197, 85.467380346268669},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 0, 1, 0, 65.045422917374992, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 1, 0, 0, 47.366124433360142, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 1.5, 0.6, 0, 0.6, 0, 0, 2, 0, 71.404760638569542, err},
        // self-complementary
        {"GCGCAATTGCGC", 100, 50, 0, 0, 0, 0.6, 0, 1, 1, 50, 46.616775464474529, 22.842363808562439},
        {"GCGCAATTGCGC", 100, 50, 0, 0, 0, 0.6, 0, 1, 0, 0, 34.878525083445879, err},
        {"GCGCAATTGCGC", 100, 50, 0, 0, 0, 0.6, 0, 0, 0, 50, 53.982205657765178, 74.841745606118707},
        {"GCGCAATTGCGC", 100, 50, 0, 0, 0, 0.6, 0, 2, 2, 0, 46.917489438025711, err},
        // N inside and at the ends
        {"ACGTNACGGTTCA", 50, 50, 0, 0, 0, 0.6, 0, 1, 1, 0, 32.907231451393272, err},
        {"ACGTNACGGTTCA", 50, 50, 0, 0, 0, 0.6, 0, 0, 1, 0, 46.552114631796996, err},
        {"NNACGTTGCANN", 50, 50, 0, 0, 0, 0.6, 0, 2, 1, 0, 12.397117330104948, err},
        // DMSO and formamide
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 5, 0.6, 0, 1, 1, 55, 51.093147817895726, 9.391144151016368},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 1.2, 1, 1, 55, 50.936127817895724, 8.5408448908891952},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 5, 0.6, 1.2, 1, 0, 55, 41.209104433360139, 0.024936300401510368},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 3, 0.75, 0.5, 1, 2, 0, 50.612682484284171, err},
        // magnesium correction: no monovalent, ratio < 0.22, 0.22 to 6, >= 6
        {"AGCGTACCGATGGTCAAGTC", 50, 0, 1.5, 0.6, 0, 0.6, 0, 1, 2, 0, 59.766045788563645, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 0, 0, 0, 0, 0.6, 0, 1, 2, 0, -27.443506624982945, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 0, 0, 0, 0.6, 0, 1, 2, 55, 54.178107484284169, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 50, 1.5, 0.8, 0, 0.6, 0, 1, 2, 0, 58.776630179295751, err},
        {"AGCGTACCGATGGTCAAGTC", 50, 1, 10, 0, 0, 0.6, 0, 1, 2, 0, 63.242475072547848, err},
        {"TTATAATATAATATTAAATT", 50, 50, 1.5, 0.6, 0, 0.6, 0, 2, 2, 0, 31.498622179968265, err},
        // shortest and longest
        {"GG", 50, 50, 0, 0, 0, 0.6, 0, 1, 1, 0, -148.86887049122993, err},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 50, 50, 0, 0, 0, 0.6, 0, 1, 1, 40, 49.180724762844761,
         99.859867583403016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seq << " method " << c.method << " salt " << c.correction
                                          << " dmso " << c.dmso << " formamide " << c.formamide);
        const TmResult r = oligotm(c.seq, c.dna, c.salt, c.div, c.dntp, c.dmso, c.dmso_fact, c.formamide, c.method,
                                   c.correction, c.annealing);
        EXPECT_NEAR(r.Tm, c.tm, 1e-9);
        // The sentinel has to come back unchanged, so it is compared without tolerance; computed
        // percentages are allowed rounding.
        if (c.bound == err)
            EXPECT_EQ(r.bound, err);
        else
            EXPECT_NEAR(r.bound, c.bound, 1e-9);
    }
}

// At its own melting temperature half of the strands are bound, whatever the
// method, salt correction, symmetry or solvent.
TEST(Oligotm, HalfBoundAtTm) {
    // One plain 20-mer, one self-complementary sequence and one with N, because symmetry and N
    // entries change the sums. Salt correction 2 is left out, as it reports no bound fraction.
    for (const char* seq : {"AGCGTACCGATGGTCAAGTC", "GCGCAATTGCGC", "ACGTNACGGTTCA"})
        for (int method = 0; method <= 2; ++method)
            for (int correction = 0; correction <= 1; ++correction)
                for (double dmso : {0.0, 4.0}) {
                    SCOPED_TRACE(::testing::Message() << seq << " " << method << " " << correction << " " << dmso);
                    // The first call finds Tm; the second gets it back as the annealing
                    // temperature. Everything else must be identical in both calls, or the
                    // half-bound point would shift.
                    const double tm =
                        oligotm(seq, 80, 40, 2, 0.5, dmso, 0.6, 0.7, method, correction, 0).Tm;
                    const TmResult r = oligotm(seq, 80, 40, 2, 0.5, dmso, 0.6, 0.7, method, correction, tm);
                    // Exact equality: the annealing temperature may affect the bound fraction but
                    // not Tm.
                    EXPECT_EQ(r.Tm, tm);
                    EXPECT_NEAR(r.bound, 50, 1e-6);
                }
}

TEST(Oligotm, Refusals) {
    struct Case {
        const char* what;
        const char* seq;
        double dna, salt, div, dntp;
        int method, correction;
    };
    // One base over the limit of 36. It is a named string because the case table keeps a bare
    // pointer to its text, which must stay valid through the loop.
    const std::string too_long(37, 'A');
    // Most rows spoil one argument of an otherwise ordinary call. NaN needs its own row because a
    // comparison such as "dna <= 0" is false for it. In the dNTP row, 0.5 of magnesium less 0.8 of
    // dNTP leaves nothing free, and with no salt either the cation sum is zero. The rows without
    // cations use corrections 0 and 1; for correction 2, WorkedValues expects a finite Tm.
    const Case cases[] = {
        {"one base", "A", 50, 50, 0, 0, 1, 1},
        {"37 bases", too_long.c_str(), 50, 50, 0, 0, 1, 1},
        {"empty", "", 50, 50, 0, 0, 1, 1},
        {"no text", nullptr, 50, 50, 0, 0, 1, 1},
        {"U", "ACGUACGT", 50, 50, 0, 0, 1, 1},
        {"lower case", "ACGTacgt", 50, 50, 0, 0, 1, 1},
        {"IUPAC code", "ACGTRACGT", 50, 50, 0, 0, 1, 1},
        {"method 3", "ACGTACGT", 50, 50, 0, 0, 3, 1},
        {"method -1", "ACGTACGT", 50, 50, 0, 0, -1, 1},
        {"salt correction 3", "ACGTACGT", 50, 50, 0, 0, 1, 3},
        {"salt correction -1", "ACGTACGT", 50, 50, 0, 0, 1, -1},
        {"negative divalent", "ACGTACGT", 50, 50, -1, 0, 1, 1},
        {"negative dNTP", "ACGTACGT", 50, 50, 1, -0.5, 1, 1},
        {"negative dNTP without divalent", "ACGTACGT", 50, 50, 0, -0.5, 1, 1},
        {"negative divalent, Owczarzy", "ACGTACGT", 50, 50, -1, 0, 1, 2},
        // no logarithm of zero or of a negative concentration
        {"no oligo", "ACGTACGT", 0, 50, 0, 0, 1, 1},
        {"negative oligo", "ACGTACGT", -5, 50, 0, 0, 1, 2},
        {"NaN oligo", "ACGTACGT", not_a_number, 50, 0, 0, 1, 0},
        {"no cations, Schildkraut", "ACGTACGT", 50, 0, 0, 0, 1, 0},
        {"no cations, SantaLucia", "ACGTACGT", 50, 0, 0, 0, 1, 1},
        {"dNTP bind all magnesium", "ACGTACGT", 50, 0, 0.5, 0.8, 0, 1},
        {"negative salt", "ACGTACGT", 50, -10, 0, 0, 1, 1},
        {"negative salt, Owczarzy", "ACGTACGT", 50, -10, 1.5, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Annealing at 55 asks for a bound fraction, so under corrections 0 and 1 a sentinel there
        // comes from the refusal and not from a missing temperature.
        const TmResult r = oligotm(c.seq, c.dna, c.salt, c.div, c.dntp, 0, 0.6, 0, c.method, c.correction, 55);
        EXPECT_EQ(r.Tm, err);
        EXPECT_EQ(r.bound, err);
    }
    // Magnesium alone is enough for every correction.
    for (int correction = 0; correction <= 2; ++correction)
        EXPECT_GT(melt("ACGTACGT", 50, 0, 1.5, 0.5, 1, correction).Tm, -100) << correction;
}

TEST(Oligotm, DivalentCations) {
    struct Case {
        double divalent, dntp, monovalent;
    };
    // Free magnesium is the divalent concentration less dNTP, held at zero when dNTP is in excess:
    // 0.5 and 0.8 give 0. The last row shows that a negative dNTP is refused even when there is no
    // divalent cation for it to bind.
    const Case cases[] = {{1.5, 0.8, 120 * std::sqrt(0.7)}, {0.5, 0.8, 0},    {0, 5, 0},   {0, 0, 0},
                          {2, 0, 120 * std::sqrt(2.0)},     {-1, 0, err},      {1, -1, err}, {0, -1, err}};
    // Compared to within a few units in the last place, since 1.5 - 0.8 is not exactly 0.7 in
    // binary.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(divalent_to_monovalent(c.divalent, c.dntp), c.monovalent) << c.divalent << " " << c.dntp;
    // The same case as a plain decimal, so that it does not rest on the square root written in the
    // table: 120 * 0.83666 is about 100.40.
    EXPECT_NEAR(divalent_to_monovalent(1.5, 0.8), 100.4, 0.01);

    // Free magnesium counts as its monovalent equivalent in the two older corrections.
    for (int correction = 0; correction <= 1; ++correction) {
        const TmResult with_mg = melt(primer, 50, 50, 1.5, 0.8, 1, correction, 55);
        // The equivalent is added to the salt by hand, about 150.4 in total, and the divalent and
        // dNTP arguments are zero so that it isn't counted twice.
        const TmResult equivalent = melt(primer, 50, 50 + divalent_to_monovalent(1.5, 0.8), 0, 0, 1, correction, 55);
        EXPECT_DOUBLE_EQ(with_mg.Tm, equivalent.Tm);
        EXPECT_DOUBLE_EQ(with_mg.bound, equivalent.bound);
    }
}

TEST(Oligotm, Symmetry) {
    struct Case {
        const char* seq;
        int symmetric;
    };
    // A sequence is symmetric when it equals its own reverse complement, which an odd length rules
    // out. N and lower-case letters pair with nothing here. Empty text has no pair to contradict
    // it and gives 1, while null gives 0.
    const Case cases[] = {{"ACGT", 1}, {"ACG", 0},  {"ACGN", 0}, {"GCGCAATTGCGC", 1}, {"AATT", 1}, {"AAAA", 0},
                          {"acgt", 0}, {"NN", 0},   {"AT", 1},   {"ACGTT", 0},        {"", 1},     {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(symmetry(c.seq), c.symmetric) << (c.seq ? c.seq : "(null)");
}

TEST(Oligotm, SeqtmRoutesByLength) {
    const std::string long_seq = "ACGTACGGTACCATGCAGTTGCAAGCTTGGCATGCCGTAAGCTTAGCGTA";
    // Stops the test at once, because the routes below depend on this length being 50, above the
    // limit of 36 and below the limit of 60.
    ASSERT_EQ(long_seq.size(), 50u);
    // The 36 after the solvent arguments is the longest sequence sent to the nearest-neighbour
    // route; method, salt correction and annealing temperature follow it.
    const TmResult routed = seqtm(long_seq.c_str(), 50, 50, 1.5, 0.6, 0, 0.6, 0, 36, 1, 1, 55);
    // The long formula takes a start and a length instead of an oligo concentration, so the 50
    // after the start is a number of bases and the next 50 is the salt.
    const TmResult direct = long_seq_tm(long_seq.c_str(), 0, 50, 50, 1.5, 0.6, 0, 0.6, 0);
    EXPECT_EQ(routed.Tm, direct.Tm);
    // The long formula has no bound fraction, even though an annealing temperature was given.
    EXPECT_EQ(routed.bound, err);
    EXPECT_NEAR(direct.Tm, 77.77945880948138, 1e-9);

    // Twenty bases are under the limit, so both results must be those of a direct oligotm call,
    // bound fraction included.
    const TmResult short_routed = seqtm(primer.c_str(), 250, 50, 1.5, 0.6, 0, 0.6, 0, 36, 1, 1, 55);
    EXPECT_EQ(short_routed.Tm, melt(primer, 250, 50, 1.5, 0.6, 1, 1, 55).Tm);
    EXPECT_EQ(short_routed.bound, melt(primer, 250, 50, 1.5, 0.6, 1, 1, 55).bound);
    // A short limit sends a 20-mer to the long formula.
    EXPECT_EQ(seqtm(primer.c_str(), 50, 50, 0, 0, 0, 0.6, 0, 19, 1, 1, 0).Tm,
              long_seq_tm(primer.c_str(), 0, 20, 50, 0, 0, 0, 0.6, 0).Tm);

    // Refused whatever the route: a bad method, or the nearest-neighbour route beyond 36 bases.
    EXPECT_EQ(seqtm(long_seq.c_str(), 50, 50, 0, 0, 0, 0.6, 0, 36, 3, 1, 0).Tm, err);
    // The long formula doesn't use the salt correction, yet a bad value is still refused, so
    // validity does not depend on the length.
    EXPECT_EQ(seqtm(long_seq.c_str(), 50, 50, 0, 0, 0, 0.6, 0, 36, 1, 3, 0).Tm, err);
    // A limit of 60 sends the 50 bases to oligotm, which refuses more than 36. Raising the limit
    // does not extend that route.
    EXPECT_EQ(seqtm(long_seq.c_str(), 50, 50, 0, 0, 0, 0.6, 0, 60, 1, 1, 0).Tm, err);
    EXPECT_EQ(seqtm(nullptr, 50, 50, 0, 0, 0, 0.6, 0, 36, 1, 1, 0).Tm, err);
    // With a limit of -1 even length 0 lies above it, so empty text must be refused on the long
    // route as well.
    EXPECT_EQ(seqtm("", 50, 50, 0, 0, 0, 0.6, 0, -1, 1, 1, 0).Tm, err);
}

TEST(Oligotm, LongSequences) {
    const char* seq = "ACGTACGGTACCATGCAGTTGCAAGCTTGGCATGCCGTAAGCTTAGCGTA";
    struct Case {
        const char* what;
        int start, len;
        double salt, div, dntp, dmso, dmso_fact, formamide, tm;
    };
    // The "whole" row has 26 G or C in 50 bases and about 0.1638 M of cations: 81.5 - 13.04 +
    // 21.32 - 12 = 77.78, where 12 is 600 / 50. The "to the end" row is the single last A, which
    // has no GC share and loses the full 600; it proves that start 49 plus length 1 is still
    // inside. Start 41 plus 10 reaches 51 and is refused.
    const Case cases[] = {
        {"whole", 0, 50, 50, 1.5, 0.6, 0, 0.6, 0, 77.77945880948138},
        {"solvents", 0, 50, 50, 0, 0, 5, 0.6, 1.0, 63.578462071977896},
        {"part", 10, 20, 20, 2, 0, 0, 0.6, 0, 62.0661315544225},
        {"to the end", 49, 1, 50, 0, 0, 0, 0.6, 0, 81.5 + 16.6 * std::log10(0.05) - 600},
        {"negative start", -1, 10, 50, 0, 0, 0, 0.6, 0, err},
        {"no length", 0, 0, 50, 0, 0, 0, 0.6, 0, err},
        {"negative length", 5, -3, 50, 0, 0, 0, 0.6, 0, err},
        {"past the end", 41, 10, 50, 0, 0, 0, 0.6, 0, err},
        {"negative divalent", 0, 50, 50, -1, 0, 0, 0.6, 0, err},
        {"negative dNTP", 0, 50, 50, 1, -1, 0, 0.6, 0, err},
        {"no cations", 0, 50, 0, 0, 0, 0, 0.6, 0, err},
        {"negative salt", 0, 50, -5, 0, 0, 0, 0.6, 0, err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TmResult r = long_seq_tm(seq, c.start, c.len, c.salt, c.div, c.dntp, c.dmso, c.dmso_fact, c.formamide);
        if (c.tm == err)
            EXPECT_EQ(r.Tm, err);
        else
            EXPECT_NEAR(r.Tm, c.tm, 1e-9);
        // Holds for accepted and refused rows alike, so the sentinel in bound does not tell a
        // caller of the long formula that the call failed.
        EXPECT_EQ(r.bound, err);
    }
    // Start and length would be valid for real text, so the null pointer alone causes the refusal.
    EXPECT_EQ(long_seq_tm(nullptr, 0, 1, 50, 0, 0, 0, 0.6, 0).Tm, err);
    // Only upper-case C and G count as GC.
    EXPECT_EQ(long_seq_tm("gcgcATAT", 0, 8, 50, 0, 0, 0, 0.6, 0).Tm,
              long_seq_tm("AAAAATAT", 0, 8, 50, 0, 0, 0, 0.6, 0).Tm);
}

TEST(Oligotm, FreeEnergies) {
    struct Case {
        const char* seq;
        double breslauer, santalucia;
    };
    // Results are positive for a stable duplex. SantaLucia subtracts 1.96 for initiation and 0.05
    // for an A or T at either end: TACG gives 0.58 + 1.44 + 2.17 - 1.96 - 0.05 = 2.18. A lone A
    // counts as both ends, hence -2.06. An N at an end costs nothing extra. The self-complementary
    // 12-mer loses a further 0.43. Breslauer is the plain sum of the steps, so one base gives 0.
    const Case cases[] = {
        {"AGCGTACCGATGGTCAAGTC", 37.8, 25.83}, {"GCGCAATTGCGC", 28.7, 16.69}, {"A", 0, -2.06},
        {"G", 0, -1.96},                       {"ACGTN", 7.775, 3.62},        {"TACG", 5.8, 2.18},
        {"NNNN", 3 * 1.994, (-1960 + 3 * 580) / 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq);
        EXPECT_NEAR(oligodg(c.seq, 0), c.breslauer, 1e-12);
        EXPECT_NEAR(oligodg(c.seq, 1), c.santalucia, 1e-12);
        // Method 2 has no free energies of its own and must give exactly the result of method 1.
        EXPECT_EQ(oligodg(c.seq, 2), oligodg(c.seq, 1));
    }
    const std::string too_long(37, 'C');
    // The cast is required: a bare nullptr has a different type from the other elements, and the
    // list's type could not be deduced.
    for (const char* bad : {"", "ACGU", "acgt", too_long.c_str(), static_cast<const char*>(nullptr)})
        EXPECT_EQ(oligodg(bad, 1), err) << (bad ? bad : "(null)");
    EXPECT_EQ(oligodg("ACGT", 3), err);
    EXPECT_EQ(oligodg("ACGT", -1), err);
    // The longest accepted length. Together with the 37-base refusal it fixes the limit from both
    // sides.
    EXPECT_NE(oligodg(std::string(36, 'C').c_str(), 1), err);

    // The 3' end of a sequence longer than any oligo.
    const std::string long_seq = std::string(100, 'A') + primer;
    // The text is 120 bases long, over the oligo limit, so the length check has to apply to the
    // requested end and not to the whole sequence.
    EXPECT_EQ(end_oligodg(long_seq.c_str(), 5, 1), oligodg("AAGTC", 1));
    // AA, AG, GT and TC give 1.00 + 1.28 + 1.44 + 1.30 = 5.02; less 1.96 for initiation and 0.05
    // for the A end, that is 3.01.
    EXPECT_NEAR(end_oligodg(long_seq.c_str(), 5, 1), 3.01, 1e-12);
    EXPECT_NEAR(end_oligodg(long_seq.c_str(), 5, 0), 6.4, 1e-12);
    // Asking for 30 bases of a 20-mer uses the 20 there are and is not an error.
    EXPECT_EQ(end_oligodg(primer.c_str(), 30, 1), oligodg(primer.c_str(), 1));
    EXPECT_EQ(end_oligodg(long_seq.c_str(), 200, 1), err);  // more than 36 bases
    EXPECT_EQ(end_oligodg(primer.c_str(), 0, 1), err);
    EXPECT_EQ(end_oligodg(primer.c_str(), -2, 1), err);
    EXPECT_EQ(end_oligodg(primer.c_str(), 5, 3), err);
    EXPECT_EQ(end_oligodg(nullptr, 5, 1), err);
}

// The engine keeps no state: concurrent calls give the serial results.
TEST(ThreadedOligotm, ConcurrentCallsAgree) {
    std::vector<std::string> seqs;
    // Overlapping windows of 18 bases, starting at 0 to 32, which makes 33 sequences. Adding to i
    // keeps the unsigned comparison free of wraparound.
    for (std::size_t i = 0; i + 18 <= 50; ++i)
        seqs.push_back(std::string("ACGTACGGTACCATGCAGTTGCAAGCTTGGCATGCCGTAAGCTTAGCGTA").substr(i, 18));
    // Shared by the serial and threaded runs so that both pass the same arguments. It only reads
    // seqs, which must not change once threads start.
    const auto run = [&](std::size_t i) { return oligotm(seqs[i].c_str(), 50, 50, 1.5, 0.6, 0, 0.6, 0, 1, 1, 55); };
    std::vector<TmResult> serial;
    for (std::size_t i = 0; i < seqs.size(); ++i) serial.push_back(run(i));
    // Sized in full before any thread starts. A thread writes to its own row, so no two threads
    // touch the same element and no vector is resized while they run.
    std::vector<std::vector<TmResult>> parallel(4, std::vector<TmResult>(seqs.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parallel.size(); ++t)
        threads.emplace_back([&, t] {
            // Repeating makes it likelier that the threads overlap. Later rounds overwrite earlier
            // ones, so the comparison below sees the last round.
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < seqs.size(); ++i) parallel[t][i] = run(i);
        });
    // Joining must come before the results are read: it makes the threads' writes visible here,
    // and destroying a thread that is still joinable would end the program.
    for (std::thread& t : threads) t.join();
    for (const std::vector<TmResult>& results : parallel)
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            // Exact equality, as the same arguments must lead to the same arithmetic on whichever
            // thread it runs.
            EXPECT_EQ(results[i].Tm, serial[i].Tm);
            EXPECT_EQ(results[i].bound, serial[i].bound);
        }
}
