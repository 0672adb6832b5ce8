// The quick binding energy against helices priced by hand from the published
// parameters, and its distance to the full binding energy on random sites.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "message_of.hpp"
#include "search/bound_energy.hpp"
#include "thermo/dimers.hpp"
#include "thermo/thal_detail.hpp"
#include "thermo/thal_tables.hpp"
#include "thermo_strands.hpp"

using namespace keldra;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// SantaLucia 1998, Table 1: dH kcal/mol and dS cal/(mol K) of each step
// 5'-XY-3', entered here from the paper.
const std::map<std::string, std::pair<double, double>> unified = {
    {"AA", {-7.9, -22.2}},  {"TT", {-7.9, -22.2}}, {"AT", {-7.2, -20.4}}, {"TA", {-7.2, -21.3}},
    {"CA", {-8.5, -22.7}},  {"TG", {-8.5, -22.7}}, {"GT", {-8.4, -22.4}}, {"AC", {-8.4, -22.4}},
    {"CT", {-7.8, -21.0}},  {"AG", {-7.8, -21.0}}, {"GA", {-8.2, -22.2}}, {"TC", {-8.2, -22.2}},
    {"CG", {-10.6, -27.2}}, {"GC", {-9.8, -24.4}}, {"GG", {-8.0, -19.9}}, {"CC", {-8.0, -19.9}},
};

int index_of(char c) { return thermo_test::code(c); }

std::vector<std::uint8_t> codes(const std::string& s) { return base_masks(s, "s"); }

struct Pricing {
    ThermoConditions c = thermo_test::standard_conditions();
    double t = c.temperature / 1000;
    double salt = 0.368 * std::log((c.mono + 120 * std::sqrt(c.div - c.dntp)) / 1000);

    double step(char x, char y) const {
        const auto [h, s] = unified.at(std::string{x, y});
        return h - (s + salt) * t;
    }
    double end(char x) const { return x == 'A' || x == 'T' ? 2.2 - 6.9 * t : 0.0; }
    // A perfect helix over primer[from, to].
    double helix(const std::string& p, std::size_t from, std::size_t to, double initiation = -5.6) const {
        double g = 0.2 - initiation * t + end(p[from]) + end(p[to]);
        for (std::size_t i = from; i < to; ++i) g += step(p[i], p[i + 1]);
        return g;
    }
    // The two single-mismatch stacks over the mismatch at m, from the engine's tables.
    double bridge(const std::string& p, const std::string& site, std::size_t m) const {
        auto v = [&](std::size_t i) { return index_of(p[i]); };
        auto w = [&](std::size_t i) { return 3 - index_of(site[i]); };
        const double h = stackint2Enthalpies[v(m - 1)][v(m)][w(m - 1)][w(m)] +
                         stackint2Enthalpies[w(m + 1)][w(m)][v(m + 1)][v(m)];
        const double s = stackint2Entropies[v(m - 1)][v(m)][w(m - 1)][w(m)] +
                         stackint2Entropies[w(m + 1)][w(m)][v(m + 1)][v(m)];
        return h / 1000 - (s + salt) * t;
    }
};

} // namespace

TEST(SearchBoundEnergy, WatsonCrickStacksAreTheUnifiedSet) {
    for (const auto& [step, value] : unified) {
        const StackEnergy& e = watson_crick_stacks[index_of(step[0])][index_of(step[1])];
        EXPECT_EQ(e.enthalpy, value.first) << step;
        EXPECT_EQ(e.entropy, value.second) << step;
    }
}

