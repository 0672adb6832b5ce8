// The alignment engine: argument checks, strand preparation, the duplex
// dynamic programming with its end choice and traceback, and the fold of one
// strand with its exterior choice and traceback.
#include "thermo/strict_fp.hpp"
#include "thermo/thal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "thermo/thal_detail.hpp"
#include "thermo/thal_tables.hpp"

using keldra::thal_detail::OutOfMemory;
using keldra::thal_detail::Owned;
using keldra::thal_detail::Unwind;

extern "C" {
const int MIN_LOOP = 0;
const int MAX_LOOP = 30;
const double TEMP_KELVIN = 310.15;
const double ABSOLUTE_ZERO = 273.15;
const double MinEntropy = -3224.0;
const double _INFINITY = std::numeric_limits<double>::infinity();
}

namespace keldra::thal_detail {
thread_local constinit long allocations_before_failure = -1;
thread_local constinit bool plain_enumeration = false;
thread_local constinit long helix_tries = 0;
thread_local constinit long helix_fills = 0;
} // namespace keldra::thal_detail

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Every choice compares free energies at this temperature, whatever the
// temperature at which the result is reported.
constexpr double comparison_temperature = 310.15;
constexpr double gas_constant = 1.987;
constexpr double initiation_h = 200;
constexpr double initiation_s = -5.6;
constexpr double symmetry_s = -1.4;
constexpr double salt_coefficient = 0.368;
constexpr double divalent_weight = 120;
// 300 cal/mol per base of loop asymmetry, held as an entropy at 310.15 K.
constexpr double asymmetry_s = 0.9672738997259391;
constexpr double tolerance = 1e-5;
constexpr int longest_short_strand = 60;
constexpr int longest_strand = 10000;
// The masks hold one bit per position of the shorter strand and one word per
// anti-diagonal, on the stack for the strands of primers.
constexpr int mask_first_limit = 63;
constexpr int mask_second_limit = 201;

constexpr unsigned char pair_table[5][5] = {
    {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0}, {0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};

inline bool pairs(unsigned char x, unsigned char y) { return pair_table[x][y] != 0; }

// Sets, in `partners` (five sets of `words` words, one per code, cleared by
// the caller), bit p of the set of code x when codes[p] pairs with x, for p
// in 1 .. n. A base pairs only with its complement 3 - code, so each
// position sets one bit.
void partner_bits(const unsigned char* codes, int n, std::uint64_t* partners, std::size_t words) {
    if (words == 1) {
        for (int p = 1; p <= n; ++p)
            if (codes[p] < 4) partners[3 - codes[p]] |= std::uint64_t{1} << p;
        return;
    }
    for (int p = 1; p <= n; ++p)
        if (codes[p] < 4)
            partners[static_cast<std::size_t>(3 - codes[p]) * words + static_cast<std::size_t>(p) / 64] |=
                std::uint64_t{1} << (p % 64);
}

struct Terms {
    double h;
    double s;
};

inline double gibbs(double h, double s) { return h - comparison_temperature * s; }
inline double gibbs(Terms t) { return gibbs(t.h, t.s); }

inline bool nearly_equal(double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x - y) < tolerance;
}

void set_message(AlignmentResult* result, const char* text) {
    std::snprintf(result->message, sizeof result->message, "%s", text);
}

bool should_fail_allocation() {
    long& left = keldra::thal_detail::allocations_before_failure;
    if (left < 0) return false;
    if (left == 0) return true;
    --left;
    return false;
}

void* allocation_failed(void* jump, char* message) {
    if (message != nullptr) std::snprintf(message, 255, "%s", "Out of memory");
    errno = ENOMEM;
    if (jump != nullptr) throw OutOfMemory{};
    return nullptr;
}

// The work tables of a call, kept by each thread for its next call: a worker
// aligns primer after primer with tables of the same few sizes, and asking
// the allocator for them each time was a noticeable part of a short duplex.
// A block larger than `kept_limit` (a primer against a long target) is
// returned at the end of its call, so no thread holds on to much memory.
// Every request counts as an allocation for the tests' failure switch,
// whether it is served from a kept block or not.
enum class Work { strands, cells, scratch, exterior, pairs, slots };

class WorkBlocks {
public:
    static constexpr std::size_t kept_limit = std::size_t{1} << 19;  // bytes per slot

    constexpr WorkBlocks() = default;
    WorkBlocks(const WorkBlocks&) = delete;
    WorkBlocks& operator=(const WorkBlocks&) = delete;
    ~WorkBlocks() {
        for (Block& b : blocks_) std::free(b.data);
    }

    // A block of at least `bytes` for `slot`, valid until the slot is asked
    // for again; one above the limit is put in `own` instead. To its caller
    // the block is as fresh as one from the allocator: nothing else points
    // into it and it holds no pointers. Saying so, out of line, lets the
    // compiler keep table entries in registers across stores to the block.
    __attribute__((malloc, noinline)) void* take(Work slot, std::size_t bytes, Owned<unsigned char>& own,
                                                 void* jump, char* message) {
        if (should_fail_allocation()) return allocation_failed(jump, message);
        if (bytes > kept_limit) {
            own.reset(static_cast<unsigned char*>(std::malloc(bytes)));
            return own ? own.get() : allocation_failed(jump, message);
        }
        Block& b = blocks_[static_cast<std::size_t>(slot)];
        if (b.size < bytes) {
            std::size_t size = 256;
            while (size < bytes) size *= 2;
            std::free(b.data);
            b = {nullptr, 0};
            void* data = std::malloc(size);
            if (data == nullptr) return allocation_failed(jump, message);
            b = {data, size};
        }
        return b.data;
    }

private:
    struct Block {
        void* data = nullptr;
        std::size_t size = 0;
    };
    Block blocks_[static_cast<std::size_t>(Work::slots)];
};
thread_local constinit WorkBlocks work_blocks;

// A typed work table of one call.
template <class T>
class WorkTable {
public:
    WorkTable() = default;
    WorkTable(Work slot, std::size_t count, void* jump, char* message)
        : data_(static_cast<T*>(work_blocks.take(slot, count * sizeof(T), own_, jump, message))) {}
    T* get() const { return data_; }
    T& operator[](std::size_t k) const { return data_[k]; }

private:
    Owned<unsigned char> own_;
    T* data_ = nullptr;
};

// The dump hooks of this build (below) do nothing with what they are given,
// so the numbered labels that only they would read are not formatted.
constexpr bool dump_hooks_active = false;

// The label of a dump hook after each row or column, formatted without the
// cost of printf: the text stays and only the number is rewritten. While the
// hooks do nothing it stays the bare prefix.
class DumpLabel {
public:
    template <std::size_t N>
    explicit DumpLabel(const char (&prefix)[N]) : digits_at_(N - 1) {
        static_assert(N + 11 <= sizeof text_);
        std::memcpy(text_, prefix, N);
    }
    const char* with(int value) {
        if constexpr (!dump_hooks_active) {
            static_cast<void>(value);
            return text_;
        }
        char digits[12];
        int k = 0;
        unsigned v = static_cast<unsigned>(value);
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        std::size_t n = digits_at_;
        while (k > 0) text_[n++] = digits[--k];
        text_[n] = 0;
        return text_;
    }

private:
    char text_[64];
    std::size_t digits_at_;
};

// Counts up to just past the longest accepted strand: every longer strand,
// and one without a terminator, is refused the same way.
int strand_length(const char* s) {
    return static_cast<int>(strnlen(s, static_cast<std::size_t>(longest_strand) + 1));
}

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The code of a letter already in upper case: the digits 0 to 3 and the
// letters A, C, G, T, and 4 for anything else.
constexpr unsigned char letter_code(char c) {
    // Indexed by c - '0'.
    constexpr unsigned char codes[37] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 4,
                                         1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3};
    const int k = c - '0';
    return k < 0 || k > 36 ? 4 : codes[k];
}

// For every byte of a strand: its upper-case letter and the code of that
// letter, so that preparing a strand reads each byte once.
struct LetterTables {
    char upper[256];
    unsigned char code[256];
};
constexpr LetterTables make_letter_tables() {
    LetterTables t{};
    for (int b = 0; b < 256; ++b) {
        const char c = upper(static_cast<char>(b));
        t.upper[b] = c;
        t.code[b] = letter_code(c);
    }
    return t;
}
constexpr LetterTables letter_tables = make_letter_tables();

bool letters_pair(char x, char y) {
    return (x == 'A' && y == 'T') || (x == 'T' && y == 'A') || (x == 'C' && y == 'G') || (x == 'G' && y == 'C');
}

bool self_complementary(const char* s, int n) {
    if (n % 2 != 0) return false;
    for (int i = 0; i < n / 2; ++i)
        if (!letters_pair(s[i], s[n - 1 - i])) return false;
    return true;
}

// --- Energy terms -----------------------------------------------------------

inline Terms at_penalty(unsigned char x, unsigned char y) { return {atpH[x][y], atpS[x][y]}; }

// The better of a terminal mismatch and a dangling end beside a pair, or the
// bare terminal penalty when neither beats it.
inline Terms best_side(Terms t, Terms mismatch, Terms dangle) {
    const Terms better = gibbs(dangle) < gibbs(mismatch) ? dangle : mismatch;
    return gibbs(better) < gibbs(t) ? better : t;
}

// Terms of a helix's pair (ai, bj) on the side of the lower positions, with
// ap before ai and bp before bj.
Terms start_terms(unsigned char ai, unsigned char ap, unsigned char bj, unsigned char bp) {
    const Terms t = at_penalty(ai, bj);
    if (pairs(ap, bp)) return t;
    const Terms mismatch{t.h + tstack2Enthalpies[bj][bp][ai][ap], t.s + tstack2Entropies[bj][bp][ai][ap]};
    Terms dangle;
    if (ap == 4) {
        dangle = {t.h + dangleEnthalpies3[bj][bp][ai], t.s + dangleEntropies3[bj][bp][ai]};
    } else {
        dangle = {t.h + dangleEnthalpies5[bj][ai][ap], t.s + dangleEntropies5[bj][ai][ap]};
        if (bp != 4 && gibbs(dangleEnthalpies3[bj][bp][ai], dangleEntropies3[bj][bp][ai]) <
                           gibbs(dangleEnthalpies5[bj][ai][ap], dangleEntropies5[bj][ai][ap]))
            dangle = {t.h + dangleEnthalpies3[bj][bp][ai], t.s + dangleEntropies3[bj][bp][ai]};
    }
    return best_side(t, mismatch, dangle);
}

