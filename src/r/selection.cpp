// Entry points of set selection on coverage lists given by R.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_greedy_select(Rcpp::List coverage, Rcpp::List qualities, int templates, Rcpp::NumericVector weights,
                        Rcpp::LogicalVector allowed, double quality_weight, double share, double max_primers,
                        bool exhaustive, int threads, double timeout) {
    (void)coverage; (void)qualities; (void)templates; (void)weights; (void)allowed; (void)quality_weight;
    (void)share; (void)max_primers; (void)exhaustive; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_greedy_select");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_best_subsets(Rcpp::List coverage, int templates, Rcpp::NumericVector merits, int limit, double timeout) {
    (void)coverage; (void)templates; (void)merits; (void)limit; (void)timeout;
    keldra::r::not_built("rcpp_best_subsets");
}
