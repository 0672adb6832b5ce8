#include "thermo/strict_fp.hpp"
#include "thermo/melting.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/sequence.hpp"
#include "thermo/duplex.hpp"
#include "thermo/oligotm.hpp"
#include "thermo/query_runner.hpp"

namespace keldra {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

struct VariantTm {
    double temperature;
    double enthalpy;
    double entropy;
};

// The engine's perfect duplex, or the oligo formula where the engine finds
// none; empty when the formula fails too.
std::optional<VariantTm> variant_tm(const std::string& variant, const ThermoConditions& shared) {
    if (variant.size() <= query_runner::longest_sequence) {
        const std::optional<EnergyRecord> record =
            duplex(variant, reverse_complement(variant, "primer"), shared, Alignment::any);
        if (record) return VariantTm{record->melting_temperature, record->enthalpy, record->entropy};
    }
    const TmResult formula =
        oligotm(variant.c_str(), shared.oligo, shared.mono, shared.div, shared.dntp, 0, 0.6, 0, 1, 1, 0);
    if (formula.Tm == oligotm_error) return std::nullopt;
    return VariantTm{formula.Tm, not_a_number, not_a_number};
}

} // namespace

std::optional<MeltingRange> melting(std::string_view primer, const ThermoConditions& conditions) {
    if (primer.empty()) return std::nullopt;
    const std::optional<std::vector<std::string>> variants = query_runner::primer_variants(primer);
    if (!variants) return std::nullopt;
    ThermoConditions shared = conditions;
    shared.oligo /= static_cast<double>(variants->size());

    MeltingRange range{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       not_a_number, not_a_number};
    bool first = true;
    for (const std::string& variant : *variants) {
        const std::optional<VariantTm> tm = variant_tm(variant, shared);
        if (!tm || std::isnan(tm->temperature)) return std::nullopt;
        if (first || tm->temperature < range.lowest) {
            range.lowest = tm->temperature;
            range.enthalpy = tm->enthalpy;
            range.entropy = tm->entropy;
        }
        if (first || tm->temperature > range.highest) range.highest = tm->temperature;
        first = false;
    }
    return range;
}

std::vector<std::optional<MeltingRange>> melting_temperatures(std::span<const std::string_view> primers,
                                                              const ThermoConditions& conditions, ThreadPool& pool,
                                                              const Control& control) {
    using namespace query_runner;
    const Distinct distinct =
        distinct_queries<std::string_view>(primers.size(), [&](std::size_t k) { return primers[k]; }, pool, control);
    std::vector<std::optional<MeltingRange>> slots(distinct.first_query.size());
    run_distinct(distinct, pool, control, Messages::query_prefix, [&](std::uint64_t d, const StopSignal&) {
        slots[d] = melting(primers[distinct.first_query[d]], conditions);
    });
    return per_query(distinct, std::move(slots));
}

} // namespace keldra
