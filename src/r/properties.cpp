// Entry points of string properties and the property store.
#include <Rcpp.h>

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/string_properties.hpp"
#include "core/thread_pool.hpp"
#include "r/conversions.hpp"

namespace {

// A data frame built directly (no call of R's data.frame), with compact
// row names 1..rows.
Rcpp::DataFrame data_frame(std::initializer_list<const char*> names, std::initializer_list<SEXP> columns,
                           std::size_t rows) {
    if (rows > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        Rcpp::stop("a data frame holds at most %d rows", std::numeric_limits<int>::max());
    Rcpp::List frame(columns.size());
    Rcpp::CharacterVector column_names(names.size());
    std::size_t i = 0;
    for (SEXP column : columns) frame[i++] = column;
    i = 0;
    for (const char* name : names) column_names[i++] = name;
    frame.attr("names") = column_names;
    frame.attr("class") = "data.frame";
    if (rows == 0)
        frame.attr("row.names") = Rcpp::IntegerVector(0);
    else
        frame.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(rows));
    return Rcpp::DataFrame(frame);
}

// The first invalid sequence of a chunk, by index.
struct InvalidAt {
    std::uint64_t index;
};

} // namespace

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
    // Every R object is read here, before the loop, and written after it.
    const std::vector<std::string> texts = keldra::r::strings(sequences, "sequence");
    const std::size_t n = texts.size();

    std::vector<keldra::StringProperties> properties(n);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    try {
        pool.parallel_for(n, 1024, [&](const keldra::Chunk& chunk) {
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
                try {
                    properties[i] = keldra::string_properties(texts[i], {});
                } catch (const keldra::InvalidSequence&) {
                    throw InvalidAt{i};
                }
            }
        }, control);
    } catch (const InvalidAt& invalid) {
        // Only the reported sequence needs its label; making it here, on
        // the R thread, rather than one for every sequence halves the cost
        // of the conversions. This call throws the labelled message.
        keldra::string_properties(texts[invalid.index],
                                  keldra::r::label(sequences, static_cast<std::int64_t>(invalid.index), "sequence"));
        throw std::logic_error("an invalid sequence passed the second check");
    }

    Rcpp::NumericVector length(Rcpp::no_init(n)), gc_clamp(Rcpp::no_init(n)), gc_ratio(Rcpp::no_init(n)),
        runs(Rcpp::no_init(n)), repeats(Rcpp::no_init(n));
    for (std::size_t i = 0; i < n; ++i) {
        const keldra::StringProperties& p = properties[i];
        length[i] = static_cast<double>(p.length);
        gc_clamp[i] = static_cast<double>(p.gc_clamp);
        gc_ratio[i] = p.gc_ratio;
        runs[i] = static_cast<double>(p.runs);
        repeats[i] = static_cast<double>(p.repeats);
    }
    return data_frame({"length", "gc_clamp", "gc_ratio", "runs", "repeats"},
                      {length, gc_clamp, gc_ratio, runs, repeats}, n);
}
