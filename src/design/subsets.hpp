#pragma once
// Measures of a coverage problem reported beside a selected set: the best
// subset of each size, a lower bound on the size of any cover, and why
// templates stay uncovered.
#include <cstdint>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "search/sites.hpp"

namespace keldra {

struct SubsetOptions {
    std::uint64_t exact_limit = 20;  // sets up to this size are enumerated exhaustively
};

struct SubsetResult {
    std::uint64_t size = 0;
    std::vector<std::uint64_t> members;  // candidate rows, in the order of the given set
    std::uint64_t covered = 0;
    double merit = 0;
    bool exact = false;                  // found by the exhaustive enumeration
};
static_assert(sizeof(SubsetResult) == 56);

struct LowerBound {
    std::uint64_t bound = 0;
    std::vector<std::uint64_t> templates;  // no two share a covering candidate, in the order chosen
};

enum class UnreachedStatus : std::uint8_t { covered = 0, uncoverable = 1, excluded = 2, missed = 3 };

struct Unreached {
    std::vector<std::uint8_t> status;          // an UnreachedStatus per template
    std::vector<std::uint64_t> reason_counts;  // excluded templates that a candidate of the reason covers
    std::vector<std::int32_t> main_reason;     // per excluded template, -1 elsewhere
};

// One record per size 1 .. n of the set; `pool` may be null (a pool of one
// thread is made for the heuristic then).
std::vector<SubsetResult> best_subsets(const CoverageMatrix& matrix, std::span<const std::uint64_t> set,
                                       std::span<const double> merits, const SubsetOptions& options,
                                       const Control& control, ThreadPool* pool);

LowerBound independent_bound(const CoverageMatrix& matrix, std::span<const std::uint8_t> allowed,
                             std::span<const std::uint64_t> universe, ThreadPool& pool, const Control& control);

// `reasons`: per candidate, negative for none, else an index below `reason_count`.
Unreached explain_uncovered(const CoverageMatrix& matrix, std::span<const std::int32_t> reasons,
                            std::uint64_t reason_count, std::span<const std::uint64_t> covered);

} // namespace keldra
