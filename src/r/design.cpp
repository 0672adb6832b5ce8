// Entry points of primer-set design: design coverage held by R, selection,
// assessment and replacements.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_coverage(Rcpp::CharacterVector primers, Rcpp::CharacterVector templates,
                          Rcpp::IntegerVector region_starts, Rcpp::IntegerVector region_ends, bool reverse,
                          std::string region_rule, int mismatches, double max_energy, double max_sites, int max_n,
                          Rcpp::NumericVector conditions, double temperature, double cutoff, double saturation,
                          double weight, Rcpp::IntegerVector coding_modes, Rcpp::IntegerVector coding_starts,
                          Rcpp::IntegerVector coding_frames, int threads, double timeout) {
    (void)primers; (void)templates; (void)region_starts; (void)region_ends; (void)reverse; (void)region_rule;
    (void)mismatches; (void)max_energy; (void)max_sites; (void)max_n; (void)conditions; (void)temperature;
    (void)cutoff; (void)saturation; (void)weight; (void)coding_modes; (void)coding_starts; (void)coding_frames;
    (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_design_coverage");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_release(SEXP design) {
    (void)design;
    keldra::r::not_built("rcpp_design_release");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_select(SEXP design, Rcpp::NumericVector targets, double target_share, double min_quality,
                        double max_cost, int max_primers, double time_share, int iterations, Rcpp::List sets,
                        Rcpp::LogicalVector allowed, bool improve, int threads, double timeout) {
    (void)design; (void)targets; (void)target_share; (void)min_quality; (void)max_cost; (void)max_primers;
    (void)time_share; (void)iterations; (void)sets; (void)allowed; (void)improve; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_design_select");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_replacements(SEXP design, Rcpp::IntegerVector set, int member, Rcpp::NumericVector costs,
                              Rcpp::LogicalVector allowed, int largest, int threads, double timeout) {
    (void)design; (void)set; (void)member; (void)costs; (void)allowed; (void)largest; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_design_replacements");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_replacement_quality(SEXP design, Rcpp::IntegerVector set, int member,
                                     Rcpp::IntegerVector candidates, int threads, double timeout) {
    (void)design; (void)set; (void)member; (void)candidates; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_design_replacement_quality");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_assess(SEXP design, Rcpp::IntegerVector set, Rcpp::NumericVector costs, Rcpp::LogicalVector allowed,
                        int exact_limit, int threads, double timeout) {
    (void)design; (void)set; (void)costs; (void)allowed; (void)exact_limit; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_design_assess");
}
