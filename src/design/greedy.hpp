#pragma once
// Greedy selection of a primer set from a coverage matrix: each pick takes
// the candidate whose weighted score on the still uncovered templates is
// highest. Lazy by default: scores only fall as coverage grows, so a heap of
// upper bounds lets most candidates go unscored.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "search/sites.hpp"

namespace keldra {

// Binding quality of (candidate, template), expected in [0, 1].
using QualityFunction = std::function<double(std::uint64_t, std::uint64_t)>;
// Called before the qualities of a candidate on these templates are read.
using PrepareHook = std::function<void(std::uint64_t, std::span<const std::uint32_t>)>;
// Confirms the coverage rows of the candidates on the templates of the mask
// (all templates when the mask is empty); may clear bits of those rows.
using DecideHook = std::function<void(std::span<const std::uint64_t>, std::span<const std::uint64_t>)>;

// Greedy heap keys are inflated by this factor so that a bound computed in
// floating point never falls below the score it bounds.
inline constexpr double greedy_key_inflation = 1.000000000001;
// Scores, merits and costs closer than this count as equal.
inline constexpr double selection_tolerance = 1e-12;

struct GreedyOptions {
    double quality_weight = 0;              // > 0 enables qualities in the score
    double share = 1;                       // required share of all templates, in [0, 1]
    std::uint64_t max_primers = 0;          // 0: no limit
    bool exhaustive = false;                // score every remaining candidate each iteration
    std::span<const std::uint64_t> covered; // one matrix row of templates covered already; empty: none
    PrepareHook prepare;
    DecideHook decide;
};

struct GreedyPick {
    std::uint64_t candidate = 0;
    double gain = 0;                  // the pick's score
    std::uint64_t new_templates = 0;
    std::uint64_t covered = 0;        // templates covered after the pick, option included
};
static_assert(sizeof(GreedyPick) == 32);

enum class GreedyStop : std::uint8_t { complete = 0, target = 1, max_primers = 2, interrupted = 3 };

struct GreedyResult {
    std::vector<GreedyPick> picks;
    GreedyStop stop = GreedyStop::complete;
    std::uint64_t coverable = 0;      // covered, or still coverable by a usable candidate
    std::vector<bool> covered;        // one flag per template
    std::uint64_t evaluations = 0;    // quality-weighted scores computed
};

// The buffers of greedy runs, kept by a caller that runs many in a row (the
// local search runs one per iteration) and handed to each: a run of tens of
// thousands of candidates fills half a megabyte of gains and heap entries,
// which would otherwise be allocated, and their pages mapped by the system,
// on the calling thread every time. A run leaves nothing in them that the
// next one reads; one scratch serves one run at a time.
class GreedyScratch {
public:
    struct Buffers;

    GreedyScratch();
    ~GreedyScratch();
    GreedyScratch(const GreedyScratch&) = delete;
    GreedyScratch& operator=(const GreedyScratch&) = delete;

    Buffers& buffers() { return *own; }

private:
    std::unique_ptr<Buffers> own;
};

// The name R prints for a stop.
const char* greedy_stop_name(GreedyStop stop);

GreedyResult greedy_select(const CoverageMatrix& matrix, std::span<const double> weights,
                           std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                           const GreedyOptions& options, ThreadPool& pool, const Control& control);
// The same selection on the caller's buffers.
GreedyResult greedy_select(const CoverageMatrix& matrix, std::span<const double> weights,
                           std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                           const GreedyOptions& options, ThreadPool& pool, const Control& control,
                           GreedyScratch& scratch);

} // namespace keldra