// Terms of a helix's pair (ai, bj) on the side of the higher positions, with
// an after ai and bn after bj.
Terms end_terms(unsigned char ai, unsigned char an, unsigned char bj, unsigned char bn) {
    if (!pairs(ai, bj)) return {inf, -1};
    const Terms t = at_penalty(ai, bj);
    if (pairs(an, bn)) return t;
    const Terms mismatch{t.h + tstack2Enthalpies[ai][an][bj][bn], t.s + tstack2Entropies[ai][an][bj][bn]};
    Terms dangle;
    if (bn == 4) {
        dangle = {t.h + dangleEnthalpies3[ai][an][bj], t.s + dangleEntropies3[ai][an][bj]};
    } else {
        dangle = {t.h + dangleEnthalpies5[ai][bj][bn], t.s + dangleEntropies5[ai][bj][bn]};
        if (an != 4 && gibbs(dangleEnthalpies3[ai][an][bj], dangleEntropies3[ai][an][bj]) <
                           gibbs(dangleEnthalpies5[ai][bj][bn], dangleEntropies5[ai][bj][bn]))
            dangle = {t.h + dangleEnthalpies3[ai][an][bj], t.s + dangleEntropies3[ai][an][bj]};
    }
    return best_side(t, mismatch, dangle);
}

inline const double* flat(const double (&table)[5][5][5][5]) { return &table[0][0][0][0]; }

// The start and end terms of a pair depend only on the pair, its two
// neighbours on that side and the tables: each thread computes all of them
// once for each version of the tables. The key x * 25 + p * 5 + y names a
// pair of base x with neighbour p and the partner 3 - x with neighbour y.
struct TableTerms {
    std::uint64_t version;  // of the tables they come from; 0 before the first
    Terms start[100];
    Terms end[100];
    // Free energies at 310.15 K, for the bounds of the helix proof: of the
    // terms above, and of the stack and single-mismatch entries.
    double start_g[100];
    double end_g[100];
    double stack_g[625];
    double mismatch_g[625];
};
thread_local constinit TableTerms table_terms{};

class SideTerms {
public:
    SideTerms() : t_(current()) {}
    Terms start_of(const unsigned char* a, const unsigned char* b, int i, int j) const {
        return t_.start[a[i] * 25 + a[i - 1] * 5 + b[j - 1]];
    }
    Terms end_of(const unsigned char* a, const unsigned char* b, int i, int j) const {
        return t_.end[a[i] * 25 + a[i + 1] * 5 + b[j + 1]];
    }
    Terms start_known(int key) const { return t_.start[key]; }
    Terms end_known(int key) const { return t_.end[key]; }
    const TableTerms& table() const { return t_; }

private:
    static const TableTerms& current() {
        TableTerms& t = table_terms;
        const std::uint64_t version = keldra::thal_detail::tables_version();
        if (t.version != version) {
            for (int key = 0; key < 100; ++key) {
                const auto x = static_cast<unsigned char>(key / 25);
                const auto p = static_cast<unsigned char>(key / 5 % 5);
                const auto y = static_cast<unsigned char>(key % 5);
                const auto partner = static_cast<unsigned char>(3 - key / 25);
                t.start[key] = start_terms(x, p, partner, y);
                t.end[key] = end_terms(x, p, partner, y);
                t.start_g[key] = gibbs(t.start[key]);
                t.end_g[key] = gibbs(t.end[key]);
            }
            for (int at = 0; at < 625; ++at) {
                t.stack_g[at] = gibbs(flat(stackEnthalpies)[at], flat(stackEntropies)[at]);
                t.mismatch_g[at] = gibbs(flat(stackint2Enthalpies)[at], flat(stackint2Entropies)[at]);
            }
            t.version = version;
        }
        return t;
    }
    const TableTerms& t_;
};

// --- Duplexes -----------------------------------------------------------------

struct Duplex {
    const unsigned char* a;  // first strand, codes with sentinels
    const unsigned char* b;  // reversed second strand
    int m;
    int n;
    int max_loop;
    double salt;             // per closing pair
    AlignmentCell* cells;    // (m + 1) x (n + 1)
    SideTerms* sides;

    std::size_t index(int i, int j) const { return static_cast<std::size_t>(i) * (n + 1) + j; }
    AlignmentCell& at(int i, int j) const { return cells[index(i, j)]; }
};

// Four codes of a table entry, or two of a pair.
struct Codes4 {
    unsigned char w, x, y, z;
};
struct Codes2 {
    unsigned char x, y;
};

// The kinds of loop, each from the codes it reads: a bulge of one base with
// the stack across it, a longer bulge with the terminal penalties of its
// closing pairs, and the single mismatch with its two sides.
inline Terms bulge_one_terms(Codes4 k) {
    return {bulgeLoopEnthalpies[0] + stackEnthalpies[k.w][k.x][k.y][k.z],
            bulgeLoopEntropies[0] + stackEntropies[k.w][k.x][k.y][k.z]};
}
inline Terms bulge_terms(int size, Codes2 p, Codes2 q) {
    return {bulgeLoopEnthalpies[size - 1] + atpH[p.x][p.y] + atpH[q.x][q.y],
            bulgeLoopEntropies[size - 1] + atpS[p.x][p.y] + atpS[q.x][q.y]};
}
inline Terms mismatch_terms(Codes4 x, Codes4 y) {
    return {stackint2Enthalpies[x.w][x.x][x.y][x.z] + stackint2Enthalpies[y.w][y.x][y.y][y.z],
            stackint2Entropies[x.w][x.x][x.y][x.z] + stackint2Entropies[y.w][y.x][y.y][y.z]};
}

// The terms of a loop of l1 and l2 unpaired bases, without salt; false for
// an interior loop whose closing pairs have pairing neighbours. `c` gives,
// in the order the terms are summed, the two closing pairs (`pair1`,
// `pair2`), the stack entry of a bulge of one base (`stack`) and the two
// four-index entries beside the closing pairs (`side1`, `side2`), each
// read only when needed.
template <class Codes>
__attribute__((always_inline)) inline bool loop_terms(int l1, int l2, const Codes& c, Terms& out) {
    if (l1 == 0 || l2 == 0) {
        const int size = l1 + l2;
        out = size == 1 ? bulge_one_terms(c.stack()) : bulge_terms(size, c.pair1(), c.pair2());
        return true;
    }
    const Codes4 x = c.side1();
    const Codes4 y = c.side2();
    if (l1 == 1 && l2 == 1) {
        out = mismatch_terms(x, y);
        return true;
    }
    // The neighbours inside each closing pair must not pair.
    if (pairs(x.x, x.z) || pairs(y.x, y.z)) return false;
    const int size = l1 + l2;
    out = {interiorLoopEnthalpies[size - 1] + tstack2Enthalpies[x.w][x.x][x.y][x.z] +
               tstack2Enthalpies[y.w][y.x][y.y][y.z],
           interiorLoopEntropies[size - 1] + tstack2Entropies[x.w][x.x][x.y][x.z] +
               tstack2Entropies[y.w][y.x][y.y][y.z] - asymmetry_s * std::abs(l1 - l2)};
    return true;
}

// The codes of a duplex loop: inner pair (ip, jp) first.
struct DimerLoopCodes {
    const unsigned char* a;
    const unsigned char* b;
    int ip, jp, i, j;
    Codes2 pair1() const { return {a[ip], b[jp]}; }
    Codes2 pair2() const { return {a[i], b[j]}; }
    Codes4 stack() const { return {a[ip], a[i], b[jp], b[j]}; }
    Codes4 side1() const { return {a[ip], a[ip + 1], b[jp], b[jp + 1]}; }
    Codes4 side2() const { return {b[j], b[j - 1], a[i], a[i - 1]}; }
};

// The codes of a fold loop: outer pair (i, j) first.
struct FoldLoopCodes {
    const unsigned char* a;
    int i, j, ip, jp;
    Codes2 pair1() const { return {a[i], a[j]}; }
    Codes2 pair2() const { return {a[ip], a[jp]}; }
    Codes4 stack() const { return {a[i], a[ip], a[j], a[jp]}; }
    Codes4 side1() const { return {a[i], a[i + 1], a[j], a[j - 1]}; }
    Codes4 side2() const { return {a[jp], a[jp + 1], a[ip], a[ip - 1]}; }
};

// A loop's terms plus its inner cell (ip, jp).
inline Terms with_inner(const Duplex& d, Terms t, int ip, int jp) {
    const AlignmentCell& inner = d.at(ip, jp);
    return {t.h + inner.enthalpy, t.s + inner.entropy + d.salt};
}

// The loop closed by the outer pair (i, j) around the inner pair (ip, jp),
// plus the inner cell; false for a loop that cannot form.
inline bool dimer_loop(const Duplex& d, int ip, int jp, int i, int j, Terms& out) {
    Terms t;
    if (!loop_terms(i - ip - 1, j - jp - 1, DimerLoopCodes{d.a, d.b, ip, jp, i, j}, t)) return false;
    out = with_inner(d, t, ip, jp);
    return true;
}

// The same for a loop whose kind is known from where it lies, out of line:
// the fast fill meets them rarely, and pricing them in place costs its hot
// loop more registers than the call does.
__attribute__((noinline)) Terms dimer_bulge_one(const Duplex& d, int ip, int jp, int i, int j) {
    return with_inner(d, bulge_one_terms(DimerLoopCodes{d.a, d.b, ip, jp, i, j}.stack()), ip, jp);
}
__attribute__((noinline)) Terms dimer_bulge(const Duplex& d, int ip, int jp, int i, int j) {
    const DimerLoopCodes c{d.a, d.b, ip, jp, i, j};
    return with_inner(d, bulge_terms((i - ip - 1) + (j - jp - 1), c.pair1(), c.pair2()), ip, jp);
}


// The loop candidates of one cell against the cell's current best, held
// apart from the table while they are offered.
struct CellBest {
    double h;
    double s;
    int from_i;
    int from_j;
    Terms end;
    double g;

    static CellBest of(const AlignmentCell& cell, Terms end) {
        return {cell.enthalpy, cell.entropy, cell.from_i, cell.from_j, end,
                gibbs(cell.enthalpy + end.h, cell.entropy + end.s)};
    }

    // Whether the candidate beats the best, which it then becomes.
    bool take_energy(Terms c) {
        const double gc = gibbs(c.h + end.h, c.s + end.s);
        if (!(gc < g)) return false;
        h = c.h;
        s = c.s;
        g = gc;
        return true;
    }

    // The same, with the inner pair kept for the traceback when the
    // energies moved by more than the tolerance.
    void take(Terms c, int ip, int jp) {
        const double old_h = h;
        const double old_s = s;
        if (take_energy(c) && (std::fabs(c.h - old_h) >= tolerance || std::fabs(c.s - old_s) >= tolerance)) {
            from_i = ip;
            from_j = jp;
        }
    }

