/*
 * Checks R arguments and turns them into the core's values, stopping with an R error on bad input.
 * Text passes through one NA check in `string_views`, on which the copying `strings`, the primers
 * and the templates all build, and `label` supplies the names used for items and in the NA
 * message. Run controls made here carry the interrupt check and an optional deadline. Template
 * conversion reads everything it needs from R first and only then starts the pool.
 */
#include "r/conversions.hpp"

#include <Rinternals.h>

#include <cmath>
#include <limits>

namespace keldra::r {

namespace {
// R_CheckUserInterrupt leaves by a long jump when an interrupt is pending, so it needs a frame of
// its own without C++ objects.
void check_interrupt_fn(void*) { R_CheckUserInterrupt(); }
} // namespace

void interrupt_check() {
    // R_ToplevelExec catches that jump and returns FALSE; throwing from here instead lets
    // destructors run on the way out.
    if (R_ToplevelExec(check_interrupt_fn, nullptr) == FALSE) throw Rcpp::internal::InterruptedException();
}

Control control(double timeout) {
    if (std::isnan(timeout) || timeout < 0) Rcpp::stop("The timeout must be a number of seconds, not negative.");
    Control c;
    c.check = interrupt_check;
    c.poll_ms = 50;
    // The bound keeps the cast in range: 1e8 seconds are 1e17 ns, well inside 64 bits. A timeout
    // of 0 gives a deadline that is already due.
    if (std::isfinite(timeout) && timeout < 1e8)
        c.deadline = Deadline(SteadyClock::now()) +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(timeout * 1e9));
    return c;
}

std::string label(const Rcpp::CharacterVector& x, std::int64_t index, const char* what) {
    SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    if (names != R_NilValue) {
        SEXP name = STRING_ELT(names, static_cast<R_xlen_t>(index));
        if (name == NA_STRING) return "NA";
        // An empty name falls through to the numbered label, so index 2 of "template" becomes
        // "template 3".
        if (LENGTH(name) > 0) return CHAR(name);
    }
    return std::string(what) + " " + std::to_string(index + 1);
}

std::vector<std::string_view> string_views(const Rcpp::CharacterVector& x, const char* what) {
    const R_xlen_t n = x.size();
    std::vector<std::string_view> out;
    out.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP element = STRING_ELT(x, i);
        // R stores NA as a string whose bytes read "NA", so without this test it would pass as
        // sequence text.
        if (element == NA_STRING) Rcpp::stop("%s is NA", label(x, i, what));
        out.emplace_back(CHAR(element), static_cast<std::size_t>(LENGTH(element)));
    }
    return out;
}

std::vector<std::string> strings(const Rcpp::CharacterVector& x, const char* what) {
    const std::vector<std::string_view> texts = string_views(x, what);
    return std::vector<std::string>(texts.begin(), texts.end());
}

std::uint64_t count_argument(double value, const char* name) {
    if (std::isnan(value) || value < 0) Rcpp::stop("%s must be a number that is not negative.", name);
    // Casting a double of 2^64 or more is undefined, so such values and infinity become the
    // largest count. Below that, fractions are cut: 2.9 gives 2.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::vector<Primer> primers(const Rcpp::CharacterVector& x) {
    const std::vector<std::string> texts = strings(x, "primer");
    std::vector<Primer> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        out.emplace_back(texts[i], label(x, static_cast<std::int64_t>(i), "primer"));
    return out;
}

PcrConditions pcr_conditions(const Rcpp::NumericVector& x) {
    if (x.size() != 7) Rcpp::stop("seven concentrations are needed");
    // The values are matched by position alone, so their order in R must be the field order of
    // PcrConditions.
    return PcrConditions{x[0], x[1], x[2], x[3], x[4], x[5], x[6]};
}

std::vector<Coding> codings(const Rcpp::IntegerVector& modes, const Rcpp::IntegerVector& starts,
                            const Rcpp::IntegerVector& frames, std::int64_t count) {
    std::vector<Coding> out;
    // No modes means no coding at all, whatever the other two vectors hold.
    if (modes.size() == 0) return out;
    if (modes.size() != count || starts.size() != count || frames.size() != count)
        Rcpp::stop("the coding has to be given for every template");
    out.reserve(static_cast<std::size_t>(count));
    for (R_xlen_t i = 0; i < count; ++i) {
        const int mode = modes[i], start = starts[i], frame = frames[i];
        // NA_INTEGER is the most negative int, so it fails the sign tests.
        if (mode < 0 || mode > 2 || start < 0 || frame < 0 || frame > 2)
            Rcpp::stop("invalid coding of template %d", static_cast<int>(i + 1));
        out.push_back(Coding{static_cast<std::uint8_t>(mode), static_cast<std::uint64_t>(start),
                             static_cast<std::uint8_t>(frame)});
    }
    return out;
}

std::vector<Template> templates(const Rcpp::CharacterVector& texts, const Rcpp::IntegerVector& starts,
                                const Rcpp::IntegerVector& ends, ThreadPool& pool, bool reverse) {
    // The workers read the texts where R keeps them: copying them first was
    // a pass over every template on R's thread.
    const std::vector<std::string_view> seqs = string_views(texts, "template");
    const std::size_t n = seqs.size();
    if (static_cast<std::size_t>(starts.size()) != n || static_cast<std::size_t>(ends.size()) != n)
        Rcpp::stop("each template needs one allowed region");

    // Names and regions are gathered on the calling thread because `label` reads R objects, which
    // workers must not do.
    std::vector<std::string> names(n);
    std::vector<Region> regions(n);
    for (std::size_t i = 0; i < n; ++i) {
        names[i] = label(texts, static_cast<std::int64_t>(i), "template");
        const int s = starts[i], e = ends[i];
        if (s == NA_INTEGER || e == NA_INTEGER) continue;  // region {0, 0}
        const auto length = static_cast<std::int64_t>(seqs[i].size());
        // Both bounds are clamped so that begin <= end <= length: for 100 bases, -5 and 120 give 0
        // to 100, while 50 and 20 give the empty region 50 to 50.
        const std::int64_t begin = std::min<std::int64_t>(std::max<std::int64_t>(s, 0), length);
        const std::int64_t end = std::min<std::int64_t>(std::max<std::int64_t>(e, begin), length);
        regions[i] = Region{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
    }

    std::vector<Template> out(n);
    // No deadline applies here, but the user can still interrupt.
    const Control run = control(R_PosInf);
    // Each index is written by one chunk only, into a slot that exists already, so no lock is
    // needed.
    pool.parallel_for(n, 16, [&](const Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            // Only the text is reversed. The region is applied as given, so with `reverse` its
            // bounds count along the reverse complement.
            if (reverse)
                out[i] = Template(reverse_complement(seqs[i], names[i]), names[i], regions[i]);
            else
                out[i] = Template(seqs[i], names[i], regions[i]);
        }
    }, run);
    return out;
}

} // namespace keldra::r
