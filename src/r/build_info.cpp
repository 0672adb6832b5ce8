/*
 * Returns the core's recorded C++ standard and compiler to R as a named list of two.
 */
#include <Rcpp.h>

#include "core/build_info.hpp"

// [[Rcpp::export(rng = false)]]
Rcpp::List core_build_info() {
    const keldra::BuildInfo info = keldra::build_info();
    return Rcpp::List::create(Rcpp::Named("cpp_standard") = info.cpp_standard,
                              Rcpp::Named("compiler") = info.compiler);
}
