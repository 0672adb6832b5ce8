// Small entry points: reverse complements, the thread-count proposal and a
// sleeping loop that exercises the pool's time limit and interrupts.
#include <Rcpp.h>

#include <cerrno>
#include <ctime>

#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "r/conversions.hpp"

namespace {

// Sleeps the whole time even when a signal interrupts the sleep.
void sleep_ms(int ms) {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

} // namespace

// [[Rcpp::export(rng = false)]]
int rcpp_wait(int n, int ms, int threads, double timeout) {
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    const std::uint64_t count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    pool.parallel_for(count, 1, [ms](const keldra::Chunk&) {
        if (ms > 0) sleep_ms(ms);
    }, control);
    return n;
}

// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector rcpp_reverse_complement(Rcpp::CharacterVector sequences) {
    const std::vector<std::string> texts = keldra::r::strings(sequences, "sequence");
    Rcpp::CharacterVector out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        out[i] = keldra::reverse_complement(texts[i], keldra::r::label(sequences, static_cast<std::int64_t>(i), "sequence"));
    SEXP names = Rf_getAttrib(sequences, R_NamesSymbol);
    if (names != R_NilValue) out.attr("names") = names;
    return out;
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_choose_threads(int threads, double shared_bytes, double bytes_per_thread) {
    (void)threads; (void)shared_bytes; (void)bytes_per_thread;
    keldra::r::not_built("rcpp_choose_threads");
}
