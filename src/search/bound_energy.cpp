#include "thermo/strict_fp.hpp"
#include "search/bound_energy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "thermo/thal_detail.hpp"
#include "thermo/thal_tables.hpp"

namespace keldra {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

constexpr unsigned lowest_base(unsigned code) { return static_cast<unsigned>(std::countr_zero(code | 16u)); }

// Base indices by code, one table read in place of a chain of tests; a code
// past 15 is read by its four base bits. A pairing position pairs as the
// lowest base of the shared code, C or G first (`pair_base`, indexed by the
// intersection); a mismatch keeps the primer's lowest base and the partner of
// the site's lowest base, index 4 (the engine tables' N) for a code without
// bases.
template <class F>
constexpr std::array<std::uint8_t, 256> code_table(F base) {
    std::array<std::uint8_t, 256> out{};
    for (unsigned code = 0; code < 256; ++code) out[code] = static_cast<std::uint8_t>(base(code & 15u));
    return out;
}
constexpr auto pair_base = code_table([](unsigned x) { return x == 0 ? 0 : lowest_base((x & 6u) != 0 ? x & 6u : x); });
constexpr auto primer_base = code_table([](unsigned p) { return lowest_base(p); });
constexpr auto site_partner = code_table([](unsigned s) { return s == 0 ? 4 : 3 - lowest_base(s); });

constexpr auto complements = code_table([](unsigned c) { return complement_code(static_cast<std::uint8_t>(c)); });

// Even length and every base pairs with its mirror position's complement.
bool self_complementary(std::span<const std::uint8_t> primer) {
    const std::size_t n = primer.size();
    if (n % 2 != 0) return false;
    for (std::size_t k = 0; k < n / 2; ++k)
        if ((primer[k] & complements[primer[n - 1 - k]]) == 0) return false;
    return true;
}

// What a walk needs from the conditions and the engine's tables, kept per
// thread for the last conditions and table version seen: the gate prices
// millions of sites under one set, and the logarithm, the step prices and
// the bridge prices would otherwise cost more than the walk. A parameter file
// or any other change of the tables raises their version.
struct Prepared {
    double mono, div, dntp, temperature;
    std::uint64_t tables;  // version of the engine's tables
    bool valid;
    double end[4];       // terminal term of a helix end on base A, C, G, T: a table, not a branch
    double start[2][4];  // a helix opened on that base: initiation (plain, self-complementary) plus its end
    double step[16];     // the stack first-then-second at first * 4 + second
    // The two mismatch stacks over a single mismatch, by the pair before it
    // (primer base v2), the mismatch (v1 facing w1) and the pair after it
    // (primer base v), with the salt term once; and whether the engine's
    // tables allow that bridge at all.
    double bridge[4][5][5][4];
    bool bridges[4][5][5][4];
};

const Prepared& prepared(const ThermoConditions& c) {
    thread_local Prepared p{};
    const std::uint64_t tables = thal_detail::tables_version();
    if (p.valid && p.mono == c.mono && p.div == c.div && p.dntp == c.dntp && p.temperature == c.temperature &&
        p.tables == tables)
        return p;
    const double na_eq = c.div > 0 ? c.mono + divalent_weight * std::sqrt(std::max(c.div - c.dntp, 0.0)) : c.mono;
    const double salt = salt_entropy_factor * std::log(na_eq / 1000);
    const double at_end = terminal_at_enthalpy - terminal_at_entropy * c.temperature / 1000;
    p.end[0] = p.end[3] = at_end;
    p.end[1] = p.end[2] = 0;
    const double fresh[2] = {helix_initiation_enthalpy - helix_initiation_entropy * c.temperature / 1000,
                             helix_initiation_enthalpy - symmetric_initiation_entropy * c.temperature / 1000};
    for (int kind = 0; kind < 2; ++kind)
        for (int v = 0; v < 4; ++v) p.start[kind][v] = fresh[kind] + p.end[v];
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            const StackEnergy& s = watson_crick_stacks[x][y];
            p.step[x * 4 + y] = s.enthalpy - (s.entropy + salt) * c.temperature / 1000;
        }
    for (int v2 = 0; v2 < 4; ++v2)
        for (int v1 = 0; v1 < 5; ++v1)
            for (int w1 = 0; w1 < 5; ++w1)
                for (int v = 0; v < 4; ++v) {
                    const int w2 = 3 - v2, w = 3 - v;
                    const double h = stackint2Enthalpies[v2][v1][w2][w1] + stackint2Enthalpies[w][w1][v][v1];
                    const double e = stackint2Entropies[v2][v1][w2][w1] + stackint2Entropies[w][w1][v][v1];
                    p.bridges[v2][v1][w1][v] = std::isfinite(h) && h < bridge_limit;
                    p.bridge[v2][v1][w1][v] = h / 1000 - (e + salt) * c.temperature / 1000;
                }
    p.mono = c.mono;
    p.div = c.div;
    p.dntp = c.dntp;
    p.temperature = c.temperature;
    p.tables = tables;
    p.valid = true;
    return p;
}

} // namespace