    void offer(const Duplex& d, int ip, int jp, int i, int j) {
        Terms c;
        if (dimer_loop(d, ip, jp, i, j, c)) take(c, ip, jp);
    }

    void store(AlignmentCell& cell) const {
        cell.enthalpy = h;
        cell.entropy = s;
        cell.from_i = from_i;
        cell.from_j = from_j;
    }
};


inline std::uint64_t bit_range(int lo, int hi) {
    return (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
}

// Starts a pairing cell (i, j) from its start terms or the stack on the pair
// before it, which replaces them without a comparison; false when the cell
// has no loop candidates.
inline bool start_cell(const Duplex& d, int i, int j, AlignmentCell& cell, Terms& end, bool& stacked) {
    const unsigned char* a = d.a;
    const unsigned char* b = d.b;
    stacked = i > 1 && j > 1 && pairs(a[i - 1], b[j - 1]);
    if (stacked) {
        const AlignmentCell& inner = d.at(i - 1, j - 1);
        cell.enthalpy = stackEnthalpies[a[i - 1]][a[i]][b[j - 1]][b[j]] + inner.enthalpy;
        cell.entropy = stackEntropies[a[i - 1]][a[i]][b[j - 1]][b[j]] + inner.entropy + d.salt;
        cell.from_i = i - 1;
        cell.from_j = j - 1;
    } else {
        const Terms start = d.sides->start_of(a, b, i, j);
        cell.enthalpy = start.h;
        cell.entropy = start.s;
    }
    if (i == 1 || j == 1) return false;
    end = d.sides->end_of(a, b, i, j);
    return true;
}

// The fill over rows; `row` sees the start of each row, `loops` offers a
// started cell its loop candidates and `done` sees every finished cell.
template <class Row, class Loops, class Done>
void fill_rows(const Duplex& d, Row&& row, Loops&& loops, Done&& done) {
    DumpLabel label("fillMatrix_dimer after row i=");
    for (int i = 1; i <= d.m; ++i) {
        row(i);
        for (int j = 1; j <= d.n; ++j) {
            AlignmentCell& cell = d.at(i, j);
            cell.from_i = -1;
            cell.from_j = -1;
            if (!pairs(d.a[i], d.b[j])) {
                cell.enthalpy = inf;
                cell.entropy = -1;
                done(i, j, cell);
                continue;
            }
            Terms end{0, 0};
            bool stacked = false;
            if (start_cell(d, i, j, cell, end, stacked)) {
                CellBest best = CellBest::of(cell, end);
                loops(best, i, j, stacked);
                best.store(cell);
            }
            done(i, j, cell);
        }
        dpt_dump(d.cells, d.m + 1, d.n + 1, 0, label.with(i));
    }
}

// Every candidate one by one, for each diagonal distance dd from the highest
// inner row down: the definition the fast fill is checked against.
void fill_dimer_plain(const Duplex& d) {
    fill_rows(
        d, [](int) {},
        [&d](CellBest& best, int i, int j, bool) {
            for (int dd = 3; dd <= d.max_loop + 2 && i + j - dd >= 2; ++dd) {
                const int k = i + j - dd;
                for (int ip = std::min(i - 1, k - 1); ip >= std::max(1, i - dd + 1); --ip)
                    if (pairs(d.a[ip], d.b[k - ip])) best.offer(d, ip, k - ip, i, j);
            }
        },
        [](int, int, const AlignmentCell&) {});
}

// Lower bounds, at 310.15 K, of the free energy that a loop of each size adds
// to its inner cell (without the salt term): from the most stable entries of
// the tables the loop's terms are read from. A candidate whose bound exceeds
// the cell's best by far more than any rounding cannot win the strict
// comparison, so skipping it leaves every result as it is.
struct LoopBounds {
    static constexpr double margin = 1e-3;
    // What the loops over distances and spans read together, by loop size.
    struct Size {
        double any;       // the least bound of any loop of this size or larger
        double at_size;   // the least bound of any loop of this size
        double bulge;
        double interior;  // less the outer side, which is the cell's own
    };
    Size by[32];          // [size], 1 .. 30
    double mismatch;      // the single mismatch
    double other;         // any other loop of any size up to the longest
    double side;          // the most stable terminal mismatch beside a pair

    void compute(int max_size) {
        // Stacks and terminal penalties are read only where both pairs, or
        // the one pair, are Watson-Crick pairs; mismatch tables beside one.
        side = inf;
        double stack = inf;
        double single = inf;
        double terminal = inf;
        for (int x1 = 0; x1 < 4; ++x1) {
            const int y1 = 3 - x1;  // the base pairing with x1
            terminal = std::min(terminal, gibbs(atpH[x1][y1], atpS[x1][y1]));
            for (int x2 = 0; x2 < 5; ++x2) {
                if (x2 < 4) stack = std::min(stack, gibbs(stackEnthalpies[x1][x2][y1][3 - x2],
                                                          stackEntropies[x1][x2][y1][3 - x2]));
                for (int y2 = 0; y2 < 5; ++y2) {
                    side = std::min(side, gibbs(tstack2Enthalpies[x1][x2][y1][y2], tstack2Entropies[x1][x2][y1][y2]));
                    single = std::min(single,
                                      gibbs(stackint2Enthalpies[x1][x2][y1][y2], stackint2Entropies[x1][x2][y1][y2]));
                }
            }
        }
        mismatch = single + single;
        by[31] = {inf, inf, inf, inf};
        other = inf;
        for (int size = 30; size >= 1; --size) {
            Size& b = by[size];
            const double loop = gibbs(bulgeLoopEnthalpies[size - 1], bulgeLoopEntropies[size - 1]);
            b.bulge = loop + (size == 1 ? stack : terminal + terminal);
            b.interior = size >= 3 ? gibbs(interiorLoopEnthalpies[size - 1], interiorLoopEntropies[size - 1]) + side
                                   : inf;
            double least = std::min(b.bulge, b.interior + side);
            if (size <= max_size) other = std::min(other, least);
            if (size == 2) least = std::min(least, mismatch);
            b.at_size = least;
            b.any = size > max_size ? inf : std::min(least, by[size + 1].any);
        }
    }
};

// The bounds depend on the tables and the longest loop only: each thread
// keeps those of the last longest loop it met, for one version of the tables.
struct KeptBounds {
    std::uint64_t version;  // 0 before the first
    int max_loop;
    LoopBounds bounds;
};
thread_local constinit KeptBounds kept_bounds{};

const LoopBounds& loop_bounds(int max_loop) {
    KeptBounds& k = kept_bounds;
    const std::uint64_t version = keldra::thal_detail::tables_version();
    if (k.version != version || k.max_loop != max_loop) {
        k.bounds.compute(max_loop);
        k.version = version;
        k.max_loop = max_loop;
    }
    return k.bounds;
}

// One anti-diagonal k of the fast duplex fill: `mask` has a bit for each
// pairing cell (ip, k - ip) at its position along the short strand (ip when
// ByFirst, else k - ip), `least` is the least free energy of its finished
// cells and `up_to`, at the start of each row, the least on it or on any
// anti-diagonal before it that the row's loops reach. What the loop over
// distances reads of one anti-diagonal lies together.
struct Diagonal {
    double least;
    double up_to;
    std::uint64_t mask;
};

// What the fast duplex fill keeps besides the cells, in one allocation.
// `partners` holds, for each base code x, a bitset over the second strand
// of the bases that pair with x, so that a row visits only its pairing
// cells: the others keep no structure and nothing reads them. The set of
// code 4 is empty and position 0 is in none, so the row above the first and
// the column before the first hold no pairs either. `cell_g`
// holds the free energies of the finished cells. `head[ip] + tail[jp]`
// indexes the inner side [a[ip]][a[ip+1]][b[jp]][b[jp+1]] of an interior
// loop, and `head[i - 1] + tail[j - 1]` the stack on the pair before (i, j).
struct DimerScratch {
    double* cell_g;
    Diagonal* diagonals;
    std::uint64_t* partners;
    std::size_t partner_words;
    int* head;
    int* tail;
};

// The single mismatch from (ip, jp) = (i - 2, j - 2), its inner side found
// from the keys of the scratch.
__attribute__((noinline)) Terms dimer_mismatch(const Duplex& d, const DimerScratch& x, int ip, int jp, int i, int j) {
    const unsigned char* a = d.a;
    const unsigned char* b = d.b;
    const int inner_side = x.head[ip] + x.tail[jp];
    const int outer_side = ((b[j] * 5 + b[j - 1]) * 5 + a[i]) * 5 + a[i - 1];
    const double* h = flat(stackint2Enthalpies);
    const double* s = flat(stackint2Entropies);
    return with_inner(d, {h[inner_side] + h[outer_side], s[inner_side] + s[outer_side]}, ip, jp);
}

// The end of the duplex: the first pairing cell, in row order, with the
// strictly lowest free energy once its end terms and the initiation are added.
struct EndChoice {
    double g = inf;
    int i = 0;
    int j = 0;
    Terms e{0, 0};

    void consider(int ci, int cj, const AlignmentCell& c, Terms ce) {
        const double gc = gibbs(c.enthalpy + ce.h + initiation_h, c.entropy + ce.s + initiation_s);
        if (gc < g) {
            g = gc;
            i = ci;
            j = cj;
            e = ce;
        }
    }
};

// The same candidates in the same order as the plain enumeration. Within one
// distance the loop size is fixed and the candidates lie on one
// anti-diagonal, in a window of the short strand's positions that grows by
// one at its far end with each distance: the bulges lie at the two ends of
// the window, the single mismatch next to the near one, and interior loops in
// between, which need both the pair inside the outer pair and the pair beside
// the inner pair to be open. Candidates that cannot win are skipped by the
// bounds above. The end is chosen on the way, since every cell is final once
// its row has reached it. Without `Traced` the cells keep only their
// energies: nothing will follow their inner pairs. Out of line, since the
// entry that would take it in has registers to spare for neither.
template <bool ByFirst, bool OneWord, bool Traced>
__attribute__((noinline)) void fill_dimer_fast(const Duplex& d, const DimerScratch& x, int first_row,
                                               EndChoice& choice) {
    const unsigned char* a = d.a;
    const unsigned char* b = d.b;
    const double* ts_h = flat(tstack2Enthalpies);
    const double* ts_s = flat(tstack2Entropies);
    const LoopBounds& bounds = loop_bounds(d.max_loop);
    const double salt_g = -comparison_temperature * d.salt;
    const std::size_t stride = static_cast<std::size_t>(d.n) + 1;
    const int diagonals = d.m + d.n + 1;
    double* cell_g = x.cell_g;
    Diagonal* diagonal = x.diagonals;
    const auto inner_g = [&](int ip, int jp) { return cell_g[static_cast<std::size_t>(ip) * stride + jp]; };
    const auto take = [](CellBest& best, Terms c, int ip, int jp) __attribute__((always_inline)) {
        if constexpr (Traced)
            best.take(c, ip, jp);
        else
            best.take_energy(c);
    };

    // For one word per row: the pairs of rows i - 1, i - 2 and i - 3.
    std::uint64_t pairs_above[3] = {0, 0, 0};
    // Bit j: cell (i, j) of the row meets at least one of its five nearest
    // loop partners.
    std::uint64_t near_partners = 0;

    const auto loops = [&](CellBest& best, int i, int j, bool stacked) __attribute__((always_inline)) {
        // What every candidate of this cell adds besides its inner cell and loop.
        const double base = salt_g + gibbs(best.end) - LoopBounds::margin;
        // The outer pair's position along the short strand is c; the window
        // of distance dd spans c - dd + 1 .. c - 1, with the inner pair
        // beside the outer one on the short strand at c - 1 (`near`) and the
        // far end at c - dd + 1 (`far`, gone once it passes position 0).
        const int c = ByFirst ? i : j;
        const std::uint64_t near = std::uint64_t{1} << (c - 1);
        std::uint64_t far = near;
        std::uint64_t window = near;
        // The terms beside the outer pair of an interior loop, read once one
        // is met.
        double outer_h = 0;
        double outer_s = 0;
        double outer_g = inf;
        const int last = std::min(d.max_loop + 2, i + j - 2);
        // The two shortest distances hold only the bulges of one and two
        // bases and the single mismatch: five cells, tested one by one in
        // the order of the loop below, without its tests of whole windows.
        const auto mismatch = [&x](const Duplex& dd, int ip, int jp, int ii, int jj) {
            return dimer_mismatch(dd, x, ip, jp, ii, jj);
        };
        const auto single = [&](int ip, int jp, double bound, auto price) __attribute__((always_inline)) {
            if (pairs(a[ip], b[jp]) && !(inner_g(ip, jp) + bound > best.g - base))
                take(best, price(d, ip, jp, i, j), ip, jp);
        };
        if constexpr (OneWord) {
            // Whether the five cells pair, from the rows' words: bit 1 of
            // r1 and r2 is the cell at distance 3 on rows i - 1 and i - 2,
            // bit 0 of r1, r2 and r3 the one at distance 4 on rows i - 1 to
            // i - 3. Most cells meet none or one of them. Whether a cell
            // pairs is as hard to foresee as whether it wins, so both are
            // tested in one branch. A cell that does not pair may hold no
            // energy, so its place is taken by (0, 0), which always holds one.
            const auto offer_if = [&](std::uint64_t pairing, int ip, int jp, double bound, auto price)
                                      __attribute__((always_inline)) {
                const std::uint64_t pairs_bit = pairing & 1;
                const std::size_t at = (static_cast<std::size_t>(ip) * stride + jp) & (std::uint64_t{0} - pairs_bit);
                if (pairs_bit & static_cast<std::uint64_t>(!(cell_g[at] + bound > best.g - base)))
                    take(best, price(d, ip, jp, i, j), ip, jp);
            };
            if (((near_partners >> j) & 1) != 0 && last >= 3) {
                const std::uint64_t r1 = (pairs_above[0] << 3) >> j;
                const std::uint64_t r2 = (pairs_above[1] << 2) >> j;
                const std::uint64_t r3 = (pairs_above[2] << 1) >> j;
                offer_if(r1 >> 1, i - 1, j - 2, bounds.by[1].bulge, dimer_bulge_one);
                offer_if(r2 >> 1, i - 2, j - 1, bounds.by[1].bulge, dimer_bulge_one);
                if (last >= 4) {
                    offer_if(r1, i - 1, j - 3, bounds.by[2].bulge, dimer_bulge);
                    offer_if(r2, i - 2, j - 2, bounds.mismatch, mismatch);
                    offer_if(r3, i - 3, j - 1, bounds.by[2].bulge, dimer_bulge);
                }
            }
        } else {
            if (last >= 3) {
                if (j > 2) single(i - 1, j - 2, bounds.by[1].bulge, dimer_bulge_one);
                if (i > 2) single(i - 2, j - 1, bounds.by[1].bulge, dimer_bulge_one);
            }
            if (last >= 4) {
                if (j > 3) single(i - 1, j - 3, bounds.by[2].bulge, dimer_bulge);
                if (i > 2 && j > 2) single(i - 2, j - 2, bounds.mismatch, mismatch);
                if (i > 3) single(i - 3, j - 1, bounds.by[2].bulge, dimer_bulge);
            }
        }
        // The first test of the loop below, before it sets up: many cells
        // stop there.
        if (last < 5 || diagonal[i + j - 5].up_to + bounds.by[3].any > best.g - base) return;
        far >>= 2;
        window |= (window >> 1) | far;
        for (int dd = 5; dd <= last; ++dd) {
            const int size = dd - 2;
            const int k = i + j - dd;
            far >>= 1;
            window |= far;
            const Diagonal& on = diagonal[k];
            // What a candidate's inner cell and loop together must stay
            // below to win; the bounds carry the margin for rounding.
            const double reach = best.g - base;
            // Nothing on this anti-diagonal, or on any further one, can win.
            if (on.up_to + bounds.by[size].any > reach) break;
            // One test for a window without pairs or without a pair that can
            // win: which of the two holds is hard to foresee.
            const std::uint64_t bits = on.mask & window;
            if ((bits == 0) | (on.least + bounds.by[size].at_size > reach)) continue;
            // From the inner row i - 1 down: the bulge on the second strand,
            // the mismatch or the interior loops, the bulge on the first.
            const auto bulge = [&](int ip, int jp) {
                if (!(inner_g(ip, jp) + bounds.by[size].bulge > best.g - base))
                    take(best, dimer_bulge(d, ip, jp, i, j), ip, jp);
            };
            if ((bits & (ByFirst ? near : far)) != 0) bulge(i - 1, k - i + 1);
            std::uint64_t middle = bits & ~(near | far);
            if (middle != 0 && !stacked) {
                middle &= ~(diagonal[k + 2].mask >> 1);
                if (middle != 0 && outer_g == inf) {
                    outer_h = tstack2Enthalpies[b[j]][b[j - 1]][a[i]][a[i - 1]];
                    outer_s = tstack2Entropies[b[j]][b[j - 1]][a[i]][a[i - 1]];
                    outer_g = gibbs(outer_h, outer_s);
                }
                while (middle != 0) {
                    int ip;
                    if (ByFirst) {
                        ip = 63 - __builtin_clzll(middle);
                        middle ^= std::uint64_t{1} << ip;
                    } else {
                        ip = k - __builtin_ctzll(middle);
                        middle &= middle - 1;
                    }
                    const int jp = k - ip;
                    if (inner_g(ip, jp) + (bounds.by[size].interior + outer_g) > best.g - base) continue;
                    const int l1 = i - ip - 1;
                    const int l2 = size - l1;
                    const int at = x.head[ip] + x.tail[jp];
                    const double h = interiorLoopEnthalpies[size - 1] + ts_h[at] + outer_h;
                    const double s =
                        interiorLoopEntropies[size - 1] + ts_s[at] + outer_s - asymmetry_s * std::abs(l1 - l2);
                    const AlignmentCell& inner = d.at(ip, jp);
                    take(best, {h + inner.enthalpy, s + inner.entropy + d.salt}, ip, jp);
                }
            }
            if ((bits & (ByFirst ? far : near)) != 0) bulge(k - j + 1, j - 1);
        }
    };

    DumpLabel label("fillMatrix_dimer after row i=");
    // The least values up to each anti-diagonal were last summed from
    // `summed_first`; the cells finished since then lie on `changed` or after.
    int summed_first = -1;
    int changed = 0;
    for (int i = 1; i <= d.m; ++i) {
        if (a[i] < 4) {
            // The candidates of row i lie on the anti-diagonals from
            // i - max_loop to i + n - 3, and only those from distance 5 on,
            // up to i + n - 5, are tested by the sums: summing from the first
            // of them keeps a row's cost to the short strand when the first
            // one is long. While the first stays, the sums before `changed`
            // stand, which needs the anti-diagonal of the row itself summed.
            const int first = std::max(0, i - d.max_loop);
            const int last = std::min(diagonals - 1, i + std::max(d.n - 5, 0));
            const int from = first == summed_first ? std::max(first, changed) : first;
            double least = from > first ? diagonal[from - 1].up_to : inf;
            // Two at a time, which halves the loop's own instructions.
            int k = from;
            for (; k < last; k += 2) {
                diagonal[k].up_to = least = std::min(least, diagonal[k].least);
                diagonal[k + 1].up_to = least = std::min(least, diagonal[k + 1].least);
            }
            if (k == last) diagonal[k].up_to = std::min(least, diagonal[k].least);
            summed_first = first;
            // This row's cells lie on anti-diagonal i + 1 or after.
            changed = i + 1;

            // What the cells of this row share: the first strand's part of the
            // keys of their start and end terms and of their stack, and the
            // pairing cells of the row above, which carry a stack.
            const int start_key = a[i] * 25 + a[i - 1] * 5;
            const int end_key = a[i] * 25 + a[i + 1] * 5;
            const int stack_key = x.head[i - 1];
            const std::uint64_t* above = x.partners + a[i - 1] * x.partner_words;
            if constexpr (OneWord) {
                pairs_above[0] = above[0];
                pairs_above[1] = i > 2 ? x.partners[a[i - 2]] : 0;
                pairs_above[2] = i > 3 ? x.partners[a[i - 3]] : 0;
                const std::uint64_t r1 = pairs_above[0] << 3;
                const std::uint64_t r2 = pairs_above[1] << 2;
                near_partners = r1 | (r1 >> 1) | r2 | (r2 >> 1) | (pairs_above[2] << 1);
            }
            AlignmentCell* row_cells = d.cells + static_cast<std::size_t>(i) * stride;
            double* row_g = cell_g + static_cast<std::size_t>(i) * stride;
            const std::uint64_t* row = x.partners + a[i] * x.partner_words;
            // A second strand of fewer than 64 bases has one word per row.
            const std::size_t words = OneWord ? 1 : x.partner_words;
            for (std::size_t w = 0; w < words; ++w)
                for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
                    const int j = static_cast<int>(w * 64) + __builtin_ctzll(bits);
                    const bool stacked = OneWord ? ((above[0] >> (j - 1)) & 1) != 0
                                                 : ((above[(j - 1) / 64] >> ((j - 1) % 64)) & 1) != 0;
                    CellBest best;
                    if (stacked) {
                        const AlignmentCell& inner = row_cells[j - 1 - static_cast<std::ptrdiff_t>(stride)];
                        const int at = stack_key + x.tail[j - 1];
                        best.h = flat(stackEnthalpies)[at] + inner.enthalpy;
                        best.s = flat(stackEntropies)[at] + inner.entropy + d.salt;
                        if constexpr (Traced) {
                            best.from_i = i - 1;
                            best.from_j = j - 1;
                        }
                    } else {
                        const Terms start = d.sides->start_known(start_key + b[j - 1]);
                        best.h = start.h;
                        best.s = start.s;
                        if constexpr (Traced) {
                            best.from_i = -1;
                            best.from_j = -1;
                        }
                    }
                    best.end = d.sides->end_known(end_key + b[j + 1]);
                    if (i > 1 && j > 1) {
                        best.g = gibbs(best.h + best.end.h, best.s + best.end.s);
                        loops(best, i, j, stacked);
                    }
                    AlignmentCell& cell = row_cells[j];
                    if constexpr (Traced) {
                        best.store(cell);
                    } else {
                        cell.enthalpy = best.h;
                        cell.entropy = best.s;
                    }
                    if (i >= first_row) choice.consider(i, j, cell, best.end);
                    const double g = gibbs(best.h, best.s);
                    row_g[j] = g;
                    diagonal[i + j].least = std::min(diagonal[i + j].least, g);
                }
        }
        dpt_dump(d.cells, d.m + 1, d.n + 1, 0, label.with(i));
    }
}

