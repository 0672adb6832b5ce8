#include "thermo/strict_fp.hpp"
#include "thermo/melting.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/sequence.hpp"
#include "core/variants.hpp"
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

// Tables rather than switches: the bases of a primer follow no pattern that
// a branch predictor could learn.
constexpr std::array<char, 256> make_complements() {
    std::array<char, 256> table{};
    table['A'] = 'T';
    table['C'] = 'G';
    table['G'] = 'C';
    table['T'] = 'A';
    return table;
}
constexpr std::array<char, 256> complements = make_complements();
// The letters of the codes of one base: A 1, C 2, G 4, T 8.
constexpr char letters[9] = {'?', 'A', 'C', '?', 'G', '?', '?', '?', 'T'};

// The engine's perfect duplex, or the oligo formula where the engine finds
// none; empty when the formula fails too. `variant` is a terminated text of
// A, C, G and T, at most 60 bases, as every variant of a primer here is.
std::optional<VariantTm> variant_tm(std::string_view variant, const ThermoConditions& shared) {
    char reverse[query_runner::longest_sequence];
    const std::size_t n = variant.size();
    for (std::size_t i = 0; i < n; ++i) reverse[n - 1 - i] = complements[static_cast<unsigned char>(variant[i])];
    const std::optional<EnergyRecord> record = duplex(variant, std::string_view(reverse, n), shared, Alignment::any);
    if (record) return VariantTm{record->melting_temperature, record->enthalpy, record->entropy};
    const TmResult formula =
        oligotm(variant.data(), shared.oligo, shared.mono, shared.div, shared.dntp, 0, 0.6, 0, 1, 1, 0);
    if (formula.Tm == oligotm_error) return std::nullopt;
    return VariantTm{formula.Tm, not_a_number, not_a_number};
}

// The letters of a primer that is its own single variant, as most are,
// without a list of codes; false for any other text, which the general road
// then takes (and an invalid letter is reported there).
bool concrete_letters(std::string_view primer, char* text) {
    if (primer.size() > query_runner::longest_sequence) return false;
    for (std::size_t i = 0; i < primer.size(); ++i) {
        const std::uint8_t code = base_mask(primer[i]);
        if (code == 0 || (code & (code - 1)) != 0) return false;
        text[i] = letters[code];
    }
    text[primer.size()] = 0;
    return true;
}

} // namespace

std::optional<MeltingRange> melting(std::string_view primer, const ThermoConditions& conditions) {
    if (primer.empty()) return std::nullopt;
    char text[query_runner::longest_sequence + 1];
    if (concrete_letters(primer, text)) {
        const std::optional<VariantTm> tm = variant_tm(std::string_view(text, primer.size()), conditions);
        if (!tm || std::isnan(tm->temperature)) return std::nullopt;
        return MeltingRange{tm->temperature, tm->temperature, tm->enthalpy, tm->entropy};
    }
    const std::optional<std::vector<std::uint8_t>> codes = query_runner::primer_codes(primer);
    if (!codes) return std::nullopt;
    const std::optional<std::vector<std::string>> variants = keldra::variants(*codes, query_runner::variant_limit);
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
    return evaluate_distinct<std::string_view>(
        primers.size(), [&](std::size_t k) { return primers[k]; }, pool, control, Messages::query_prefix,
        [&](std::uint64_t k) { return melting(primers[k], conditions); });
}

} // namespace keldra
