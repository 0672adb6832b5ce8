// Candidate enumeration on many related templates, and window clustering.
// Peak memory is the process's peak resident set during the run (reset
// before it through /proc/self/clear_refs), so run one configuration per
// process (--benchmark_filter) for clean figures.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../tests/cpp/candidates_test_data.hpp"
#include "bench_support.hpp"
#include "initial_settings.hpp"
#include "../tests/cpp/property_store_support.hpp"
#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "candidates/merging.hpp"
#include "candidates/property_store.hpp"
#include "candidates/tiered.hpp"
#include "candidates/window_index.hpp"
#include "search/template_set.hpp"

namespace {

using namespace keldra;

// The standard lets hardware_concurrency return 0 when the count is unknown. One thread is used
// then, so a pool is not asked to run with none.
unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Reads benchmark argument number arg as a thread count. Zero stands for the whole machine, so the
// same registration suits machines of different sizes; the resolved number is what ends up in the
// "threads" counter.
unsigned threads_of(benchmark::State& state, int arg) {
    return state.range(arg) == 0 ? all_threads() : static_cast<unsigned>(state.range(arg));
}

// Writing 5 to clear_refs makes the kernel set the peak resident size back to the current one.
// Memory still held from before, such as the templates, therefore stays in the next peak. The
// stream flushes when it is destroyed at the end of the function, so the reset has happened by the
// time the caller goes on.
void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The kernel gives VmHWM in kB, so dividing by 1024 gives MB: 2048 kB reads as 2.0. stod skips the
// blanks after the label and stops at the unit. A status file without the line, or one that can't
// be opened, gives 0.
double peak_memory_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Gives each text a region from 0 to its own size, so candidates come from the whole template and
// not from a part of it. The order of the texts is kept, and BM_InitialCandidates relies on that
// when it takes the region of template t by index.
std::vector<CandidateTemplate> views(const std::vector<std::string>& texts) {
    std::vector<CandidateTemplate> out;
    for (const auto& t : texts) out.push_back({t, {0, t.size()}});
    return out;
}

// The static local is filled on the first call and shared by the later ones, so every thread count
// and repetition in one process works on the same 1,000 templates. The caller fetches them before
// its timed loop, which keeps their generation out of the figures.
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
    // The pool is built before the timed loop, so starting its threads is not part of the
    // enumeration time.
    ThreadPool pool(threads);
    bench::LoopClock clock;
    std::uint64_t windows = 0, distinct = 0;
    double peak = 0, sequential = 0, cpu = 0;
    // Phases by loop: two a block (windows, shards), then the working
    // lists freed, the parts ordered, the result written, the tables freed;
    // and the caller's free of the result.
    std::map<std::string, double> phases;
    // Page faults and CPU of the process at every loop's end, by phase.
    struct Mark {
        double faults, cpu, sys;
    };
    // marks[i] belongs to clock.ends[i]. The phase loop below indexes both with the same i, so a
    // progress call must leave one entry in each.
    std::vector<Mark> marks;
    // User and system time are added for the CPU figure, and system time is also kept alone,
    // because page faults and freeing memory show up there. RUSAGE_SELF covers all threads of the
    // process, so CPU seconds can exceed wall seconds.
    const auto mark = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
        return Mark{static_cast<double>(u.ru_minflt), seconds(u.ru_utime) + seconds(u.ru_stime), seconds(u.ru_stime)};
    };
    // A copy of the clock's own callback, taken before it is replaced. The new callback calls the
    // copy; calling through clock.control.progress instead would make it call itself without end.
    const auto progress = clock.control.progress;
    clock.control.progress = [&](Progress p) {
        progress(p);
        marks.push_back(mark());
    };
    bench::ResultHash hash;
    for (auto _ : state) {
        // The peak is reset in each iteration, before the clock starts, so neither an earlier peak
        // nor the write to /proc counts towards this run.
        reset_peak_memory();
        marks.clear();
        // The baseline for loop 0, which has no earlier mark to be compared with.
        const auto first = mark();
        clock.start();
        // Held in an optional so that reset() below can destroy the result at a chosen point and
        // the cost of freeing it can be measured on its own.
        std::optional<CandidateSet> set = enumerate_candidates(templates, o, pool, clock.control);
        const double wall = clock.wall();
        sequential += clock.outside(wall);
        cpu += clock.cpu();
        // Read before hashing and freeing, so it covers the enumeration. The largest value over
        // the iterations is kept, not the mean.
        peak = std::max(peak, peak_memory_mb());
        // Each loop is charged from the end of the one before it, so sequential work between two
        // loops falls to the later loop.
        auto from = clock.started();
        const std::size_t loops = clock.ends.size();
        for (std::size_t i = 0; i < loops; ++i) {
            // The last four loops are recognised by their distance from the end, because the
            // number of blocks before them varies. With two blocks there are 8 loops: i = 0 to 3
            // are windows, shards, windows, shards; then tail = 4, 3, 2, 1 gives free_lists,
            // order, copy and free_tables. A loop added to or taken from the enumeration shifts
            // these names.
            const std::size_t tail = loops - i;
            const char* name = tail == 1 ? "free_tables" : tail == 2 ? "copy" : tail == 3 ? "order"
                               : tail == 4 ? "free_lists" : i % 2 == 0 ? "windows" : "shards";
            phases[name] += std::chrono::duration<double>(clock.ends[i] - from).count();
            const auto& before = i == 0 ? first : marks[i - 1];
            // Faults are stored in thousands under a name ending in _faults_k. The report below
            // tests for that suffix to tell them from times, which it scales from seconds to
            // milliseconds.
            phases[std::string(name) + "_faults_k"] += (marks[i].faults - before.faults) / 1000;
            phases[std::string(name) + "_cpu"] += marks[i].cpu - before.cpu;
            phases[std::string(name) + "_sys"] += marks[i].sys - before.sys;
            from = clock.ends[i];
        }
        // Windows are summed over the iterations because they are reported as a rate over the
        // whole run; distinct is the count of a single enumeration and is overwritten.
        windows += set->windows;
        distinct = set->distinct;
        // Hashing is a check on the result and not part of the work, so the benchmark's timer is
        // paused. It runs again for the freeing below, which is therefore part of the reported
        // time.
        state.PauseTiming();
        hash = {};
        hash.add_all(set->codes);
        hash.add_all(set->offsets);
        hash.add_all(set->first_template);
        hash.add_all(set->position);
        hash.add_all(set->template_count);
        state.ResumeTiming();
        const auto freeing = SteadyClock::now();
        const auto before = mark();
        // Destroys the candidate set between two marks. The clock was read before this, so the
        // freeing is in free_result and not in sequential_s or cpu_s.
        set.reset();
        phases["free_result"] += std::chrono::duration<double>(SteadyClock::now() - freeing).count();
        const Mark after = mark();
        phases["free_result_cpu"] += after.cpu - before.cpu;
        phases["free_result_sys"] += after.sys - before.sys;
    }
    // Runs with different thread counts work on the same templates, so their labels should show
    // the same hash; a differing one means that the result depends on the threads.
    state.SetLabel("hash " + hash.hex());
    for (const auto& [name, s] : phases)
        if (name.ends_with("_faults_k")) state.counters[name] = s / static_cast<double>(state.iterations());
        else state.counters[name + "_ms"] = 1000.0 * s / static_cast<double>(state.iterations());
    state.counters["sequential_s"] = sequential / static_cast<double>(state.iterations());
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    // kIsRate divides the total by the elapsed time, which is wall time here because of
    // UseRealTime.
    state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
    state.counters["distinct"] = static_cast<double>(distinct);
    state.counters["peak_rss_MB"] = peak;
    state.counters["threads"] = threads;
}
// One iteration per repetition, since a single enumeration is long enough to time. The three
// repetitions supply the mean, median and deviation, and the single runs are not printed.
BENCHMARK(BM_EnumerateCandidates)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// The candidates that the clustering benchmarks cluster: lengths 18 to 25
// of 500 related templates of 2 kb.
EnumerationOptions clustered_lengths() {
    // Shared by the candidate set and by the loops over lengths in the two clustering benchmarks,
    // so the lengths they index are the ones that were enumerated.
    EnumerationOptions e;
    e.min_length = 18;
    e.max_length = 25;
    e.max_degeneracy = 256;
    return e;
}

