// Entry points of candidate enumeration and initial candidates.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "candidates/merging.hpp"
#include "candidates/window_index.hpp"
#include "r/conversions.hpp"
#include "r/deferred_strings.hpp"
#include "search/template_set.hpp"

namespace {

// NA in either bound: the whole template; otherwise a 0-based begin and an
// exclusive end, clamped so that begin <= end <= length.
std::vector<keldra::Region> template_regions(const std::vector<std::string>& texts,
                                             const Rcpp::IntegerVector& starts, const Rcpp::IntegerVector& ends) {
    if (static_cast<std::size_t>(starts.size()) != texts.size() || static_cast<std::size_t>(ends.size()) != texts.size())
        Rcpp::stop("There must be one region per template.");
    std::vector<keldra::Region> regions(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto n = static_cast<std::int64_t>(texts[i].size());
        const int s = starts[static_cast<R_xlen_t>(i)], e = ends[static_cast<R_xlen_t>(i)];
        if (s == NA_INTEGER || e == NA_INTEGER) {
            regions[i] = keldra::Region{0, static_cast<std::uint64_t>(n)};
            continue;
        }
        const std::int64_t begin = s <= 0 ? 0 : std::min<std::int64_t>(s, n);
        const std::int64_t end = e <= 0 ? begin : std::min<std::int64_t>(n, std::max<std::int64_t>(e, begin));
        regions[i] = keldra::Region{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
    }
    return regions;
}

// Bound pair k of the limits; NA or NaN leaves that side open.
std::pair<double, double> limit_range(const Rcpp::NumericVector& limits, R_xlen_t k) {
    const double lower = limits[2 * k], upper = limits[2 * k + 1];
    return {std::isnan(lower) ? -R_PosInf : lower, std::isnan(upper) ? R_PosInf : upper};
}

// Takes the set's codes for its strings, which R makes when they are read.
// The integer columns are filled on the pool: on a million candidates that
// is most of what is left on R's thread, with the first touch of their pages.
// The core's work is done by then, so its time limit no longer applies; an
// interrupt still does.
Rcpp::List candidate_list(keldra::CandidateSet&& set, keldra::ThreadPool& pool) {
    const auto n = static_cast<R_xlen_t>(set.size());
    const Rcpp::RObject sequence = keldra::r::deferred_strings(std::move(set.codes), std::move(set.offsets));
    // Every element is written below: R need not zero them first.
    Rcpp::IntegerVector first(Rcpp::no_init(n)), position(Rcpp::no_init(n)), count(Rcpp::no_init(n));
    int* const first_out = first.begin();
    int* const position_out = position.begin();
    int* const count_out = count.begin();
    pool.parallel_for(static_cast<std::uint64_t>(n), std::uint64_t{1} << 14, [&](const keldra::Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            first_out[i] = static_cast<int>(set.first_template[i]) + 1;
            position_out[i] = static_cast<int>(set.position[i]) + 1;
            count_out[i] = static_cast<int>(set.template_count[i]);
        }
    }, keldra::r::control(R_PosInf));
    return Rcpp::List::create(Rcpp::Named("sequence") = sequence, Rcpp::Named("template") = first,
                              Rcpp::Named("position") = position, Rcpp::Named("template_count") = count,
                              Rcpp::Named("windows") = static_cast<double>(set.windows),
                              Rcpp::Named("distinct") = static_cast<double>(set.distinct));
}

// The templates of both candidate entry points, checked in the order the
// messages are promised: sequences, regions, lengths.
struct CandidateInput {
    std::vector<std::string> strings;
    std::vector<keldra::Region> regions;
    std::vector<keldra::CandidateTemplate> views;
    int min_length, max_length;

    CandidateInput(SEXP sequences, SEXP region_start, SEXP region_end, int min_length_, int max_length_)
        : min_length(min_length_), max_length(max_length_) {
        const Rcpp::CharacterVector texts(sequences);
        const Rcpp::IntegerVector starts(region_start), ends(region_end);
        strings = keldra::r::strings(texts, "sequence");
        regions = template_regions(strings, starts, ends);
        views.resize(strings.size());
        for (std::size_t i = 0; i < strings.size(); ++i) views[i] = {strings[i], regions[i]};
        if (min_length < 1 || min_length > max_length)
            Rcpp::stop("The primer lengths must be positive, smallest first.");
    }

    // Without property limits.
    keldra::EnumerationOptions options(bool overlap, double max_degeneracy) const {
        keldra::EnumerationOptions o;
        o.min_length = static_cast<std::uint64_t>(min_length);
        o.max_length = static_cast<std::uint64_t>(max_length);
        o.region_rule = overlap ? keldra::RegionRule::overlap : keldra::RegionRule::within;
        o.max_degeneracy = keldra::r::count_argument(max_degeneracy, "max_degeneracy");
        o.block_templates = 256;
        return o;
    }
};

// The merged clusters of every length, in length and then cluster order.
class MergedList {
public:
    void append(const keldra::CandidateSet& set, const keldra::ClusterSet& clusters, const keldra::MergeResult& result) {
        for (std::uint64_t k = 0; k < clusters.size(); ++k) {
            if (!result.merged[k]) continue;
            const std::uint32_t leader = clusters.leader[k];
            const std::uint8_t* consensus = clusters.codes.data() + k * clusters.length;
            codes.insert(codes.end(), consensus, consensus + clusters.length);
            offsets.push_back(codes.size());
            first.push_back(static_cast<int>(set.first_template[leader]) + 1);
            position.push_back(static_cast<int>(set.position[leader]) + 1);
            members.push_back(static_cast<int>(clusters.members[k]));
            added.push_back(static_cast<double>(clusters.added_variants[k]));
            covered.push_back(static_cast<int>(result.consensus_covered[k]));
        }
    }

