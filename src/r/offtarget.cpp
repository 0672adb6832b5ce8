// Entry points of the off-target check.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_prepare_strands(Rcpp::CharacterVector sequences, Rcpp::IntegerVector a, Rcpp::IntegerVector b,
                          Rcpp::IntegerVector c, Rcpp::IntegerVector d, int threads) {
    (void)sequences; (void)a; (void)b; (void)c; (void)d; (void)threads;
    keldra::r::not_built("rcpp_prepare_strands");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_off_targets(Rcpp::CharacterVector primers, Rcpp::LogicalVector forward, SEXP strands,
                      std::string region_rule, int mismatches, int a6, int a7, double a8, double a9, bool a10,
                      double a11, int a12, Rcpp::NumericVector conditions, Rcpp::IntegerVector a14,
                      Rcpp::IntegerVector a15, Rcpp::IntegerVector a16, Rcpp::IntegerVector a17,
                      Rcpp::IntegerVector a18, Rcpp::IntegerVector a19, int threads) {
    (void)primers; (void)forward; (void)strands; (void)region_rule; (void)mismatches; (void)a6; (void)a7; (void)a8;
    (void)a9; (void)a10; (void)a11; (void)a12; (void)conditions; (void)a14; (void)a15; (void)a16; (void)a17;
    (void)a18; (void)a19; (void)threads;
    keldra::r::not_built("rcpp_off_targets");
}