// The argument is a percentage and the fixture takes a fraction: 3 becomes 0.03. The template
// texts are local and end with this call; the returned set is what the benchmarks go on with.
CandidateSet clustered_candidates(std::int64_t divergence_percent, ThreadPool& pool) {
    fixtures::Divergence d;
    d.substitution = static_cast<double>(divergence_percent) / 100;
    d.ambiguity = 0.001;
    const std::vector<std::string> texts = fixtures::related_templates(500, 2000, d, 2);
    return enumerate_candidates(views(texts), clustered_lengths(), pool, Control{});
}

// Arguments: divergence in percent, threads (0 = all). Times the window
// index and clustering of lengths 18 to 25 with 2 mismatches.
void BM_ClusterWindows(benchmark::State& state) {
    const unsigned threads = threads_of(state, 1);
    ThreadPool pool(threads);
    const EnumerationOptions e = clustered_lengths();
    // Enumerated once, before the timed loop, and then read by every iteration.
    const CandidateSet set = clustered_candidates(state.range(0), pool);
    ClusterOptions o;
    o.mismatches = 2;
    o.base_share = 0.1;
    o.max_degeneracy = 256;
    o.fixed_3prime = 3;
    o.batch = 256;
    std::uint64_t formed = 0, kept = 0;
    double index_s = 0, clustering_s = 0, index_sequential = 0, clustering_sequential = 0;
    double index_cpu = 0, clustering_cpu = 0, clustering_loops = 0;
    // The largest index and its packed windows, which decide its layout.
    std::uint64_t largest_index = 0, largest_packed = 0;
    bench::LoopClock clock;
    // The index's four passes (collect, pack, key, copy) and the clustering's
    // loops, each with the time since the loop before it, the process's page
    // faults and its CPU.
    struct Mark {
        double faults, cpu;
    };
    const auto mark = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
        return Mark{static_cast<double>(u.ru_minflt), seconds(u.ru_utime) + seconds(u.ru_stime)};
    };
    std::vector<Mark> marks;
    // The clock's own callback is copied before it is replaced and is still called first, so that
    // each loop end has a mark at the same index.
    const auto progress = clock.control.progress;
    clock.control.progress = [&](Progress p) {
        progress(p);
        marks.push_back(mark());
    };
    std::map<std::string, double> phases;
    // Splits one timed call into named phases. name_of maps a loop's index to its phase, and equal
    // names add up. What follows the last loop is asked for with the index size_t(-1): with a wall
    // time of 10 ms and the last loop ending at 8 ms, 2 ms go to that name. With no loops at all,
    // the whole wall time goes there.
    const auto add_phases = [&](const Mark& first, const Mark& last, double wall, auto name_of) {
        auto from = clock.started();
        Mark before = first;
        for (std::size_t i = 0; i < clock.ends.size(); ++i) {
            const std::string name = name_of(i);
            phases[name + "_ms"] += 1000 * std::chrono::duration<double>(clock.ends[i] - from).count();
            phases[name + "_faults_k"] += (marks[i].faults - before.faults) / 1000;
            phases[name + "_cpu_ms"] += 1000 * (marks[i].cpu - before.cpu);
            from = clock.ends[i];
            before = marks[i];
        }
        const std::string rest = name_of(std::size_t(-1));
        phases[rest + "_ms"] += 1000 * (wall - std::chrono::duration<double>(from - clock.started()).count());
        phases[rest + "_faults_k"] += (last.faults - before.faults) / 1000;
    };
    static const char* const index_passes[] = {"collect", "pack", "key", "copy"};
    bench::ResultHash hash;
    for (auto _ : state) {
        // Counts and hash start afresh in each iteration and then add up over the lengths, so at
        // the end they describe one full pass, while the times add up over all iterations.
        formed = kept = 0;
        hash = {};
        // The upper bound is included: lengths 18 to 25 give eight indexes and eight clusterings
        // in each iteration.
        for (std::uint64_t length = e.min_length; length <= e.max_length; ++length) {
            // Emptied before each timed call, so that marks[0] is the first loop of this call and
            // lines up with clock.ends[0].
            marks.clear();
            Mark first = mark();
            clock.start();
            const WindowIndex index(set, length, o.mismatches, pool, clock.control);
            double wall = clock.wall();
            index_s += wall;
            index_sequential += clock.outside(wall);
            index_cpu += clock.cpu();
            // The rest index size_t(-1) is the largest value of its type, so it fails i < 4 and
            // becomes "i_tail", as would a fifth loop. The lookup in index_passes therefore stays
            // within its four names.
            add_phases(first, mark(), wall, [](std::size_t i) {
                return std::string("i_") + (i < 4 ? index_passes[i] : "tail");
            });
            // The marks and the clock start again here, so the index's loops are not taken for
            // loops of the clustering.
            marks.clear();
            first = mark();
            clock.start();
            const ClusterSet clusters = cluster_windows(set, index, o, pool, clock.control);
            wall = clock.wall();
            clustering_s += wall;
            clustering_sequential += clock.outside(wall);
            clustering_cpu += clock.cpu();
            clustering_loops += static_cast<double>(clock.ends.size());
            const std::size_t loops = clock.ends.size();
            // The last loop is the consensus and the earlier ones are neighbour look-ups. The rest
            // index is tested first because i + 1 wraps to 0 for it, which would equal loops if
            // there were none.
            add_phases(first, mark(), wall, [loops](std::size_t i) {
                return std::string(i == std::size_t(-1) ? "c_output" : i + 1 == loops ? "c_consensus" : "c_neighbours");
            });
            // clusters.clusters and size() are two different counts: the first is reported as
            // "clusters", the second as "consensus".
            formed += clusters.clusters;
            kept += clusters.size();
            state.PauseTiming();
            largest_index = std::max(largest_index, index.memory());
            // Eight bytes for each packed word of each window. For example, 1,000 windows of 2
            // words take 16,000 bytes.
            largest_packed = std::max(largest_packed, 8 * index.window_count * index.packed_words());
            hash.add_all(index.ambiguous);
            for (const WindowIndex::Segment& s : index.segments) {
                // The number of entries goes into the hash before the entries, so the same entries
                // split differently between segments give another hash.
                hash.add(s.entries.size());
                for (const WindowIndex::Entry& entry : s.entries) {
                    hash.add(entry.key);
                    hash.add(entry.window);
                }
            }
            hash.add(clusters.clusters);
            hash.add_all(clusters.codes);
            hash.add_all(clusters.leader);
            hash.add_all(clusters.members);
            hash.add_all(clusters.template_total);
            hash.add_all(clusters.added_variants);
            state.ResumeTiming();
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetLabel("hash " + hash.hex());
    // These names already carry their unit, added in add_phases, so the values need no more
    // scaling here.
    for (const auto& [name, value] : phases) state.counters[name] = value / runs;
    state.counters["index_ms"] = 1000 * index_s / runs;
    state.counters["index_sequential_ms"] = 1000 * index_sequential / runs;
    state.counters["clustering_ms"] = 1000 * clustering_s / runs;
    state.counters["clustering_sequential_ms"] = 1000 * clustering_sequential / runs;
    state.counters["index_cpu_ms"] = 1000 * index_cpu / runs;
    state.counters["clustering_cpu_ms"] = 1000 * clustering_cpu / runs;
    state.counters["clustering_loops"] = clustering_loops / runs;
    state.counters["index_mb"] = static_cast<double>(largest_index) / 1e6;
    state.counters["packed_mb"] = static_cast<double>(largest_packed) / 1e6;
    state.counters["candidates"] = static_cast<double>(set.size());
    state.counters["clusters"] = static_cast<double>(formed);
    state.counters["consensus"] = static_cast<double>(kept);
    state.counters["threads"] = threads;
}
// Five divergences times five thread counts make 25 configurations, each run three times.
BENCHMARK(BM_ClusterWindows)->ArgsProduct({{1, 2, 3, 4, 5}, {1, 2, 4, 8, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// Based on the steady clock, so a change of the system time during a run can't distort the
// difference.
double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The speed-up that the batches of the neighbour pass allow, from timings
// on one thread: a batch takes at least its longest look-up and at least its
// total over the threads, so the pass on n threads takes at least the sum of
// those bounds over the batches. Runs the clustering's own seed order and
// assignment on one thread; arguments: divergence in percent.
void BM_ClusterBatchBound(benchmark::State& state) {
    // This pool serves the enumeration and the index build, which are not timed here. The look-ups
    // below run one after another on the calling thread, so a look-up's time is not stretched by
    // others competing with it.
    ThreadPool pool(all_threads());
    const EnumerationOptions e = clustered_lengths();
    const CandidateSet set = clustered_candidates(state.range(0), pool);
    constexpr std::array<unsigned, 4> threads = {2, 4, 8, 15};
    double total = 0;
    std::array<double, threads.size()> bound{};
    for (auto _ : state) {
        // Reset in each iteration, so the counters after the loop describe the last pass and are
        // not divided by the number of iterations.
        total = 0;
        bound = {};
        for (std::uint64_t length = e.min_length; length <= e.max_length; ++length) {
            const WindowIndex index(set, length, 2, pool, Control{});
            const std::vector<std::uint32_t> order = cluster_order(set, index);
            std::vector<std::uint8_t> assigned(set.size(), 0);
            std::vector<std::uint32_t> seeds;
            // One list for each place in a batch, reused from batch to batch to save allocations.
            // The size must not be below the batch limit of 256 used in the loop that collects
            // seeds.
            std::vector<std::vector<std::uint32_t>> neighbours(256);
            for (std::size_t cursor = 0; cursor < order.size();) {
                seeds.clear();
                // Takes the next candidates in seed order that no earlier batch has assigned. The
                // cursor moves past assigned ones too, so the outer loop ends even when nothing is
                // left to seed; such an empty batch adds 0 to every sum.
                while (cursor < order.size() && seeds.size() < 256)
                    if (const std::uint32_t c = order[cursor++]; !assigned[c]) seeds.push_back(c);
                double sum = 0, longest = 0;
                for (std::size_t j = 0; j < seeds.size(); ++j) {
                    const auto start = SteadyClock::now();
                    index.find(set.data(seeds[j]), 2, neighbours[j]);
                    // A seed's look-up is timed even if an earlier seed of the same batch will
                    // claim it below, since look-ups in a batch come before its assignments.
                    const double t = seconds_since(start);
                    sum += t;
                    longest = std::max(longest, t);
                }
                total += sum;
                // Example: look-ups totalling 12 ms with a longest of 5 ms need at least 6 ms on 2
                // threads, but 5 ms on 4 threads, where an even share would be 3 ms.
                for (std::size_t k = 0; k < threads.size(); ++k) bound[k] += std::max(sum / threads[k], longest);
                // Assignment follows seed order after the whole batch has been looked up. A seed
                // already taken by an earlier seed of the batch is skipped together with its
                // neighbours, so which seeds lead clusters depends on this order.
                for (std::size_t j = 0; j < seeds.size(); ++j) {
                    if (assigned[seeds[j]]) continue;
                    assigned[seeds[j]] = 1;
                    for (const std::uint32_t c : neighbours[j]) assigned[c] = 1;
                }
            }
        }
    }
    state.counters["lookups_ms"] = 1000 * total;
    // The ratio is the greatest speed-up the batches allow: the 12 ms batch above gives 12 / 6 = 2
    // on 2 threads and 12 / 5 = 2.4 on 4.
    for (std::size_t k = 0; k < threads.size(); ++k)
        state.counters["bound_x" + std::to_string(threads[k])] = total / bound[k];
}
BENCHMARK(BM_ClusterBatchBound)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Arguments: templates of 2 kb, divergence in percent, threads (0 = all).
// The steps of initial candidates with the settings of the R entry point
// (lengths 18 to 25, 2 mismatches), each phase timed on its own.
void BM_InitialCandidates(benchmark::State& state) {
    // The divergence is handed over in percent here, without the division by 100 that
    // clustered_candidates makes.
    const std::vector<std::string> texts =
        bench::initial_templates(static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)));
    const auto views_of_texts = views(texts);
    const unsigned threads = threads_of(state, 2);
    ThreadPool pool(threads);
    bench::LoopClock clock;
    const Control& control = clock.control;
    const bench::InitialSettings settings = bench::initial_settings();
    const EnumerationOptions& e = settings.enumeration;
    const ClusterOptions& c = settings.clustering;
    const MergeOptions& m = settings.merging;

    double enumeration = 0, index = 0, clustering = 0, merging = 0, peak = 0, sequential = 0, cpu = 0;
    std::uint64_t candidates = 0, clusters = 0, merged = 0;
    bench::ResultHash hash;
    // Hashed after the clock has stopped: consensus codes, leaders, merged
    // flags and covered counts of every length.
    using Kept = std::tuple<std::vector<std::uint8_t>, std::vector<std::uint32_t>, std::vector<std::uint8_t>,
                            std::vector<std::uint32_t>>;
    std::vector<Kept> kept;
    for (auto _ : state) {
        hash = {};
        kept.clear();
        reset_peak_memory();
        clock.start();
        auto start = SteadyClock::now();
        const CandidateSet set = enumerate_candidates(views_of_texts, e, pool, control);
        enumeration += seconds_since(start);
        // Building the template set is counted under index_s, together with the window indexes of
        // each length below.
        start = SteadyClock::now();
        std::vector<Template> templates;
        for (std::size_t t = 0; t < texts.size(); ++t)
            templates.emplace_back(texts[t], "template " + std::to_string(t + 1), views_of_texts[t].region);
        const TemplateSet template_set(std::move(templates), &pool, control);
        index += seconds_since(start);
        candidates = set.size();
        clusters = merged = 0;
        for (std::uint64_t length = e.min_length; length <= e.max_length; ++length) {
            start = SteadyClock::now();
            const WindowIndex windows(set, length, c.mismatches, pool, control);
            index += seconds_since(start);
            // Fewer than two windows leave nothing to group. The length is skipped after its index
            // time has been added, and it gives no clusters, merges or hash input.
            if (windows.window_count < 2) continue;
            start = SteadyClock::now();
            const ClusterSet formed = cluster_windows(set, windows, c, pool, control);
            clustering += seconds_since(start);
            start = SteadyClock::now();
            const MergeResult result = merge_by_coverage(set, formed, template_set, m, pool, control);
            merging += seconds_since(start);
            merged += result.merged_count;
            clusters += formed.size();
            // The clusters and the merge result end with this pass of the loop, so what the hash
            // needs is put into vectors that outlive it. Hashing here instead would add its time
            // to the wall and CPU figures.
            kept.emplace_back(std::move(formed.codes), std::move(formed.leader), result.merged,
                              result.consensus_covered);
        }
        const double wall = clock.wall();
        sequential += clock.outside(wall);
        cpu += clock.cpu();
        // Read while the candidate set and the template set are still alive and before the hashing
        // starts.
        peak = std::max(peak, peak_memory_mb());
        state.PauseTiming();
        for (const auto& [codes, leader, flags, covered] : kept) {
            hash.add_all(codes);
            hash.add_all(leader);
            hash.add_all(flags);
            hash.add_all(covered);
        }
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetLabel("hash " + hash.hex());
    state.counters["enumeration_s"] = enumeration / runs;
    state.counters["index_s"] = index / runs;
    state.counters["clustering_s"] = clustering / runs;
    state.counters["merging_s"] = merging / runs;
    state.counters["sequential_s"] = sequential / runs;
    state.counters["cpu_s"] = cpu / runs;
    state.counters["candidates"] = static_cast<double>(candidates);
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["merged"] = static_cast<double>(merged);
    state.counters["peak_rss_MB"] = peak;
    state.counters["threads"] = threads;
}
// A run of 2,000 templates at 5 % takes minutes on one thread, so the
// repetitions are left to the command line (--benchmark_repetitions=3
// --benchmark_report_aggregates_only=true for medians).
BENCHMARK(BM_InitialCandidates)->ArgsProduct({{500, 2000}, {1, 5}, {1, 2, 4, 8, 0}})->Unit(benchmark::kSecond)
    ->UseRealTime()->Iterations(1);

// 100,000 distinct candidates of related templates, 18 to 25 bases.
const std::vector<std::string>& store_candidates() {
    static const std::vector<std::string> texts = [] {
        fixtures::Divergence d;
        d.substitution = 0.03;
        const std::vector<std::string> templates = fixtures::related_templates(300, 2000, d, 5);
        const auto v = views(templates);
        EnumerationOptions e;
        e.min_length = 18;
        e.max_length = 25;
        e.max_degeneracy = 1;
        ThreadPool pool(all_threads());
        const CandidateSet set = enumerate_candidates(v, e, pool, Control{});
        std::vector<std::string> out;
        // Takes every third candidate so that the sample spreads over more of the set, and stops
        // at 100,000. That many are reached only if the set holds at least 299,998; a smaller set
        // gives a shorter list, which is why the benchmarks report texts.size() as "rows".
        for (std::uint64_t i = 0; i < set.size() && out.size() < 100000; i += 3) out.push_back(set.sequence(i));
        return out;
    }();
    return texts;
}

constexpr double inf = std::numeric_limits<double>::infinity();

std::uint64_t computed_values(const PropertyStore& store) {
    // The start value sets the type of the sum: with a plain 0 it would be added up as an int.
    return std::accumulate(store.computations.begin(), store.computations.end(), std::uint64_t{0});
}

// Texts whose hairpin, self-dimer and melting temperatures were computed:
// the costly part.
std::array<std::uint64_t, 3> thermo_computations(const PropertyStore& store) {
    // The property's enum value is the index of its counter, so the counters must stay in the
    // order of the enum.
    const auto at = [&](Property p) { return store.computations[static_cast<std::uint8_t>(p)]; };
    return {at(Property::hairpin), at(Property::self_dimer), at(Property::melting_lowest)};
}

// Reads the array by position, in the order in which thermo_computations fills it: hairpin,
// self-dimer, melting.
void count_thermo(benchmark::State& state, const std::array<std::uint64_t, 3>& thermo) {
    state.counters["hairpins"] = static_cast<double>(thermo[0]);
    state.counters["self_dimers"] = static_cast<double>(thermo[1]);
    state.counters["meltings"] = static_cast<double>(thermo[2]);
}

// Arguments: threads (0 = all). GC 0.4 to 0.6, runs at most 4, hairpin
// above -3, self-dimer above -6 and melting from 55 to 65 degrees C, on a
// fresh store each time.
void BM_TieredEvaluation(benchmark::State& state) {
    const std::vector<std::string>& texts = store_candidates();
    const ThermoConditions conditions = fixtures::pcr_conditions_at(body_temperature);
    // Each limit is a property with its lower and upper bound, and an infinite bound leaves that
    // side open. The melting range takes two limits: the lowest temperature is held to 55 and the
    // highest to 65, so both ends of a primer's range are checked.
    const std::vector<Limit> limits = {{Property::gc_ratio, 0.4, 0.6},         {Property::runs, -inf, 4},
                                       {Property::hairpin, -3, inf},         {Property::self_dimer, -6, inf},
                                       {Property::melting_lowest, 55, inf}, {Property::melting_highest, -inf, 65}};
    // Row numbers 0 to size - 1, so the evaluation starts from every text.
    std::vector<std::uint64_t> rows(texts.size());
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    const unsigned threads = threads_of(state, 0);
    ThreadPool pool(threads);
    std::uint64_t computed = 0, passed = 0, memory = 0;
    std::array<std::uint64_t, 3> thermo{};
    for (auto _ : state) {
        // The store counts and keeps what it computes, so each iteration needs a new one to do the
        // full work. Building it is left out of the time.
        state.PauseTiming();
        PropertyStore store(texts);
        state.ResumeTiming();
        const TieredResult r = tiered_evaluation(store, conditions, rows, limits, pool, Control{});
        computed = computed_values(store);
        thermo = thermo_computations(store);
        // An entry of -1 in failed marks a row that no limit rejected, so counting them gives the
        // rows that passed.
        passed = static_cast<std::uint64_t>(std::count(r.failed.begin(), r.failed.end(), -1));
        memory = store.memory();
    }
    count_thermo(state, thermo);
    state.counters["rows"] = static_cast<double>(texts.size());
    state.counters["values_computed"] = static_cast<double>(computed);
    state.counters["passed"] = static_cast<double>(passed);
    state.counters["bytes_per_row"] = static_cast<double>(memory) / static_cast<double>(texts.size());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_TieredEvaluation)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// The same candidates with every property computed on every row.
void BM_EveryProperty(benchmark::State& state) {
    // Texts and conditions are those of BM_TieredEvaluation, so the time, values_computed and the
    // thermodynamic counts of the two can be set side by side to see what the tiers save.
    const std::vector<std::string>& texts = store_candidates();
    const ThermoConditions conditions = fixtures::pcr_conditions_at(body_temperature);
    const unsigned threads = threads_of(state, 0);
    ThreadPool pool(threads);
    std::uint64_t computed = 0, memory = 0;
    std::array<std::uint64_t, 3> thermo{};
    for (auto _ : state) {
        // As in the tiered run, the store is new for each iteration and its construction is not
        // timed.
        state.PauseTiming();
        PropertyStore store(texts);
        state.ResumeTiming();
        for (const Property p : {Property::gc_ratio, Property::hairpin, Property::self_dimer, Property::melting_lowest})
            store.values(p, conditions, pool, Control{});
        computed = computed_values(store);
        thermo = thermo_computations(store);
        memory = store.memory();
    }
    count_thermo(state, thermo);
    state.counters["rows"] = static_cast<double>(texts.size());
    state.counters["values_computed"] = static_cast<double>(computed);
    state.counters["bytes_per_row"] = static_cast<double>(memory) / static_cast<double>(texts.size());
    state.counters["threads"] = threads;
}
// One thread and the whole machine, the same two settings as for the tiered run, so the rows of
// the two benchmarks pair up.
BENCHMARK(BM_EveryProperty)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace
