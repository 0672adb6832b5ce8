// The compiled-in nearest-neighbour parameters: Watson-Crick stacks of the
// unified DNA set, single internal and terminal mismatches, dangling ends,
// loops and triloop and tetraloop bonuses. Every exported table is
// constant-initialised from read-only copies kept here, so nothing runs at
// load and the restore routine can copy them back.
#include "thermo/strict_fp.hpp"
#include "thermo/thal_tables.hpp"

#include <atomic>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "thermo/thal_detail.hpp"

namespace {

// Enthalpy of an entry that cannot occur. The infinity is what marks such an entry, because its
// partner entropy of -1 is also a real value: mismatch GA/CG lists -600 with an entropy of -1.
constexpr double inf = std::numeric_limits<double>::infinity();
// The entropy of a neutral entry: the engine's comparisons treat it as zero
// while it still tells a real entry from an empty one.
constexpr double neutral_entropy = 1e-11;

// Maps a base letter to its table index. Every character other than upper-case A, C, G and T
// becomes 4, the N index, so a lower-case or mistyped letter in a key would still compile and land
// in an N slot.
constexpr int code_of(char c) {
    return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 4;
}

// A listed entry: x1 x2 / y1 y2 of a four-index table, or the three codes
// of a dangle table in index order.
struct Entry {
    // For a four-index table the key has five characters with a slash at position 2, so the codes
    // sit at positions 0, 1, 3 and 4. Dangle keys are three letters without a slash.
    const char* key;
    double enthalpy;
    double entropy;
};

using Table4 = std::array<double, 625>;
using Table3 = std::array<double, 125>;

// Builds one flat 5x5x5x5 table from a sparse list, in two passes: first every slot gets its
// default, then the listed steps overwrite theirs. It yields either the enthalpies or the
// entropies, so each list goes through it twice, which keeps both tables filled at the same
// indices.
template <std::size_t N>
constexpr Table4 table4(const Entry (&steps)[N], bool enthalpy, bool neutral_n) {
    Table4 t{};
    for (int x1 = 0; x1 < 5; ++x1)
        for (int x2 = 0; x2 < 5; ++x2)
            for (int y1 = 0; y1 < 5; ++y1)
                for (int y2 = 0; y2 < 5; ++y2) {
                    // Only the second position of either strand counts here. An N at x1 or y1
                    // beside two real bases keeps the empty marker even when `neutral_n` is set.
                    const bool n_beside = x2 == 4 || y2 == 4;
                    // With `neutral_n`, a slot with N beside the pair contributes nothing instead
                    // of being impossible: enthalpy 0 and the tiny neutral entropy. The other
                    // slots start as infinity or -1, so whatever the list leaves out stays marked
                    // as empty.
                    t[((x1 * 5 + x2) * 5 + y1) * 5 + y2] =
                        neutral_n && n_beside ? (enthalpy ? 0.0 : neutral_entropy) : (enthalpy ? inf : -1.0);
                }
    for (const Entry& s : steps) {
        // Row-major index, matching the layout of the exported [x1][x2][y1][y2] arrays. CA/GT has
        // codes 1, 0, 2, 3 and gives ((1*5+0)*5+2)*5+3 = 138, the slot of
        // stackEnthalpies[1][0][2][3]. Position 2, the slash, is skipped.
        const int i = ((code_of(s.key[0]) * 5 + code_of(s.key[1])) * 5 + code_of(s.key[3])) * 5 + code_of(s.key[4]);
        // Runs after the fill, so a listed value replaces the default. If a key were listed twice,
        // the later entry would win without a diagnostic.
        t[i] = enthalpy ? s.enthalpy : s.entropy;
    }
    return t;
}

// Three-index counterpart of `table4`. The key letters are taken in the order of the table's own
// indices, so the same code serves both dangle tables although their indices mean different
// things. No slot is neutral: what is not listed, N included, stays empty.
template <std::size_t N>
constexpr Table3 table3(const Entry (&dangles)[N], bool enthalpy) {
    Table3 t{};
    for (double& v : t) v = enthalpy ? inf : -1.0;
    for (const Entry& d : dangles)
        t[(code_of(d.key[0]) * 5 + code_of(d.key[1])) * 5 + code_of(d.key[2])] = enthalpy ? d.enthalpy : d.entropy;
    return t;
}

// Each step appears as read from either strand, and both readings must carry the same numbers.
// AC/TG read from the other strand is GT/CA, and both hold -8400 and -22.4. AT/TA, TA/AT, CG/GC
// and GC/CG are their own counterparts. Changing one value therefore means changing its twin as
// well.
constexpr Entry stack_steps[] = {
    {"AA/TT", -7900, -22.2}, {"AC/TG", -8400, -22.4}, {"AG/TC", -7800, -21.0}, {"AT/TA", -7200, -20.4},
    {"CA/GT", -8500, -22.7}, {"CC/GG", -8000, -19.9}, {"CG/GC", -10600, -27.2}, {"CT/GA", -7800, -21.0},
    {"GA/CT", -8200, -22.2}, {"GC/CG", -9800, -24.4}, {"GG/CC", -8000, -19.9}, {"GT/CA", -8400, -22.4},
    {"TA/AT", -7200, -21.3}, {"TC/AG", -8200, -22.2}, {"TG/AC", -8500, -22.7}, {"TT/AA", -7900, -22.2},
};

// x1-y1 a Watson-Crick pair, x2 and y2 the single mismatch beside it.
constexpr Entry mismatch_steps[] = {
    {"AA/TA", 1200, 1.7}, {"AA/TC", 2300, 4.6}, {"AA/TG", -600, -2.3}, {"AC/TA", 5300, 14.6},
    {"AC/TC", 0, -4.4}, {"AC/TT", 700, 0.2}, {"AG/TA", -700, -2.3}, {"AG/TG", -3100, -9.5},
    {"AG/TT", 1000, 0.9}, {"AT/TC", -1200, -6.2}, {"AT/TG", -2500, -8.3}, {"AT/TT", -2700, -10.8},
    {"CA/GA", -900, -4.2}, {"CA/GC", 1900, 3.7}, {"CA/GG", -700, -2.3}, {"CC/GA", 600, -0.6},
    {"CC/GC", -1500, -7.2}, {"CC/GT", -800, -4.5}, {"CG/GA", -4000, -13.2}, {"CG/GG", -4900, -15.3},
    {"CG/GT", -4100, -11.7}, {"CT/GC", -1500, -6.1}, {"CT/GG", -2800, -8}, {"CT/GT", -5000, -15.8},
    {"GA/CA", -2900, -9.8}, {"GA/CC", 5200, 14.2}, {"GA/CG", -600, -1}, {"GC/CA", -700, -3.8},
    {"GC/CC", 3600, 8.9}, {"GC/CT", 2300, 5.4}, {"GG/CA", 500, 3.2}, {"GG/CG", -6000, -15.8},
    {"GG/CT", 3300, 10.4}, {"GT/CC", 5200, 13.5}, {"GT/CG", -4400, -12.3}, {"GT/CT", -2200, -8.4},
    {"TA/AA", 4700, 12.9}, {"TA/AC", 3400, 8}, {"TA/AG", 700, 0.7}, {"TC/AA", 7600, 20.2},
    {"TC/AC", 6100, 16.4}, {"TC/AT", 1200, 0.7}, {"TG/AA", 3000, 7.4}, {"TG/AG", 1600, 3.6},
    {"TG/AT", -100, -1.7}, {"TT/AC", 1000, 0.7}, {"TT/AG", -1300, -5.3}, {"TT/AT", 200, -1.5},
};

// x1-y1 a Watson-Crick pair, x2 and y2 the terminal mismatch or the first
// unpaired bases of a loop beside it.
constexpr Entry terminal_steps[] = {
    {"AA/TA", -3100, -7.8}, {"AA/TC", -1600, -4}, {"AA/TG", -1900, -4.4}, {"AA/TT", -5000, -13.2},
    {"AC/TA", -1800, -3.8}, {"AC/TC", -100, 0.5}, {"AC/TG", -6000, -16.1}, {"AC/TT", -900, -1.7},
    {"AG/TA", -2500, -5.9}, {"AG/TC", -6000, -16.1}, {"AG/TG", -1100, -2.1}, {"AG/TT", -3200, -8.7},
    {"AT/TA", -5000, -13.6}, {"AT/TC", -2300, -6.3}, {"AT/TG", -3500, -9.4}, {"AT/TT", -2400, -6.5},
    {"CA/GA", -4300, -10.7}, {"CA/GC", -2600, -5.9}, {"CA/GG", -3900, -9.6}, {"CA/GT", -6000, -16.1},
    {"CC/GA", -2700, -6}, {"CC/GC", -2100, -5.1}, {"CC/GG", -7000, -19.3}, {"CC/GT", -3200, -8},
    {"CG/GA", -6000, -15.5}, {"CG/GC", -7000, -19.3}, {"CG/GG", -3800, -9.5}, {"CG/GT", -3800, -9},
    {"CT/GA", -6000, -16.1}, {"CT/GC", -3900, -10.6}, {"CT/GG", -6600, -18.7}, {"CT/GT", -6100, -16.9},
    {"GA/CA", -8000, -22.5}, {"GA/CC", -5000, -13.8}, {"GA/CG", -4300, -11.1}, {"GA/CT", -6000, -16.1},
    {"GC/CA", -3200, -7.1}, {"GC/CC", -3900, -10.6}, {"GC/CG", -7000, -19.3}, {"GC/CT", -4900, -13.5},
    {"GG/CA", -4600, -11.4}, {"GG/CC", -7000, -19.3}, {"GG/CG", -6900, -19.2}, {"GG/CT", -5700, -15.9},
    {"GT/CA", -6000, -16.1}, {"GT/CC", -3000, -7.8}, {"GT/CG", -5900, -16.1}, {"GT/CT", -7400, -21.2},
    {"TA/AA", -2500, -6.3}, {"TA/AC", -2300, -5.9}, {"TA/AG", -2000, -4.7}, {"TA/AT", -5000, -14.2},
    {"TC/AA", -2700, -7}, {"TC/AC", -700, -1.3}, {"TC/AG", -6000, -16.1}, {"TC/AT", -2500, -6.3},
    {"TG/AA", -2400, -5.8}, {"TG/AC", -6000, -16.1}, {"TG/AG", -1100, -2.7}, {"TG/AT", -3900, -10.5},
    {"TT/AA", -5000, -13.5}, {"TT/AC", -700, -1.2}, {"TT/AG", -3600, -9.8}, {"TT/AT", -3200, -8.9},
};

// Key order is x, d, y, with x and y the pair and d the dangling base. ACT is a C hanging beside
// an A-T pair; it goes to index (0*5+1)*5+3 = 8. Some enthalpies are positive, so the sign does
// not tell a real entry from an empty one.
constexpr Entry dangle3_entries[] = {
    {"AAT", -500, -1.1}, {"ACT", 4700, 14.2}, {"AGT", -4100, -13.1}, {"ATT", -3800, -12.6},
    {"CAG", -5900, -16.5}, {"CCG", -2600, -7.4}, {"CGG", -3200, -10.4}, {"CTG", -5200, -15},
    {"GAC", -2100, -3.9}, {"GCC", -200, -0.1}, {"GGC", -3900, -11.2}, {"GTC", -4400, -13.1},
    {"TAA", -700, -0.8}, {"TCA", 4400, 14.9}, {"TGA", -1600, -3.6}, {"TTA", 2900, 10.4},
};

// Key order differs from the 3' list: here it is y, x, d, with the pair first and the dangling
// base last. GCT is a T beside a G-C pair, at index (2*5+1)*5+3 = 58. A key copied over from the
// other list would compile but fill the wrong slot.
constexpr Entry dangle5_entries[] = {
    {"ATA", -2900, -7.6}, {"ATC", -4100, -13}, {"ATG", -4200, -15}, {"ATT", -200, -0.5},
    {"CGA", -3700, -10}, {"CGC", -4000, -11.9}, {"CGG", -3900, -10.9}, {"CGT", -4900, -13.8},
    {"GCA", -6300, -17.1}, {"GCC", -4400, -12.6}, {"GCG", -5100, -14}, {"GCT", -4000, -10.9},
    {"TAA", 200, 2.3}, {"TAC", 600, 3.3}, {"TAG", -1100, -1.6}, {"TAT", -6900, -20},
};

constexpr Table4 stack_h = table4(stack_steps, true, false);
constexpr Table4 stack_s = table4(stack_steps, false, false);
constexpr Table4 stackint2_h = table4(mismatch_steps, true, false);
constexpr Table4 stackint2_s = table4(mismatch_steps, false, false);
// The terminal tables are the only ones built with neutral N entries, so an unknown base beside
// the closing pair costs nothing, whereas in the stack and mismatch tables it makes the step
// impossible.
constexpr Table4 tstack2_h = table4(terminal_steps, true, true);
constexpr Table4 tstack2_s = table4(terminal_steps, false, true);
constexpr Table3 dangle3_h = table3(dangle3_entries, true);
constexpr Table3 dangle3_s = table3(dangle3_entries, false);
constexpr Table3 dangle5_h = table3(dangle5_entries, true);
constexpr Table3 dangle5_s = table3(dangle5_entries, false);

// n unpaired bases, n = 1 .. 30: hairpin dH, hairpin dS, bulge dS, interior
// dH, interior dS (bulge enthalpies are all 0).
struct LoopRow {
    double hairpin_h, hairpin_s, bulge_s, interior_h, interior_s;
};
// Row n - 1 describes n bases. The first two rows mark hairpins and interior loops of one or two
// bases as impossible, while bulges have a real entropy from a single base upward.
constexpr LoopRow loop_rows[30] = {
    {inf, -1, -12.89, inf, -1},
    {inf, -1, -9.35, inf, -1},
    {0, -11.28, -9.99, 0, -10.31},
    {0, -11.28, -10.31, 0, -11.6},
    {0, -10.64, -10.64, 0, -12.89},
    {0, -12.89, -11.28, 0, -14.18},
    {0, -13.54, -11.92, 0, -14.83},
    {0, -13.86, -12.57, 0, -15.47},
    {0, -14.5, -13.21, 0, -15.79},
    {0, -14.83, -13.86, 0, -15.79},
    {0, -15.29, -14.32, 0, -16.26},
    {0, -16.12, -14.5, 0, -16.76},
    {0, -16.5, -14.89, 0, -17.15},
    {0, -16.44, -15.47, 0, -17.41},
    {0, -16.77, -15.81, 0, -17.74},
    {0, -17.08, -16.12, 0, -18.05},
    {0, -17.38, -16.41, 0, -18.34},
    {0, -17.73, -16.76, 0, -18.7},
    {0, -17.99, -17.02, 0, -18.96},
    {0, -18.37, -17.08, 0, -19.02},
    {0, -18.61, -17.32, 0, -19.25},
    {0, -18.84, -17.55, 0, -19.48},
    {0, -19.05, -17.76, 0, -19.7},
    {0, -19.26, -17.97, 0, -19.9},
    {0, -19.66, -18.05, 0, -20.31},
    {0, -19.85, -18.24, 0, -20.5},
    {0, -20.04, -18.42, 0, -20.68},
    {0, -20.21, -18.6, 0, -20.86},
    {0, -20.38, -18.77, 0, -21.03},
    {0, -20.31, -19.02, 0, -21.28},
};

using LoopTable = std::array<double, 32>;
// Cuts one column out of the rows; the member pointer picks which. A loop of 5 bases is read from
// row 4, so hairpin_s[4] is -10.64.
constexpr LoopTable loop_column(double LoopRow::*field) {
    LoopTable t{};
    // Only 30 of the 32 slots are written. The last two keep the 0 from the initialiser, which is
    // not the empty marker, so a lookup has to stay within n = 1 .. 30.
    for (int n = 0; n < 30; ++n) t[n] = loop_rows[n].*field;
    return t;
}
constexpr LoopTable hairpin_h = loop_column(&LoopRow::hairpin_h);
constexpr LoopTable hairpin_s = loop_column(&LoopRow::hairpin_s);
constexpr LoopTable bulge_s = loop_column(&LoopRow::bulge_s);
constexpr LoopTable interior_h = loop_column(&LoopRow::interior_h);
constexpr LoopTable interior_s = loop_column(&LoopRow::interior_s);

// Shared by the compile-time tables and the restore routine, so the two cannot drift apart.
constexpr double terminal_at_h = 2200;
constexpr double terminal_at_s = 6.9;

using Table2 = std::array<double, 25>;
// Builds a pair table in which only A-T and T-A carry the penalty, at indices 0*5+3 = 3 and 3*5+0
// = 15. All other slots get `rest`, including pairs that do not bond and pairs with N, so none is
// marked as empty.
constexpr Table2 terminal_table(double value, double rest) {
    Table2 t{};
    for (double& v : t) v = rest;
    t[0 * 5 + 3] = value;
    t[3 * 5 + 0] = value;
    return t;
}
constexpr Table2 atp_h = terminal_table(terminal_at_h, 0);
constexpr Table2 atp_s = terminal_table(terminal_at_s, neutral_entropy);

// Turns a loop's letters into the numeric codes that the lists are sorted by: AGAAT becomes 0, 2,
// 0, 0, 3 and then zeros. The padding zero equals the code of A, so the length of a loop has to
// come from the list it is in, not from its bytes. A key longer than eight letters would fail to
// compile in the constant initialisers below.
constexpr LoopBonus bonus(const char* loop, double value) {
    LoopBonus b{};
    for (int i = 0; loop[i] != 0; ++i) b.loop[i] = static_cast<char>(code_of(loop[i]));
    b.value = value;
    return b;
}

} // namespace

