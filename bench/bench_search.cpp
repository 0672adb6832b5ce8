// Binding-site search at design size, scan against seed index, and the
// scan's throughput on long sequences.
//
// The long-sequence runs (50 and 250 Mb) exist only when KELDRA_BENCH_LONG
// is set: KELDRA_BENCH_LONG=1 keldra_bench --benchmark_filter=BM_LongScan
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>


#include "bench_support.hpp"
#include "search/scan.hpp"
#include "search/search.hpp"
#include "search/seed_index.hpp"
#include "search/seed_plan.hpp"
#include "search/sites.hpp"

namespace {

using namespace keldra;
using namespace keldra::bench;

// Related templates of 1 to 3 kb from one random ancestor, 1 to 5 %
// substitutions and 0.1 % ambiguity codes each; primers of 18 to 28 bases
// taken from them.
struct DesignInput {
    // Filled last by design_input, so a non-null pointer also tells that the primers are there.
    std::unique_ptr<TemplateSet> set;
    std::vector<Primer> primers;
};

// Builds the input for a template count on the first call and hands the same one out afterwards.
// The lock is held while building, so a second caller waits for the finished input. The returned
// reference stays valid when other sizes are added, because std::map does not move its entries.
const DesignInput& design_input(std::size_t templates) {
    static std::mutex mutex;
    static std::map<std::size_t, DesignInput> inputs;
    const std::lock_guard<std::mutex> lock(mutex);
    DesignInput& in = inputs[templates];
    if (in.set) return in;
    // Seeding with the template count gives the same texts and primers in each process, which is
    // what makes result hashes comparable between runs.
    std::mt19937_64 rng(templates);
    const std::vector<std::string> texts = keldra::bench::related_texts(rng, templates);
    std::vector<Template> list;
    for (std::size_t t = 0; t < templates; ++t)
        list.emplace_back(texts[t], "t" + std::to_string(t), Region{100, texts[t].size() - 100});
    // 10,000 is the largest primer count asked for below. Smaller runs take the first primers of
    // this list, so a run of 300 uses a prefix of the run of 3,000.
    for (std::size_t p = 0; p < 10000; ++p) {
        const std::string& source = texts[rng() % texts.size()];
        const std::size_t length = 18 + rng() % 11;
        // Keeps the primer inside the bounds given to the template's region. With a text of 1,000
        // bases and a length of 20 the start is 100 to 879, so the primer ends at 899 at the
        // latest. The text must be longer than 200 bases plus the primer, or the unsigned modulus
        // wraps or is zero.
        in.primers.emplace_back(source.substr(100 + rng() % (source.size() - 200 - length), length), "p");
    }
    ThreadPool pool(threads_of(0));
    in.set = std::make_unique<TemplateSet>(std::move(list), &pool, Control{});
    return in;
}

// The search's loops run one after another, and each marks its end on the
// loop clock: plans, block pairs, the three index passes, the seeded
// primers, the scan.
struct Phases {
    LoopClock clock;
    // Refers to the control inside this object's own clock. A copy of the struct would still refer
    // to the clock of the original, so pass it by reference.
    Control& control = clock.control;
    // Sums over all iterations by phase name. A new name starts at 0, and a phase that did not run
    // has no entry and so no counter.
    std::map<std::string, double> seconds;

