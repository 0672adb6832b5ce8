// Entry points of set selection on coverage lists given by R.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "design/greedy.hpp"
#include "design/subsets.hpp"
#include "r/conversions.hpp"

namespace {

// Coverage matrices from R stay within 2 GiB.
constexpr std::uint64_t list_budget = std::uint64_t{1} << 31;

// One row per list element from its 1-based template numbers; `what` names
// an element in the messages ("candidate", "primer"). The converted vectors
// are kept for the caller when `kept` is given.
keldra::CoverageMatrix listed_coverage(const Rcpp::List& coverage, int templates, const char* what, bool sorted,
                                       std::vector<std::vector<int>>* kept) {
    // The caller must have refused a negative `templates` already: cast to an unsigned type, -1
    // would ask for an enormous matrix.
    const auto n = static_cast<std::uint64_t>(coverage.size());
    keldra::CoverageMatrix matrix(n, static_cast<std::uint64_t>(templates), list_budget);
    if (kept != nullptr) kept->resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // An element that is not of integer type, such as a vector of doubles, is converted into a
        // new integer vector here. The sorting test below compares with `<`, so it accepts equal
        // neighbours and refuses only a step down.
        const Rcpp::IntegerVector numbers(coverage[static_cast<R_xlen_t>(i)]);
        const int number = static_cast<int>(i + 1);
        // NA is left to the range test, whose message fits it.
        if (sorted)
            for (R_xlen_t k = 1; k < numbers.size(); ++k)
                if (numbers[k] != NA_INTEGER && numbers[k - 1] != NA_INTEGER && numbers[k] < numbers[k - 1])
                    Rcpp::stop("The templates of candidate %d must be sorted.", number);
        // The range test comes before the subtraction, because a number of 0 would wrap to a huge
        // column. An empty element passes and leaves its row without coverage; with `templates` at
        // 0, any number at all is refused.
        for (const int t : numbers) {
            if (t == NA_INTEGER || t < 1 || t > templates)
                Rcpp::stop("%s %d covers a template that does not exist", what, number);
            // Template numbers 1 to `templates` become columns 0 to `templates` - 1.
            matrix.set(i, static_cast<std::uint64_t>(t - 1));
        }
        // Kept only after the whole element passed the checks, so the copy holds no NA. It stays
        // 1-based and in the given order, which the lookup of qualities by position relies on.
        if (kept != nullptr) (*kept)[i].assign(numbers.begin(), numbers.end());
    }
    return matrix;
}

// Narrows to R's 32-bit integers without a range check, so the values must fit an int. The best
// subsets use it for 0-based member numbers and add 1 themselves.
Rcpp::IntegerVector counts(const std::vector<std::uint64_t>& values) {
    Rcpp::IntegerVector out(static_cast<R_xlen_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) out[static_cast<R_xlen_t>(i)] = static_cast<int>(values[i]);
    return out;
}

} // namespace

