// Scaling of the parallel thermodynamic operations: melting temperatures of
// 10^5 distinct primers, the all-against-all dimers of 300 primers, and
// hairpins and binding energies of repeated queries. Each labels its run
// with a hash of its results.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/thread_pool.hpp"
#include "thermo/dimers.hpp"
#include "thermo/hairpins.hpp"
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

// The bits of a value, NaN for an empty result.
std::uint64_t bits_of(double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
constexpr double none = std::nan("");

std::string hash_label(const std::vector<std::optional<keldra::MeltingRange>>& out) {
    keldra::bench::ResultHash hash;
    for (const auto& r : out)
        for (double x : {r ? r->lowest : none, r ? r->highest : none, r ? r->enthalpy : none, r ? r->entropy : none})
            hash.add(bits_of(x));
    return "hash " + hash.hex();
}

// Times `run()` on the pool of the run's threads and labels the run with
// `label_of` of the last result, computed with the timing paused.
template <class Run, class Label>
void timed_queries(benchmark::State& state, std::size_t queries, Run run, Label label_of) {
    keldra::ThreadPool pool(threads_of(state));
    const keldra::Control control;
    std::string label;
    for (auto _ : state) {
        const auto out = run(pool, control);
        state.PauseTiming();
        label = label_of(out);
        state.ResumeTiming();
    }
    state.SetLabel(label);
    state.counters["threads"] = threads_of(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries));
}

template <class Result>
std::string hash_energies(const std::vector<std::optional<Result>>& out) {
    keldra::bench::ResultHash hash;
    for (const auto& r : out) {
        hash.add(bits_of(r ? r->free_energy : none));
        if (r) hash.add(std::hash<std::string>()(r->structure));
    }
    return "hash " + hash.hex();
}

// Melting temperatures of the primers, on the threads of the argument (0 = all),
// with the time the calling thread spends outside the parallel loop (the
// distinct texts, the result slots and their copy), which the workers cannot
// share.
void melting_run(benchmark::State& state, const std::vector<std::string>& primers) {
    const std::vector<std::string_view> views(primers.begin(), primers.end());
    keldra::ThreadPool pool(threads_of(state));
    keldra::bench::LoopClock clock;
    double sequential = 0;
    std::string label;
    for (auto _ : state) {
        clock.start();
        const auto out = keldra::melting_temperatures(views, pcr_conditions(), pool, clock.control);
        sequential += clock.outside(clock.wall());
        state.PauseTiming();
        label = hash_label(out);
        state.ResumeTiming();
    }
    state.SetLabel(label);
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

// 40,000 queries over 4,000 distinct primers, as a property store asks for
// the same primer many times: most queries take the result of an earlier one.
void BM_MeltingTemperaturesRepeated(benchmark::State& state) {
    static const std::vector<std::string> primers = [] {
        const std::vector<std::string> distinct = thermo_test::distinct_primers(4000, 17);
        std::mt19937 rng(18);
        std::vector<std::string> queries;
        for (int k = 0; k < 40000; ++k) queries.push_back(distinct[rng() % distinct.size()]);
        return queries;
    }();
    melting_run(state, primers);
}
BENCHMARK(BM_MeltingTemperaturesRepeated)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every ordered pair of 300 primers, as the dimer matrix of a primer set
// asks for it: without drawing the two orders are one computation.
void BM_DimersAllAgainstAll(benchmark::State& state) {
    static const std::vector<std::string> primers = thermo_test::distinct_primers(300, 2);
    std::vector<keldra::DimerQuery> queries;
    for (const std::string& a : primers)
        for (const std::string& b : primers) queries.push_back({a, b});
    timed_queries(state, queries.size(), [&](keldra::ThreadPool& pool, const keldra::Control& control) {
        return keldra::dimers(queries, pcr_conditions(), false, pool, control, false);
    }, hash_energies<keldra::Dimer>);
}
BENCHMARK(BM_DimersAllAgainstAll)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 40,000 queries over 4,000 distinct primers, as a property store asks for
// the same primer many times: drawn hairpins at two temperatures, and the
// binding energies of the primers on sites with one substitution.
const std::vector<std::string>& repeated_primers() {
    static const std::vector<std::string> primers = thermo_test::distinct_primers(4000, 3);
    return primers;
}

void BM_HairpinsRepeated(benchmark::State& state) {
    const std::vector<std::string>& primers = repeated_primers();
    std::mt19937 rng(5);
    std::vector<keldra::HairpinQuery> queries;
    for (int k = 0; k < 40000; ++k) queries.push_back({primers[rng() % primers.size()], rng() % 2 ? 310.15 : 330.0});
    timed_queries(state, queries.size(), [&](keldra::ThreadPool& pool, const keldra::Control& control) {
        return keldra::primer_hairpins(queries, pcr_conditions(), true, pool, control);
    }, hash_energies<keldra::PrimerHairpin>);
}
BENCHMARK(BM_HairpinsRepeated)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BindingEnergiesRepeated(benchmark::State& state) {
    const std::vector<std::string>& primers = repeated_primers();
    std::mt19937 rng(6);
    std::vector<std::string> sites;
    for (const std::string& p : primers) {
        std::string s = p;
        s[rng() % s.size()] = "ACGT"[rng() % 4];
        sites.push_back(std::move(s));
    }
    std::vector<keldra::BindingPair> pairs;
    for (int k = 0; k < 40000; ++k) {
        const std::size_t at = rng() % primers.size();
        pairs.push_back({primers[at], sites[at]});
    }
    timed_queries(state, pairs.size(), [&](keldra::ThreadPool& pool, const keldra::Control& control) {
        return keldra::binding_energies(pairs, pcr_conditions(), pool, control);
    }, [](const std::vector<double>& out) {
        keldra::bench::ResultHash hash;
        for (double e : out) hash.add(bits_of(e));
        return "hash " + hash.hex();
    });
}
BENCHMARK(BM_BindingEnergiesRepeated)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