    void start() { clock.start(); }
    // Ends a run whose search ran `loops` loops (1 scan only, 2 plans and
    // scan, 7 through the index); the query's own loops and work after them
    // (gathering and sorting the sites) count as "after". "sequential" is
    // the time outside every loop.
    void stop(std::size_t loops) {
        // Read before anything else, so that the bookkeeping below is not counted as search time.
        const auto finish = SteadyClock::now();
        const double wall = std::chrono::duration<double>(finish - clock.started()).count();
        // "index" sums the block-pair decision and the three index passes,
        // which are also given one by one: the time up to each loop's end
        // holds the sequential work before it.
        static const std::vector<std::string> all = {"plans", "index_pairs", "index_count", "index_offsets",
                                                     "index_fill", "seeded", "scan"};
        static const std::vector<std::string> plans_scan = {"plans", "scan"};
        static const std::vector<std::string> scan_only = {"scan"};
        // The loop ends carry no names and are matched by position alone. A wrong loop count does
        // not fail, it books times under the wrong phase. Any count other than 7 or 2 is taken as
        // scan only.
        const std::vector<std::string>& names = loops == 7 ? all : loops == 2 ? plans_scan : scan_only;
        auto from = clock.started();
        // Each part runs from the previous loop's end to this one's. With ends at 2 and 5 ms and a
        // finish at 6 ms, two loops give plans 2, scan 3 and after 1. Ends beyond the list of
        // names fall into "after".
        for (std::size_t i = 0; i < clock.ends.size() && i < names.size(); ++i) {
            const double part = std::chrono::duration<double>(clock.ends[i] - from).count();
            seconds[names[i]] += part;
            if (names[i].starts_with("index_")) seconds["index"] += part;
            from = clock.ends[i];
        }
        // The named parts and "after" add up to "wall". "index" and "sequential" overlap them and
        // must not be added on top.
        seconds["after"] += std::chrono::duration<double>(finish - from).count();
        seconds["sequential"] += clock.outside(wall);
        seconds["wall"] += wall;
        seconds["cpu"] += clock.cpu();
    }
    // Call it after the benchmark loop, since the sums are divided by the number of iterations
    // run.
    void report(benchmark::State& state) const {
        for (const auto& [name, s] : seconds)
            state.counters[name + "_ms"] = 1000.0 * s / static_cast<double>(state.iterations());
    }
};

// Counts the primers that have a seed plan at a cost within the limit. BM_Design compares the
// count with the search's threshold to foresee which way the search goes, so the test here has to
// agree with the one in the search.
std::uint64_t seeded_primers(std::span<const Primer> primers, const SearchRules& rules) {
    std::uint64_t n = 0;
    for (const Primer& p : primers) {
        const SeedPlan plan = plan_seeds(p, rules, 1);
        n += plan.kind != 0 && plan.cost <= seed_cost_limit;
    }
    return n;
}

// Arguments: operation (0 coverage, 1 all sites), templates, primers,
// mismatches, region rule (0 within, 2 anywhere), threads (0 = all).
void BM_Design(benchmark::State& state) {
    const DesignInput& in = design_input(static_cast<std::size_t>(state.range(1)));
    const std::span<const Primer> primers(in.primers.data(), static_cast<std::size_t>(state.range(2)));
    SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(state.range(3));
    rules.region_rule = static_cast<RegionRule>(state.range(4));
    rules.max_n = 1;
    ThreadPool pool(threads_of(state.range(5)));
    Phases phases;
    const std::uint64_t seeded = seeded_primers(primers, rules);
    // With the automatic method the search does not report its choice, so it is worked out here:
    // at or above the threshold it is expected to go through the index with seven loops, below it
    // with plans and scan.
    const std::size_t loops = seeded >= seed_primer_threshold() ? 7 : 2;
    std::uint64_t found = 0;
    ResultHash hash;
    // Taken once the templates, primers and threads exist, and followed by the reset of the peak,
    // so that the difference at the end shows the memory added by the search and not that of the
    // input.
    const double base_kb = static_cast<double>(status_kb("VmRSS:"));
    reset_peak();
    for (auto _ : state) {
        phases.start();
        if (state.range(0) == 0) {
            const CoverageMatrix m = find_coverage(primers, *in.set, rules, pool, std::uint64_t{1} << 33, {},
                                                   phases.control, SearchMethod::automatic);
            // Comes straight after the search, so that counting and hashing stay out of the
            // phases; the pause below keeps them out of the benchmark's own time as well.
            phases.stop(loops);
            found = 0;
            state.PauseTiming();
            for (std::uint64_t r = 0; r < m.rows; ++r) found += m.count(r);
            // Starts afresh in each iteration, so the label describes one result and does not
            // depend on the number of iterations.
            hash = {};
            hash.add_all(m.words);
            state.ResumeTiming();
        } else {
            const std::vector<Match> sites = find_sites(primers, *in.set, rules, pool, Sites::all, ~std::uint64_t{0},
                                                        {}, phases.control, SearchMethod::automatic, true);
            phases.stop(loops);
            state.PauseTiming();
            found = sites.size();
            hash = {};
            // The sites are hashed in the order returned, after their number, so the hash serves
            // to compare order as well as content across thread counts.
            hash.add(found);
            for (const Match& m : sites) {
                hash.add(m.primer_index);
                hash.add(m.template_index);
                hash.add(m.start);
                hash.add(m.mismatch_mask);
            }
            state.ResumeTiming();
        }
    }
    state.SetLabel("hash " + hash.hex());
    phases.report(state);
    state.counters["found"] = static_cast<double>(found);
    state.counters["seeded"] = static_cast<double>(seeded);
    state.counters["threads"] = static_cast<double>(pool.size());
    state.counters["peak_extra_MB"] = (static_cast<double>(status_kb("VmHWM:")) - base_kb) / 1024.0;
}
// The order of the arguments must match the state.range indexes above. The product is 480 runs,
// hence one iteration each. Real time is used because the work is done on pool threads, which the
// main thread's CPU time would miss.
BENCHMARK(BM_Design)
    ->ArgNames({"op", "templates", "primers", "mm", "rule", "threads"})
    ->ArgsProduct({{0, 1}, {1000, 5000}, {300, 3000, 10000}, {0, 1, 2, 3}, {0, 2}, {1, 2, 4, 8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The seed index build alone, over the design templates of BM_Design with
// its plans (block pairs decided as the search decides them): the time of
// each of its three passes and the build's CPU time. Arguments: templates,
// mismatches, threads (0 = all).
void BM_SeedIndexBuild(benchmark::State& state) {
    const DesignInput& in = design_input(static_cast<std::size_t>(state.range(0)));
    SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(state.range(1));
    rules.max_n = 1;
    ThreadPool pool(threads_of(state.range(2)));
    // Holds one plan per primer, seeded or not, so that a position in it is also the primer's
    // position in the input; `seeded` lists those positions.
    std::vector<SeedPlan> plans;
    std::vector<std::uint32_t> seeded;
    std::uint64_t longest = 0;
    for (std::size_t p = 0; p < in.primers.size(); ++p) {
        SeedPlan plan = plan_seeds(in.primers[p], rules, 1);
        if (plan.kind != 0 && plan.cost <= seed_cost_limit) {
            seeded.push_back(static_cast<std::uint32_t>(p));
            longest = std::max<std::uint64_t>(longest, in.primers[p].length);
        } else {
            // An empty plan keeps the place of a primer that is left to the scan. Dropping it
            // would shift the plans of all later primers.
            plan = {};
        }
        plans.push_back(plan);
    }
    const Repeats repeats = find_repeats(*in.set, rules);
    // Runs once before the timed loop, so the block-pair decision is not part of the build times.
    pair_blocks(in.primers, seeded, *in.set, repeats, longest, rules, plans, pool, Control{});
    LoopClock clock;
    double count = 0, offsets = 0, fill = 0, cpu = 0, faults = 0;
    ResultHash hash;
    std::size_t tables = 0;
    for (auto _ : state) {
        const double faults_before = minor_faults();
        clock.start();
        // The index is destroyed at the end of the loop body, after timing has resumed. Freeing it
        // therefore counts in the benchmark's time, but not in the passes, the CPU time or the
        // page faults, which are read right after the build.
        const SeedIndex index(*in.set, plans, longest, rules, pool, clock.control, &repeats);
        cpu += clock.cpu();
        faults += minor_faults() - faults_before;
        auto from = clock.started();
        // Maps the loop ends to their sums by position, so the order must be that of the passes in
        // the build.
        double* passes[] = {&count, &offsets, &fill};
        for (std::size_t i = 0; i < clock.ends.size() && i < 3; ++i) {
            *passes[i] += std::chrono::duration<double>(clock.ends[i] - from).count();
            from = clock.ends[i];
        }
        state.PauseTiming();
        // True while nothing has been hashed, so the tables are normally walked in the first
        // iteration alone; the iteration count is not fixed here and repeating the walk would add
        // nothing.
        if (hash.h == ResultHash{}.h) {
            tables = index.table_count();
            for (std::size_t s = 0; s < shape_id_count; ++s) {
                // Takes the id apart as three base-9 digits: 269 = 8 + 2 * 9 + 3 * 81 gives the
                // values 8, 3, 2.
                const KeyShape shape{static_cast<std::uint8_t>(s % 9), static_cast<std::uint8_t>(s / 81),
                                     static_cast<std::uint8_t>(s / 9 % 9)};
                // Skips ids that do not stand for a shape of their own: those whose shape leads
                // back to a different id.
                if (shape.first == 0 || shape_id(shape) != s) continue;
                try {
                    // Throws std::out_of_range for a shape without a table. The lookup comes
                    // before the first add, so such a shape leaves no trace in the hash.
                    const SeedIndex::Table& table = index.table_of(shape);
                    hash.add(s);
                    hash.add_all(table.starts);
                    hash.add_all(table.positions);
                    hash.add_all(table.fallback);
                } catch (const std::out_of_range&) {
                }
            }
        }
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetLabel("hash " + hash.hex());
    state.counters["count_ms"] = 1000 * count / runs;
    state.counters["offsets_ms"] = 1000 * offsets / runs;
    state.counters["fill_ms"] = 1000 * fill / runs;
    state.counters["cpu_ms"] = 1000 * cpu / runs;
    // Pages the build maps (the index's own and its working buffers).
    state.counters["faults_k"] = faults / 1000 / runs;
    state.counters["tables"] = static_cast<double>(tables);
    state.counters["threads"] = static_cast<double>(pool.size());
}
BENCHMARK(BM_SeedIndexBuild)
    ->ArgNames({"templates", "mm", "threads"})
    ->ArgsProduct({{5000}, {0, 3}, {1, 2, 4, 8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Scan against the seed index, both forced, on 1,000 design templates
// (`anywhere`, 8 threads). Arguments: method (1 scan, 2 seed index),
// mismatches, primers.
void BM_ScanVsIndex(benchmark::State& state) {
    const DesignInput& in = design_input(1000);
    const std::span<const Primer> primers(in.primers.data(), static_cast<std::size_t>(state.range(2)));
    SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(state.range(1));
    rules.max_n = 1;
    ThreadPool pool(8);
    Phases phases;
    std::uint64_t found = 0;
    for (auto _ : state) {
        phases.start();
        const CoverageMatrix m = find_coverage(primers, *in.set, rules, pool, std::uint64_t{1} << 33, {},
                                               phases.control, static_cast<SearchMethod>(state.range(0)));
        // A forced scan makes no plans and has one loop, unlike the automatic search of BM_Design,
        // which has two when it scans.
        phases.stop(state.range(0) == 1 ? 1 : 7);
        benchmark::DoNotOptimize(m.words.data());
        found = m.count(0);
    }
    phases.report(state);
    state.counters["seeded"] = static_cast<double>(seeded_primers(primers, rules));
    // The inverted rate turns into time per primer: 1,024 primers in 2.048 ms give 0.001024 /
    // 0.002048 = 0.5, inverted 2 microseconds.
    state.counters["us_per_primer"] = benchmark::Counter(static_cast<double>(primers.size()) * 1e-6,
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_ScanVsIndex)
    ->ArgNames({"method", "mm", "primers"})
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3, 4, 5}, {16, 64, 256, 1024, 4096}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One kernel on one core: a 20-base primer over 4 Mb of random sequence, and
// over the related design templates. Arguments: kernel (1 word64, 2 sse2),
// mismatches, input (0 random, 1 related).
void BM_ScanKernel(benchmark::State& state) {
    // Built on the first call, also when that run uses the related templates, and kept until the
    // process ends.
    static const TemplateSet* random_set = [] {
        std::mt19937_64 rng(1);
        std::vector<Template> list;
        list.emplace_back(random_bases(rng, 4000000), "r", Region{0, 4000000});
        return new TemplateSet(std::move(list), nullptr, Control{});
    }();
    const TemplateSet& set = state.range(2) == 0 ? *random_set : *design_input(1000).set;
    // The primers come from the design templates for both inputs, so on the random sequence they
    // are searched in a text they were not taken from.
    const std::vector<Primer>& primers = design_input(1000).primers;
    SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(state.range(1));
    rules.max_n = 1;
    const auto kernel = static_cast<ScanKernel>(state.range(0));
    std::uint64_t starts = 0;
    std::vector<Match> out;
    std::size_t next = 0;
    for (auto _ : state) {
        const Primer& primer = primers[next++ % primers.size()];
        // Preparing the primer and picking the kernel are timed too, once per primer. Each
        // iteration takes the next primer, so the result is an average over different primers.
        const ScanPrimer sp = prepare_scan_primer(primer, rules);
        const ScanKernelFn run = pick_kernel(kernel, sp.limit);
        for (std::uint64_t t = 0; t < set.size(); ++t) {
            // Clearing keeps the capacity, so later templates reuse the memory and the kernel is
            // not timed on repeated allocations.
            out.clear();
            run(primer, sp, set, t, rules, 0, out);
            // A primer of 20 bases has 3,999,981 starts in 4,000,000. The unsigned difference
            // needs templates at least as long as the primer.
            starts += set.templates[t].length - primer.length + 1;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The starts are already summed over all iterations, so this is a plain rate and not an
    // iteration-invariant one.
    state.counters["starts_per_s"] = benchmark::Counter(static_cast<double>(starts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanKernel)
    ->ArgNames({"kernel", "mm", "related"})
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One long random sequence, `anywhere`, every primer scanned on all threads.
// Arguments: megabases, primers, mismatches.
void BM_LongScan(benchmark::State& state) {
    static std::mutex mutex;
    static std::map<std::int64_t, std::unique_ptr<TemplateSet>> sets;
    const std::int64_t mb = state.range(0);
    std::unique_ptr<TemplateSet>& set = sets[mb];
    ThreadPool pool(threads_of(0));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!set) {
            std::mt19937_64 rng(static_cast<std::uint64_t>(mb));
            std::vector<Template> list;
            const auto length = static_cast<std::uint64_t>(mb) * 1000000;
            list.emplace_back(random_bases(rng, length), "long", Region{0, length});
            set = std::make_unique<TemplateSet>(std::move(list), &pool, Control{});
        }
    }
    // The fixed seed makes the shorter primer list a prefix of the longer one for the same
    // sequence.
    std::mt19937_64 rng(5);
    std::vector<Primer> primers;
    const std::uint64_t length = set->templates[0].length;
    for (std::int64_t p = 0; p < state.range(1); ++p) {
        const std::uint64_t n = 18 + rng() % 11;
        const std::uint64_t at = rng() % (length - n);
        std::string text(n, 'A');
        // The text was handed over to the template set, so the bases are read back from it. Each
        // primer thus matches the sequence exactly at `at`.
        for (std::uint64_t i = 0; i < n; ++i) text[i] = base_symbol(set->templates[0].at(at + i));
        primers.emplace_back(text, "p");
    }
    SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(state.range(2));
    std::uint64_t sites = 0;
    for (auto _ : state)
        sites = find_sites(primers, *set, rules, pool, Sites::all, ~std::uint64_t{0}, {}, Control{},
                           SearchMethod::scan, false)
                    .size();
    // Counts `length` starts per primer instead of length - n + 1. The excess is at most 27 of 50
    // million or more.
    const double starts = static_cast<double>(length) * static_cast<double>(primers.size());
    state.counters["starts_per_s_per_core"] = benchmark::Counter(
        starts / static_cast<double>(pool.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sites"] = static_cast<double>(sites);
    state.counters["threads"] = static_cast<double>(pool.size());
}

// Exists for its initializer, which runs during static initialization and so registers the
// benchmark before main starts. The variable only has to be set: an empty value switches the long
// runs on as well.
[[maybe_unused]] const bool long_runs = [] {
    if (std::getenv("KELDRA_BENCH_LONG") == nullptr) return false;
    benchmark::RegisterBenchmark("BM_LongScan", BM_LongScan)
        ->ArgNames({"Mb", "primers", "mm"})
        ->ArgsProduct({{50, 250}, {500, 2000}, {0, 1, 2, 3}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    return true;
}();

} // namespace