TEST(SearchBoundEnergy, HandPricedHelices) {
    const Pricing h;
    auto quick = [&](const std::string& p, const std::string& s) { return bound_energy(codes(p), codes(s), h.c); };

    EXPECT_EQ(quick("", ""), inf);
    EXPECT_EQ(message_of([&] { quick(std::string(20, 'A'), std::string(21, 'A')); }),
              "a primer and its site differ in length");
    EXPECT_EQ(quick("G", "G"), inf);   // one pair, no stack
    EXPECT_EQ(quick("AC", "TG"), inf); // no pair at all

    // Self-complementary of even length: the symmetric initiation.
    EXPECT_NEAR(quick("GC", "GC"), 0.2 + 7.0 * h.t + h.step('G', 'C'), 1e-12);
    EXPECT_NEAR(quick("AGCT", "AGCT"), h.helix("AGCT", 0, 3, -7.0), 1e-12);
    // A-T ends, once each.
    const std::string p = "TGCCAGTCGATGGACA";
    EXPECT_NEAR(quick(p, p), h.helix(p, 0, p.size() - 1), 1e-12);
    // An ambiguous primer code pairs as the strong base it admits: S on G is G-C.
    EXPECT_NEAR(quick("ASCT", "AGCT"), h.helix("AGCT", 0, 3, -7.0), 1e-12);

    // One mismatch inside, bridged by the two mismatch stacks.
    const std::string q = "GCCAGTCGGCATGC";
    std::string site = q;
    site[6] = 'A';  // primer C faces A
    const double bridged = h.helix(q, 0, 5) - h.end(q[5]) + h.bridge(q, site, 6) + h.helix(q, 7, q.size() - 1) -
                           (0.2 + 5.6 * h.t) - h.end(q[7]);
    const double expected = std::min({bridged, h.helix(q, 0, 5), h.helix(q, 7, q.size() - 1)});
    EXPECT_NEAR(quick(q, site), expected, 1e-12);
    EXPECT_LT(quick(q, site), h.helix(q, 7, q.size() - 1));  // this bridge pays

    // Two adjacent mismatches split the site; the better side wins.
    site = q;
    site[5] = 'A';
    site[6] = 'A';
    EXPECT_NEAR(quick(q, site), std::min(h.helix(q, 0, 4), h.helix(q, 7, q.size() - 1)), 1e-12);

    // A lone pair before a mismatch has no stack, so nothing is bridged.
    site = q;
    site[1] = 'A';
    EXPECT_NEAR(quick(q, site), h.helix(q, 2, q.size() - 1), 1e-12);
}

// The mismatch stacks are the engine's as they stand when the site is priced.
TEST(SearchBoundEnergy, MismatchStacksFollowTheEngineTables) {
    const Pricing h;
    const std::string q = "GCCAGTCGGCATGC";
    std::string site = q;
    site[6] = 'A';
    const double before = bound_energy(codes(q), codes(site), h.c);
    // The first stack of the bridge: primer T then C, facing A then (A's partner) T.
    const int v = index_of(q[5]), m = index_of(q[6]), w = 3 - index_of(q[5]), x = 3 - index_of(site[6]);
    const double saved = stackint2Enthalpies[v][m][w][x];
    // A writer of the tables other than the loader says so, as the loader does.
    stackint2Enthalpies[v][m][w][x] = 1e100;  // as a parameter file marks an impossible entry
    thal_detail::tables_changed();
    const double unbridged = bound_energy(codes(q), codes(site), h.c);
    stackint2Enthalpies[v][m][w][x] = saved - 5000;
    thal_detail::tables_changed();
    const double stronger = bound_energy(codes(q), codes(site), h.c);
    thal_restore_default_values();
    EXPECT_EQ(bound_energy(codes(q), codes(site), h.c), before);
    EXPECT_NEAR(unbridged, std::min(h.helix(q, 0, 5), h.helix(q, 7, q.size() - 1)), 1e-12);
    EXPECT_NEAR(stronger, before - 5.0, 1e-9);
}