// A strand against its own reverse complement, as every melting temperature
// asks: the full helix along the main diagonal is almost always the answer,
// and this proves it without the fill. Lower bounds of the free energy of
// every other pairing cell come from a relaxed fill in which a cell takes its
// start terms or the stack on the cell before it (as the fill does), the
// single mismatch from two cells back on its diagonal, or any loop from any
// earlier cell, priced at the least loop term of any size. When no loop into
// a helix cell can beat its stack, the helix cells hold exactly what the fill
// would put there; when no other cell can end a duplex as well as the best
// helix cell, that cell is the fill's end. The bounds carry the margin of
// LoopBounds, so rounding cannot turn a proof wrong. False, with nothing
// decided, when either proof fails: the fill then runs as always.
bool helix_proof(const Duplex& d, EndChoice& choice, Terms& end_cell) {
    const unsigned char* a = d.a;
    const unsigned char* b = d.b;
    const int n = d.n;
    const LoopBounds& bounds = loop_bounds(d.max_loop);
    const TableTerms& t = d.sides->table();
    constexpr double margin = LoopBounds::margin;
    const double salt_g = -comparison_temperature * d.salt;
    const double loop_step = bounds.other + salt_g - margin;
    const double step = salt_g - margin;  // what a stack or a mismatch adds besides its entries
    std::uint64_t partners[5] = {};
    partner_bits(b, n, partners, 1);
    // What the second strand adds to the index of each entry a cell reads,
    // by column: the stack on the cell before, the side of a single
    // mismatch from two cells back that lies before the mismatch and the one
    // that lies after it, the start terms and the end terms.
    struct Column {
        int stack, before, after, start, end;
    };
    Column column[64];
    for (int j = 1; j <= n; ++j)
        column[j] = {b[j - 1] * 5 + b[j], j > 2 ? b[j - 2] * 5 + b[j - 1] : 0, (b[j] * 5 + b[j - 1]) * 25, b[j - 1],
                     b[j + 1]};

    // Rows i - 2, i - 1 and i, with room for two cells before column 1,
    // taking turns. A cell that does not pair holds what an earlier row left
    // there and is read only by a choice that then discards it.
    double bound[3][66];
    std::fill(&bound[0][0], &bound[0][0] + 3 * 66, inf);
    double* row = bound[1] + 2;
    double* above = bound[0] + 2;
    double* above2 = bound[2] + 2;
    double helix_least[64];   // [k]: the least helix cell up to row k
    helix_least[0] = inf;
    double off_least = inf;   // the least cell off the helix in the rows done
    double off_end = inf;     // the least end off the helix, without initiation
    bool undefined = false;   // a bound that is not a number proves nothing
    double h = 0;
    double s = 0;
    for (int i = 1; i <= n; ++i) {
        const std::uint64_t above_pairs = partners[a[i - 1]];
        // Bit j for a pair two rows and two columns back.
        const std::uint64_t above2_pairs = i > 2 ? partners[a[i - 2]] << 2 : 0;
        const int stack_row = (a[i - 1] * 5 + a[i]) * 25;
        const int before_row = i > 2 ? (a[i - 2] * 5 + a[i - 1]) * 25 : 0;
        const int after_row = a[i] * 5 + a[i - 1];
        const int start_row = a[i] * 25 + a[i - 1] * 5;
        const int end_row = a[i] * 25 + a[i + 1] * 5;
        const auto mismatch = [&](int j) {
            return above2[j - 2] + t.mismatch_g[before_row + column[j].before] +
                   t.mismatch_g[column[j].after + after_row] + step;
        };

        // The helix cell first: the other cells of the row depend only on
        // the rows before.
        if (i == 1) {
            const Terms start = t.start[start_row + b[0]];
            h = start.h;
            s = start.s;
        } else {
            const int at = stack_row + column[i].stack;
            h = flat(stackEnthalpies)[at] + h;
            s = flat(stackEntropies)[at] + s + d.salt;
        }
        const double helix_g = gibbs(h, s);
        if (i > 1) {
            double rival = std::min(helix_least[i - 1], off_least) + loop_step;
            if (((above2_pairs >> i) & 1) != 0) rival = std::min(rival, mismatch(i));
            if (!(rival > helix_g)) return false;
        }
        row[i] = helix_g;
        helix_least[i] = std::min(helix_least[i - 1], helix_g);
        const int before = choice.i;
        choice.consider(i, i, AlignmentCell{h, s, -1, -1}, t.end[end_row + b[i + 1]]);
        if (choice.i != before) end_cell = {h, s};

        // Loops reach the cells of the rows before, on the helix up to row
        // i - 1 for cells right of it and up to column j - 1 left of it; the
        // first row and column have none.
        double row_least = inf;
        const std::uint64_t others = partners[a[i]] & ~(std::uint64_t{1} << i);
        for (std::uint64_t bits = others; bits != 0; bits &= bits - 1) {
            const int j = __builtin_ctzll(bits);
            const Column& c = column[j];
            // Each choice indexes a pair of options, which keeps the loop
            // free of branches that no predictor foresees.
            const double stacked[2] = {t.start_g[start_row + c.start] - margin,
                                       above[j - 1] + t.stack_g[stack_row + c.stack] + step};
            const double reach[2] = {inf, std::min(helix_least[std::min(i, j) - 1], off_least) + loop_step};
            const double mismatched[2] = {inf, mismatch(j)};
            double g = stacked[(above_pairs >> (j - 1)) & 1];
            g = std::min(g, reach[j > 1]);
            g = std::min(g, mismatched[(above2_pairs >> j) & 1]);
            undefined |= std::isnan(g);
            row[j] = g;
            row_least = std::min(row_least, g);
            off_end = std::min(off_end, g + t.end_g[end_row + c.end]);
        }
        off_least = std::min(off_least, row_least);
        double* const oldest = above2;
        above2 = above;
        above = row;
        row = oldest;
    }
    return !undefined && off_end + gibbs(initiation_h, initiation_s) > choice.g + margin;
}

