// Candidate enumeration on many related templates, and window clustering.
// Peak memory is the process's peak resident set during the run (reset
// before it through /proc/self/clear_refs), so run one configuration per
// process (--benchmark_filter) for clean figures.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/candidates_test_data.hpp"
#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "candidates/window_index.hpp"

namespace {

using namespace keldra;

unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned threads_of(benchmark::State& state, int arg) {
    return state.range(arg) == 0 ? all_threads() : static_cast<unsigned>(state.range(arg));
}

void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double peak_memory_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::vector<CandidateTemplate> views(const std::vector<std::string>& texts) {
    std::vector<CandidateTemplate> out;
    for (const auto& t : texts) out.push_back({t, {0, t.size()}});
    return out;
}

const std::vector<std::string>& enumeration_templates() {
    static const std::vector<std::string> texts = [] {
        fixtures::Divergence d;
        d.substitution = 0.02;
        d.ambiguity = 0.001;
        d.n_run = 0.0001;
        return fixtures::related_templates(1000, 10000, d, 1);
    }();
    return texts;
}

// Arguments: threads (0 = all).
void BM_EnumerateCandidates(benchmark::State& state) {
    const auto templates = views(enumeration_templates());
    EnumerationOptions o;
    o.min_length = 18;
    o.max_length = 25;
    o.max_degeneracy = 256;
    const unsigned threads = threads_of(state, 0);
    ThreadPool pool(threads);
    const Control control;
    std::uint64_t windows = 0, distinct = 0;
    double peak = 0;
    for (auto _ : state) {
        reset_peak_memory();
        const CandidateSet set = enumerate_candidates(templates, o, pool, control);
        peak = std::max(peak, peak_memory_mb());
        windows += set.windows;
        distinct = set.distinct;
    }
    state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
    state.counters["distinct"] = static_cast<double>(distinct);
    state.counters["peak_rss_MB"] = peak;
    state.counters["threads"] = threads;
}
BENCHMARK(BM_EnumerateCandidates)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// Arguments: divergence in percent, threads (0 = all). Times the window
// index and clustering of lengths 18 to 25 with 2 mismatches.
void BM_ClusterWindows(benchmark::State& state) {
    fixtures::Divergence d;
    d.substitution = static_cast<double>(state.range(0)) / 100;
    d.ambiguity = 0.001;
    const std::vector<std::string> texts = fixtures::related_templates(500, 2000, d, 2);
    const auto templates = views(texts);
    const unsigned threads = threads_of(state, 1);
    ThreadPool pool(threads);
    const Control control;
    EnumerationOptions e;
    e.min_length = 18;
    e.max_length = 25;
    e.max_degeneracy = 256;
    const CandidateSet set = enumerate_candidates(templates, e, pool, control);
    ClusterOptions o;
    o.mismatches = 2;
    o.base_share = 0.1;
    o.max_degeneracy = 256;
    o.fixed_3prime = 3;
    o.batch = 256;
    std::uint64_t formed = 0, kept = 0;
    for (auto _ : state) {
        formed = kept = 0;
        for (std::uint64_t length = e.min_length; length <= e.max_length; ++length) {
            const WindowIndex index(set, length, o.mismatches, pool, control);
            const ClusterSet clusters = cluster_windows(set, index, o, pool, control);
            formed += clusters.clusters;
            kept += clusters.size();
        }
    }
    state.counters["candidates"] = static_cast<double>(set.size());
    state.counters["clusters"] = static_cast<double>(formed);
    state.counters["consensus"] = static_cast<double>(kept);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_ClusterWindows)->ArgsProduct({{1, 2, 3, 4, 5}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace
