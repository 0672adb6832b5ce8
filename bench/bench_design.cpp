// A whole design at the sizes the package meets: related templates of 1 to
// 3 kb, tens of thousands of candidates, the gate on. Each phase is timed on
// its own (coverage, greedy, local search, summary, assessment,
// replacements), with the energies computed against the pairs the search
// found, and the same question asked twice on one design.
//
// The runs on 5,000 templates and 100,000 candidates exist only when
// KELDRA_BENCH_LONG is set.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "design/design.hpp"

namespace {

using namespace keldra;
using keldra::bench::status_kb;
using keldra::bench::threads_of;

// One benchmark input. costs[i] belongs to candidates[i], so the two must grow together, and a
// null set marks an entry that has not been built yet.
struct Input {
    std::unique_ptr<TemplateSet> set;
    std::vector<Primer> candidates;
    std::vector<double> costs;
};

// Related templates of one gene; candidates of 18 to 24 bases cut from them, a fifth
// with one changed base; costs drawn from [0, 2).
const Input& input(std::size_t templates, std::size_t candidates) {
    // The lock is held through the whole build, so a second caller for the same sizes waits and
    // then finds the finished entry. Returned references stay valid after the lock is released,
    // because a std::map does not move its elements when others are inserted.
    static std::mutex mutex;
    static std::map<std::pair<std::size_t, std::size_t>, Input> inputs;
    const std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty Input for new sizes. Its null set sends the code on to the
    // build; later calls return at the next line.
    Input& in = inputs[{templates, candidates}];
    if (in.set) return in;
    // The seed comes from the sizes alone, for example 1000 * 7 + 20000 = 27000, so the same
    // arguments give the same input in every run. Adding, removing or reordering draws changes
    // everything drawn after them.
    std::mt19937_64 rng(templates * 7 + candidates);
    const std::vector<std::string> texts = bench::related_texts(rng, templates);
    std::vector<Template> list;
    for (std::size_t t = 0; t < templates; ++t)
        list.emplace_back(texts[t], "t" + std::to_string(t), Region{0, texts[t].size()});
    for (std::size_t p = 0; p < candidates; ++p) {
        const std::string& source = texts[rng() % texts.size()];
        // rng() % 7 is 0 to 6, which gives lengths 18 to 24.
        const std::size_t length = 18 + rng() % 7;
        // The start is drawn below size - length, so the piece lies inside the template. This
        // needs templates longer than the candidate; at equal length the remainder would be taken
        // by zero.
        std::string text = source.substr(rng() % (source.size() - length), length);
        if (rng() % 5 == 0) text[rng() % length] = "ACGT"[rng() % 4];
        in.candidates.emplace_back(text, "c");
        // Whole numbers 0 to 1999 divided by 1000 give costs from 0 to 1.999 in steps of 0.001.
        in.costs.push_back(static_cast<double>(rng() % 2000) / 1000.0);
    }
    ThreadPool pool(threads_of(0));
    // Assigned last, since a set that is not null is what marks the entry as ready.
    in.set = std::make_unique<TemplateSet>(std::move(list), &pool, Control{});
    return in;
}

// Both benchmarks take their options from here and differ in the mismatches alone. The search and
// the gate get the same three_prime_mask, and the gate and the design the same cutoff, so a change
// to one should be made to the other.
DesignOptions options_for(std::uint64_t mismatches) {
    DesignOptions o;
    o.search.max_mismatches = mismatches;
    o.search.three_prime_mask = 1;
    o.gate.three_prime_mask = 1;
    o.gate.cutoff = o.cutoff = -11.0;
    o.quality_weight = 0.5;
    o.local.iterations = 20;
    return o;
}

// CPU seconds of the calling thread: its own work and its hand-outs to the
// pool, without the time it waits or is kept off a core.
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall time on the steady clock, in contrast to thread_cpu above, which does not advance while the
// thread waits.
double seconds_since(SteadyClock::time_point from) {
    return std::chrono::duration<double>(SteadyClock::now() - from).count();
}

// Adds up the row counts of a matrix. It is used both for the coverage and for the decided pairs.
std::uint64_t pairs_of(const CoverageMatrix& m) {
    std::uint64_t n = 0;
    for (std::uint64_t r = 0; r < m.rows; ++r) n += m.count(r);
    return n;
}

// Arguments: templates, candidates, mismatches, threads (0 = all). The
// greedy run, local search and summary are the steps of `select`, run one by
// one through the same hooks so that each gets its own time.
void BM_FullDesign(benchmark::State& state) {
    const Input& in = input(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const DesignOptions o = options_for(static_cast<std::uint64_t>(state.range(2)));
    ThreadPool pool(threads_of(state.range(3)));
    bench::LoopClock clock;
    const Control& control = clock.control;
    std::map<std::string, double> seconds;
    double sequential = 0, cpu = 0, wall = 0, calling_cpu = 0;
    std::uint64_t pairs = 0, decided = 0, energies = 0, set_size = 0, covered = 0, replacements = 0;
    bench::ResultHash hash;
    // Taken after the input and the pool exist, and followed by a reset of the peak, so
    // peak_extra_MB is what the design adds on top of them.
    const double base_kb = static_cast<double>(status_kb("VmRSS:"));
    bench::reset_peak();
    // Each phase's time outside parallel loops and its number of loops.
    std::map<std::string, double> outside;
    std::map<std::string, double> loops;
    double outside_before = 0;
    // The count of the ungated pairs is the benchmark's own, not the
    // design's: its seconds are taken out of every figure.
    double excluded = 0, excluded_cpu = 0;
    std::size_t loops_before = 0;
    // The clock's figures run on from start(), so a phase gets the difference from the previous
    // call. If the time outside loops stands at 5 ms after coverage and at 9 ms after greedy, with
    // 1 ms excluded in between, greedy gets (9 - 1) - 5 = 3 ms. It must be called straight after
    // each phase, since anything in between is charged to the next one.
    const auto phase_done = [&](const std::string& name) {
        const double now = clock.outside(clock.wall()) - excluded;
        outside[name] += now - outside_before;
        loops[name] += static_cast<double>(clock.ends.size() - loops_before);
        outside_before = now;
        loops_before = clock.ends.size();
    };
    for (auto _ : state) {
        clock.start();
        const double calling_from = thread_cpu();
        // Set back together with the clock, whose running figures begin again; old values would
        // make the first phase's differences wrong.
        outside_before = 0;
        excluded = excluded_cpu = 0;
        loops_before = 0;
        auto start = SteadyClock::now();
        DesignCoverage d(in.candidates, *in.set, {}, o, pool, control);
        seconds["coverage"] += seconds_since(start);
        phase_done("coverage");
        // Counted before a decide hook has run, so the number describes the pairs as the search
        // found them. It comes after phase_done, and the exclusion takes it out of the greedy
        // phase that would otherwise carry it.
        const auto counting = SteadyClock::now();
        const double counting_cpu = thread_cpu();
        pairs = pairs_of(d.lazy.coverage);
        excluded += seconds_since(counting);
        excluded_cpu += thread_cpu() - counting_cpu;

        // The three hooks refer to the design of this iteration, so they must not be used after d
        // ends. Through them the greedy run and the local search have energies and qualities
        // worked out when they need them.
        const QualityFunction quality = [&](std::uint64_t c, std::uint64_t t) { return d.quality(c, t, pool, control); };
        const PrepareHook prepare = [&](std::uint64_t c, std::span<const std::uint32_t> ts) {
            d.prepare_qualities(c, ts, pool, control);
        };
        const DecideHook decide = [&](std::span<const std::uint64_t> cs, std::span<const std::uint64_t> mask) {
            d.lazy.decide(cs, mask, pool, control);
        };
        std::vector<double> weights;
        // Turns a cost into a weight that falls as the cost rises: cost 0 gives 1, cost 1 about
        // 0.37, and costs below 2 stay above 0.13.
        for (const double c : in.costs) weights.push_back(std::exp(-c));
        GreedyOptions g;
        g.quality_weight = o.quality_weight;
        g.prepare = prepare;
        g.decide = decide;
        start = SteadyClock::now();
        const GreedyResult picked = greedy_select(d.lazy.coverage, weights, {}, quality, g, pool, control);
        seconds["greedy"] += seconds_since(start);
        phase_done("greedy");

        DesignResult r;
        // The picks' order is kept, and the local search starts from this set.
        for (const GreedyPick& p : picked.picks) r.set.push_back(p.candidate);
        LocalSearchOptions local = o.local;
        local.quality_weight = o.quality_weight;
        local.prepare = prepare;
        local.decide = decide;
        start = SteadyClock::now();
        LocalSearchResult improved;
        // With one pick or none the search is skipped. improved then keeps its initial values,
        // which still go into the hash, and the greedy set stands as the result.
        if (r.set.size() > 1) {
            improved = local_search(d.lazy.coverage, in.costs, {}, quality, r.set, local, pool, control);
            r.set = improved.set;
        }
        seconds["local"] += seconds_since(start);
        phase_done("local");

        start = SteadyClock::now();
        // Completes r for the set it already holds; assess below judges the same set in a separate
        // call, and the hash takes in both results.
        d.summarize(r, in.costs, o.subsets, {}, pool, control);
        seconds["summary"] += seconds_since(start);
        phase_done("summary");

        start = SteadyClock::now();
        const DesignResult judged = d.assess(r.set, in.costs, o.subsets, {}, pool, control);
        seconds["assess"] += seconds_since(start);
        phase_done("assess");

        start = SteadyClock::now();
        replacements = 0;
        std::vector<Replacements> offered;
        // Asks once for each position of the set, with the other members left as they are. The
        // answers are kept for the hash.
        for (std::uint64_t p = 0; p < r.set.size(); ++p) {
            offered.push_back(d.replacements(r.set, p, in.costs, {}, 10, pool, control));
            replacements += offered.back().candidates.size();
        }
        seconds["replacements"] += seconds_since(start);
        phase_done("replacements");
        // The wall time is read once so that wall_ms and sequential_ms end at the same moment. The
        // hashing that follows is outside these figures, but the benchmark's own timer is not
        // paused and includes it.
        const double run_wall = clock.wall();
        wall += run_wall - excluded;
        sequential += clock.outside(run_wall) - excluded;
        cpu += clock.cpu() - excluded_cpu;
        calling_cpu += thread_cpu() - calling_from - excluded_cpu;

        // Everything the design answered, in order: the coverage, the
        // greedy picks with their scores, the local search and its
        // counters, the summary, the assessment and the replacements.
        hash = {};
        hash.add_all(d.lazy.coverage.words);
        hash.add_all(d.lazy.decided.words);
        hash.add(d.lazy.energies_computed);
        for (const GreedyPick& p : picked.picks) {
            hash.add(p.candidate);
            // Floating-point values are hashed by their bits, so a difference in the last digit
            // shows, as it can arise when threads add numbers in another order.
            hash.add(std::bit_cast<std::uint64_t>(p.gain));
            hash.add(p.new_templates);
            hash.add(p.covered);
        }
        hash.add(static_cast<std::uint64_t>(picked.stop));
        hash.add(picked.coverable);
        hash.add(picked.evaluations);
        hash.add_all(improved.set);
        // The list needs one type for its elements, hence the conversion of the flag to a 64-bit
        // integer.
        for (const std::uint64_t v : {improved.covered, improved.iterations, improved.improvements,
                                      improved.dropped, improved.swaps, std::uint64_t{improved.interrupted}})
            hash.add(v);
        hash.add(std::bit_cast<std::uint64_t>(improved.cost));
        hash.add(std::bit_cast<std::uint64_t>(improved.quality));
        // The cast gives both pointers the same type, which the braced list needs: r can be
        // changed and judged is const.
        for (const DesignResult* x : {static_cast<const DesignResult*>(&r), &judged}) {
            hash.add_all(x->set);
            hash.add_all(x->covered);
            hash.add(x->bound.bound);
            hash.add_all(x->bound.templates);
            for (const SubsetResult& sub : x->subsets) {
                hash.add_all(sub.members);
                hash.add(std::bit_cast<std::uint64_t>(sub.merit));
            }
            hash.add(std::bit_cast<std::uint64_t>(x->cost));
        }
        for (const Replacements& x : offered) {
            hash.add(std::uint64_t{x.needed});
            hash.add_all(x.candidates);
        }

        // Read at the end, so these show how much of the matrix and how many energies the whole
        // run needed. With pairs, they tell how much work the lazy gate avoided.
        decided = pairs_of(d.lazy.decided);
        energies = d.lazy.energies_computed;
        set_size = r.set.size();
        covered = static_cast<std::uint64_t>(std::count(judged.covered.begin(), judged.covered.end(), true));
    }
    for (const auto& [name, s] : seconds)
        state.counters[name + "_ms"] = 1000.0 * s / static_cast<double>(state.iterations());
    for (const auto& [name, s] : outside)
        state.counters[name + "_seq_ms"] = 1000.0 * s / static_cast<double>(state.iterations());
    for (const auto& [name, n] : loops) state.counters[name + "_loops"] = n / static_cast<double>(state.iterations());
    state.counters["wall_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
    state.counters["sequential_ms"] = 1000.0 * sequential / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
    state.counters["calling_cpu_ms"] = 1000.0 * calling_cpu / static_cast<double>(state.iterations());
    state.counters["threads"] = static_cast<double>(pool.size());
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["decided"] = static_cast<double>(decided);
    state.counters["energies"] = static_cast<double>(energies);
    // An input without pairs would divide by zero, so it is reported as 0.
    state.counters["energies_per_pair"] = pairs == 0 ? 0.0 : static_cast<double>(energies) / static_cast<double>(pairs);
    state.counters["set"] = static_cast<double>(set_size);
    state.counters["covered"] = static_cast<double>(covered);
    state.counters["replacements"] = static_cast<double>(replacements);
    // Both sizes are in kB, so the difference divided by 1024 is in MB.
    state.counters["peak_extra_MB"] = (static_cast<double>(status_kb("VmHWM:")) - base_kb) / 1024.0;
    state.SetLabel("hash " + hash.hex());
}

// The same `select` twice on one design: the second call finds every row it
// needs decided and every quality it needs cached.
void BM_DesignTwice(benchmark::State& state) {
    const Input& in = input(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const DesignOptions o = options_for(static_cast<std::uint64_t>(state.range(2)));
    ThreadPool pool(threads_of(state.range(3)));
    const Control control;
    double first = 0, second = 0;
    // A default target, passed below as a span of one element. select therefore answers with a
    // list whose entry 0 belongs to it.
    const DesignTarget all;
    for (auto _ : state) {
        // A new design in each iteration, so the first call starts with nothing left over from an
        // earlier iteration.
        DesignCoverage d(in.candidates, *in.set, {}, o, pool, control);
        auto start = SteadyClock::now();
        const auto a = d.select(in.costs, o, {&all, 1}, pool, control);
        first += seconds_since(start);
        start = SteadyClock::now();
        const auto b = d.select(in.costs, o, {&all, 1}, pool, control);
        second += seconds_since(start);
        // What the first call left in the design must not change the answer. If the chosen sets
        // differ, the benchmark is reported as failed instead of giving a time.
        if (a[0].set != b[0].set) state.SkipWithError("the second answer differs");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["first_ms"] = 1000.0 * first / n;
    state.counters["second_ms"] = 1000.0 * second / n;
    // Well below 1 when the second call profits from what the first one left behind.
    state.counters["second_over_first"] = first > 0 ? second / first : 0.0;
}

// Registers 3 mismatch settings times 5 thread counts, 15 runs, and with the long runs 3 times 3
// more. This happens while the benchmarks are registered, before main, so the variable must be in
// the environment when the program starts; any value counts, even an empty one.
void design_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"templates", "candidates", "mm", "threads"});
    for (const std::int64_t mm : {0, 1, 2})
        for (const std::int64_t threads : {1, 2, 4, 8, 0}) b->Args({1000, 20000, mm, threads});
    if (std::getenv("KELDRA_BENCH_LONG") != nullptr)
        for (const std::int64_t mm : {0, 1, 2})
            for (const std::int64_t threads : {1, 8, 0}) b->Args({5000, 100000, mm, threads});
}

BENCHMARK(BM_FullDesign)->Apply(design_sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Fewer sizes than for the full design, all on 8 threads, since the comparison is between two
// calls and not between thread counts.
void twice_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"templates", "candidates", "mm", "threads"});
    b->Args({1000, 20000, 1, 8});
    b->Args({1000, 20000, 2, 8});
    if (std::getenv("KELDRA_BENCH_LONG") != nullptr) b->Args({5000, 100000, 2, 8});
}

// One iteration holds both calls, so the reported time covers building the design and the two
// selections together; the counters give the calls apart.
BENCHMARK(BM_DesignTwice)
    ->Apply(twice_sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
