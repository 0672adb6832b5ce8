// Entry points of the binding-site search: sites, reading frames and gate energies.
#include <Rcpp.h>

#include "r/conversions.hpp"

// [[Rcpp::export(rng = false)]]
SEXP rcpp_reading_frames(Rcpp::CharacterVector templates, int threads) {
    (void)templates; (void)threads;
    keldra::r::not_built("rcpp_reading_frames");
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_binding_sites(Rcpp::CharacterVector primers, Rcpp::CharacterVector templates,
                        Rcpp::IntegerVector region_starts, Rcpp::IntegerVector region_ends, std::string region_rule,
                        int mismatches, double max_sites, int max_n, bool best_only, bool gated,
                        Rcpp::IntegerVector coding_modes, Rcpp::IntegerVector coding_starts,
                        Rcpp::IntegerVector coding_frames, double max_energy, int max_loop,
                        Rcpp::NumericVector conditions, double temperature, double timeout) {
    (void)primers; (void)templates; (void)region_starts; (void)region_ends; (void)region_rule; (void)mismatches;
    (void)max_sites; (void)max_n; (void)best_only; (void)gated; (void)coding_modes; (void)coding_starts;
    (void)coding_frames; (void)max_energy; (void)max_loop; (void)conditions; (void)temperature; (void)timeout;
    keldra::r::not_built("rcpp_binding_sites");
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_gate_energies(Rcpp::CharacterVector primers, Rcpp::CharacterVector sites,
                                       Rcpp::NumericVector conditions, double temperature, int threads) {
    (void)primers; (void)sites; (void)conditions; (void)temperature; (void)threads;
    keldra::r::not_built("rcpp_gate_energies");
}
