// Small entry points: reverse complements, the thread-count proposal and a
// sleeping loop that exercises the pool's time limit and interrupts.
#include <Rcpp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "core/machine.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "r/conversions.hpp"

namespace {

// Sleeps the whole time even when a signal interrupts the sleep.
void sleep_ms(int ms) {
    // Splits the time because nanosleep refuses a nanosecond field of a full second or more: 1500
    // ms becomes 1 s and 500000000 ns.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still to go into its second argument, so passing
    // `left` twice resumes the rest. Any other error ends the loop.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

} // namespace

// [[Rcpp::export(rng = false)]]
int rcpp_wait(int n, int ms, int threads, double timeout) {
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    // A negative n would wrap to a huge unsigned count, so it becomes 0 and there is nothing to
    // sleep through.
    const std::uint64_t count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    // The body captures a plain int and touches no R object, as R's API must not be called from
    // pool threads.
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
    // A fresh vector has no names, so the input's are carried over; an unnamed input gives
    // R_NilValue and leaves the result unnamed.
    SEXP names = Rf_getAttrib(sequences, R_NamesSymbol);
    if (names != R_NilValue) out.attr("names") = names;
    return out;
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_choose_threads(int threads, double shared_bytes, double bytes_per_thread) {
    const keldra::MemoryNeed need{keldra::r::count_argument(shared_bytes, "shared_bytes"),
                                  keldra::r::count_argument(bytes_per_thread, "bytes_per_thread")};
    const keldra::Machine machine = keldra::detect_machine();
    const keldra::ThreadChoice choice =
        keldra::choose_threads(threads > 0 ? static_cast<unsigned>(threads) : 0u, need, machine);
    // R integers are signed 32-bit, so larger counts are capped first: 3000000000 becomes
    // 2147483647 instead of a negative number.
    const auto as_int = [](std::uint32_t v) {
        return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
    };
    return Rcpp::List::create(Rcpp::Named("threads") = as_int(choice.threads),
                              Rcpp::Named("limited_by_memory") = choice.limited_by_memory,
                              Rcpp::Named("physical_cores") = as_int(machine.physical_cores),
                              Rcpp::Named("available_memory") = static_cast<double>(machine.available_memory));
}
