// Entry points of the thermodynamic operations.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_binding_energies(Rcpp::CharacterVector primers, Rcpp::CharacterVector sites,
                                      Rcpp::NumericVector conditions, double temperature, int threads) {
    (void)primers; (void)sites; (void)conditions; (void)temperature; (void)threads;
    keldra::r::not_built("rcpp_binding_energies");
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_melting_temperatures(Rcpp::CharacterVector primers, Rcpp::NumericVector conditions, int threads) {
    (void)primers; (void)conditions; (void)threads;
    keldra::r::not_built("rcpp_melting_temperatures");
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_primer_hairpins(Rcpp::CharacterVector primers, Rcpp::NumericVector temperatures,
                                     Rcpp::NumericVector conditions, bool drawn, int threads) {
    (void)primers; (void)temperatures; (void)conditions; (void)drawn; (void)threads;
    keldra::r::not_built("rcpp_primer_hairpins");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_dimer_energies(Rcpp::CharacterVector first, Rcpp::CharacterVector second, Rcpp::NumericVector conditions,
                         double temperature, bool drawn, int threads, bool all_pairs) {
    (void)first; (void)second; (void)conditions; (void)temperature; (void)drawn; (void)threads; (void)all_pairs;
    keldra::r::not_built("rcpp_dimer_energies");
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_binding_quality(Rcpp::NumericVector energies, Rcpp::IntegerVector mismatches, double cutoff,
                                         double saturation, double weight) {
    (void)energies; (void)mismatches; (void)cutoff; (void)saturation; (void)weight;
    keldra::r::not_built("rcpp_binding_quality");
}