// The helix proof for strands that pair base for base along the diagonal.
bool perfect_helix(const Duplex& d, EndChoice& choice, Terms& end_cell) {
    if (d.m != d.n || d.n >= 64) return false;
    for (int i = 1; i <= d.n; ++i)
        if (!pairs(d.a[i], d.b[i])) return false;
    ++keldra::thal_detail::helix_tries;
    if (helix_proof(d, choice, end_cell)) return true;
    ++keldra::thal_detail::helix_fills;
    return false;
}

struct Prepared {
    WorkTable<char> block;  // the four arrays below
    char* first;         // upper-cased copies; the second reversed for duplexes
    char* second;
    unsigned char* a;    // their codes with sentinels
    unsigned char* b;
    int m = 0;
    int n = 0;
};

// The upper-case copy of a strand and its codes with sentinels; with
// `reversed` both run from the strand's last letter to its first.
void prepare_strand(const char* strand, int n, bool reversed, char* letters, unsigned char* codes) {
    const LetterTables& t = letter_tables;
    const auto* from = reinterpret_cast<const unsigned char*>(strand);
    codes[0] = 4;
    if (reversed) {
        for (int k = 0, at = n - 1; at >= 0; ++k, --at) {
            const unsigned char c = from[at];
            letters[k] = t.upper[c];
            codes[k + 1] = t.code[c];
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const unsigned char c = from[k];
            letters[k] = t.upper[c];
            codes[k + 1] = t.code[c];
        }
    }
    letters[n] = 0;
    codes[n + 1] = 4;
}

// Carves typed arrays out of one allocation, each at a multiple of eight bytes.
class Carver {
public:
    template <class T>
    std::size_t reserve(std::size_t count) {
        static_assert(alignof(T) <= 8);
        const std::size_t at = size_;
        size_ += (count * sizeof(T) + 7) / 8 * 8;
        return at;
    }
    void allocate(void* jump, char* message) {
        block_ = WorkTable<unsigned char>(Work::scratch, size_, jump, message);
    }
    template <class T>
    T* at(std::size_t offset) const { return reinterpret_cast<T*>(block_.get() + offset); }

private:
    std::size_t size_ = 0;
    WorkTable<unsigned char> block_;
};

