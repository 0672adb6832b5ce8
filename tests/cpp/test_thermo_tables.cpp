// The compiled-in nearest-neighbour tables: counts, listed values, the
// shapes the engine relies on, and restoring them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "thermo/thal_detail.hpp"
#include "thermo/thal_tables.hpp"
#include "thermo_strands.hpp"

using thermo_test::code;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Bases are coded A 0, C 1, G 2, T 3 and N 4, so complements add up to 3: C with G is 1 + 2. N
// pairs with nothing.
bool watson_crick(int x, int y) { return x < 4 && y < 4 && x + y == 3; }

// The mark for a combination the tables rule out. Both halves are checked, as an entropy of -1
// alone is finite and would pass for an ordinary value.
bool forbidden(double h, double s) { return h == inf && s == -1; }

// Points at the first of 5^4 = 625 doubles in one block, so a whole table can be copied as a
// range.
const double* flat(const double (&t)[5][5][5][5]) { return &t[0][0][0][0]; }

// The size must be given because the zero padding after a key would otherwise read as more A
// letters.
std::string letters(const LoopBonus& b, int size) {
    std::string s;
    for (int k = 0; k < size; ++k) s += "ACGTN"[static_cast<int>(b.loop[k])];
    return s;
}

} // namespace

TEST(ThermoTables, FourIndexTables) {
    int stacks = 0, mismatches = 0, terminal = 0, neutral = 0;
    for (int x1 = 0; x1 < 5; ++x1)
        for (int x2 = 0; x2 < 5; ++x2)
            for (int y1 = 0; y1 < 5; ++y1)
                for (int y2 = 0; y2 < 5; ++y2) {
                    // x1 faces y1 and x2 faces y2, the x bases being on one strand and the y bases
                    // on the other.
                    const bool pair1 = watson_crick(x1, y1), pair2 = watson_crick(x2, y2);
                    // Stacks: the 16 Watson-Crick stacks, the same read from either strand.
                    const double sh = stackEnthalpies[x1][x2][y1][y2], ss = stackEntropies[x1][x2][y1][y2];
                    if (pair1 && pair2) {
                        ++stacks;
                        // Reading the same two pairs from the other strand reverses all four
                        // indices: the entry [A][C][T][G] must equal [G][T][C][A].
                        EXPECT_EQ(sh, stackEnthalpies[y2][y1][x2][x1]);
                        EXPECT_EQ(ss, stackEntropies[y2][y1][x2][x1]);
                        EXPECT_LT(sh, 0);
                    } else {
                        EXPECT_TRUE(forbidden(sh, ss));
                    }
                    // Single mismatches beside a pair.
                    const double mh = stackint2Enthalpies[x1][x2][y1][y2], ms = stackint2Entropies[x1][x2][y1][y2];
                    if (pair1 && !pair2 && x2 < 4 && y2 < 4) {
                        ++mismatches;
                        EXPECT_TRUE(std::isfinite(mh));
                    } else {
                        EXPECT_TRUE(forbidden(mh, ms));
                    }
                    // Terminal mismatches: every pair with every neighbour, N neutral.
                    const double th = tstack2Enthalpies[x1][x2][y1][y2], ts = tstack2Entropies[x1][x2][y1][y2];
                    // N is tested first, so the neutral value holds even where x1 and y1 do not
                    // pair. The neutral entropy is exactly 1e-11, not 0.
                    if (x2 == 4 || y2 == 4) {
                        ++neutral;
                        EXPECT_EQ(th, 0);
                        EXPECT_EQ(ts, 1e-11);
                    } else if (pair1) {
                        ++terminal;
                        EXPECT_TRUE(std::isfinite(th));
                        EXPECT_TRUE(std::isfinite(ts));
                    } else {
                        EXPECT_TRUE(forbidden(th, ts));
                    }
                }
    // The counts show that each branch was entered as often as it should be: 4 * 4 stacks, 4 * (16
    // - 4) mismatches, 4 * 16 terminal entries, and 25 * 9 neutral ones, since nine of the 25
    // choices of x2 and y2 contain an N.
    EXPECT_EQ(stacks, 16);
    EXPECT_EQ(mismatches, 48);
    EXPECT_EQ(terminal, 64);
    EXPECT_EQ(neutral, 225);

    // Listed values.
    const int C = code('C'), G = code('G'), A = code('A'), T = code('T');
    EXPECT_EQ(stackEnthalpies[C][G][G][C], -10600);
    EXPECT_EQ(stackEntropies[C][G][G][C], -27.2);
    EXPECT_EQ(stackEnthalpies[T][A][A][T], -7200);
    EXPECT_EQ(stackEntropies[T][A][A][T], -21.3);
    // C pairs with G here but G does not pair with A, so this is no stack.
    EXPECT_TRUE(forbidden(stackEnthalpies[C][G][G][A], stackEntropies[C][G][G][A]));
    EXPECT_EQ(stackint2Enthalpies[A][C][T][A], 5300);
    EXPECT_EQ(stackint2Entropies[T][T][A][T], -1.5);
    EXPECT_EQ(tstack2Enthalpies[G][A][C][A], -8000);
    EXPECT_EQ(tstack2Entropies[G][A][C][A], -22.5);
    EXPECT_EQ(tstack2Enthalpies[A][A][T][T], -5000);  // read when a hairpin's ends could pair
}