// Expansions that copy a read-only table into an exported array as a
// constant initialiser.
#define KELDRA_NN1(A, B) {A[(B)], A[(B) + 1], A[(B) + 2], A[(B) + 3], A[(B) + 4]}
// The offsets grow by 5 here, by 25 and then by 125 in the next two levels, the same strides that
// `table4` and `table3` use. A mismatch would silently shuffle the entries.
#define KELDRA_NN2(A, B) \
    {KELDRA_NN1(A, (B)), KELDRA_NN1(A, (B) + 5), KELDRA_NN1(A, (B) + 10), KELDRA_NN1(A, (B) + 15), KELDRA_NN1(A, (B) + 20)}
#define KELDRA_NN3(A, B) \
    {KELDRA_NN2(A, (B)), KELDRA_NN2(A, (B) + 25), KELDRA_NN2(A, (B) + 50), KELDRA_NN2(A, (B) + 75), KELDRA_NN2(A, (B) + 100)}
#define KELDRA_NN4(A) \
    {KELDRA_NN3(A, 0), KELDRA_NN3(A, 125), KELDRA_NN3(A, 250), KELDRA_NN3(A, 375), KELDRA_NN3(A, 500)}
// Leaves out the braces because four of these runs are joined into one flat list of 32.
#define KELDRA_NN8(A, B) A[(B)], A[(B) + 1], A[(B) + 2], A[(B) + 3], A[(B) + 4], A[(B) + 5], A[(B) + 6], A[(B) + 7]
#define KELDRA_NN32(A) {KELDRA_NN8(A, 0), KELDRA_NN8(A, 8), KELDRA_NN8(A, 16), KELDRA_NN8(A, 24)}

