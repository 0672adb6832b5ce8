// Entry points of the thermodynamic operations.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_pool.hpp"
#include "r/conversions.hpp"
#include "thermo/conditions.hpp"
#include "thermo/dimers.hpp"
#include "thermo/hairpins.hpp"
#include "thermo/melting.hpp"

namespace {

// "free_energy" and "structure" of optional results; structures only when
// they were asked for, NA elsewhere.
template <class Result>
Rcpp::DataFrame energies_and_structures(const std::vector<std::optional<Result>>& results, bool structures) {
    const auto n = static_cast<R_xlen_t>(results.size());
    // Both columns start as NA, so skipping an empty result is enough to mark its row as missing
    // while the rows stay aligned with the queries.
    Rcpp::NumericVector free_energy(n, NA_REAL);
    Rcpp::CharacterVector structure(n, NA_STRING);
    for (R_xlen_t i = 0; i < n; ++i) {
        const auto& result = results[static_cast<std::size_t>(i)];
        if (!result) continue;
        free_energy[i] = result->free_energy;
        // The structure column exists even when no structures were asked for; it is then NA
        // throughout, and the table keeps the same columns.
        if (structures) structure[i] = result->structure;
    }
    // Rcpp takes `stringsAsFactors` as an option and not as a column, so the structures stay text.
    return Rcpp::DataFrame::create(Rcpp::Named("free_energy") = free_energy, Rcpp::Named("structure") = structure,
                                   Rcpp::Named("stringsAsFactors") = false);
}

} // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_binding_energies(Rcpp::CharacterVector primers, Rcpp::CharacterVector sites,
                                          Rcpp::NumericVector conditions, double temperature, int threads) {
    // The vectors are paired by position and not recycled; this check also keeps the loop that
    // fills the pairs within both of them.
    if (primers.size() != sites.size()) Rcpp::stop("every primer needs a site");
    // Views do not own their characters. The R vectors are held as parameters until the function
    // returns, so the text lasts through the computation.
    const std::vector<std::string_view> primer_texts = keldra::r::string_views(primers, "primer");
    const std::vector<std::string_view> site_texts = keldra::r::string_views(sites, "site");
    std::vector<keldra::BindingPair> pairs(primer_texts.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {primer_texts[i], site_texts[i]};
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, temperature);

    // All R arguments have been read by now. From here the workers see only plain C++ data, and R
    // objects are touched again once the energies are back.
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    const std::vector<double> energies = keldra::binding_energies(pairs, thermo, pool, control);
    // May start uninitialised because the transform below writes one value for each energy, and
    // the length is taken from the same vector.
    Rcpp::NumericVector out(Rcpp::no_init(static_cast<R_xlen_t>(energies.size())));
    std::transform(energies.begin(), energies.end(), out.begin(), keldra::r::or_na);
    return out;
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_melting_temperatures(Rcpp::CharacterVector primers, Rcpp::NumericVector conditions, int threads) {
    const std::vector<std::string_view> queries = keldra::r::string_views(primers, "primer");
    // This entry point takes no temperature, so the conditions are set up at the fixed body
    // temperature.
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, keldra::body_temperature);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    const std::vector<std::optional<keldra::MeltingRange>> ranges =
        keldra::melting_temperatures(queries, thermo, pool, control);

    const auto n = static_cast<R_xlen_t>(ranges.size());
    // As with the energies, NA is the starting value, so a primer without a melting range keeps a
    // full row of NA instead of being dropped.
    Rcpp::NumericVector lowest(n, NA_REAL), highest(n, NA_REAL), enthalpy(n, NA_REAL), entropy(n, NA_REAL);
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::optional<keldra::MeltingRange>& range = ranges[static_cast<std::size_t>(i)];
        if (!range) continue;
        // Each field passes through `or_na` separately, so the four columns do not depend on each
        // other.
        lowest[i] = keldra::r::or_na(range->lowest);
        highest[i] = keldra::r::or_na(range->highest);
        enthalpy[i] = keldra::r::or_na(range->enthalpy);
        entropy[i] = keldra::r::or_na(range->entropy);
    }
    return Rcpp::DataFrame::create(Rcpp::Named("lowest") = lowest, Rcpp::Named("highest") = highest,
                                   Rcpp::Named("enthalpy") = enthalpy, Rcpp::Named("entropy") = entropy);
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_primer_hairpins(Rcpp::CharacterVector primers, Rcpp::NumericVector temperatures,
                                     Rcpp::NumericVector conditions, bool drawn, int threads) {
    if (primers.size() != temperatures.size()) Rcpp::stop("every primer needs a temperature");
    const std::vector<std::string_view> texts = keldra::r::string_views(primers, "primer");
    // Each query carries its own temperature, taken from the same position as its primer, in
    // addition to the shared conditions.
    std::vector<keldra::HairpinQuery> queries(texts.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
        queries[i] = {texts[i], temperatures[static_cast<R_xlen_t>(i)]};
    // Set up at body temperature for all primers; the temperatures given by the caller reach the
    // computation only through the queries.
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, keldra::body_temperature);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    // The same flag goes to the computation and to the table, and the two must agree: the table
    // copies structures only if they were asked for.
    return energies_and_structures(keldra::primer_hairpins(queries, thermo, drawn, pool, control), drawn);
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_dimer_energies(Rcpp::CharacterVector first, Rcpp::CharacterVector second,
                                    Rcpp::NumericVector conditions, double temperature, bool draw, int threads,
                                    bool fixed_end) {
    if (first.size() != second.size()) Rcpp::stop("every primer needs a partner");
    const std::vector<std::string_view> firsts = keldra::r::string_views(first, "primer");
    const std::vector<std::string_view> seconds = keldra::r::string_views(second, "primer");
    // Query i joins first[i] with second[i] only. To compare every primer with every other, the
    // caller has to spell out the combinations in the two vectors.
    std::vector<keldra::DimerQuery> queries(firsts.size());
    for (std::size_t i = 0; i < queries.size(); ++i) queries[i] = {firsts[i], seconds[i]};
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, temperature);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    // `fixed_end` affects only the dimer computation; the table is built the same way for either
    // value.
    return energies_and_structures(keldra::dimers(queries, thermo, draw, pool, control, fixed_end), draw);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_binding_quality(Rcpp::NumericVector energies, Rcpp::IntegerVector mismatches, double cutoff,
                                         double saturation, double mismatch_factor) {
    if (energies.size() != mismatches.size()) Rcpp::stop("every free energy needs a number of mismatches");
    // Written as a negation so that a NaN on either side is refused too. It also guarantees that
    // the divisor below, cutoff minus saturation, is above 0.
    if (!(cutoff > saturation)) throw std::invalid_argument("the saturation level must be below the cutoff");
    // An infinite end of the scale would make qualities NaN.
    if (!std::isfinite(cutoff) || !std::isfinite(saturation))
        throw std::invalid_argument("the cutoff and the saturation level must be finite");
    // Refuses NaN as well. With a factor from 0 to 1, the product below cannot leave that range,
    // which is what the greedy selection demands of its qualities.
    if (!(mismatch_factor >= 0 && mismatch_factor <= 1))
        throw std::invalid_argument("the mismatch factor must be between 0 and 1");

    const R_xlen_t n = energies.size();
    Rcpp::NumericVector quality(Rcpp::no_init(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        const int count = mismatches[i];
        // Comes before the look at the energy, so a bad count stops the call even in a row whose
        // energy is missing.
        if (count == NA_INTEGER || count < 0) Rcpp::stop("the number of mismatches must not be negative or NA");
        const double energy = energies[i];
        // A missing energy counts as no binding and gives 0, not NA. Without this branch the NaN
        // would pass through the clamp, since its comparisons are all false.
        if (std::isnan(energy)) {
            quality[i] = 0;
            continue;
        }
        // Falls linearly from 1 at the saturation level to 0 at the cutoff; lower energies are
        // better. With cutoff -4 and saturation -12, an energy of -10 gives 6 / 8 = 0.75, while -3
        // is clamped to 0 and -14 to 1.
        const double q = std::clamp((cutoff - energy) / (cutoff - saturation), 0.0, 1.0);
        // The factor is applied once, whatever the count: with a factor of 0.5, a quality of 0.75
        // becomes 0.375 for one mismatch and for three.
        quality[i] = count > 0 ? q * mismatch_factor : q;
    }
    return quality;
}