TEST(ThermoTables, DanglesLoopsAndTerminalPenalties) {
    int d3 = 0, d5 = 0;
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            for (int z = 0; z < 5; ++z) {
                // dangle3 [x][d][y], dangle5 [y][x][d]: finite exactly where x pairs y.
                const bool three = watson_crick(x, z) && y < 4;
                // The dangling base is the middle index in dangle3 and the last in dangle5. An N
                // there is forbidden, unlike the neutral N of the terminal mismatches. Four pairs
                // times four bases give the 16 finite entries of each table.
                const bool five = watson_crick(x, y) && z < 4;
                EXPECT_EQ(std::isfinite(dangleEnthalpies3[x][y][z]), three);
                EXPECT_EQ(std::isfinite(dangleEnthalpies5[x][y][z]), five);
                if (!three) {
                    EXPECT_TRUE(forbidden(dangleEnthalpies3[x][y][z], dangleEntropies3[x][y][z]));
                }
                if (!five) {
                    EXPECT_TRUE(forbidden(dangleEnthalpies5[x][y][z], dangleEntropies5[x][y][z]));
                }
                d3 += three;
                d5 += five;
            }
    EXPECT_EQ(d3, 16);
    EXPECT_EQ(d5, 16);
    EXPECT_EQ(dangleEnthalpies3[code('A')][code('C')][code('T')], 4700);
    EXPECT_EQ(dangleEntropies5[code('T')][code('A')][code('T')], -20);

    EXPECT_EQ(hairpinLoopEnthalpies[0], inf);
    EXPECT_EQ(hairpinLoopEntropies[1], -1);
    EXPECT_EQ(hairpinLoopEntropies[2], -11.28);
    EXPECT_EQ(hairpinLoopEntropies[29], -20.31);
    EXPECT_EQ(interiorLoopEnthalpies[1], inf);
    EXPECT_EQ(interiorLoopEntropies[2], -10.31);
    EXPECT_EQ(interiorLoopEntropies[29], -21.28);
    EXPECT_EQ(bulgeLoopEntropies[0], -12.89);
    EXPECT_EQ(bulgeLoopEntropies[29], -19.02);
    for (int n = 0; n < 32; ++n) EXPECT_EQ(bulgeLoopEnthalpies[n], 0);
    // Starts at 2 because the hairpin and interior tables carry forbidden marks below that.
    // Entries 30 and 31 are zero padding, checked in the next loop.
    for (int n = 2; n < 30; ++n) {
        EXPECT_EQ(hairpinLoopEnthalpies[n], 0);
        EXPECT_EQ(interiorLoopEnthalpies[n], 0);
        EXPECT_LT(interiorLoopEntropies[n], 0);
    }
    for (const double* t : {hairpinLoopEnthalpies, hairpinLoopEntropies, interiorLoopEntropies, bulgeLoopEntropies}) {
        EXPECT_EQ(t[30], 0);
        EXPECT_EQ(t[31], 0);
    }
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) {
            // Only A with T, in either order, carries the penalty; every other combination, N
            // included, has the neutral values.
            const bool at = (x == 0 && y == 3) || (x == 3 && y == 0);
            EXPECT_EQ(atpH[x][y], at ? 2200 : 0);
            EXPECT_EQ(atpS[x][y], at ? 6.9 : 1e-11);
        }
}