// One list feeds both the enthalpy and the entropy array, so they share keys, order and count. New
// entries must keep the A, C, G, T order of the keys, and they also require larger array bounds
// and a new count both at `numTetraloops` and in `destroy_thal_structures`.
#define KELDRA_TETRALOOPS(X) \
    X("AAAAAT", 500, -0.65) X("AAAACT", 700, 1.61) X("AAACAT", 1000, 1.61) \
    X("ACTTGT", 0, 4.19) X("AGAAAT", -1100, 1.61) X("AGAGAT", -1100, 1.61) \
    X("AGATAT", -1500, 1.61) X("AGCAAT", -1600, 1.61) X("AGCGAT", -1100, 1.61) \
    X("AGCTTT", 200, 1.61) X("AGGAAT", -1100, 1.61) X("AGGGAT", -1100, 1.61) \
    X("AGGGGT", 500, 0.64) X("AGTAAT", -1600, 1.61) X("AGTGAT", -1100, 1.61) \
    X("AGTTCT", 800, 1.61) X("ATTCGT", -200, 1.61) X("ATTTGT", 0, 1.61) \
    X("ATTTTT", -500, 1.61) X("CAAAAG", 500, -1.29) X("CAAACG", 700, 0) \
    X("CAACAG", 1000, 0) X("CAACCG", 0, 0) X("CCTTGG", 0, 2.57) \
    X("CGAAAG", -1100, 0) X("CGAGAG", -1100, 0) X("CGATAG", -1500, 0) \
    X("CGCAAG", -1600, 0) X("CGCGAG", -1100, 0) X("CGCTTG", 200, 0) \
    X("CGGAAG", -1100, 0) X("CGGGAG", -1000, 0) X("CGGGGG", 500, -0.97) \
    X("CGTAAG", -1600, 0) X("CGTGAG", -1100, 0) X("CGTTCG", 800, 0) \
    X("CTTCGG", -200, 0) X("CTTTGG", 0, 0) X("CTTTTG", -500, 0) \
    X("GAAAAC", 500, -3.23) X("GAAACC", 700, 0) X("GAACAC", 1000, 0) \
    X("GCTTGC", 0, 2.57) X("GGAAAC", -1100, 0) X("GGAGAC", -1100, 0) \
    X("GGATAC", -1600, 0) X("GGCAAC", -1600, 0) X("GGCGAC", -1100, 0) \
    X("GGCTTC", 200, 0) X("GGGAAC", -1100, 0) X("GGGGAC", -1100, 0) \
    X("GGGGGC", 500, -0.97) X("GGTAAC", -1600, 0) X("GGTGAC", -1100, 0) \
    X("GGTTCC", 800, 0) X("GTTCGC", -200, 0) X("GTTTGC", 0, 0) \
    X("GTTTTC", -500, 0) X("TAAAAA", 500, 0.32) X("TAAACA", 700, 1.61) \
    X("TAACAA", 1000, 1.61) X("TCTTGA", 0, 4.19) X("TGAAAA", -1100, 1.61) \
    X("TGAGAA", -1100, 1.61) X("TGATAA", -1600, 1.61) X("TGCAAA", -1600, 1.61) \
    X("TGCGAA", -1100, 1.61) X("TGCTTA", 200, 1.61) X("TGGAAA", -1100, 1.61) \
    X("TGGGAA", -1100, 1.61) X("TGGGGA", 500, 0.64) X("TGTAAA", -1600, 1.61) \
    X("TGTGAA", -1100, 1.61) X("TGTTCA", 800, 1.61) X("TTTCGA", -200, 1.61) \
    X("TTTTGA", 0, 1.61) X("TTTTTA", -500, 1.61)
