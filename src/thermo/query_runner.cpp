/*
 * Turns a primer text into codes and expands them into variants, with primer_variants going
 * through primer_codes so that both share one length limit.
 */
#include "thermo/strict_fp.hpp"
#include "thermo/query_runner.hpp"

#include "core/sequence.hpp"
#include "core/variants.hpp"

namespace keldra::query_runner {

std::optional<std::vector<std::uint8_t>> primer_codes(std::string_view text) {
    std::vector<std::uint8_t> codes = base_masks(text, "primer");
    // The limit is inclusive: 60 codes pass, 61 give none.
    if (codes.size() > longest_sequence) return std::nullopt;
    return codes;
}

std::optional<std::vector<std::string>> primer_variants(std::string_view text) {
    const std::optional<std::vector<std::uint8_t>> codes = primer_codes(text);
    if (!codes) return std::nullopt;
    return variants(*codes, variant_limit);
}

} // namespace keldra::query_runner
