// Entry points of string properties and the property store.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidates/property_store.hpp"
#include "candidates/tiered.hpp"
#include "core/errors.hpp"
#include "core/string_properties.hpp"
#include "core/thread_pool.hpp"
#include "r/conversions.hpp"
#include "r/handles.hpp"

namespace {

// A data frame built directly (no call of R's data.frame), with compact
// row names 1..rows.
Rcpp::DataFrame data_frame(std::initializer_list<const char*> names, std::initializer_list<SEXP> columns,
                           std::size_t rows) {
    // The row count is stored below as a negated int, so it has to fit in one. The check comes
    // first, before anything is allocated.
    if (rows > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        Rcpp::stop("a data frame holds at most %d rows", std::numeric_limits<int>::max());
    // The columns arrive as bare SEXPs, which protect nothing by themselves. Callers keep them
    // alive in named Rcpp vectors until they are stored in this list. Names and columns are paired
    // by position and must be equal in number.
    Rcpp::List frame(columns.size());
    Rcpp::CharacterVector column_names(names.size());
    std::size_t i = 0;
    for (SEXP column : columns) frame[i++] = column;
    i = 0;
    for (const char* name : names) column_names[i++] = name;
    frame.attr("names") = column_names;
    frame.attr("class") = "data.frame";
    // R's compact form of row names is c(NA, -n), so 3 rows are stored as c(NA, -3) instead of 1,
    // 2, 3. A frame without rows gets an empty integer vector.
    if (rows == 0)
        frame.attr("row.names") = Rcpp::IntegerVector(0);
    else
        frame.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(rows));
    return Rcpp::DataFrame(frame);
}

// The store behind a handle; refuses anything that is not a live store.
keldra::PropertyStore& store_of(SEXP store) {
    return *keldra::r::handle_address<keldra::PropertyStore>(store, keldra::r::HandleKind::store,
                                                             "this is not a property store",
                                                             "the property store is no longer valid");
}

// Rows reach R as 1-based integers, so a store holds at most INT_MAX.
void check_row_count(std::uint64_t rows) {
    // The comparison is made in 64 bits, before any narrowing, so a large count cannot wrap round
    // and pass.
    if (rows > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        Rcpp::stop("a property store holds at most %d rows", std::numeric_limits<int>::max());
}

// 1-based R rows as the store's rows; none given means every row.
std::vector<std::uint64_t> row_list(const keldra::PropertyStore& store, const Rcpp::IntegerVector& rows) {
    std::vector<std::uint64_t> out;
    if (rows.size() == 0) {
        out.resize(store.row_count());
        // Lists the rows in their own order, 0 up to row_count() - 1, so callers handle the full
        // store and a selection in the same way.
        for (std::size_t r = 0; r < out.size(); ++r) out[r] = r;
        return out;
    }
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const int r : rows) {
        // NA_INTEGER is the most negative int, so it fails the first test.
        if (r < 1 || static_cast<std::uint64_t>(r) > store.row_count())
            Rcpp::stop("a row of the property store does not exist");
        // Order and repeats are kept: rows 3, 3, 1 become 2, 2, 0.
        out.push_back(static_cast<std::uint64_t>(r) - 1);
    }
    return out;
}

// The first invalid sequence of a chunk, by index.
struct InvalidAt {
    // Holds the index alone. It is thrown on a pool thread, where no R object may be touched, and
    // the label is made from it later on R's thread.
    std::uint64_t index;
};

} // namespace

// [[Rcpp::export(rng = false)]]
SEXP rcpp_store_new(Rcpp::CharacterVector primers) {
    std::vector<std::string> texts = keldra::r::strings(primers, "primer");
    // Refuses too many primers before the store is built from them.
    check_row_count(texts.size());
    auto store = std::make_unique<keldra::PropertyStore>(std::move(texts));
    return keldra::r::make_handle(std::move(store), keldra::r::HandleKind::store);
}

// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector rcpp_store_add(SEXP store, Rcpp::CharacterVector primers) {
    keldra::PropertyStore& s = store_of(store);
    // All texts are converted before the store is changed, so an error in the conversion leaves
    // the store as it was.
    std::vector<std::string> texts = keldra::r::strings(primers, "primer");
    check_row_count(s.row_count() + texts.size());  // before anything is added
    const std::vector<std::uint64_t> rows = s.add(std::move(texts));
    Rcpp::IntegerVector out(Rcpp::no_init(static_cast<R_xlen_t>(rows.size())));
    // Rows go back to R counted from 1, the form in which row_list accepts them again. The cast to
    // int fits because the total was checked before the rows were added.
    for (std::size_t i = 0; i < rows.size(); ++i) out[static_cast<R_xlen_t>(i)] = static_cast<int>(rows[i] + 1);
    return out;
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_store_values(SEXP store, std::string property, Rcpp::NumericVector conditions,
                                      double temperature, Rcpp::IntegerVector rows, int threads, double timeout) {
    keldra::PropertyStore& s = store_of(store);
    const keldra::Property p = keldra::property_from_name(property);
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, temperature);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    // Rows are checked against the store here, so a row that does not exist stops the call before
    // any value is computed.
    const std::vector<std::uint64_t> listed = row_list(s, rows);
    const keldra::Control control = keldra::r::control(timeout);
    const std::vector<double> values = s.values(p, thermo, listed, pool, control);
    // Left uninitialized because the transform below writes every element.
    Rcpp::NumericVector out(Rcpp::no_init(static_cast<R_xlen_t>(values.size())));
    std::transform(values.begin(), values.end(), out.begin(), keldra::r::or_na);
    return out;
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_store_info(SEXP store) {
    const keldra::PropertyStore& s = store_of(store);
    // Has an entry for every property, in the fixed order of the core, whether or not it has been
    // computed. The `columns` data frame below instead has one row for each column the store
    // reports.
    Rcpp::NumericVector computations(keldra::property_count);
    Rcpp::CharacterVector names(keldra::property_count);
    for (std::size_t p = 0; p < keldra::property_count; ++p) {
        computations[static_cast<R_xlen_t>(p)] = static_cast<double>(s.computations[p]);
        names[static_cast<R_xlen_t>(p)] = std::string(keldra::property_names[p]);
    }
    computations.attr("names") = names;

    const std::vector<keldra::ColumnInfo> info = s.columns();
    const auto n = static_cast<R_xlen_t>(info.size());
    Rcpp::CharacterVector property(n), key(n);
    // Counts and sizes travel as doubles, since a size in bytes can exceed 2^31 - 1, the largest R
    // integer.
    Rcpp::NumericVector computed(n), bytes(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const keldra::ColumnInfo& c = info[static_cast<std::size_t>(i)];
        property[i] = std::string(keldra::property_name(c.property));
        key[i] = c.conditions;
        computed[i] = static_cast<double>(c.computations);
        bytes[i] = static_cast<double>(c.bytes);
    }
    return Rcpp::List::create(
        Rcpp::Named("rows") = static_cast<double>(s.row_count()),
        Rcpp::Named("distinct") = static_cast<double>(s.distinct()),
        Rcpp::Named("memory") = static_cast<double>(s.memory()), Rcpp::Named("computations") = computations,
        Rcpp::Named("columns") = data_frame({"property", "conditions", "computed", "bytes"},
                                            {property, key, computed, bytes}, info.size()));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_store_tiered(SEXP store, Rcpp::IntegerVector rows, Rcpp::CharacterVector properties,
                             Rcpp::NumericVector mins, Rcpp::NumericVector maxs, Rcpp::NumericVector conditions,
                             double temperature, int threads, double timeout) {
    keldra::PropertyStore& s = store_of(store);
    const R_xlen_t k = properties.size();
    // The loop below reads all three vectors at the same index, so their lengths must agree first.
    if (mins.size() != k || maxs.size() != k) Rcpp::stop("every limit needs a minimum and a maximum");
    std::vector<keldra::Limit> limits(static_cast<std::size_t>(k));
    for (R_xlen_t i = 0; i < k; ++i) {
        // The string is read directly to tell a missing name from a real one. NA is passed on as
        // the text "NA", so property_from_name deals with it like any other name.
        SEXP name = STRING_ELT(properties, i);
        const std::string text = name == NA_STRING ? "NA" : std::string(CHAR(name), static_cast<std::size_t>(LENGTH(name)));
        // NA or NaN leaves that side of the limit open. A minimum of NA with a maximum of 60
        // becomes the range from -Inf to 60.
        const double low = mins[i], high = maxs[i];
        limits[static_cast<std::size_t>(i)] = {keldra::property_from_name(text), std::isnan(low) ? R_NegInf : low,
                                               std::isnan(high) ? R_PosInf : high};
    }
    const keldra::ThermoConditions thermo = keldra::r::thermo_conditions_at(conditions, temperature);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const std::vector<std::uint64_t> listed = row_list(s, rows);
    const keldra::Control control = keldra::r::control(timeout);
    const keldra::TieredResult result = keldra::tiered_evaluation(s, thermo, listed, limits, pool, control);

    Rcpp::IntegerVector fail(Rcpp::no_init(static_cast<R_xlen_t>(result.failed.size())));
    // A negative entry becomes NA. Any other entry is the index of a limit, shifted to R's
    // counting: 0 is reported as 1, the first limit the caller gave.
    for (std::size_t i = 0; i < result.failed.size(); ++i)
        fail[static_cast<R_xlen_t>(i)] = result.failed[i] < 0 ? NA_INTEGER : result.failed[i] + 1;
    Rcpp::NumericVector evaluated(result.evaluated.begin(), result.evaluated.end());
    return Rcpp::List::create(Rcpp::Named("fail") = fail, Rcpp::Named("evaluated") = evaluated);
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame rcpp_string_properties(Rcpp::CharacterVector sequences, int threads) {
    // Every R object is read here, before the loop, and written after it.
    const std::vector<std::string> texts = keldra::r::strings(sequences, "sequence");
    const std::size_t n = texts.size();

    // Sized before the loop so that each thread writes only the elements of its own chunk. The
    // vector never grows meanwhile, and no lock is needed.
    std::vector<keldra::StringProperties> properties(n);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    try {
        // The body runs on pool threads and uses only `texts` and `properties`, which are plain
        // C++ memory.
        pool.parallel_for(n, 1024, [&](const keldra::Chunk& chunk) {
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
                try {
                    // The label is left empty, because the message of this first attempt is
                    // dropped. Only the index of the failing sequence is kept.
                    properties[i] = keldra::string_properties(texts[i], {});
                } catch (const keldra::InvalidSequence&) {
                    // Ends the chunk at its first invalid sequence. The properties computed so far
                    // are not returned, since the handler below ends in an exception.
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
        // Reached only if the second call accepts what the first one refused. Without this throw
        // the function would carry on with properties that were never filled in.
        throw std::logic_error("an invalid sequence passed the second check");
    }

    // Made only now, so an invalid sequence costs no allocation of result columns. All five may
    // start uninitialized because the loop below fills each of them for every row.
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
    // Names and columns are matched by position alone, so a new property must be added at the same
    // place in both lists.
    return data_frame({"length", "gc_clamp", "gc_ratio", "runs", "repeats"},
                      {length, gc_clamp, gc_ratio, runs, repeats}, n);
}
