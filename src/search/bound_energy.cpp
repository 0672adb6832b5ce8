#include "search/bound_energy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "thermo/thal_tables.hpp"

namespace keldra {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

inline unsigned lowest_base(std::uint8_t code) { return static_cast<unsigned>(std::countr_zero(code | 16u)); }

// Even length and every base pairs with its mirror position's complement.
bool self_complementary(std::span<const std::uint8_t> primer) {
    const std::size_t n = primer.size();
    if (n % 2 != 0) return false;
    for (std::size_t k = 0; k < n / 2; ++k)
        if ((primer[k] & complement_code(primer[n - 1 - k])) == 0) return false;
    return true;
}

// What a walk needs from the conditions, kept per thread for the last
// conditions seen: the gate prices millions of sites under one set, and the
// logarithm and the sixteen step prices would otherwise cost more than the
// walk. The Watson-Crick stacks are constants, so nothing here goes stale;
// the mismatch stacks are read from the engine's tables on every bridge.
struct Prepared {
    double mono, div, dntp, temperature;
    bool valid;
    double salt, t_kilo;
    double end[4];    // terminal term of a helix end on base A, C, G, T: a table, not a branch
    double fresh[2];  // initiation: plain, self-complementary
    double step[4][4];
};

const Prepared& prepared(const ThermoConditions& c) {
    thread_local Prepared p{};
    if (p.valid && p.mono == c.mono && p.div == c.div && p.dntp == c.dntp && p.temperature == c.temperature) return p;
    const double na_eq = c.div > 0 ? c.mono + divalent_weight * std::sqrt(std::max(c.div - c.dntp, 0.0)) : c.mono;
    p.salt = salt_entropy_factor * std::log(na_eq / 1000);
    p.t_kilo = c.temperature / 1000;
    const double at_end = terminal_at_enthalpy - terminal_at_entropy * c.temperature / 1000;
    p.end[0] = p.end[3] = at_end;
    p.end[1] = p.end[2] = 0;
    p.fresh[0] = helix_initiation_enthalpy - helix_initiation_entropy * c.temperature / 1000;
    p.fresh[1] = helix_initiation_enthalpy - symmetric_initiation_entropy * c.temperature / 1000;
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            const StackEnergy& s = watson_crick_stacks[x][y];
            p.step[x][y] = s.enthalpy - (s.entropy + p.salt) * c.temperature / 1000;
        }
    p.mono = c.mono;
    p.div = c.div;
    p.dntp = c.dntp;
    p.temperature = c.temperature;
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
    const double fresh = k.fresh[self_complementary(primer) ? 1 : 0];

    // c: best helix ending at the previous pair whose next stack is still to
    // be priced; t: best helix ending there with a stack; o: t from before a
    // single mismatch, kept across it for a bridge.
    bool paired = false;
    unsigned v1 = 0, w1 = 0, v2 = 0, w2 = 0;  // bases of positions i - 1 and i - 2
    double c = infinity, t = infinity, o = infinity, best = infinity;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t x = primer[i] & site[i];
        unsigned v, w;
        if (x == 0) {
            v = lowest_base(primer[i]);
            w = 3 - lowest_base(site[i]);
            o = t;
            t = infinity;
            c = infinity;
            paired = false;
        } else {
            const std::uint8_t strong = x & 6u;
            v = lowest_base(strong != 0 ? strong : x);
            w = 3 - v;
            const double end = k.end[v];
            const double start_here = fresh + end;
            if (paired) {
                const double a = k.step[v1][v] + std::min(c, t);
                best = std::min(best, a + end);
                c = start_here;
                t = a;
                o = infinity;
            } else {
                c = start_here;
                if (o < infinity) {  // a single mismatch after a stack: bridge it
                    const double h = stackint2Enthalpies[v2][v1][w2][w1] + stackint2Enthalpies[w][w1][v][v1];
                    if (std::isfinite(h) && h < bridge_limit) {
                        const double s = stackint2Entropies[v2][v1][w2][w1] + stackint2Entropies[w][w1][v][v1];
                        c = std::min(h / 1000 - (s + k.salt) * k.t_kilo + o, start_here);
                    }
                }
                t = infinity;
                o = infinity;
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

double variant_count(const Primer& primer) {
    double count = 1;
    for (std::uint64_t i = 0; i < primer.length; ++i) count *= std::popcount(static_cast<unsigned>(primer.at(i)));
    return count;
}

} // namespace keldra
