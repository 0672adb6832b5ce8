#pragma once
// Conversions between R values and the core's types. Everything here runs on
// the thread that entered the binding, except the chunk bodies of
// `templates`, which touch no R object.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/pcr_conditions.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "r/coding_filter.hpp"
#include "thermo/conditions.hpp"

namespace keldra::r {

// R's interrupt check, run where an interrupt cannot jump over C++ frames;
// throws Rcpp's interrupt exception when the user interrupted.
void interrupt_check();

// A run control with R's interrupt check, polled every 50 ms, and a deadline
// `timeout` seconds ahead (none when infinite or 1e8 seconds and more).
Control control(double timeout);

std::string label(const Rcpp::CharacterVector& x, std::int64_t index, const char* what);
std::vector<std::string> strings(const Rcpp::CharacterVector& x, const char* what);
// The texts where R keeps them, without a copy: valid while `x` is, which
// an argument of an entry point is for the whole call. Workers may read
// them, since reading the bytes calls nothing of R.
std::vector<std::string_view> string_views(const Rcpp::CharacterVector& x, const char* what);
std::uint64_t count_argument(double value, const char* name);
std::vector<Primer> primers(const Rcpp::CharacterVector& x);
PcrConditions pcr_conditions(const Rcpp::NumericVector& x);
std::vector<Coding> codings(const Rcpp::IntegerVector& modes, const Rcpp::IntegerVector& starts,
                            const Rcpp::IntegerVector& frames, std::int64_t count);
std::vector<Template> templates(const Rcpp::CharacterVector& texts, const Rcpp::IntegerVector& starts,
                                const Rcpp::IntegerVector& ends, ThreadPool& pool, bool reverse);

// The seven concentrations of `x` as the engine's conditions at `temperature` (K).
inline ThermoConditions thermo_conditions_at(const Rcpp::NumericVector& x, double temperature) {
    return thermo_conditions(pcr_conditions(x), temperature);
}

// NA where the core has no value.
inline double or_na(double x) { return std::isnan(x) ? NA_REAL : x; }

// The pool size a binding builds from its `threads` argument.
inline unsigned pool_threads(int threads) { return threads > 0 ? static_cast<unsigned>(threads) : 1u; }

} // namespace keldra::r

namespace keldra::r {

} // namespace keldra::r
