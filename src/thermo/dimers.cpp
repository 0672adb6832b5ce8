/*
 * Expands IUPAC texts into variants, runs the duplex engine on variant pairs and keeps the lowest
 * free energy, scaled by 1/1000 to kcal/mol. The batch functions first number the distinct
 * queries, then compute each distinct one on the pool into a slot of its own, and finally map the
 * slots back to one result per query.
 */
#include "thermo/strict_fp.hpp"
#include "thermo/dimers.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/sequence.hpp"
#include "core/variants.hpp"
#include "thermo/duplex.hpp"
#include "thermo/query_runner.hpp"

namespace keldra {

namespace {

// Inclusive bound on the engine calls of one dimer: 64 by 64 variants still run, 64 by 65 (4160)
// do not.
constexpr std::uint64_t pair_limit = 4096;

} // namespace

std::optional<Dimer> dimer(std::string_view a, std::string_view b, const ThermoConditions& conditions, bool draw,
                           const StopSignal* stop, bool fixed_end) {
    if (a.empty() || b.empty()) return std::nullopt;
    const std::optional<std::vector<std::string>> first = query_runner::primer_variants(a);
    const std::optional<std::vector<std::string>> second = query_runner::primer_variants(b);
    if (!first || !second) return std::nullopt;
    if (static_cast<std::uint64_t>(first->size()) * second->size() > pair_limit) return std::nullopt;
    if (draw && fixed_end) throw std::invalid_argument("no drawing of a structure with a fixed end");

    const Alignment alignment = fixed_end ? Alignment::first_end : Alignment::any;
    // The duplexes of one text with itself: (i, j) and (j, i) are one pair.
    const bool halved = !fixed_end && a == b;
    // Starting from 0 keeps the result from rising above 0: a pair at -3500 gives -3.5, while one
    // at 1200 or without a duplex changes nothing.
    Dimer best{0, std::string()};
    for (std::size_t i = 0; i < first->size(); ++i) {
        // With halved, 4 variants take 10 engine calls instead of 16; i == j stays in, since two
        // copies of one variant can pair.
        for (std::size_t j = halved ? i : 0; j < second->size(); ++j) {
            // A stop discards the best found so far, so that a minimum over only some pairs is not
            // taken for the result.
            if (stop != nullptr && stop->requested()) return std::nullopt;
            const std::string& x = (*first)[i];
            const std::string& y = (*second)[j];
            if (draw) {
                std::optional<DrawnStructure> drawn = duplex_drawn(x, y, conditions);
                const double energy = drawn ? drawn->energies.free_energy / 1000 : 0;
                if (energy < best.free_energy) {
                    best.free_energy = energy;
                    // drawn holds a value here: without one the energy is 0, which is not below
                    // best.
                    best.structure = std::move(drawn->structure);
                }
            } else {
                const std::optional<EnergyRecord> record = duplex(x, y, conditions, alignment);
                const double energy = record ? record->free_energy / 1000 : 0;
                if (energy < best.free_energy) best.free_energy = energy;
            }
        }
    }
    return best;
}

std::vector<std::optional<Dimer>> dimers(std::span<const DimerQuery> queries, const ThermoConditions& conditions,
                                         bool draw, ThreadPool& pool, const Control& control, bool fixed_end) {
    using namespace query_runner;
    // A drawing shows the first text on top and a fixed end belongs to the first text, so in both
    // cases the order of a pair matters.
    const bool unordered = !draw && !fixed_end;
    // The pairs are numbered on the calling thread before the loop: dimers
    // and binding energies keep their pool for the engine calls alone.
    const Distinct distinct = distinct_queries<TextPair, TextPairHash>(queries.size(), [&](std::size_t k) {
        const DimerQuery& q = queries[k];
        // Putting the smaller text first gives both orders of a pair the same key.
        return unordered && q.second < q.first ? TextPair{q.second, q.first} : TextPair{q.first, q.second};
    });
    std::vector<std::optional<Dimer>> slots(distinct.first_query.size());
    run_distinct(distinct, pool, control, Messages::query_prefix, [&](std::uint64_t d, const StopSignal& stop) {
        const DimerQuery& q = queries[distinct.first_query[d]];
        // Repeats the swap of the key, so the engine sees the same order whichever way round the
        // representative query was written.
        const bool swap = unordered && q.second < q.first;
        slots[d] = dimer(swap ? q.second : q.first, swap ? q.first : q.second, conditions, draw, &stop, fixed_end);
    });
    return per_query(distinct, std::move(slots));
}

std::optional<double> binding_energy(std::span<const std::uint8_t> primer, std::span<const std::uint8_t> site,
                                     const ThermoConditions& conditions) {
    // Tested before emptiness: an empty primer with a non-empty site throws, while two empty ones
    // give no energy.
    if (primer.size() != site.size()) throw std::invalid_argument("a primer and its site differ in length");
    if (primer.empty() || primer.size() > query_runner::longest_sequence) return std::nullopt;
    const std::optional<std::vector<SitePair>> pairs = site_variants(primer, site, query_runner::variant_limit);
    if (!pairs) return std::nullopt;
    // An engine result may lie above 0; a pair without a duplex counts 0.
    double best = std::numeric_limits<double>::infinity();
    for (const SitePair& pair : *pairs) {
        const std::optional<EnergyRecord> record =
            duplex(pair[0], reverse_complement(pair[1], "site"), conditions, Alignment::any);
        // Starting from infinity lets a positive energy through: 1.2 alone gives 1.2, but 1.2 and
        // a pair without a duplex give 0.
        best = std::min(best, record ? record->free_energy / 1000 : 0.0);
    }
    return best;
}

std::vector<double> binding_energies(std::span<const BindingPair> pairs, const ThermoConditions& conditions,
                                     ThreadPool& pool, const Control& control) {
    using namespace query_runner;
    const Distinct distinct = distinct_queries<TextPair, TextPairHash>(
        pairs.size(), [&](std::size_t k) { return TextPair{pairs[k].primer, pairs[k].site}; });
    // The loop body writes a slot only when there is an energy, so NaN stays where there is none.
    std::vector<double> slots(distinct.first_query.size(), std::numeric_limits<double>::quiet_NaN());
    // Labels, not query prefixes, name the failing sequence; the site is read first.
    run_distinct(distinct, pool, control, Messages::unchanged, [&](std::uint64_t d, const StopSignal&) {
        const BindingPair& pair = pairs[distinct.first_query[d]];
        // Counted from 1, and taken from the query that represents the distinct pair.
        const std::string number = std::to_string(distinct.first_query[d] + 1);
        const std::vector<std::uint8_t> site = base_masks(pair.site, "site " + number);
        const std::vector<std::uint8_t> primer = base_masks(pair.primer, "primer " + number);
        if (const std::optional<double> energy = binding_energy(primer, site, conditions)) slots[d] = *energy;
    });
    return per_query(distinct, std::move(slots));
}

} // namespace keldra
