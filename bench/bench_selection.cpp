// Set selection: greedy on a large coverage matrix (lazy against
// exhaustive), best subsets exhaustive and heuristic, and the quality of the
// answer against smallest covers of small random instances.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "../tests/cpp/selection_support.hpp"
#include "design/greedy.hpp"
#include "design/local_search.hpp"
#include "design/subsets.hpp"

namespace {

using namespace keldra;
using namespace keldra::testing;

unsigned bench_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : std::min(n, 4u);
}

// Rows of about density x columns templates each, drawn with replacement
// (drawing every pair would take far longer than the selection).
CoverageMatrix sparse_coverage(std::uint64_t rows, std::uint64_t columns, double density, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    CoverageMatrix m(rows, columns, std::uint64_t{1} << 34);
    std::poisson_distribution<std::uint64_t> hits(density * static_cast<double>(columns));
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t k = hits(rng); k > 0; --k) m.set(r, rng() % columns);
    return m;
}

// Arguments: density in hundredths of a percent, exhaustive (0/1), quality
// weight (0/1), pick limit (0 = none).
void BM_GreedySelect(benchmark::State& state) {
    const double density = static_cast<double>(state.range(0)) / 10000.0;
    const CoverageMatrix m = sparse_coverage(100000, 10000, density, 7);
    std::vector<double> weights(m.rows);
    std::mt19937_64 rng(8);
    for (auto& w : weights) w = 0.5 + static_cast<double>(rng() % 8) / 8.0;  // ties among the weights
    const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, 3); };
    GreedyOptions options;
    options.exhaustive = state.range(1) != 0;
    options.quality_weight = static_cast<double>(state.range(2));
    options.max_primers = static_cast<std::uint64_t>(state.range(3));
    ThreadPool pool(bench_threads());
    const Control control;
    GreedyResult r;
    for (auto _ : state) {
        r = greedy_select(m, weights, {}, quality, options, pool, control);
        benchmark::DoNotOptimize(r.picks.data());
    }
    state.counters["picks"] = static_cast<double>(r.picks.size());
    state.counters["evaluations"] = static_cast<double>(r.evaluations);
    state.counters["covered"] = static_cast<double>(r.picks.empty() ? 0 : r.picks.back().covered);
}
// Lazy to completion, then lazy and exhaustive over the first 50 picks.
BENCHMARK(BM_GreedySelect)
    ->ArgsProduct({{10, 50, 200}, {0}, {0, 1}, {0}})
    ->ArgsProduct({{10, 50, 200}, {0, 1}, {0, 1}, {50}})
    ->ArgNames({"density_1e-4", "exhaustive", "quality", "max_primers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// Exhaustive to completion on the densest matrix, once: it takes seconds.
BENCHMARK(BM_GreedySelect)
    ->ArgsProduct({{200}, {1}, {0, 1}, {0}})
    ->ArgNames({"density_1e-4", "exhaustive", "quality", "max_primers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Argument: members of the set; above 24 the heuristic runs (no pool given,
// as the entry point calls it).
void BM_BestSubsets(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::mt19937_64 rng(11);
    const CoverageMatrix m = random_coverage(rng, n, 1000, 0.05);
    std::vector<std::uint64_t> set(n);
    std::vector<double> merits(n);
    for (std::uint64_t i = 0; i < n; ++i) set[i] = i, merits[i] = -static_cast<double>(rng() % 10);
    SubsetOptions options;
    options.exact_limit = 24;
    const Control control;
    for (auto _ : state) {
        auto r = best_subsets(m, set, merits, options, control, nullptr);
        benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(BM_BestSubsets)->Arg(16)->Arg(20)->Arg(24)->Arg(200)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// Quality of the answer: 200 random instances of 30 candidates and 40
// templates, the set sizes of greedy alone and of greedy plus local search
// against the smallest cover. Counters: mean excess over the optimum and the
// share of instances solved optimally.
void BM_SelectionQuality(benchmark::State& state) {
    ThreadPool pool(1);
    const Control control;
    double greedy_excess = 0, search_excess = 0, greedy_optimal = 0, search_optimal = 0;
    const int instances = 200;
    for (auto _ : state) {
        greedy_excess = search_excess = greedy_optimal = search_optimal = 0;
        for (int i = 0; i < instances; ++i) {
            std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(i));
            const CoverageMatrix m = random_coverage(rng, 30, 40, 0.12);
            const std::vector<double> costs(30, 1.0), weights(30, std::exp(-1.0));
            const GreedyResult g = greedy_select(m, weights, {}, {}, GreedyOptions{}, pool, control);
            std::vector<std::uint64_t> start;
            for (const GreedyPick& p : g.picks) start.push_back(p.candidate);
            LocalSearchOptions options;
            options.seed = 1 + static_cast<std::uint64_t>(i);
            const LocalSearchResult l = local_search(m, costs, {}, {}, start, options, pool, control);
            const std::uint64_t best = smallest_cover_size(m, union_of(m, start));
            greedy_excess += static_cast<double>(start.size() - best);
            search_excess += static_cast<double>(l.set.size() - best);
            greedy_optimal += start.size() == best;
            search_optimal += l.set.size() == best;
        }
    }
    state.counters["greedy_mean_excess"] = greedy_excess / instances;
    state.counters["search_mean_excess"] = search_excess / instances;
    state.counters["greedy_optimal_share"] = greedy_optimal / instances;
    state.counters["search_optimal_share"] = search_optimal / instances;
}
BENCHMARK(BM_SelectionQuality)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