TEST(ThermoTables, LoopBonusLists) {
    ASSERT_EQ(numTriloops, 16);
    ASSERT_EQ(numTetraloops, 77);
    // These compare addresses, not contents: the lists in use must be the compiled-in ones
    // themselves.
    EXPECT_EQ(triloopEnthalpies, defaultTriloopEnthalpies);
    EXPECT_EQ(tetraloopEntropies, defaultTetraloopEntropies);
    struct List {
        const LoopBonus* entries;
        int count;
        int size;
    };
    // Sizes 5 and 6 are three and four loop letters plus the two bases of the closing pair.
    for (const List& l : {List{defaultTriloopEnthalpies, 16, 5}, List{defaultTriloopEntropies, 16, 5},
                          List{defaultTetraloopEnthalpies, 77, 6}, List{defaultTetraloopEntropies, 77, 6}}) {
        for (int k = 0; k < l.count; ++k) {
            const LoopBonus& b = l.entries[k];
            // A hairpin loop closed by a pair, keys zero-padded, strictly sorted.
            EXPECT_TRUE(watson_crick(b.loop[0], b.loop[l.size - 1])) << letters(b, l.size);
            for (int c = l.size; c < 8; ++c) EXPECT_EQ(b.loop[c], 0);
            // Keys ascend over all 8 bytes, padding included, and strictly, so no key occurs
            // twice. A new entry has to go in at its sorted place in both the enthalpy and the
            // entropy list.
            if (k > 0) {
                EXPECT_LT(std::memcmp(l.entries[k - 1].loop, b.loop, 8), 0) << letters(b, l.size);
            }
        }
    }
    EXPECT_EQ(letters(defaultTriloopEnthalpies[0], 5), "AGAAT");
    EXPECT_EQ(defaultTriloopEnthalpies[0].value, -1500);
    EXPECT_EQ(letters(defaultTriloopEnthalpies[11], 5), "GGTAC");
    EXPECT_EQ(defaultTriloopEnthalpies[11].value, -2000);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(defaultTriloopEntropies[k].value, 0);
    EXPECT_EQ(letters(defaultTetraloopEnthalpies[0], 6), "AAAAAT");
    EXPECT_EQ(defaultTetraloopEntropies[0].value, -0.65);
    EXPECT_EQ(letters(defaultTetraloopEnthalpies[76], 6), "TTTTTA");
    EXPECT_EQ(defaultTetraloopEnthalpies[76].value, -500);
    // One entry past the 77 listed must exist and be all zero, value as well as key, because the
    // comparison covers the whole struct.
    const LoopBonus empty{};
    EXPECT_EQ(std::memcmp(&defaultTetraloopEnthalpies[77], &empty, sizeof empty), 0);
    EXPECT_EQ(std::memcmp(&defaultTetraloopEntropies[77], &empty, sizeof empty), 0);
    EXPECT_EQ(sizeof(LoopBonus), 16u);
}

TEST(ThermoTables, RestoreBringsBackTheCompiledValues) {
    // The copies and the reference run have to be taken before the first write below, while the
    // tables still hold their compiled values.
    std::vector<double> before(flat(stackEnthalpies), flat(stackEnthalpies) + 625);
    const double tstack = tstack2Entropies[1][2][2][3];
    const double hairpin = hairpinLoopEntropies[5];
    const AlignmentArgs args = thermo_test::arguments(1);
    const thermo_test::Outcome reference = thermo_test::run("GACCTGAGTCAG", "CTGACTCAGGTC", args);

    // The tables are global, so these writes would leak into later tests in the same process. Up
    // to the restore call only EXPECT is used, never ASSERT, so that a failed check cannot skip
    // it.
    stackEnthalpies[1][2][2][1] = 0;
    tstack2Entropies[1][2][2][3] = 5;
    hairpinLoopEntropies[5] = 1;
    bulgeLoopEnthalpies[3] = 7;
    atpH[0][3] = 0;
    atpS[1][1] = 3;
    numTriloops = 3;
    // The engine keeps what it derives from the tables until they change; a
    // write outside the loader and the restore routine has to say so.
    keldra::thal_detail::tables_changed();
    // Shows that the altered tables reach the engine; without it, the equal result after restoring
    // would prove nothing.
    EXPECT_NE(thermo_test::run("GACCTGAGTCAG", "CTGACTCAGGTC", args).record.enthalpy, reference.record.enthalpy);

    // No tables_changed call follows, so the restore routine itself has to make the engine drop
    // what it derived; the last run compares against the reference to check that.
    thal_restore_default_values();
    EXPECT_EQ(std::vector<double>(flat(stackEnthalpies), flat(stackEnthalpies) + 625), before);
    EXPECT_EQ(tstack2Entropies[1][2][2][3], tstack);
    EXPECT_EQ(hairpinLoopEntropies[5], hairpin);
    EXPECT_EQ(bulgeLoopEnthalpies[3], 0);
    EXPECT_EQ(atpH[0][3], 2200);
    EXPECT_EQ(atpS[1][1], 1e-11);
    EXPECT_EQ(numTriloops, 16);
    EXPECT_EQ(thermo_test::run("GACCTGAGTCAG", "CTGACTCAGGTC", args).record.enthalpy, reference.record.enthalpy);

    // A local table, so the global penalties stay untouched. The value given goes to A with T in
    // both orders, and other entries get the neutral 1e-11 for entropy or 0 for enthalpy.
    double table[5][5];
    tableStartATS(4.5, table);
    EXPECT_EQ(table[0][3], 4.5);
    EXPECT_EQ(table[3][0], 4.5);
    EXPECT_EQ(table[2][2], 1e-11);
    tableStartATH(100, table);
    EXPECT_EQ(table[3][0], 100);
    EXPECT_EQ(table[1][2], 0);
}
