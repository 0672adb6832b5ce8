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

} // namespace

double bound_energy(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                    const ThermoConditions& conditions) {
    if (primer.size() != site.size()) throw std::invalid_argument("a primer and its site differ in length");
    const double na_eq = conditions.div > 0
                             ? conditions.mono + divalent_weight * std::sqrt(std::max(conditions.div - conditions.dntp, 0.0))
                             : conditions.mono;
    const double salt = salt_entropy_factor * std::log(na_eq / 1000);
    const std::size_t n = primer.size();
    if (n == 0) return infinity;
    const double temperature = conditions.temperature;
    const double initiation_entropy = self_complementary(primer) ? symmetric_initiation_entropy : helix_initiation_entropy;
    const double at_end = terminal_at_enthalpy - terminal_at_entropy * temperature / 1000;
    const double fresh = helix_initiation_enthalpy - initiation_entropy * temperature / 1000;

    // C: best helix ending at the previous pair whose next stack is still to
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
            const double end = (v == 0 || v == 3) ? at_end : 0.0;
            const double start_here = fresh + end;
            if (paired) {
                const StackEnergy& s = watson_crick_stacks[v1][v];
                const double a = s.enthalpy - (s.entropy + salt) * temperature / 1000 + std::min(c, t);
                best = std::min(best, a + end);
                c = start_here;
                t = a;
                o = infinity;
            } else {
                c = start_here;
                if (o < infinity) {
                    const double h1 = stackint2Enthalpies[v2][v1][w2][w1];
                    const double h2 = stackint2Enthalpies[w][w1][v][v1];
                    const double sum = h1 + h2;
                    if (std::isfinite(sum) && sum < bridge_limit) {
                        const double s1 = stackint2Entropies[v2][v1][w2][w1];
                        const double s2 = stackint2Entropies[w][w1][v][v1];
                        const double bridged = sum / 1000 - (s1 + s2 + salt) * temperature / 1000 + o;
                        c = std::min(bridged, start_here);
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