// Sets every anti-diagonal k = p + q of a short strand `s` (positions p,
// fewer than 64 of them) and a strand `t` to no finished cells, with bit p
// of its mask set when s[p] pairs with t[q]. The bits of all positions are
// found at once: two codes below 4 pair when both of their bits differ, and
// moving to the next anti-diagonal moves every position of t by one.
void start_diagonals(const unsigned char* s, int s_length, const unsigned char* t, int t_length,
                     Diagonal* diagonal) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t valid = 0;
    for (int p = s_length; p >= 1; --p) {
        const std::uint64_t c = s[p];
        low = (low | (c & 1)) << 1;
        high = (high | ((c >> 1) & 1)) << 1;
        valid = (valid | std::uint64_t{c < 4}) << 1;
    }
    // Bit p of these: the bits of t[k - p]; the sentinels at 0 and
    // t_length + 1 pair with nothing, and nor does anything past them.
    std::uint64_t t_low = 0;
    std::uint64_t t_high = 0;
    std::uint64_t t_valid = 0;
    const int last = s_length + t_length;
    const int read_last = std::min(last, t_length + 1);
    int k = 0;
    for (; k <= read_last; ++k) {
        const std::uint64_t c = t[k];
        t_low = (t_low << 1) | (c & 1);
        t_high = (t_high << 1) | ((c >> 1) & 1);
        t_valid = (t_valid << 1) | std::uint64_t{c < 4};
        diagonal[k] = {inf, inf, valid & t_valid & (low ^ t_low) & (high ^ t_high)};
    }
    for (; k <= last; ++k) {
        t_low <<= 1;
        t_high <<= 1;
        t_valid <<= 1;
        diagonal[k] = {inf, inf, valid & t_valid & (low ^ t_low) & (high ^ t_high)};
    }
}

// The fill of the whole table, with the end chosen on the way.
void fill_dimer(Duplex& d, WorkTable<AlignmentCell>& cells, int first_row, bool traced, EndChoice& choice,
                void* jump, AlignmentResult* result) {
    const int m = d.m;
    const int n = d.n;
    SideTerms& sides = *d.sides;
    const std::size_t cell_count = static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(n + 1);
    cells = WorkTable<AlignmentCell>(Work::cells, cell_count, jump, result->message);
    // The fill writes every cell it reads before it reads it; the first row
    // and column, which hold no pairs, it never reads.
    d.cells = cells.get();
    if (keldra::thal_detail::plain_enumeration) {
        fill_dimer_plain(d);
        for (int i = first_row; i <= m; ++i)
            for (int j = 1; j <= n; ++j)
                if (pairs(d.a[i], d.b[j])) choice.consider(i, j, d.at(i, j), sides.end_of(d.a, d.b, i, j));
    } else {
        // Masks over the positions of the first strand when it is short, else
        // over those of the second, which then is.
        const bool by_first = m < mask_first_limit;
        const std::size_t diagonals = static_cast<std::size_t>(m) + static_cast<std::size_t>(n) + 1;
        const std::size_t partner_words = static_cast<std::size_t>(n) / 64 + 1;
        Carver carve;
        const std::size_t at_cell_g = carve.reserve<double>(cell_count);
        const std::size_t at_diagonals = carve.reserve<Diagonal>(diagonals);
        const std::size_t at_partners = carve.reserve<std::uint64_t>(5 * partner_words);
        const std::size_t at_head = carve.reserve<int>(static_cast<std::size_t>(m) + 1);
        const std::size_t at_tail = carve.reserve<int>(static_cast<std::size_t>(n) + 1);
        carve.allocate(jump, result->message);
        DimerScratch x{carve.at<double>(at_cell_g), carve.at<Diagonal>(at_diagonals),
                       carve.at<std::uint64_t>(at_partners), partner_words, carve.at<int>(at_head),
                       carve.at<int>(at_tail)};
        std::fill(x.partners, x.partners + 5 * partner_words, std::uint64_t{0});
        // Cell (0, 0) never pairs; the fill reads it in place of cells that do
        // not, which hold no energy.
        x.cell_g[0] = inf;
        partner_bits(d.b, n, x.partners, partner_words);
        if (by_first)
            start_diagonals(d.a, m, d.b, n, x.diagonals);
        else
            start_diagonals(d.b, n, d.a, m, x.diagonals);
        for (int i = 0; i <= m; ++i) x.head[i] = (d.a[i] * 5 + d.a[i + 1]) * 25;
        for (int j = 0; j <= n; ++j) x.tail[j] = d.b[j] * 5 + d.b[j + 1];
        const auto fill = [&]<bool Traced>() {
            if (by_first && partner_words == 1)
                fill_dimer_fast<true, true, Traced>(d, x, first_row, choice);
            else if (by_first)
                fill_dimer_fast<true, false, Traced>(d, x, first_row, choice);
            else
                fill_dimer_fast<false, false, Traced>(d, x, first_row, choice);
        };
        if (traced)
            fill.template operator()<true>();
        else
            fill.template operator()<false>();
    }

}

void align_dimer(const Prepared& p, const AlignmentArgs& args, int mode, double salt, double rc, bool symmetric,
                 void* jump, AlignmentResult* result) {
    const int m = p.m;
    const int n = p.n;
    SideTerms sides;
    Duplex d{p.a, p.b, m, n, args.max_loop, salt, nullptr, &sides};
    const int first_row = args.alignment_type == 1 ? 1 : m;
    EndChoice choice;
    Terms end_cell{0, 0};
    // Without a drawing only the end cell is read, which the helix proof
    // gives without a table.
    const bool helix = mode == 0 && first_row == 1 && !keldra::thal_detail::plain_enumeration &&
                       perfect_helix(d, choice, end_cell);

    WorkTable<AlignmentCell> cells;
    if (!helix) {
        choice = EndChoice{};
        fill_dimer(d, cells, first_row, mode != 0, choice, jump, result);
        if (choice.g < inf) end_cell = {d.at(choice.i, choice.j).enthalpy, d.at(choice.i, choice.j).entropy};
    }
    if (!(choice.g < inf)) {
        result->melting_temperature = 0;
        return;
    }

    const double dh = end_cell.h + choice.e.h + initiation_h;
    double ds = end_cell.s + choice.e.s + initiation_s;
    if (symmetric) ds = ds + symmetry_s;
    result->enthalpy = dh;
    result->entropy = ds;
    result->end_first = choice.i;
    result->end_second = choice.j;
    result->free_energy = dh - args.temperature * ds;
    result->melting_temperature = dh / (ds + rc) - ABSOLUTE_ZERO;
    if (mode == 0) return;

    // The partners of each base of the first strand, then of the second.
    WorkTable<int> partners(Work::pairs, static_cast<std::size_t>(m) + static_cast<std::size_t>(n), jump,
                            result->message);
    int* p1 = partners.get();
    int* p2 = partners.get() + m;
    std::fill(p1, p1 + m + n, 0);
    for (int i = choice.i, j = choice.j;;) {
        p1[i - 1] = j;
        p2[j - 1] = i;
        const AlignmentCell& c = d.at(i, j);
        if (c.from_i < 0) break;
        i = c.from_i;
        j = c.from_j;
    }
    result->drawing = drawDimer(p1, p2, mode, args.temperature, p.first, p.second, m, n, jump, result);
}

// --- Folds --------------------------------------------------------------------

struct Fold {
    const unsigned char* a;
    int m;
    int max_loop;
    double salt;
    AlignmentCell* cells;  // (m + 1) x (m + 1), cell (i, j) for i < j

    AlignmentCell& at(int i, int j) const { return cells[static_cast<std::size_t>(i) * (m + 1) + j]; }
};

// The bulge or interior loop between the outer pair (i, j) and the inner
// pair (ip, jp), with the salt term; false for a loop that cannot form.
inline bool fold_loop(const Fold& f, int i, int j, int ip, int jp, Terms& out) {
    Terms t;
    if (!loop_terms(ip - i - 1, j - jp - 1, FoldLoopCodes{f.a, i, j, ip, jp}, t)) return false;
    out = {t.h, t.s + f.salt};
    return true;
}


inline void offer_fold_loop(const Fold& f, AlignmentCell& cell, int i, int j, int ip, int jp) {
    Terms t;
    if (!fold_loop(f, i, j, ip, jp, t)) return;
    const AlignmentCell& inner = f.at(ip, jp);
    const double h = t.h + inner.enthalpy;
    const double s = t.s + inner.entropy;
    if (std::isfinite(h) && std::isfinite(s) && gibbs(h, s) < gibbs(cell.enthalpy, cell.entropy)) {
        cell.enthalpy = h;
        cell.entropy = s;
    }
}

// The first and last span of the inner pairs of (i, j) that a loop of at
// most max_loop unpaired bases allows.
inline int top_span(int i, int j) { return j - i - 3; }
inline int bottom_span(const Fold& f, int i, int j) { return std::max(4, j - i - 2 - f.max_loop); }

// Every inner pair one by one, span by span and from the left within a span:
// the definition the fast fill is checked against.
void fold_loops_plain(const Fold& f, AlignmentCell& cell, int i, int j) {
    for (int span = top_span(i, j); span >= bottom_span(f, i, j); --span)
        for (int ip = i + 1; ip <= j - 1 - span; ++ip)
            if (pairs(f.a[ip], f.a[ip + span])) offer_fold_loop(f, cell, i, j, ip, ip + span);
}

// What the fast fold fill keeps: masks of the pairs of each span (`spans[N]`
// has bit ip set when a[ip] pairs with a[ip + N]), the free energies of the
// finished cells, in all, per span and, for the current outer column, the
// least over every span up to each, and the indices of the inner sides of
// interior loops, [a[jp]][a[jp+1]][a[ip]][a[ip-1]] = head[jp] + tail[ip].
struct FoldScratch {
    std::uint64_t spans[longest_short_strand + 3] = {};
    double span_g[longest_short_strand + 3];
    double down_to[longest_short_strand + 3];
    int head[longest_short_strand + 2];
    int tail[longest_short_strand + 2];
    double* cell_g;
};

