/*
 * Expands a primer into its variants, folds each one and keeps the lowest free energy, converted
 * from cal/mol to kcal/mol. The batch form groups queries by text and temperature, folds each
 * group once on the pool and then spreads the group results back over the queries.
 */
#include "thermo/strict_fp.hpp"
#include "thermo/hairpins.hpp"

#include <utility>

#include "thermo/duplex.hpp"
#include "thermo/query_runner.hpp"

namespace keldra {

std::optional<PrimerHairpin> primer_hairpin(std::string_view primer, const ThermoConditions& conditions, bool drawn) {
    if (primer.empty()) return std::nullopt;
    const std::optional<std::vector<std::string>> variants = query_runner::primer_variants(primer);
    if (!variants) return std::nullopt;
    // Starting at 0 with a strict comparison below means a fold at or above 0 is not kept, and the
    // earlier of two equal variants wins.
    PrimerHairpin best{0, std::string()};
    bool kept = false;
    for (const std::string& variant : *variants) {
        if (drawn) {
            std::optional<DrawnStructure> fold = hairpin_drawn(variant, conditions);
            if (!fold) continue;
            const double energy = fold->energies.free_energy / 1000;
            if (energy < best.free_energy) {
                best.free_energy = energy;
                best.structure = std::move(fold->structure);
                kept = true;
            }
        } else {
            const std::optional<EnergyRecord> fold = hairpin(variant, conditions);
            const double energy = fold ? fold->free_energy / 1000 : 0;
            if (energy < best.free_energy) best.free_energy = energy;
        }
    }
    // No drawn fold went below 0, so the unpaired strand is shown with one dot per base.
    if (drawn && !kept) best.structure.assign(primer.size(), '.');
    return best;
}

std::vector<std::optional<PrimerHairpin>> primer_hairpins(std::span<const HairpinQuery> queries,
                                                          const ThermoConditions& conditions, bool drawn,
                                                          ThreadPool& pool, const Control& control) {
    using namespace query_runner;
    // Temperature belongs to the key because the same text folds with another energy at another
    // temperature.
    const Distinct distinct = distinct_queries<TextAtTemperature, TextAtTemperatureHash>(
        queries.size(), [&](std::size_t k) { return TextAtTemperature{queries[k].sequence, queries[k].temperature}; },
        pool, control);
    std::vector<std::optional<PrimerHairpin>> slots(distinct.first_query.size());
    run_distinct(distinct, pool, control, Messages::query_prefix, [&](std::uint64_t d, const StopSignal&) {
        const HairpinQuery& query = queries[distinct.first_query[d]];
        // The conditions are shared by all tasks, so each sets its temperature on its own copy.
        ThermoConditions at = conditions;
        at.temperature = query.temperature;
        slots[d] = primer_hairpin(query.sequence, at, drawn);
    });
    return per_query(distinct, std::move(slots));
}

} // namespace keldra
