// Scaling of the parallel thermodynamic operations: melting temperatures of
// 10^5 distinct primers and the all-against-all dimers of 300 primers.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/thread_pool.hpp"
#include "thermo/dimers.hpp"
#include "thermo/melting.hpp"
#include "thermo_strands.hpp"

namespace {

unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? all_threads() : static_cast<unsigned>(state.range(0));
}

keldra::ThermoConditions pcr_conditions() { return {50, 1.5, 0.6, 50, 310.15, 30}; }

// Melting temperatures of the primers, on the threads of the argument (0 = all),
// with the time the calling thread spends outside the parallel loop (the
// distinct texts, the result slots and their copy), which the workers cannot
// share.
void melting_run(benchmark::State& state, const std::vector<std::string>& primers) {
    const std::vector<std::string_view> views(primers.begin(), primers.end());
    keldra::ThreadPool pool(threads_of(state));
    keldra::bench::LoopClock clock;
    double sequential = 0;
    for (auto _ : state) {
        clock.start();
        benchmark::DoNotOptimize(keldra::melting_temperatures(views, pcr_conditions(), pool, clock.control));
        sequential += clock.outside(clock.wall());
    }
    state.counters["threads"] = threads_of(state);
    state.counters["sequential_ms"] = 1000 * sequential / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * primers.size()));
}

void BM_MeltingTemperatures(benchmark::State& state) {
    static const std::vector<std::string> primers = thermo_test::distinct_primers(100000, 1);
    melting_run(state, primers);
}
BENCHMARK(BM_MeltingTemperatures)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 distinct random 20- to 25-mers on 1 and 8 threads, the kind of set
// bench/melting_temperatures.R gives the entry point.
void BM_MeltingTemperatures20k(benchmark::State& state) {
    static const std::vector<std::string> primers = thermo_test::distinct_primers(20000, 16);
    melting_run(state, primers);
}
BENCHMARK(BM_MeltingTemperatures20k)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every ordered pair of 300 primers, as the dimer matrix of a primer set
// asks for it: without drawing the two orders are one computation.
void BM_DimersAllAgainstAll(benchmark::State& state) {
    static const std::vector<std::string> primers = thermo_test::distinct_primers(300, 2);
    std::vector<keldra::DimerQuery> queries;
    for (const std::string& a : primers)
        for (const std::string& b : primers) queries.push_back({a, b});
    keldra::ThreadPool pool(threads_of(state));
    const keldra::Control control;
    for (auto _ : state)
        benchmark::DoNotOptimize(keldra::dimers(queries, pcr_conditions(), false, pool, control, false));
    state.counters["threads"] = threads_of(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_DimersAllAgainstAll)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
