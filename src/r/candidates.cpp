// Entry points of candidate enumeration and initial candidates.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "candidates/enumeration.hpp"
#include "r/conversions.hpp"

namespace {

// NA in either bound: the whole template; otherwise a 0-based begin and an
// exclusive end, clamped so that begin <= end <= length.
std::vector<keldra::Region> template_regions(const std::vector<std::string>& texts,
                                             const Rcpp::IntegerVector& starts, const Rcpp::IntegerVector& ends) {
    if (static_cast<std::size_t>(starts.size()) != texts.size() || static_cast<std::size_t>(ends.size()) != texts.size())
        Rcpp::stop("There must be one region per template.");
    std::vector<keldra::Region> regions(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto n = static_cast<std::int64_t>(texts[i].size());
        const int s = starts[static_cast<R_xlen_t>(i)], e = ends[static_cast<R_xlen_t>(i)];
        if (s == NA_INTEGER || e == NA_INTEGER) {
            regions[i] = keldra::Region{0, static_cast<std::uint64_t>(n)};
            continue;
        }
        const std::int64_t begin = s <= 0 ? 0 : std::min<std::int64_t>(s, n);
        const std::int64_t end = e <= 0 ? begin : std::min<std::int64_t>(n, std::max<std::int64_t>(e, begin));
        regions[i] = keldra::Region{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
    }
    return regions;
}

// Bound pair k of the limits; NA or NaN leaves that side open.
std::pair<double, double> limit_range(const Rcpp::NumericVector& limits, R_xlen_t k) {
    const double lower = limits[2 * k], upper = limits[2 * k + 1];
    return {std::isnan(lower) ? -R_PosInf : lower, std::isnan(upper) ? R_PosInf : upper};
}

Rcpp::List candidate_list(const keldra::CandidateSet& set) {
    const auto n = static_cast<R_xlen_t>(set.size());
    Rcpp::CharacterVector sequence(n);
    Rcpp::IntegerVector first(n), position(n), count(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::string text = set.sequence(static_cast<std::uint64_t>(i));
        SET_STRING_ELT(sequence, i, Rf_mkCharLen(text.data(), static_cast<int>(text.size())));
        first[i] = static_cast<int>(set.first_template[i]) + 1;
        position[i] = static_cast<int>(set.position[i]) + 1;
        count[i] = static_cast<int>(set.template_count[i]);
    }
    return Rcpp::List::create(Rcpp::Named("sequence") = sequence, Rcpp::Named("template") = first,
                              Rcpp::Named("position") = position, Rcpp::Named("template_count") = count,
                              Rcpp::Named("windows") = static_cast<double>(set.windows),
                              Rcpp::Named("distinct") = static_cast<double>(set.distinct));
}

} // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_enumerate_candidates(SEXP sequences, SEXP region_start, SEXP region_end, int min_length,
                                     int max_length, bool overlap, double max_degeneracy, SEXP limits, int threads,
                                     double timeout) {
    const Rcpp::CharacterVector texts(sequences);
    const Rcpp::IntegerVector starts(region_start), ends(region_end);
    const Rcpp::NumericVector bounds(limits);
    if (bounds.size() != 8)
        Rcpp::stop("The limits need eight values: min and max of gc_ratio, gc_clamp, runs and repeats.");

    const std::vector<std::string> strings = keldra::r::strings(texts, "sequence");
    const std::vector<keldra::Region> regions = template_regions(strings, starts, ends);
    std::vector<keldra::CandidateTemplate> templates(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) templates[i] = {strings[i], regions[i]};

    if (min_length < 1 || min_length > max_length) Rcpp::stop("The primer lengths must be positive, smallest first.");
    keldra::EnumerationOptions options;
    options.min_length = static_cast<std::uint64_t>(min_length);
    options.max_length = static_cast<std::uint64_t>(max_length);
    options.region_rule = overlap ? keldra::RegionRule::overlap : keldra::RegionRule::within;
    options.max_degeneracy = keldra::r::count_argument(max_degeneracy, "max_degeneracy");
    std::tie(options.gc_ratio_min, options.gc_ratio_max) = limit_range(bounds, 0);
    std::tie(options.gc_clamp_min, options.gc_clamp_max) = limit_range(bounds, 1);
    std::tie(options.runs_min, options.runs_max) = limit_range(bounds, 2);
    std::tie(options.repeats_min, options.repeats_max) = limit_range(bounds, 3);
    options.block_templates = 256;

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    return candidate_list(keldra::enumerate_candidates(templates, options, pool, control));
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_initial_candidates(SEXP sequences, SEXP region_start, SEXP region_end, int min_length, int max_length,
                             bool overlap, double max_degeneracy, int mismatches, double base_share, int fixed_3prime,
                             int threads, double timeout) {
    (void)sequences; (void)region_start; (void)region_end; (void)min_length; (void)max_length; (void)overlap;
    (void)max_degeneracy; (void)mismatches; (void)base_share; (void)fixed_3prime; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_initial_candidates");
}
