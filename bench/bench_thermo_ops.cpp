// Scaling of the parallel thermodynamic operations: melting temperatures of
// 10^5 distinct primers and the all-against-all dimers of 300 primers.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/thread_pool.hpp"
#include "thermo/dimers.hpp"
#include "thermo/melting.hpp"

namespace {

unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? all_threads() : static_cast<unsigned>(state.range(0));
}

keldra::ThermoConditions pcr_conditions() { return {50, 1.5, 0.6, 50, 310.15, 30}; }

// Distinct random primers of 20 to 25 bases.
std::vector<std::string> distinct_primers(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string s(20 + rng() % 6, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        if (seen.insert(s).second) out.push_back(std::move(s));
    }
    return out;
}

// Argument: threads (0 = all).
void BM_MeltingTemperatures(benchmark::State& state) {
    static const std::vector<std::string> primers = distinct_primers(100000, 1);
    const std::vector<std::string_view> views(primers.begin(), primers.end());
    keldra::ThreadPool pool(threads_of(state));
    const keldra::Control control;
    for (auto _ : state) benchmark::DoNotOptimize(keldra::melting_temperatures(views, pcr_conditions(), pool, control));
    state.counters["threads"] = threads_of(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * primers.size()));
}
BENCHMARK(BM_MeltingTemperatures)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every ordered pair of 300 primers, as the dimer matrix of a primer set
// asks for it: without drawing the two orders are one computation.
void BM_DimersAllAgainstAll(benchmark::State& state) {
    static const std::vector<std::string> primers = distinct_primers(300, 2);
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
