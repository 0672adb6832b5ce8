// Merging by coverage alone, on the clusters of every length of the initial
// candidates' input (500 related templates of 2 kb, lengths 18 to 25, 2
// mismatches), which are made once before the clock starts. Each length's
// coverage search is split into its loops by the loop clock, summed over the
// lengths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "initial_settings.hpp"
#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "candidates/merging.hpp"
#include "candidates/window_index.hpp"
#include "search/template_set.hpp"

namespace {

using namespace keldra;

struct MergeInput {
    std::vector<std::string> texts;
    CandidateSet set;
    // Built from the same texts in the same order as the candidate set, so a template's index
    // means the same in both.
    std::unique_ptr<TemplateSet> templates;
    std::vector<ClusterSet> clusters;  // one per length with at least two windows
};

// Keeps one input per pair of arguments for the life of the process, so the runs with different
// thread counts share it. The map has no lock: calls must not overlap.
const MergeInput& merge_input(std::size_t templates, int divergence) {
    static std::map<std::pair<std::size_t, int>, std::unique_ptr<MergeInput>> inputs;
    auto& in = inputs[{templates, divergence}];
    if (in) return *in;
    in = std::make_unique<MergeInput>();
    in->texts = bench::initial_templates(templates, divergence);
    std::vector<CandidateTemplate> views;
    for (const auto& t : in->texts) views.push_back({t, {0, t.size()}});
    const bench::InitialSettings settings = bench::initial_settings();
    const EnumerationOptions& e = settings.enumeration;
    const ClusterOptions& c = settings.clustering;
    // A reported count of 0 becomes 1. The preparation uses all threads whatever the benchmark's
    // own thread argument is.
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    ThreadPool pool(all);
    in->set = enumerate_candidates(views, e, pool, Control{});
    std::vector<Template> list;
    for (std::size_t t = 0; t < in->texts.size(); ++t)
        list.emplace_back(in->texts[t], "template " + std::to_string(t + 1), views[t].region);
    in->templates = std::make_unique<TemplateSet>(std::move(list), &pool, Control{});
    for (std::uint64_t length = e.min_length; length <= e.max_length; ++length) {
        const WindowIndex windows(in->set, length, c.mismatches, pool, Control{});
        // A length with fewer than two windows has nothing to merge and adds no entry, so a
        // position in clusters does not tell the length, and the lengths counter may be below the
        // number of lengths tried.
        if (windows.window_count < 2) continue;
        in->clusters.push_back(cluster_windows(in->set, windows, c, pool, Control{}));
    }
    return *in;
}

// Arguments: templates, divergence in %, threads (0 = all).
void BM_MergeByCoverage(benchmark::State& state) {
    const MergeInput& in = merge_input(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    const unsigned threads = state.range(2) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                                 : static_cast<unsigned>(state.range(2));
    ThreadPool pool(threads);
    const MergeOptions m = bench::initial_settings().merging;
    bench::LoopClock clock;
    // A seeded search runs seven loops: plans, block pairs, the index's
    // count, offsets and fill passes, the seeded primers and the scan.
    static const std::vector<std::string> names = {"plans", "pairs", "count", "offsets", "fill", "seeded", "scan"};
    std::map<std::string, double> seconds;
    double faults = 0;
    bench::ResultHash hash;
    for (auto _ : state) {
        hash = {};
        std::vector<MergeResult> results;
        const double faults_before = bench::minor_faults();
        clock.start();
        for (const ClusterSet& clusters : in.clusters) {
            // The list of loop ends grows with each call, so this call's ends start at the present
            // size.
            const std::size_t loops_before = clock.ends.size();
            const auto from_call = SteadyClock::now();
            results.push_back(merge_by_coverage(in.set, clusters, *in.templates, m, pool, clock.control));
            const auto end_call = SteadyClock::now();
            auto from = from_call;
            const std::size_t loops = clock.ends.size() - loops_before;
            // Each loop is charged from the previous end to its own. If the call starts at 0 ms,
            // its loops end at 2, 5 and 9 ms and it returns at 10 ms, they get 2, 3 and 4 ms, and
            // "after" gets the last 1 ms.
            for (std::size_t i = 0; i < loops; ++i) {
                const auto end = clock.ends[loops_before + i];
                // The names apply only when exactly seven loops ran. Any other number falls back
                // to loop0, loop1 and so on, so that no time is booked under the wrong step.
                const std::string name = loops == names.size() ? names[i] : "loop" + std::to_string(i);
                seconds[name] += std::chrono::duration<double>(end - from).count();
                from = end;
            }
            seconds["after"] += std::chrono::duration<double>(end_call - from).count();
        }
        // Read before the hashing below, so the sequential share covers the merging and its
        // bookkeeping alone.
        const double wall = clock.wall();
        seconds["sequential"] += clock.outside(wall);
        seconds["cpu"] += clock.cpu();
        faults += bench::minor_faults() - faults_before;
        // Hashing the results is kept out of the reported time; the vectors themselves are freed
        // after timing resumes, at the end of the iteration.
        state.PauseTiming();
        for (const MergeResult& r : results) {
            hash.add_all(r.merged);
            hash.add_all(r.consensus_covered);
            hash.add_all(r.leader_covered);
        }
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetLabel("hash " + hash.hex());
    // Each loop's time includes the calling thread's steps before it.
    for (const auto& [name, s] : seconds) state.counters[name + "_ms"] = 1000 * s / runs;
    // Thousands of minor page faults per iteration.
    state.counters["faults_k"] = faults / 1000 / runs;
    state.counters["lengths"] = static_cast<double>(in.clusters.size());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_MergeByCoverage)
    ->ArgNames({"templates", "divergence", "threads"})
    ->ArgsProduct({{500}, {1, 5}, {1, 2, 4, 8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
