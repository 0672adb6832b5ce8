// Entry points of primer-set design: a design coverage held by R behind a
// handle, and the selection, assessment and replacements asked of it.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "design/design_coverage.hpp"
#include "r/conversions.hpp"
#include "r/handles.hpp"
#include "search/template_set.hpp"

namespace {

// Everything a design needs between calls. `coverage` refers to `primers`
// and `templates` of the same object, so a handle is never moved or copied.
struct DesignHandle {
    // The order of the fields matters. Members are destroyed in reverse order of declaration, so
    // `coverage`, declared last, goes while the primers and templates it refers to still exist.
    // Keep it last when adding a field.
    std::vector<keldra::Primer> primers;
    keldra::TemplateSet templates;
    std::vector<keldra::Coding> codings;
    // Empty until rcpp_design_coverage builds it in place, once the handle has its final address
    // on the heap. design_of refuses a handle where it is still empty.
    std::optional<keldra::DesignCoverage> coverage;

    // Takes its arguments by value and moves them in, so a caller that moves its own vectors pays
    // for no copy. The coverage cannot be made here, because its filter is first built from these
    // members.
    DesignHandle(std::vector<keldra::Primer> p, keldra::TemplateSet t, std::vector<keldra::Coding> c)
        : primers(std::move(p)), templates(std::move(t)), codings(std::move(c)) {}
    // Deleting the copy constructor also keeps the compiler from declaring a move constructor. The
    // coverage in a copy would go on referring to the primers and templates of its source.
    DesignHandle(const DesignHandle&) = delete;
    DesignHandle& operator=(const DesignHandle&) = delete;
};

// The reference points into an object that R's external pointer owns, so it holds only until that
// pointer is released or collected. The entry points use it within one call, while `design` is
// still their argument.
keldra::DesignCoverage& design_of(SEXP x) {
    DesignHandle* handle = keldra::r::handle_address<DesignHandle>(x, keldra::r::HandleKind::design,
                                                                   "this is not a design",
                                                                   "the coverage of the design is no longer valid");
    if (!handle->coverage) Rcpp::stop("the coverage of the design is no longer valid");
    return *handle->coverage;
}

// Turns R's numbering into the core's: c(1, 5) becomes 0, 4. Order and duplicates are kept, and an
// empty vector gives an empty list.
std::vector<std::uint64_t> candidate_indices(const Rcpp::IntegerVector& x) {
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(x.size()));
    for (const int v : x) {
        // The test has to come before the subtraction, since 0 would wrap round to 2^64 - 1 as an
        // unsigned number.
        if (v == NA_INTEGER || v < 1) Rcpp::stop("candidates are counted from 1");
        out.push_back(static_cast<std::uint64_t>(v) - 1);
    }
    return out;
}

// A member position of 0 or below (or NA) reaches the core as one that is
// not in the set, so the core's own message reports it.
std::uint64_t member_position(int member) {
    // ~0 is 2^64 - 1, which no position made from an int can equal. A member of 3 becomes 2, while
    // 0, -4 and NA become 2^64 - 1.
    return member == NA_INTEGER || member < 1 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(member) - 1;
}

// An R logical is an int with three values, so each is compared with TRUE instead of being
// converted. NA counts as not set: TRUE, NA, FALSE gives 1, 0, 0.
std::vector<std::uint8_t> logical_flags(const Rcpp::LogicalVector& x) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(x.size()));
    for (R_xlen_t i = 0; i < x.size(); ++i) out[static_cast<std::size_t>(i)] = x[i] == TRUE ? 1 : 0;
    return out;
}

// Copies the values out of R's memory, so the core works on a plain vector. NA and NaN pass
// through unchanged.
std::vector<double> numbers(const Rcpp::NumericVector& x) { return {x.begin(), x.end()}; }