    // Hands its codes to the strings of the list.
    Rcpp::List list() && {
        const Rcpp::RObject sequence = keldra::r::deferred_strings(std::move(codes), std::move(offsets));
        return Rcpp::List::create(Rcpp::Named("sequence") = sequence, Rcpp::Named("template") = first,
                                  Rcpp::Named("position") = position, Rcpp::Named("members") = members,
                                  Rcpp::Named("added_variants") = added, Rcpp::Named("covered") = covered);
    }

private:
    std::vector<std::uint8_t> codes;      // the consensus codes, one after another
    std::vector<std::uint64_t> offsets{0}; // where each merged cluster's codes begin, and the last ends
    std::vector<int> first, position, members, covered;
    std::vector<double> added;
};

} // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_enumerate_candidates(SEXP sequences, SEXP region_start, SEXP region_end, int min_length,
                                     int max_length, bool overlap, double max_degeneracy, SEXP limits, int threads,
                                     double timeout) {
    const Rcpp::NumericVector bounds(limits);
    if (bounds.size() != 8)
        Rcpp::stop("The limits need eight values: min and max of gc_ratio, gc_clamp, runs and repeats.");

    const CandidateInput input(sequences, region_start, region_end, min_length, max_length);
    keldra::EnumerationOptions options = input.options(overlap, max_degeneracy);
    std::tie(options.gc_ratio_min, options.gc_ratio_max) = limit_range(bounds, 0);
    std::tie(options.gc_clamp_min, options.gc_clamp_max) = limit_range(bounds, 1);
    std::tie(options.runs_min, options.runs_max) = limit_range(bounds, 2);
    std::tie(options.repeats_min, options.repeats_max) = limit_range(bounds, 3);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(timeout);
    return candidate_list(keldra::enumerate_candidates(input.views, options, pool, control), pool);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_initial_candidates(SEXP sequences, SEXP region_start, SEXP region_end, int min_length,
                                   int max_length, bool overlap, double max_degeneracy, int mismatches,
                                   double base_share, int fixed_3prime, int threads, double timeout) {
    const CandidateInput input(sequences, region_start, region_end, min_length, max_length);
    const std::vector<std::string>& strings = input.strings;
    const std::vector<keldra::Region>& regions = input.regions;
    const keldra::EnumerationOptions options = input.options(overlap, max_degeneracy);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    // One time limit for the whole call: enumeration, clustering and merging.
    const keldra::Control control = keldra::r::control(timeout);
    keldra::CandidateSet set = keldra::enumerate_candidates(input.views, options, pool, control);

    MergedList merged;
    if (mismatches >= 0 && set.size() > 0) {
        std::vector<keldra::Template> templates;
        templates.reserve(strings.size());
        for (std::size_t i = 0; i < strings.size(); ++i)
            templates.emplace_back(strings[i], "template " + std::to_string(i + 1), regions[i]);
        const keldra::TemplateSet template_set(std::move(templates), &pool, control);

        keldra::ClusterOptions cluster;
        cluster.mismatches = static_cast<std::uint64_t>(mismatches);
        cluster.base_share = base_share;
        cluster.max_degeneracy = options.max_degeneracy;
        // Widened with its sign: a negative count exceeds every length, so
        // every position keeps a single base.
        cluster.fixed_3prime = static_cast<std::uint64_t>(static_cast<std::int64_t>(fixed_3prime));
        cluster.batch = 256;
        keldra::MergeOptions merge;
        merge.rules.max_mismatches = static_cast<std::uint64_t>(mismatches);
        merge.rules.three_prime_mask = 1;
        merge.rules.max_n = 2;
        merge.rules.region_rule = options.region_rule;
        merge.budget = std::uint64_t{1} << 30;
        merge.batch = 4096;

        for (std::uint64_t length = options.min_length; length <= options.max_length; ++length) {
            if (length < static_cast<std::uint64_t>(mismatches) + 1) continue;
            const keldra::WindowIndex index(set, length, cluster.mismatches, pool, control);
            if (index.window_count < 2) continue;
            const keldra::ClusterSet clusters = keldra::cluster_windows(set, index, cluster, pool, control);
            const keldra::MergeResult result = keldra::merge_by_coverage(set, clusters, template_set, merge, pool, control);
            merged.append(set, clusters, result);
        }
    }
    Rcpp::List windows = candidate_list(std::move(set), pool);
    return Rcpp::List::create(Rcpp::Named("windows") = windows, Rcpp::Named("merged") = std::move(merged).list());
}