// [[Rcpp::export(rng = false)]]
SEXP rcpp_greedy_select(Rcpp::List coverage, Rcpp::List qualities, int templates, Rcpp::NumericVector weights,
                        Rcpp::LogicalVector allowed, double quality_weight, double share, double max_primers,
                        bool exhaustive, int threads, double timeout) {
    // Refuses NA as well, since R's integer NA is the smallest int.
    if (templates < 0) Rcpp::stop("the number of templates must not be negative");
    const R_xlen_t n = coverage.size();
    if (weights.size() != n || allowed.size() != n)
        Rcpp::stop("every candidate needs a weight and a gate decision");
    // An infinite weight times a quality of 0 gives NaN scores, which the heap cannot order.
    if (!std::isfinite(quality_weight)) Rcpp::stop("the quality weight must be finite");
    // With a weight of 0 or less the qualities are neither checked nor read, and the quality
    // function further down stays empty.
    const bool with_qualities = quality_weight > 0;
    // A longer list is accepted; only its first n elements are read.
    if (with_qualities && qualities.size() < n) Rcpp::stop("every candidate needs its qualities");

    std::vector<std::vector<int>> listed;
    // Sorted lists are demanded here because the quality lookup below runs a binary search on
    // them.
    const keldra::CoverageMatrix matrix = listed_coverage(coverage, templates, "candidate", true, &listed);
    std::vector<std::vector<double>> values;
    if (with_qualities) {
        values.resize(static_cast<std::size_t>(n));
        for (R_xlen_t i = 0; i < n; ++i) {
            // Parallel to the candidate's template numbers: with templates 3 and 7 and qualities
            // 0.9 and 0.4, template 7 has quality 0.4. The range test is written as a negation so
            // that NA and NaN fail it too, as every comparison with them is false.
            const Rcpp::NumericVector q(qualities[i]);
            const int number = static_cast<int>(i + 1);
            if (q.size() != static_cast<R_xlen_t>(listed[static_cast<std::size_t>(i)].size()))
                Rcpp::stop("candidate %d needs a quality for each event", number);
            // The heap's bounds hold only for qualities in [0, 1].
            for (const double v : q)
                if (!(v >= 0 && v <= 1)) Rcpp::stop("candidate %d has a quality outside [0, 1]", number);
            values[static_cast<std::size_t>(i)].assign(q.begin(), q.end());
        }
    }

    std::vector<std::uint8_t> flags(static_cast<std::size_t>(n));
    // An R logical has three states; comparing with TRUE makes an NA count as not allowed, where a
    // plain conversion would let it through.
    for (R_xlen_t i = 0; i < n; ++i) flags[static_cast<std::size_t>(i)] = allowed[i] == TRUE ? 1 : 0;
    const std::vector<double> weight_values(weights.begin(), weights.end());

    keldra::GreedyOptions options;
    options.quality_weight = quality_weight;
    options.share = share;
    // A maximum that is not above 0, NA included, is passed on as 0 and skips the conversion of
    // the argument.
    options.max_primers = max_primers > 0 ? keldra::r::count_argument(max_primers, "max_primers") : 0;
    options.exhaustive = exhaustive;
    keldra::QualityFunction listed_quality;
    if (with_qualities)
        listed_quality = [&listed, &values](std::uint64_t c, std::uint64_t t) {
            // Refers to `listed` and `values` without copying them, so both must outlive the
            // selection and stay unchanged while it runs.
            const std::vector<int>& numbers = listed[c];
            // Finds the 1-based number of template t. For a candidate listing 2, 5 and 9, t = 4
            // looks for 5, finds it at index 1 and returns the second quality; t = 5 looks for 6,
            // lands on 9 and gives 0. If a number is listed twice, the first quality counts.
            const auto at = std::lower_bound(numbers.begin(), numbers.end(), static_cast<int>(t + 1));
            if (at == numbers.end() || *at != static_cast<int>(t + 1)) return 0.0;
            return values[c][static_cast<std::size_t>(at - numbers.begin())];
        };

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    // The caller's time limit applies here, unlike the binding-site search, which passes infinity.
    const keldra::Control control = keldra::r::control(timeout);
    const keldra::GreedyResult result =
        keldra::greedy_select(matrix, weight_values, flags, listed_quality, options, pool, control);

    const auto picks = static_cast<R_xlen_t>(result.picks.size());
    Rcpp::IntegerVector primer(picks), new_templates(picks);
    Rcpp::NumericVector gain(picks);
    for (R_xlen_t i = 0; i < picks; ++i) {
        const keldra::GreedyPick& p = result.picks[static_cast<std::size_t>(i)];
        // Back to R's counting from 1, so the number indexes the coverage list that was passed in.
        // The rows keep the order of the picks.
        primer[i] = static_cast<int>(p.candidate + 1);
        gain[i] = p.gain;
        new_templates[i] = static_cast<int>(p.new_templates);
    }
    Rcpp::LogicalVector covered(static_cast<R_xlen_t>(result.covered.size()));
    for (std::size_t t = 0; t < result.covered.size(); ++t) covered[static_cast<R_xlen_t>(t)] = result.covered[t];
    // The number of evaluations is returned as a double because it may exceed R's 32-bit integers;
    // a double holds whole numbers exactly up to 2^53.
    return Rcpp::List::create(Rcpp::Named("primer") = primer, Rcpp::Named("gain") = gain,
                              Rcpp::Named("new_templates") = new_templates,
                              Rcpp::Named("stop") = keldra::greedy_stop_name(result.stop),
                              Rcpp::Named("coverable") = static_cast<int>(result.coverable),
                              Rcpp::Named("covered") = covered,
                              Rcpp::Named("evaluations") = static_cast<double>(result.evaluations));
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_best_subsets(Rcpp::List coverage, int templates, Rcpp::NumericVector merits, int limit, double timeout) {
    if (templates < 0 || limit < 0) Rcpp::stop("the number of templates and the limit must not be negative");
    const R_xlen_t n = coverage.size();
    if (merits.size() != n) Rcpp::stop("every primer needs a merit");
    // Order does not matter and no copy is kept, because nothing here looks up a template in the
    // lists afterwards.
    const keldra::CoverageMatrix matrix = listed_coverage(coverage, templates, "primer", false, nullptr);

    // The set offered is every primer, in order, so a position in the set and a row of the matrix
    // are the same number.
    std::vector<std::uint64_t> set(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < set.size(); ++i) set[i] = i;
    const std::vector<double> merit_values(merits.begin(), merits.end());
    keldra::SubsetOptions options;
    options.exact_limit = static_cast<std::uint64_t>(limit);
    const keldra::Control control = keldra::r::control(timeout);
    const std::vector<keldra::SubsetResult> result =
        keldra::best_subsets(matrix, set, merit_values, options, control, nullptr);

    const auto sizes = static_cast<R_xlen_t>(result.size());
    Rcpp::IntegerVector size(sizes), covered(sizes);
    Rcpp::LogicalVector exact(sizes);
    // Subsets differ in length, so their members go into a list with one integer vector for each
    // row.
    Rcpp::List members(sizes);
    for (R_xlen_t i = 0; i < sizes; ++i) {
        const keldra::SubsetResult& r = result[static_cast<std::size_t>(i)];
        size[i] = static_cast<int>(r.size);
        covered[i] = static_cast<int>(r.covered);
        exact[i] = r.exact;
        Rcpp::IntegerVector m = counts(r.members);
        // Members 0 and 3 become 1 and 4, the positions in the R list of primers.
        for (R_xlen_t k = 0; k < m.size(); ++k) m[k] += 1;
        members[i] = m;
    }
    return Rcpp::List::create(Rcpp::Named("size") = size, Rcpp::Named("covered") = covered,
                              Rcpp::Named("exact") = exact, Rcpp::Named("members") = members);
}
