#pragma once
// Coverage of a design's candidates, built cheaply from the search alone and
// confirmed through the binding gate only for the pairs that a caller asks
// about. Unconfirmed rows are an upper bound of the gated coverage.
#include <cstdint>
#include <memory>
#include <span>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/binding_gate.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

// A pair (c, t) is confirmed covered when both `coverage` and `decided` hold
// its bit; an undecided pair keeps the search's `coverage` bit with `decided`
// clear; a pair the gate refused has `decided` set and `coverage` clear.
// `decide` never sets a `coverage` bit.
class LazyCoverage {
public:
    std::span<const Primer> primers;
    const TemplateSet* templates = nullptr;
    SiteFilter filter;
    SearchRules rules;
    GateRules gate_rules;
    ThermoConditions conditions;
    std::shared_ptr<EnergyCache> cache;
    CoverageMatrix coverage;
    CoverageMatrix decided;
    std::unique_ptr<BindingGate> gate;
    std::uint32_t gate_workers = 0;
    std::uint64_t energies_computed = 0;

    LazyCoverage(std::span<const Primer> primers, const TemplateSet& templates, SiteFilter filter,
                 const SearchRules& rules, const GateRules& gate_rules, const ThermoConditions& conditions,
                 std::shared_ptr<EnergyCache> cache, ThreadPool& pool, std::uint64_t budget, const Control& control);

    // Confirms the undecided pairs of the candidates on the templates of
    // `mask` (`coverage.words_per_row` words; empty: all templates).
    void decide(std::span<const std::uint64_t> candidates, std::span<const std::uint64_t> mask, ThreadPool& pool,
                const Control& control);

private:
    CoverageMatrix ungated_rows(ThreadPool& pool, std::uint64_t budget, const Control& control) const;
};

} // namespace keldra
