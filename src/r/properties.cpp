// Entry points of string properties and the property store.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_new(Rcpp::CharacterVector primers) {
    (void)primers;
    keldra::r::not_built("rcpp_store_new");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_add(SEXP store, Rcpp::CharacterVector primers) {
    (void)store; (void)primers;
    keldra::r::not_built("rcpp_store_add");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_values(SEXP store, std::string property, Rcpp::NumericVector conditions, double temperature,
                       Rcpp::IntegerVector rows, int threads, double timeout) {
    (void)store; (void)property; (void)conditions; (void)temperature; (void)rows; (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_store_values");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_info(SEXP store) {
    (void)store;
    keldra::r::not_built("rcpp_store_info");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_tiered(SEXP store, Rcpp::IntegerVector rows, Rcpp::CharacterVector properties,
                       Rcpp::NumericVector mins, Rcpp::NumericVector maxs, Rcpp::NumericVector conditions,
                       double temperature, int threads, double timeout) {
    (void)store; (void)rows; (void)properties; (void)mins; (void)maxs; (void)conditions; (void)temperature;
    (void)threads; (void)timeout;
    keldra::r::not_built("rcpp_store_tiered");
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_string_properties(Rcpp::CharacterVector sequences, int threads) {
    (void)sequences; (void)threads;
    keldra::r::not_built("rcpp_string_properties");
}