// Brings its own trailing comma, so the list expands into initialisers and the empty last element
// can follow directly.
#define KELDRA_BONUS_H(key, h, s) bonus(key, h),
#define KELDRA_BONUS_S(key, h, s) bonus(key, s),

extern "C" {

// `constinit` makes the build fail if the initialiser is not a constant, yet leaves the array
// writable for the loader. The element-wise macro is needed because a built-in array cannot be
// initialised from a std::array.
constinit double stackEnthalpies[5][5][5][5] = KELDRA_NN4(stack_h);
constinit double stackEntropies[5][5][5][5] = KELDRA_NN4(stack_s);
constinit double stackint2Enthalpies[5][5][5][5] = KELDRA_NN4(stackint2_h);
constinit double stackint2Entropies[5][5][5][5] = KELDRA_NN4(stackint2_s);
constinit double tstack2Enthalpies[5][5][5][5] = KELDRA_NN4(tstack2_h);
constinit double tstack2Entropies[5][5][5][5] = KELDRA_NN4(tstack2_s);
constinit double dangleEnthalpies3[5][5][5] = KELDRA_NN3(dangle3_h, 0);
constinit double dangleEntropies3[5][5][5] = KELDRA_NN3(dangle3_s, 0);
constinit double dangleEnthalpies5[5][5][5] = KELDRA_NN3(dangle5_h, 0);
constinit double dangleEntropies5[5][5][5] = KELDRA_NN3(dangle5_s, 0);
constinit double hairpinLoopEnthalpies[32] = KELDRA_NN32(hairpin_h);
constinit double hairpinLoopEntropies[32] = KELDRA_NN32(hairpin_s);
constinit double bulgeLoopEnthalpies[32] = {};
constinit double bulgeLoopEntropies[32] = KELDRA_NN32(bulge_s);
constinit double interiorLoopEnthalpies[32] = KELDRA_NN32(interior_h);
constinit double interiorLoopEntropies[32] = KELDRA_NN32(interior_s);
constinit double atpH[5][5] = KELDRA_NN2(atp_h, 0);
constinit double atpS[5][5] = KELDRA_NN2(atp_s, 0);

// Sorted by their codes, as the binary search needs.
constinit const LoopBonus defaultTriloopEnthalpies[16] = {
    bonus("AGAAT", -1500), bonus("AGCAT", -1500), bonus("AGGAT", -1500), bonus("AGTAT", -1500),
    bonus("CGAAG", -2000), bonus("CGCAG", -2000), bonus("CGGAG", -2000), bonus("CGTAG", -2000),
    bonus("GGAAC", -2000), bonus("GGCAC", -2000), bonus("GGGAC", -2000), bonus("GGTAC", -2000),
    bonus("TGAAA", -1500), bonus("TGCAA", -1500), bonus("TGGAA", -1500), bonus("TGTAA", -1500),
};
constinit const LoopBonus defaultTriloopEntropies[16] = {
    bonus("AGAAT", 0), bonus("AGCAT", 0), bonus("AGGAT", 0), bonus("AGTAT", 0),
    bonus("CGAAG", 0), bonus("CGCAG", 0), bonus("CGGAG", 0), bonus("CGTAG", 0),
    bonus("GGAAC", 0), bonus("GGCAC", 0), bonus("GGGAC", 0), bonus("GGTAC", 0),
    bonus("TGAAA", 0), bonus("TGCAA", 0), bonus("TGGAA", 0), bonus("TGTAA", 0),
};
// 77 entries and an empty 78th outside the count.
constinit const LoopBonus defaultTetraloopEnthalpies[78] = {KELDRA_TETRALOOPS(KELDRA_BONUS_H) LoopBonus{}};
constinit const LoopBonus defaultTetraloopEntropies[78] = {KELDRA_TETRALOOPS(KELDRA_BONUS_S) LoopBonus{}};

// The pointers themselves are writable and may be switched to other lists, while the entries
// behind them are read-only. Each list must be switched together with its count, or a search would
// run past the end or miss entries.
constinit const LoopBonus* triloopEnthalpies = defaultTriloopEnthalpies;
constinit const LoopBonus* triloopEntropies = defaultTriloopEntropies;
constinit const LoopBonus* tetraloopEnthalpies = defaultTetraloopEnthalpies;
constinit const LoopBonus* tetraloopEntropies = defaultTetraloopEntropies;
constinit int numTriloops = 16;
constinit int numTetraloops = 77;

// Fills a whole table from a single penalty: slots other than A-T and T-A get the neutral entropy,
// so nothing of the previous contents survives.
void tableStartATS(double value, double table[5][5]) {
    const Table2 t = terminal_table(value, neutral_entropy);
    // The size is taken from `t`, since `table` is a pointer in here and its sizeof would not be
    // that of the 25 doubles.
    std::memcpy(table, t.data(), sizeof t);
}

// Enthalpy counterpart, with a plain 0 as the neutral value.
void tableStartATH(double value, double table[5][5]) {
    const Table2 t = terminal_table(value, 0);
    std::memcpy(table, t.data(), sizeof t);
}

// Puts the default bonus lists back in force and frees replaced ones; the numeric tables are not
// touched. Calling it again frees nothing, because every pointer then equals its default, but it
// still raises the version.
void destroy_thal_structures(void) {
    // The loader and the restore routine end here after every change of
    // the tables, and so does a loader that failed.
    keldra::thal_detail::tables_changed();
    // A list that is not one of the defaults came from the loader's malloc.
    const auto release = [](const LoopBonus*& list, const LoopBonus* fallback) {
        // Each pointer is checked and freed on its own, so the four replaced lists must be
        // separate allocations; one block shared by two pointers would be freed twice. The cast
        // only drops the const that free does not accept.
        if (list != fallback) std::free(const_cast<LoopBonus*>(list));
        list = fallback;
    };
    release(triloopEnthalpies, defaultTriloopEnthalpies);
    release(triloopEntropies, defaultTriloopEntropies);
    release(tetraloopEnthalpies, defaultTetraloopEnthalpies);
    release(tetraloopEntropies, defaultTetraloopEntropies);
    // Must match the default lists just put back, 16 triloops and 77 tetraloops, without the empty
    // element at the end of the latter.
    numTriloops = 16;
    numTetraloops = 77;
}

// Copies every numeric table back from its read-only source and then hands over to
// `destroy_thal_structures` for the bonus lists. A table added to the exports needs a line here
// too, or the loader's values would outlive a restore.
void thal_restore_default_values(void) {
    // Here sizeof sees the real array, 625 doubles, the same size as the flat source.
    std::memcpy(stackEnthalpies, stack_h.data(), sizeof stackEnthalpies);
    std::memcpy(stackEntropies, stack_s.data(), sizeof stackEntropies);
    std::memcpy(stackint2Enthalpies, stackint2_h.data(), sizeof stackint2Enthalpies);
    std::memcpy(stackint2Entropies, stackint2_s.data(), sizeof stackint2Entropies);
    std::memcpy(tstack2Enthalpies, tstack2_h.data(), sizeof tstack2Enthalpies);
    std::memcpy(tstack2Entropies, tstack2_s.data(), sizeof tstack2Entropies);
    std::memcpy(dangleEnthalpies3, dangle3_h.data(), sizeof dangleEnthalpies3);
    std::memcpy(dangleEntropies3, dangle3_s.data(), sizeof dangleEntropies3);
    std::memcpy(dangleEnthalpies5, dangle5_h.data(), sizeof dangleEnthalpies5);
    std::memcpy(dangleEntropies5, dangle5_s.data(), sizeof dangleEntropies5);
    std::memcpy(hairpinLoopEnthalpies, hairpin_h.data(), sizeof hairpinLoopEnthalpies);
    std::memcpy(hairpinLoopEntropies, hairpin_s.data(), sizeof hairpinLoopEntropies);
    // There is no read-only copy for this table, as its defaults are all 0.
    std::memset(bulgeLoopEnthalpies, 0, sizeof bulgeLoopEnthalpies);
    std::memcpy(bulgeLoopEntropies, bulge_s.data(), sizeof bulgeLoopEntropies);
    std::memcpy(interiorLoopEnthalpies, interior_h.data(), sizeof interiorLoopEnthalpies);
    std::memcpy(interiorLoopEntropies, interior_s.data(), sizeof interiorLoopEntropies);
    tableStartATS(terminal_at_s, atpS);
    tableStartATH(terminal_at_h, atpH);
    // Has to stay last: it raises the version, and raising it before the copies would let derived
    // data be built from half-restored tables under the new number.
    destroy_thal_structures();
}

} // extern "C"

namespace keldra::thal_detail {
namespace {
// Counts changes of the tables, so that data derived from them can be recognised as outdated. It
// starts at 1, which leaves 0 free from the outset as a number no table state has had.
constinit std::atomic<std::uint64_t> version{1};
} // namespace
// Relaxed order makes only the counter itself atomic; it does not publish the table writes to
// other threads. That ordering has to come from the rule that tables change only while no
// alignment runs.
std::uint64_t tables_version() { return version.load(std::memory_order_relaxed); }
// An atomic increment, so two callers cannot lose a step. A restore right after start-up moves the
// version from 1 to 2, a single step for all tables.
void tables_changed() { version.fetch_add(1, std::memory_order_relaxed); }
} // namespace keldra::thal_detail