namespace {

// The walk as the rule states it, one position at a time, every price
// computed where it is used: the reference for the fast walk, which must
// give the same bits.
double plain_walk(const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& s,
                  const ThermoConditions& c) {
    const std::size_t n = p.size();
    if (n == 0) return inf;
    const double na = c.div > 0 ? c.mono + 120 * std::sqrt(std::max(c.div - c.dntp, 0.0)) : c.mono;
    const double salt = 0.368 * std::log(na / 1000);
    const double T = c.temperature;
    bool symmetric = n % 2 == 0;
    for (std::size_t k = 0; k < n / 2; ++k)
        if ((p[k] & complement_code(p[n - 1 - k])) == 0) symmetric = false;
    const double e = symmetric ? -7.0 : -5.6;
    const double at = 2.2 - 6.9 * T / 1000;
    auto lowest = [](std::uint8_t code) { return static_cast<int>(std::countr_zero(code)); };

    bool paired = false;
    int v1 = 0, w1 = 0, v2 = 0, w2 = 0;
    double C = inf, t = inf, o = inf, best = inf;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t x = p[i] & s[i];
        int v, w;
        if (x == 0) {
            v = lowest(p[i]);
            w = 3 - lowest(s[i]);
            o = t;
            t = inf;
            C = inf;
            paired = false;
        } else {
            v = (x & 6) != 0 ? lowest(x & 6) : lowest(x);
            w = 3 - v;
            const double end = v == 0 || v == 3 ? at : 0.0;
            const double B = 0.2 - e * T / 1000 + end;
            if (paired) {
                const StackEnergy& st = watson_crick_stacks[v1][v];
                const double step = st.enthalpy - (st.entropy + salt) * T / 1000;
                const double A = step + std::min(C, t);
                best = std::min(best, A + end);
                C = B;
                t = A;
                o = inf;
            } else {
                C = B;
                if (o < inf) {
                    const double H = stackint2Enthalpies[v2][v1][w2][w1] + stackint2Enthalpies[w][w1][v][v1];
                    if (std::isfinite(H) && H < 1e100) {
                        const double S = stackint2Entropies[v2][v1][w2][w1] + stackint2Entropies[w][w1][v][v1];
                        C = std::min(H / 1000 - (S + salt) * T / 1000 + o, B);
                    }
                }
                t = inf;
                o = inf;
            }
            paired = true;
        }
        v2 = v1;
        w2 = w1;
        v1 = v;
        w1 = w;
    }
    return best;
}

std::uint8_t random_code(std::mt19937& rng) { return static_cast<std::uint8_t>(1 + rng() % 15); }

// A code that shares no base with `code` (which must not be N).
std::uint8_t code_apart(std::mt19937& rng, std::uint8_t code) {
    std::uint8_t out;
    do out = random_code(rng); while ((out & code) != 0);
    return out;
}

} // namespace

// Seeded sites of the lengths the gate sees and a few outside them, with
// ambiguity codes on both sides, self-complementary primers, 0 to 4
// mismatches anywhere and often at either end, under conditions that change
// from call to call so that the per-thread preparation is redone.
TEST(SearchBoundEnergy, FastWalkEqualsThePlainWalkBitForBit) {
    std::vector<ThermoConditions> conditions(3, thermo_test::standard_conditions());
    conditions[1].div = 0;
    conditions[2].mono = 20;
    conditions[2].div = 3;
    conditions[2].dntp = 4;  // more dNTP than magnesium: no free divalent cations
    conditions[2].temperature = 333.15;
    std::mt19937 rng(3110);
    int finite = 0, bridged_or_split = 0;
    for (int k = 0; k < 6000; ++k) {
        const std::size_t n = k % 4 != 0 ? 18 + rng() % 8 : rng() % 72;
        std::vector<std::uint8_t> p(n), s(n);
        for (auto& b : p) b = rng() % 8 == 0 ? random_code(rng) : static_cast<std::uint8_t>(1u << (rng() % 4));
        if (k % 10 == 3)
            for (std::size_t i = 0; i < n / 2; ++i) p[n - 1 - i] = complement_code(p[i]);
        // The site pairs everywhere first, sometimes by an ambiguity code of its own.
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = static_cast<std::uint8_t>(1u << std::countr_zero(p[i]));
            if (rng() % 8 == 0) s[i] |= random_code(rng);
        }
        const int mismatches = n == 0 ? 0 : k % 5;
        for (int m = 0; m < mismatches; ++m) {
            const std::size_t r = rng() % 6;
            const std::size_t at = r == 0 ? 0 : r == 1 ? n - 1 : r == 2 ? std::min<std::size_t>(1, n - 1) : rng() % n;
            if (p[at] != code_n) s[at] = code_apart(rng, p[at]);
        }
        const ThermoConditions& c = conditions[(k / 7) % 3];
        const double expected = plain_walk(p, s, c);
        const double got = bound_energy(p, s, c);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
            << "case " << k << ": " << got << " against " << expected;
        finite += std::isfinite(expected) ? 1 : 0;
        bridged_or_split += mismatches > 0 && std::isfinite(expected) ? 1 : 0;
    }
    // The cases are not all degenerate.
    EXPECT_GT(finite, 4000);
    EXPECT_GT(bridged_or_split, 3000);
}