// NA_INTEGER is the most negative int, so NA becomes 0 just as a negative value does. A bare cast
// would turn -1 into 2^64 - 1.
std::uint64_t not_negative(int value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// The inverse of candidate_indices: 0, 4 goes back to R as 1, 5. An empty list gives an integer
// vector of length 0.
Rcpp::IntegerVector plus_one(const std::vector<std::uint64_t>& xs) {
    Rcpp::IntegerVector out(static_cast<R_xlen_t>(xs.size()));
    for (std::size_t i = 0; i < xs.size(); ++i) out[static_cast<R_xlen_t>(i)] = static_cast<int>(xs[i] + 1);
    return out;
}

// Shared by selection and assessment, so both reach R in one shape. Subsets are spread over
// parallel vectors: position i of `size`, `covered`, `exact` and `members` describes the same
// subset. The members form a list because their number differs from subset to subset.
Rcpp::List design_result_list(const keldra::DesignResult& r) {
    const auto n = static_cast<R_xlen_t>(r.subsets.size());
    Rcpp::IntegerVector size(n), covered(n);
    Rcpp::LogicalVector exact(n);
    Rcpp::List members(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const keldra::SubsetResult& s = r.subsets[static_cast<std::size_t>(i)];
        size[i] = static_cast<int>(s.size);
        covered[i] = static_cast<int>(s.covered);
        exact[i] = s.exact;
        members[i] = plus_one(s.members);
    }
    Rcpp::IntegerVector curve(static_cast<R_xlen_t>(r.curve.size()));
    for (std::size_t i = 0; i < r.curve.size(); ++i) curve[static_cast<R_xlen_t>(i)] = static_cast<int>(r.curve[i]);
    // Returned as `covered`. The vector called `covered` above holds one count for each subset and
    // is returned as `subset_covered`, so the two must not be mixed up.
    Rcpp::LogicalVector templates(static_cast<R_xlen_t>(r.covered.size()));
    for (std::size_t t = 0; t < r.covered.size(); ++t) templates[static_cast<R_xlen_t>(t)] = r.covered[t];
    // Rcpp's create takes at most 20 elements; 17 fit.
    return Rcpp::List::create(
        Rcpp::Named("set") = plus_one(r.set), Rcpp::Named("curve") = curve,
        Rcpp::Named("greedy_size") = static_cast<int>(r.greedy_size),
        Rcpp::Named("stop") = std::string(keldra::greedy_stop_name(r.stop)),
        Rcpp::Named("coverable") = static_cast<int>(r.coverable), Rcpp::Named("covered") = templates,
        Rcpp::Named("lower_bound") = static_cast<int>(r.bound.bound), Rcpp::Named("subset_size") = size,
        Rcpp::Named("subset_covered") = covered, Rcpp::Named("subset_exact") = exact,
        Rcpp::Named("subset_members") = members,
        Rcpp::Named("local_iterations") = static_cast<int>(r.local.iterations),
        Rcpp::Named("local_improvements") = static_cast<int>(r.local.improvements),
        Rcpp::Named("local_dropped") = static_cast<int>(r.local.dropped),
        Rcpp::Named("local_swaps") = static_cast<int>(r.local.swaps),
        Rcpp::Named("local_interrupted") = r.local.interrupted, Rcpp::Named("cost") = r.cost);
}

} // namespace

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_coverage(Rcpp::CharacterVector primers, Rcpp::CharacterVector templates,
                          Rcpp::IntegerVector region_starts, Rcpp::IntegerVector region_ends, bool reverse,
                          std::string region_rule, int mismatches, double required_3prime, double cutoff,
                          int max_loop, Rcpp::NumericVector conditions, double saturation, double mismatch_factor,
                          double temperature, double variant_penalty, Rcpp::IntegerVector coding_modes,
                          Rcpp::IntegerVector coding_starts, Rcpp::IntegerVector coding_frames, int threads,
                          double timeout) {
    // NA fails this test and the next one too, because NA_INTEGER is negative. The check must
    // precede the cast to an unsigned type below, where -1 would become a huge number of allowed
    // mismatches.
    if (mismatches < 0) Rcpp::stop("the number of mismatches must not be negative");
    if (max_loop < 2 || max_loop > 30) Rcpp::stop("the longest loop must be 2 to 30 bases");
    if (region_rule != "within" && region_rule != "any")
        Rcpp::stop("the region definition must be 'within' or 'any'");
    // The check above leaves only two possible texts, so whatever is not "within" is "any".
    const keldra::RegionRule rule = region_rule == "within" ? keldra::RegionRule::within : keldra::RegionRule::overlap;

    std::vector<keldra::Primer> candidates = keldra::r::primers(primers);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    // The templates are prepared under an infinite limit. The caller's `timeout` goes only to the
    // construction of the coverage further down.
    keldra::TemplateSet set(keldra::r::templates(templates, region_starts, region_ends, pool, reverse), &pool,
                            keldra::r::control(R_PosInf));
    std::vector<keldra::Coding> codings =
        keldra::r::codings(coding_modes, coding_starts, coding_frames, static_cast<std::int64_t>(templates.size()));
    // Everything moves to the heap before the filter and the coverage are made. From here on use
    // the handle's members: the locals have been moved from, and a reference to them would dangle
    // after the return.
    auto handle = std::make_unique<DesignHandle>(std::move(candidates), std::move(set), std::move(codings));

    keldra::DesignOptions options;
    options.search.max_mismatches = static_cast<std::uint64_t>(mismatches);
    // Read once and given to both the search and the gate, so that they work with the same 3'
    // mask.
    const std::uint64_t required = keldra::r::count_argument(required_3prime, "required_3prime");
    options.search.three_prime_mask = required;
    options.gate.three_prime_mask = required;
    options.search.region_rule = rule;
    options.gate.cutoff = cutoff;
    // The cutoff is stored twice, in the gate and in the options themselves. Change both together.
    options.cutoff = cutoff;
    options.gate.variant_penalty = variant_penalty;
    options.conditions = keldra::thermo_conditions(keldra::r::pcr_conditions(conditions), temperature);
    // Set after the assignment above, which replaces the whole conditions object and would
    // overwrite the loop length.
    options.conditions.max_loop = max_loop;
    options.saturation = saturation;
    options.mismatch_factor = mismatch_factor;

    const keldra::Control control = keldra::r::control(timeout);
    keldra::SiteFilter filter =
        keldra::r::coding_filter(handle->primers, handle->templates, handle->codings, rule, reverse);
    // A failed construction leaves the optional empty and the handle, still
    // owned here, is destroyed on the way out.
    handle->coverage.emplace(handle->primers, handle->templates, std::move(filter), options, pool, control);
    // Ownership passes to R here. From now on the finalizer or rcpp_design_release destroys the
    // design.
    return keldra::r::make_handle(std::move(handle), keldra::r::HandleKind::design);
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_select(SEXP design, Rcpp::NumericVector costs, double quality_weight, double share,
                        double max_primers, int iterations, double seed, int exact_limit, Rcpp::List targets,
                        Rcpp::LogicalVector universe, bool best_only, int threads, double timeout) {
    keldra::DesignCoverage& coverage = design_of(design);
    // The length that the costs and the flags of every target are checked against before the core
    // sees them.
    const std::size_t n = coverage.candidates.size();
    if (static_cast<std::size_t>(costs.size()) != n) Rcpp::stop("every candidate needs a cost");
    // A NaN or infinite weight would make every score NaN or infinite, and
    // the selection's order meaningless.
    if (!std::isfinite(quality_weight)) Rcpp::stop("the quality weight must be finite");
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));

    keldra::DesignOptions options;
    options.quality_weight = quality_weight;
    options.share = share;
    // Zero, a negative number and NaN all fail the comparison and give 0 without reaching
    // count_argument.
    options.max_primers = max_primers > 0 ? keldra::r::count_argument(max_primers, "max_primers") : 0;
    options.local.iterations = not_negative(iterations);
    options.local.seed = keldra::r::count_argument(seed, "seed");
    options.subsets.exact_limit = not_negative(exact_limit);
    options.best_only = best_only;

    const std::size_t template_count = coverage.templates->size();
    if (universe.size() > 0) {
        if (static_cast<std::size_t>(universe.size()) != template_count)
            Rcpp::stop("the universe needs one entry for each template");
        // One bit for each template, rounded up to whole words: 130 templates need (130 + 63) / 64
        // = 3 words. Template 70, counted from 0, is bit 6 of word 1. An NA entry leaves its bit
        // clear, as do the spare bits after the last template.
        options.universe.assign((template_count + 63) / 64, 0);
        for (std::size_t t = 0; t < template_count; ++t)
            if (universe[static_cast<R_xlen_t>(t)] == TRUE) options.universe[t / 64] |= std::uint64_t{1} << (t % 64);
    }

    std::vector<keldra::DesignTarget> wanted;
    for (R_xlen_t i = 0; i < targets.size(); ++i) {
        const Rcpp::LogicalVector flags = Rcpp::as<Rcpp::LogicalVector>(targets[i]);
        if (static_cast<std::size_t>(flags.size()) != n)
            Rcpp::stop("every target needs a decision for each candidate");
        wanted.push_back(keldra::DesignTarget{logical_flags(flags)});
    }
    // With no targets given, one default target without flags is added, so that the core is asked
    // for one selection and not for none.
    if (wanted.empty()) wanted.emplace_back();

    const keldra::Control control = keldra::r::control(timeout);
    const std::vector<keldra::DesignResult> results =
        coverage.select(numbers(costs), options, wanted, pool, control);
    // The R lists are built after select has returned, on R's own thread, and keep the order of
    // the results.
    Rcpp::List out(static_cast<R_xlen_t>(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i) out[static_cast<R_xlen_t>(i)] = design_result_list(results[i]);
    return out;
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_assess(SEXP design, Rcpp::IntegerVector set, Rcpp::NumericVector costs, Rcpp::LogicalVector allowed,
                        int exact_limit, int threads, double timeout) {
    keldra::DesignCoverage& coverage = design_of(design);
    // The set is converted and checked before the thread pool is made, so a bad index stops the
    // call early.
    const std::vector<std::uint64_t> members = candidate_indices(set);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    const keldra::SubsetOptions subsets{not_negative(exact_limit)};
    return design_result_list(
        coverage.assess(members, numbers(costs), subsets, logical_flags(allowed), pool, control));
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_replacements(SEXP design, Rcpp::IntegerVector set, int member, Rcpp::NumericVector costs,
                              Rcpp::LogicalVector allowed, int largest, int threads, double timeout) {
    keldra::DesignCoverage& coverage = design_of(design);
    const std::vector<std::uint64_t> members = candidate_indices(set);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    // `member` is a position within `set`, not a candidate number. With a set of c(4, 9, 12),
    // member 2 becomes position 1, which is candidate 9 (index 8 in the core).
    const keldra::Replacements r = coverage.replacements(members, member_position(member), numbers(costs),
                                                         logical_flags(allowed), not_negative(largest), pool, control);
    return Rcpp::List::create(Rcpp::Named("needed") = r.needed, Rcpp::Named("candidates") = plus_one(r.candidates));
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_replacement_quality(SEXP design, Rcpp::IntegerVector set, int member,
                                     Rcpp::IntegerVector candidates, int threads, double timeout) {
    keldra::DesignCoverage& coverage = design_of(design);
    const std::vector<std::uint64_t> members = candidate_indices(set);
    // The candidates asked about follow the same rule as the set: counted from 1, with NA and
    // anything below 1 refused.
    const std::vector<std::uint64_t> asked = candidate_indices(candidates);
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    const std::vector<double> sums =
        coverage.replacement_quality(members, member_position(member), asked, pool, control);
    return Rcpp::NumericVector(sums.begin(), sums.end());
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_design_release(SEXP design) {
    // A pointer of another kind is refused before anything is freed; one
    // already released is left alone.
    if (TYPEOF(design) != EXTPTRSXP)
        Rcpp::stop("Expecting an external pointer: [type=%s].", Rf_type2char(TYPEOF(design)));
    // release_handle casts the address without looking at the tag, so this test is what keeps an
    // object of another type from being deleted as a DesignHandle.
    if (R_ExternalPtrTag(design) != keldra::r::handle_tag(keldra::r::HandleKind::design))
        Rcpp::stop("this is not a design");
    keldra::r::release_handle<DesignHandle>(design);
    return R_NilValue;
}
