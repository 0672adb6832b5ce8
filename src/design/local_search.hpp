#pragma once
// Improvement of a cover by ruin and recreate, member swaps and removal of
// redundant members, under a lexicographic objective: fewest members, then
// lowest cost, then highest quality; every template of the start set stays
// covered.
#include <cstdint>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "design/greedy.hpp"
#include "search/sites.hpp"

namespace keldra {

struct LocalSearchOptions {
    std::uint64_t seed = 1;
    std::uint64_t iterations = 100;  // ruin-and-recreate iterations; 0: swap passes only
    double remove_share = 0.3;       // in (0, 1]
    double noise = 0.2;              // amplitude of the multiplicative weight noise
    double quality_weight = 0;       // > 0: qualities are used
    PrepareHook prepare;
    DecideHook decide;
};

struct LocalSearchResult {
    std::vector<std::uint64_t> set;
    std::uint64_t covered = 0;
    double cost = 0;
    double quality = 0;
    std::uint64_t iterations = 0;    // ruin-and-recreate iterations started
    std::uint64_t improvements = 0;
    std::uint64_t dropped = 0;       // redundant members removed
    std::uint64_t swaps = 0;
    bool interrupted = false;
};
static_assert(sizeof(LocalSearchResult) == 88);

// The weights of one ruin-and-recreate iteration: for each candidate c with
// a base weight (greater than 0), (u x noise + 1) x base[c], where u in [0, 1)
// is the splitmix64 finalizer on a key of seed, iteration and c; 0 for the
// others. The local search's step, open to its test.
void noisy_weights(std::uint64_t seed, std::uint64_t iteration, double noise, std::span<const double> base,
                   std::span<double> weights);

LocalSearchResult local_search(const CoverageMatrix& matrix, std::span<const double> costs,
                               std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                               std::span<const std::uint64_t> start, const LocalSearchOptions& options,
                               ThreadPool& pool, const Control& control);

} // namespace keldra