double bound_energy(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                    const ThermoConditions& conditions) {
    if (primer.size() != site.size()) throw std::invalid_argument("a primer and its site differ in length");
    const std::size_t n = primer.size();
    if (n == 0) return infinity;
    const Prepared& k = prepared(conditions);
    const double* start = k.start[self_complementary(primer) ? 1 : 0];
    const std::uint8_t* p = primer.data();
    const std::uint8_t* s = site.data();

    // c: best helix ending at the previous pair whose next stack is still to
    // be priced; t: best helix ending there with a stack; o: t from before a
    // single mismatch, kept across it for a bridge, which needs o finite and
    // so a pair before the mismatch. v1 is the primer-side base of the
    // previous position; w1 its opposite, kept only while that position is a
    // mismatch (a pair's is 3 - v1); v2 the primer-side base before a
    // mismatch.
    unsigned v1 = 0, w1 = 0, v2 = 0;
    double c = infinity, t = infinity, o = infinity, best = infinity;
    std::size_t i = 0;
    while (i < n) {
        if ((p[i] & s[i]) == 0) {
            // A mismatch ends every helix; o keeps t for a bridge over it.
            v2 = v1;
            v1 = primer_base[p[i]];
            w1 = site_partner[s[i]];
            o = t;
            t = infinity;
            c = infinity;
            ++i;
            continue;
        }
        // A pair at the start or after a mismatch: a fresh helix, or one
        // bridged over a single mismatch after a stack.
        unsigned v = pair_base[p[i] & s[i]];
        c = start[v];
        if (o < infinity && k.bridges[v2][v1][w1][v]) c = std::min(k.bridge[v2][v1][w1][v] + o, c);
        t = infinity;
        o = infinity;
        v1 = v;
        // The pairs after it, the walk's hot loop: extend the better of the
        // two helices ending at the previous pair by one stack.
        for (++i; i < n; ++i) {
            const unsigned x = p[i] & s[i];
            if (x == 0) break;
            v = pair_base[x];
            const double a = k.step[v1 * 4 + v] + std::min(c, t);
            best = std::min(best, a + k.end[v]);
            c = start[v];
            t = a;
            v1 = v;
        }
    }
    return best;
}

// A gate prices every primer of a design on the calling thread, and most
// primers have no ambiguity code. A position that admits one base multiplies
// by 1, which is exact, so only the positions of two or more bases are
// visited, in the same order as the plain product.
double variant_count(const Primer& primer) {
    const std::uint64_t n = std::min<std::uint64_t>(primer.length, 64);
    const std::uint64_t low = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const auto& [a, c, g, t] = primer.planes;
    if (((a | c | g | t) & low) != low) return 0;  // a position without any base
    double count = 1;
    for (std::uint64_t several = ((a & c) | (a & g) | (a & t) | (c & g) | (c & t) | (g & t)) & low; several != 0;
         several &= several - 1) {
        const int i = std::countr_zero(several);
        count *= static_cast<double>(((a >> i) & 1) + ((c >> i) & 1) + ((g >> i) & 1) + ((t >> i) & 1));
    }
    return count;
}

} // namespace keldra
