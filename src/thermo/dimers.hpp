#pragma once
// Primer dimers and primer-on-site binding energies over IUPAC variants.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

struct DimerQuery {
    std::string_view first;   // IUPAC texts; the caller keeps them alive
    std::string_view second;
};

struct Dimer {
    double free_energy;     // kcal/mol, never above 0
    std::string structure;  // three-line drawing when drawn and below 0, else empty
};

// A primer and its binding site as the site reads on the template (same
// length); the primer pairs with the site's reverse complement.
struct BindingPair {
    std::string_view primer;
    std::string_view site;
};

// The most stable duplex over all variant pairs. Empty for an empty text,
// more than 60 bases, more than 1024 variants of either text, more than 4096
// pairs, or a stop seen between pairs. With fixed_end the 3' end of `a` must
// pair, which cannot be drawn.
std::optional<Dimer> dimer(std::string_view a, std::string_view b, const ThermoConditions& conditions, bool draw,
                           const StopSignal* stop, bool fixed_end);

// One result per query. Without drawing and fixed end the order of a pair
// does not matter and both orders are computed once.
std::vector<std::optional<Dimer>> dimers(std::span<const DimerQuery> queries, const ThermoConditions& conditions,
                                         bool draw, ThreadPool& pool, const Control& control, bool fixed_end);

// kcal/mol; empty for length 0, more than 60 bases or too many variants.
std::optional<double> binding_energy(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                                     const ThermoConditions& conditions);

// One energy per pair, NaN where there is none.
std::vector<double> binding_energies(std::span<const BindingPair> pairs, const ThermoConditions& conditions,
                                     ThreadPool& pool, const Control& control);

} // namespace keldra
