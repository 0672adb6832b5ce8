// Entry points of candidate enumeration and initial candidates.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_enumerate_candidates(SEXP templates, SEXP region_starts, SEXP region_ends, int min_length, int max_length,
                               bool within, double max_degeneracy, SEXP limits, int threads, double timeout) {
    (void)templates; (void)region_starts; (void)region_ends; (void)min_length; (void)max_length; (void)within;
    (void)max_degeneracy; (void)limits; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_enumerate_candidates");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_initial_candidates(SEXP templates, SEXP region_starts, SEXP region_ends, int min_length, int max_length,
                             bool within, double max_degeneracy, int mismatches, double base_share, int batch,
                             int threads, double timeout) {
    (void)templates; (void)region_starts; (void)region_ends; (void)min_length; (void)max_length; (void)within;
    (void)max_degeneracy; (void)mismatches; (void)base_share; (void)batch; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_initial_candidates");
}