TEST(SearchBoundEnergy, VariantCount) {
    EXPECT_EQ(variant_count(Primer("ACGN", "p")), 4);
    EXPECT_EQ(variant_count(Primer("RYN", "p")), 16);
    EXPECT_EQ(variant_count(Primer("ACGTTGCA", "p")), 1);
    EXPECT_EQ(variant_count(Primer(std::string(64, 'N'), "p")), std::pow(4.0, 64));
}

// The count visits only the ambiguous positions; against the product over
// every position, in order, on primers of 1 to 64 bases with up to all
// positions ambiguous (products of 3s round, so the order shows), and on
// raw planes with a position that admits no base.
TEST(SearchBoundEnergy, VariantCountAgainstEveryPosition) {
    const auto plain = [](const Primer& p) {
        double count = 1;
        for (std::uint64_t i = 0; i < p.length; ++i) count *= std::popcount(static_cast<unsigned>(p.at(i)));
        return count;
    };
    std::mt19937_64 rng(166);
    for (int k = 0; k < 3000; ++k) {
        const std::size_t length = 1 + rng() % 64;
        const int ambiguous_per_mille = std::array{0, 50, 500, 1000}[k % 4];
        std::string text(length, 'A');
        for (char& ch : text)
            ch = static_cast<int>(rng() % 1000) < ambiguous_per_mille ? "MRWSYKVHDBN"[rng() % 11] : "ACGT"[rng() % 4];
        Primer p(text, "p");
        ASSERT_EQ(variant_count(p), plain(p)) << text;
        if (k % 10 == 0) {
            const std::uint64_t hole = std::uint64_t{1} << (rng() % length);
            for (auto& plane : p.planes) plane &= ~hole;
            ASSERT_EQ(variant_count(p), 0.0) << text;
            ASSERT_EQ(plain(p), 0.0);
        }
    }
}

// Quick minus full energy on random sites with 0 to 4 mismatches. The quick
// estimate prices one helix where the full alignment may choose any duplex
// (loops over adjacent mismatches, dangling ends), so it is never the more
// stable of the two.
TEST(SearchBoundEnergy, QuickAgainstFullEnergy) {
    const ThermoConditions c = thermo_test::standard_conditions();
    std::mt19937 rng(3110);
    std::vector<std::vector<double>> gaps(5);
    for (int k = 0; k < 10000; ++k) {
        const int n = 18 + static_cast<int>(rng() % 8);
        const std::string p = thermo_test::random_strand(rng, n);
        std::string s = p;
        const int mismatches = k % 5;
        for (int placed = 0; placed < mismatches;) {
            const std::size_t at = rng() % s.size();
            if (s[at] != p[at]) continue;
            do s[at] = "ACGT"[rng() % 4]; while (s[at] == p[at]);
            ++placed;
        }
        const double quick = bound_energy(codes(p), codes(s), c);
        const std::optional<double> full = binding_energy(codes(p), codes(s), c);
        ASSERT_TRUE(full.has_value());
        if (!std::isfinite(quick)) continue;
        // Never more stable than the full alignment, which could take the
        // quick estimate's helix itself.
        EXPECT_GE(quick - *full, -1e-9) << p << " on " << s;
        gaps[mismatches].push_back(quick - *full);
    }
    for (int m = 0; m < 5; ++m) {
        std::vector<double>& g = gaps[m];
        std::sort(g.begin(), g.end());
        std::printf("[ quick-full] %d mismatches: n %zu min %.2e q1 %.3f median %.3f q3 %.3f max %.3f\n", m, g.size(),
                    g.front(), g[g.size() / 4], g[g.size() / 2], g[3 * g.size() / 4], g.back());
    }
}
