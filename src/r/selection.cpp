// Entry points of set selection on coverage lists given by R.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_greedy_select(Rcpp::List coverage, Rcpp::List qualities, int templates, Rcpp::NumericVector weights,
                        Rcpp::LogicalVector allowed, double target_share, double min_quality, double max_cost,
                        bool complete, int max_primers, double timeout) {
    (void)coverage; (void)qualities; (void)templates; (void)weights; (void)allowed; (void)target_share;
    (void)min_quality; (void)max_cost; (void)complete; (void)max_primers; (void)timeout;
    keldra::r::not_built("rcpp_greedy_select");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_best_subsets(Rcpp::List coverage, int templates, Rcpp::NumericVector merits, int limit, double timeout) {
    (void)coverage; (void)templates; (void)merits; (void)limit; (void)timeout;
    keldra::r::not_built("rcpp_best_subsets");
}