// The same candidates in the same order as the plain loops: within a span
// the loop size is fixed, the bulges lie at the two ends of the range, the
// single mismatch next to the first, and interior loops in between, which
// need the pairs inside the outer pair and beside the inner pair open.
// Candidates whose bound cannot beat the cell are skipped (see LoopBounds).
void fold_loops_fast(const Fold& f, AlignmentCell& cell, const FoldScratch& x, const LoopBounds& bounds, int i, int j) {
    const unsigned char* a = f.a;
    const double* ts_h = flat(tstack2Enthalpies);
    const double* ts_s = flat(tstack2Entropies);
    const std::size_t stride = static_cast<std::size_t>(f.m) + 1;
    const auto inner_g = [&](int ip, int jp) { return x.cell_g[static_cast<std::size_t>(ip) * stride + jp]; };
    const bool closed_inside = pairs(a[i + 1], a[j - 1]);
    const double outer_h = tstack2Enthalpies[a[i]][a[i + 1]][a[j]][a[j - 1]];
    const double outer_s = tstack2Entropies[a[i]][a[i + 1]][a[j]][a[j - 1]];
    const double base = -comparison_temperature * f.salt - LoopBounds::margin;
    const double outer_g = gibbs(outer_h, outer_s);
    double g = gibbs(cell.enthalpy, cell.entropy);
    const auto offer = [&](int ip, int jp) {
        offer_fold_loop(f, cell, i, j, ip, jp);
        g = gibbs(cell.enthalpy, cell.entropy);
    };
    for (int span = top_span(i, j); span >= bottom_span(f, i, j); --span) {
        const int size = j - i - 2 - span;
        const double limit = g - base;
        if (x.down_to[span] + bounds.by[size].any > limit) break;
        if (x.span_g[span] + bounds.by[size].at_size > limit) continue;
        const int lo = i + 1;
        const int hi = j - 1 - span;
        const std::uint64_t word = x.spans[span];
        const auto has = [&](int ip) { return ((word >> ip) & 1) != 0; };
        const double bulge_reach = bounds.by[size].bulge + base;
        if (has(lo) && !(inner_g(lo, lo + span) > g - bulge_reach)) offer(lo, lo + span);
        if (size == 2 && has(i + 2) && !(inner_g(i + 2, i + 2 + span) > g - (bounds.mismatch + base)))
            offer(i + 2, i + 2 + span);
        if (size >= 3 && !closed_inside) {
            const double reach = bounds.by[size].interior + outer_g + base;
            std::uint64_t open = word & ~(x.spans[span + 2] << 1) & bit_range(i + 2, hi - 1);
            const double loop_h = interiorLoopEnthalpies[size - 1];
            const double loop_s = interiorLoopEntropies[size - 1];
            while (open != 0) {
                const int ip = __builtin_ctzll(open);
                open &= open - 1;
                const int jp = ip + span;
                if (inner_g(ip, jp) > g - reach) continue;
                const int l1 = ip - i - 1;
                const int l2 = j - jp - 1;
                const int at = x.head[jp] + x.tail[ip];
                const double th = loop_h + outer_h + ts_h[at];
                const double ts = loop_s + outer_s + ts_s[at] - asymmetry_s * std::abs(l2 - l1) + f.salt;
                const AlignmentCell& inner = f.at(ip, jp);
                const double h = th + inner.enthalpy;
                const double s = ts + inner.entropy;
                if (std::isfinite(h) && std::isfinite(s) && gibbs(h, s) < g) {
                    cell.enthalpy = h;
                    cell.entropy = s;
                    g = gibbs(h, s);
                }
            }
        }
        if (hi > lo && has(hi) && !(inner_g(hi, hi + span) > g - bulge_reach)) offer(hi, hi + span);
    }
}

// Looks up the bonus of a triloop or tetraloop whose codes start at `loop`.
int compare_loop(const char* key, const unsigned char* loop, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
        const unsigned char x = static_cast<unsigned char>(key[k]);
        if (x != loop[k]) return x < loop[k] ? -1 : 1;
    }
    return 0;
}

bool find_bonus(const LoopBonus* list, int count, const unsigned char* loop, std::size_t size, double& value) {
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = compare_loop(list[mid].loop, loop, size);
        if (c == 0) {
            value = list[mid].value;
            return true;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return false;
}

Terms hairpin_loop(const Fold& f, int i, int j) {
    const unsigned char* a = f.a;
    const int l = j - i - 1;
    double h;
    double s;
    double bonus;
    if (l == 3) {
        h = hairpinLoopEnthalpies[2] + atpH[a[i]][a[j]];
        s = hairpinLoopEntropies[2] + atpS[a[i]][a[j]];
        if (find_bonus(triloopEnthalpies, numTriloops, a + i, 5, bonus)) h = h + bonus;
        if (find_bonus(triloopEntropies, numTriloops, a + i, 5, bonus)) s = s + bonus;
    } else {
        const int size = std::min(l, 30);
        h = hairpinLoopEnthalpies[size - 1] + tstack2Enthalpies[a[i]][a[i + 1]][a[j]][a[j - 1]];
        s = hairpinLoopEntropies[size - 1] + tstack2Entropies[a[i]][a[i + 1]][a[j]][a[j - 1]];
        if (l == 4) {
            if (find_bonus(tetraloopEnthalpies, numTetraloops, a + i, 6, bonus)) h = h + bonus;
            if (find_bonus(tetraloopEntropies, numTetraloops, a + i, 6, bonus)) s = s + bonus;
        }
    }
    if (s >= 0) return {inf, -1};
    return {h, s};
}

// `x` is null for the plain enumeration.
void fill_fold(const Fold& f, FoldScratch* x) {
    const unsigned char* a = f.a;
    const std::size_t stride = static_cast<std::size_t>(f.m) + 1;
    const LoopBounds& bounds = loop_bounds(f.max_loop);
    SideTerms sides;
    std::uint64_t partners[5] = {};
    partner_bits(a, f.m, partners, 1);
    DumpLabel label("fillMatrix_monomer after outer j=");
    for (int j = 2; j <= f.m; ++j) {
        if (x != nullptr) {
            // Inner pairs of loops closed in column j span at most j - 4.
            double least = inf;
            for (int span = 0; span <= j - 4; ++span) x->down_to[span] = least = std::min(least, x->span_g[span]);
        }
        const std::uint64_t before = j >= 4 ? (std::uint64_t{1} << (j - 3)) - 1 : 0;
        for (std::uint64_t pairing = partners[a[j]] & before; pairing != 0;) {
            // From i = j - 4 down, the bases that pair with a[j].
            const int i = 63 - __builtin_clzll(pairing);
            pairing ^= std::uint64_t{1} << i;
            AlignmentCell& cell = f.at(i, j);
            const AlignmentCell& inside = f.at(i + 1, j - 1);
            const double sh = inside.enthalpy + stackEnthalpies[a[i]][a[i + 1]][a[j]][a[j - 1]];
            if (std::isfinite(sh)) {
                const double ss = inside.entropy + stackEntropies[a[i]][a[i + 1]][a[j]][a[j - 1]] + f.salt;
                if (gibbs(cell.enthalpy, cell.entropy) > gibbs(sh, ss)) {
                    cell.enthalpy = sh;
                    cell.entropy = ss;
                }
            }
            if (j - i - 1 >= 6) {
                if (x != nullptr)
                    fold_loops_fast(f, cell, *x, bounds, i, j);
                else
                    fold_loops_plain(f, cell, i, j);
            }
            const Terms hp = hairpin_loop(f, i, j);
            const Terms e = sides.end_of(a, a, i, j);
            if (!(gibbs(cell.enthalpy + e.h, cell.entropy + e.s) < gibbs(hp.h + e.h, hp.s + e.s))) {
                cell.enthalpy = hp.h;
                cell.entropy = hp.s;
            }
            if (x != nullptr) {
                const double g = gibbs(cell.enthalpy, cell.entropy);
                x->cell_g[static_cast<std::size_t>(i) * stride + j] = g;
                x->span_g[j - i] = std::min(x->span_g[j - i], g);
            }
        }
        dpt_dump(f.cells, f.m + 1, f.m + 1, 1, label.with(j));
    }
}

// One of the four ways a helix meets the exterior before position k (with l
// bases before it): `Which` 0 the pair alone, 1 a 5' dangle, 2 a 3' dangle,
// 3 a terminal mismatch. The helix's outer pair goes to (oi, oj).
template <int Which>
inline bool exterior_candidate(const Fold& f, int l, int k, Terms& out, int& oi, int& oj) {
    const unsigned char* a = f.a;
    oi = Which == 0 || Which == 2 ? l + 1 : l + 2;
    oj = Which <= 1 ? k : k - 1;
    if (!pairs(a[oi], a[oj])) return false;
    if (Which == 3 && pairs(a[l + 1], a[k])) return false;
    const AlignmentCell& c = f.at(oi, oj);
    const Terms t = at_penalty(a[oi], a[oj]);
    if (Which == 0) {
        out = {t.h + c.enthalpy, t.s + c.entropy};
    } else if (Which == 1) {
        out = {t.h + dangleEnthalpies5[a[k]][a[l + 2]][a[l + 1]] + c.enthalpy,
               t.s + dangleEntropies5[a[k]][a[l + 2]][a[l + 1]] + c.entropy};
    } else if (Which == 2) {
        out = {t.h + dangleEnthalpies3[a[k - 1]][a[k]][a[l + 1]] + c.enthalpy,
               t.s + dangleEntropies3[a[k - 1]][a[k]][a[l + 1]] + c.entropy};
    } else {
        out = {t.h + tstack2Enthalpies[a[k - 1]][a[k]][a[l + 2]][a[l + 1]] + c.enthalpy,
               t.s + tstack2Entropies[a[k - 1]][a[k]][a[l + 2]][a[l + 1]] + c.entropy};
    }
    return true;
}

// Calls `use` with the four exterior candidates of (l, k) in their order,
// until it returns true.
template <class Use>
inline void exterior_candidates(const Fold& f, int l, int k, Use&& use) {
    Terms t;
    int oi;
    int oj;
    if (exterior_candidate<0>(f, l, k, t, oi, oj) && use(t, oi, oj)) return;
    if (exterior_candidate<1>(f, l, k, t, oi, oj) && use(t, oi, oj)) return;
    if (exterior_candidate<2>(f, l, k, t, oi, oj) && use(t, oi, oj)) return;
    if (exterior_candidate<3>(f, l, k, t, oi, oj)) use(t, oi, oj);
}

// False when the strand has no fold.
bool align_fold(const Prepared& p, const AlignmentArgs& args, int mode, double salt, void* jump,
                AlignmentResult* result) {
    const int m = p.m;
    const double rc = 0;
    const std::size_t cell_count = static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(m + 1);
    // Only cells (i, j) with i <= j are read, and each is set here first.
    WorkTable<AlignmentCell> cells(Work::cells, cell_count, jump, result->message);
    Fold f{p.a, m, args.max_loop, salt, cells.get()};
    const unsigned char* a = f.a;
    // Every cell holds no pair, then the pairs that may close a loop, found
    // by their bits, hold the empty structure.
    std::uint64_t partners[5] = {};
    partner_bits(a, m, partners, 1);
    for (int i = 1; i <= m; ++i) {
        AlignmentCell* row = &f.at(i, 0);
        std::fill(row + i, row + m + 1, AlignmentCell{inf, -1, -1, -1});
        for (std::uint64_t bits = i + 4 <= m ? partners[a[i]] & (~std::uint64_t{0} << (i + 4)) : 0; bits != 0;
             bits &= bits - 1)
            row[__builtin_ctzll(bits)] = {0, MinEntropy, -1, -1};
    }
    dpt_dump(f.cells, m + 1, m + 1, 1, "initMatrix_monomer");

    if (keldra::thal_detail::plain_enumeration) {
        fill_fold(f, nullptr);
    } else {
        FoldScratch x;
        WorkTable<double> cell_g(Work::scratch, cell_count, jump, result->message);
        // The fill sets the free energy of every pair it may read later.
        x.cell_g = cell_g.get();
        std::fill(x.span_g, x.span_g + std::size(x.span_g), inf);
        // Bit i of span N: a[i] is some code c and a[i + N] pairs with c.
        // The positions of code c are those that pair with 3 - c.
        for (int span = 4; span < m; ++span)
            for (int code = 0; code < 4; ++code) x.spans[span] |= partners[3 - code] & (partners[code] >> span);
        for (int q = 1; q <= m; ++q) {
            x.head[q] = (a[q] * 5 + a[q + 1]) * 25;
            x.tail[q] = a[q] * 5 + a[q - 1];
        }
        fill_fold(f, &x);
    }

    WorkTable<double> exterior(Work::exterior, 2 * (static_cast<std::size_t>(m) + 1), jump, result->message);
    double* s5 = exterior.get();
    double* h5 = exterior.get() + m + 1;
    s5[0] = s5[1] = -1;
    h5[0] = h5[1] = inf;
    for (int k = 2; k <= m; ++k) {
        s5[k] = s5[k - 1];
        h5[k] = h5[k - 1];
        if (k < 5) continue;
        double w = h5[k - 1] / (s5[k - 1] + rc);
        for (int l = 0; l <= k - 5; ++l)
            exterior_candidates(f, l, k, [&](Terms t, int, int) {
                if (t.h <= 0 && t.s <= 0 && t.h / (t.s + rc) > w) {
                    h5[k] = t.h;
                    s5[k] = t.s;
                    w = t.h / (t.s + rc);
                }
                return false;
            });
    }
    send5_dump(s5, h5, m, "after calc_terminal_bp");
    if (!std::isfinite(h5[m])) return false;

    WorkTable<int> bp(Work::pairs, static_cast<std::size_t>(m), jump, result->message);
    std::fill(bp.get(), bp.get() + m, 0);
    int i = 0;
    int j = 0;
    {
        int u = m;
        while (u > 0 && nearly_equal(s5[u], s5[u - 1]) && nearly_equal(h5[u], h5[u - 1])) --u;
        if (u >= 5) {
            const double ratio = h5[u - 1] / (s5[u - 1] + rc);
            for (int q = 1; q <= u - 4 && i == 0; ++q)
                exterior_candidates(f, q - 1, u, [&](Terms t, int oi, int oj) {
                    if (t.h <= 0 && t.s <= 0 && ratio < t.h / (t.s + rc) && nearly_equal(t.h, h5[u]) &&
                        nearly_equal(t.s, s5[u])) {
                        i = oi;
                        j = oj;
                        return true;
                    }
                    return false;
                });
        }
    }
    while (i > 0) {
        bp[i - 1] = j;
        bp[j - 1] = i;
        const AlignmentCell& cell = f.at(i, j);
        const AlignmentCell& inside = f.at(i + 1, j - 1);
        const double sh = inside.enthalpy + stackEnthalpies[a[i]][a[i + 1]][a[j]][a[j - 1]];
        const double ss = inside.entropy + stackEntropies[a[i]][a[i + 1]][a[j]][a[j - 1]] + salt;
        if (nearly_equal(cell.enthalpy, sh) && nearly_equal(cell.entropy, ss)) {
            ++i;
            --j;
            continue;
        }
        int next_i = 0;
        int next_j = 0;
        if (j - i - 3 > 3) {
            for (int span = top_span(i, j); span >= bottom_span(f, i, j) && next_i == 0; --span)
                for (int ip = i + 1; ip <= j - 1 - span; ++ip) {
                    const int jp = ip + span;
                    if (!pairs(a[ip], a[jp])) continue;
                    Terms t;
                    if (!fold_loop(f, i, j, ip, jp, t)) continue;
                    const AlignmentCell& inner = f.at(ip, jp);
                    if (nearly_equal(t.h + inner.enthalpy, cell.enthalpy) &&
                        nearly_equal(t.s + inner.entropy, cell.entropy)) {
                        next_i = ip;
                        next_j = jp;
                        break;
                    }
                }
        }
        i = next_i;
        j = next_j;
    }
    result->drawing = drawHairpin(bp.get(), h5[m], s5[m], mode, args.temperature, p.first, p.second, m,
                                  p.n, jump, result);
    return true;
}

// --- Entry --------------------------------------------------------------------

// Checks the arguments; false with the message (and melting temperature)
// set when the call must stop.
bool check_arguments(const char* first, const char* second, const AlignmentArgs* args, AlignmentResult* result,
                     int& m, int& n, double& eq) {
    if (first == nullptr) {
        set_message(result, "NULL first sequence");
        return false;
    }
    if (second == nullptr) {
        set_message(result, "NULL second sequence");
        return false;
    }
    m = strand_length(first);
    n = strand_length(second);
    if (args == nullptr) {
        set_message(result, "NULL 'in' pointer");
        return false;
    }
    const char* error = nullptr;
    if (args->alignment_type == 4) {
        if (m > longest_short_strand)
            error = "Sequence longer than 60 for hairpin calculation";
        else if (n > longest_strand)
            error = "Target sequence length > maximum allowed (10000) in thermodynamic alignment (2)";
    } else {
        if (m > longest_short_strand) {
            if (n > longest_short_strand)
                error = "Both sequences longer than 60 for thermodynamic alignment";
            else if (m > longest_strand)
                error = "Target sequence length > maximum allowed (10000) in thermodynamic alignment (1)";
        } else if (n > longest_strand) {
            error = "Target sequence length > maximum allowed (10000) in thermodynamic alignment (2)";
        }
        if (error == nullptr && (args->alignment_type < 1 || args->alignment_type > 4)) error = "Illegal type";
    }
    if (error != nullptr) {
        set_message(result, error);
        return false;
    }
    eq = args->monovalent;
    if (args->divalent > 0) eq = eq + divalent_weight * std::sqrt(std::max(args->divalent - args->dntp, 0.0));
    if (eq <= 0) {
        set_message(result, "Salt concentration too low for the salt correction");
        return false;
    }
    result->end_first = -1;
    result->end_second = -1;
    if (m == 0 || n == 0) {
        set_message(result, m == 0 ? "Empty first sequence" : "Empty second sequence");
        result->melting_temperature = 0;
        return false;
    }
    return true;
}

// The same concentrations recur from call to call: each thread keeps the
// last logarithm of each kind.
struct KeptLog {
    double x;
    double log_x;
    bool kept;
};
thread_local constinit KeptLog kept_concentration_log{};
thread_local constinit KeptLog kept_salt_log{};

double kept_log(KeptLog& k, double x) {
    if (!k.kept || !(k.x == x)) k = {x, std::log(x), true};
    return k.log_x;
}

void compute(const char* first, const char* second, const AlignmentArgs* args, int mode, AlignmentResult* result,
             void* jump) {
    int m = 0;
    int n = 0;
    double eq = 0;
    if (!check_arguments(first, second, args, result, m, n, eq)) return;
    const int type = args->alignment_type;
    if (type == 3) {
        std::swap(first, second);
        std::swap(m, n);
    }
    Prepared p;
    p.m = m;
    p.n = n;
    const std::size_t mm = static_cast<std::size_t>(m);
    const std::size_t nn = static_cast<std::size_t>(n);
    p.block = WorkTable<char>(Work::strands, 2 * (mm + nn) + 6, jump, result->message);
    p.first = p.block.get();
    p.second = p.first + mm + 1;
    p.a = reinterpret_cast<unsigned char*>(p.second + nn + 1);
    p.b = p.a + mm + 2;
    // A duplex reads the second strand from its 3' end.
    prepare_strand(first, m, false, p.first, p.a);
    prepare_strand(second, n, type != 4, p.second, p.b);

    double rc = 0;
    bool symmetric = false;
    if (type != 4) {
        // The same letters as the first strand, which the second copy holds
        // reversed.
        symmetric = m == n && self_complementary(p.first, m) && std::equal(p.first, p.first + m,
                                                                             std::make_reverse_iterator(p.second + n));
        rc = gas_constant * kept_log(kept_concentration_log, args->oligo_concentration / (symmetric ? 1e9 : 4e9));
    }
    const double salt = salt_coefficient * kept_log(kept_salt_log, eq / 1000);

    if (type == 4) {
        if (!align_fold(p, *args, mode, salt, jump, result) && result->message[0] == 0)
            result->melting_temperature = 0;
    } else {
        align_dimer(p, *args, mode, salt, rc, symmetric, jump, result);
    }
    dpt_dump_close();
}

} // namespace

extern "C" {

void thal(const char* first, const char* second, const AlignmentArgs* args, int mode, AlignmentResult* result) {
    if (result == nullptr) return;
    result->message[0] = 0;
    result->drawing = nullptr;
    result->melting_temperature = -inf;
    errno = 0;
    Unwind unwind;
    try {
        compute(first, second, args, mode, result, &unwind);
    } catch (const OutOfMemory&) {
        result->melting_temperature = -inf;
        errno = ENOMEM;
    } catch (const std::bad_alloc&) {
        set_message(result, "Out of memory");
        result->melting_temperature = -inf;
        errno = ENOMEM;
    }
}

void set_thal_default_args(AlignmentArgs* args) {
    *args = AlignmentArgs{1, 30, 50, 1.5, 0.6, 50, 310.15};
}

void set_thal_oligo_default_args(AlignmentArgs* args) {
    *args = AlignmentArgs{1, 30, 50, 0, 0, 50, 310.15};
}

int str2int(char c) { return letter_code(c); }

void* safe_malloc(std::size_t size, void* jump, char* message) {
    void* p = should_fail_allocation() ? nullptr : std::malloc(size == 0 ? 1 : size);
    return p != nullptr ? p : allocation_failed(jump, message);
}

void* safe_calloc(std::size_t count, std::size_t size, void* jump, char* message) {
    void* p = should_fail_allocation() ? nullptr : std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    return p != nullptr ? p : allocation_failed(jump, message);
}

void* safe_realloc(void* pointer, std::size_t size, void* jump, char* message) {
    void* p = should_fail_allocation() ? nullptr : std::realloc(pointer, size == 0 ? 1 : size);
    return p != nullptr ? p : allocation_failed(jump, message);
}

void dpt_dump(const AlignmentCell*, int, int, int, const char*) {}
void dpt_dump_close(void) {}
void send5_dump(const double*, const double*, int, const char*) {}

} // extern "C"
