// The quick binding energy and the binding gate at design size: 1,000
// related templates of 2 kb, 1,000 primers of 18 to 25 bases, up to 3
// mismatches. The gate runs as the site filter of the best-by-region query,
// as the binding-site entry point uses it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "search/binding_gate.hpp"
#include "search/bound_energy.hpp"
#include "search/sites.hpp"
#include "thermo_strands.hpp"

namespace {

using namespace keldra;

// The standard lets hardware_concurrency return 0 when the count is unknown; the fallback to 1
// keeps the pools and the per-worker arrays sized from this value from being empty.
unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// One generator step per base, so a fixed seed and call order give the same string on every run.
std::string random_bases(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// 1 to 3 % substitutions and 0.1 % ambiguity codes from one ancestor; primers
// taken from the templates with 0 to 3 changes.
struct GateInput {
    // Kept beside the set because the primers are cut from these strings and BM_BindingSitesPhases
    // builds its own templates from them again.
    std::vector<std::string> texts;
    // Doubles as the sign that the input is built: it stays null until the last step of
    // gate_input.
    std::unique_ptr<TemplateSet> set;
    std::vector<Primer> primers;
};

// Builds the input on the first call, under the lock, and hands the same object to every later
// caller. The fixed seed makes runs comparable, and changing the order of the random draws changes
// all the data after that point.
const GateInput& gate_input() {
    static std::mutex mutex;
    static GateInput in;
    const std::lock_guard<std::mutex> lock(mutex);
    if (in.set) return in;
    std::mt19937_64 rng(3107);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::string ancestor = random_bases(rng, 2000);
    std::vector<Template> list;
    for (std::size_t t = 0; t < 1000; ++t) {
        std::string text = ancestor;
        const double rate = 0.01 + 0.02 * u(rng);
        for (char& c : text) {
            const double r = u(rng);
            // One draw picks among three outcomes by adjoining ranges. With a rate of 0.02, r =
            // 0.0005 gives an ambiguity code, r = 0.015 a redrawn base, and r = 0.5 keeps the
            // ancestor's base. A redraw can return the base already there, so about three quarters
            // of the redraws change an unambiguous ancestor base.
            if (r < 0.001) c = "RYKMSWN"[rng() % 7];
            else if (r < 0.001 + rate) c = "ACGT"[rng() % 4];
        }
        in.texts.push_back(text);
        list.emplace_back(text, "t" + std::to_string(t), Region{0, text.size()});
    }
    for (std::size_t p = 0; p < 1000; ++p) {
        const std::string& source = in.texts[rng() % in.texts.size()];
        const std::size_t length = 18 + rng() % 8;
        // The start is below size - length, so the slice always fits: for 2,000 bases and a length
        // of 25 it runs from 0 to 1,974. The slice may carry ambiguity codes over from its
        // template.
        std::string text = source.substr(rng() % (source.size() - length), length);
        // Up to three redraws, which may hit one position twice or return the same base, so a
        // primer differs from its source in at most 3 places, the limit design_rules allows.
        for (std::size_t k = rng() % 4; k > 0; --k) text[rng() % length] = "ACGT"[rng() % 4];
        in.primers.emplace_back(text, "p");
    }
    ThreadPool pool(all_threads());
    in.set = std::make_unique<TemplateSet>(std::move(list), &pool, Control{});
    return in;
}

SearchRules design_rules() {
    SearchRules rules;
    rules.max_mismatches = 3;
    rules.max_n = 2;
    rules.region_rule = RegionRule::within;
    return rules;
}

constexpr double cutoff = -16;  // kcal/mol: many sites need the full energy
constexpr double penalty = 0.6;

using Codes = std::vector<std::vector<std::uint8_t>>;

// 4,096 sites in turn, so that the walk's branches see varied sites.
void time_quick_energies(benchmark::State& state, const Codes& primers, const Codes& sites) {
    const ThermoConditions c = thermo_test::standard_conditions();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bound_energy(primers[i], sites[i], c));
        // The mask wraps 4,095 back to 0 without a division. It relies on both lists holding
        // exactly 4,096 entries; a shorter list would be read past its end.
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundEnergy(benchmark::State& state) {
    std::mt19937_64 rng(20);
    Codes primers, sites;
    for (int i = 0; i < 4096; ++i) {
        std::string p = random_bases(rng, 20), s = p;
        // The site starts as a copy of the primer and gets 0 to 3 redraws. Repeated positions and
        // unchanged bases make the real number of mismatches at most that, unlike the exact count
        // in the next benchmark.
        for (std::size_t k = rng() % 4; k > 0; --k) s[rng() % 20] = "ACGT"[rng() % 4];
        primers.push_back(base_masks(p, "p"));
        sites.push_back(base_masks(s, "s"));
    }
    time_quick_energies(state, primers, sites);
}
BENCHMARK(BM_BoundEnergy);

// The same 20-mer sites with exactly the given number of mismatches, at
// random places: each mismatch ends a helix or costs a bridge.
void BM_BoundEnergyMismatches(benchmark::State& state) {
    const int mismatches = static_cast<int>(state.range(0));
    std::mt19937_64 rng(21);
    Codes primers, sites;
    for (int i = 0; i < 4096; ++i) {
        std::string p = random_bases(rng, 20), s = p;
        for (int placed = 0; placed < mismatches;) {
            const std::size_t at = rng() % 20;
            // A position that already differs is skipped and not counted, so the loop ends with
            // exactly the asked number of distinct mismatches. It would never end for more than
            // 20, the length of the primer.
            if (s[at] != p[at]) continue;
            do s[at] = "ACGT"[rng() % 4]; while (s[at] == p[at]);
            ++placed;
        }
        primers.push_back(base_masks(p, "p"));
        sites.push_back(base_masks(s, "s"));
    }
    time_quick_energies(state, primers, sites);
}
BENCHMARK(BM_BoundEnergyMismatches)->DenseRange(0, 4)->ArgName("mismatches");

// Mode 0: no gate (a filter that only counts); 1: the 3' end and the quick
// estimate decide alone; 2: the whole gate, full energies included.
void BM_GateSites(benchmark::State& state) {
    const GateInput& in = gate_input();
    const int mode = static_cast<int>(state.range(0));
    const unsigned threads = state.range(1) > 0 ? static_cast<unsigned>(state.range(1)) : all_threads();
    ThreadPool pool(threads);
    const ThermoConditions c = thermo_test::standard_conditions();
    GateCounts counts;
    double judged = 0, reported = 0, quick_tables = 0, sequential = 0, cpu = 0;
    bench::ResultHash hash;
    bench::LoopClock clock;
    for (auto _ : state) {
        clock.start();
        // A new gate for each iteration, so no estimate kept from an earlier one speeds up the
        // next. It is built after the clock starts and in every mode, so its set-up is part of
        // each mode's time.
        BindingGate gate(in.primers, *in.set, c, GateRules{cutoff, penalty, 1}, threads, nullptr);
        // Each worker counts in its own slot, eight 64-bit words (64 bytes) from the next. That
        // needs no atomics and keeps the workers from slowing each other through a shared 64-byte
        // cache line.
        std::vector<std::uint64_t> calls(threads * 8);
        SiteFilter filter = [&](unsigned w, const Match& m) {
            ++calls[w * 8];
            if (mode == 0) return true;
            if (mode == 2) return gate.passes(w, m);
            const Primer& p = in.primers[m.primer_index];
            // The 1 matches the last value given to GateRules above; the two must change together,
            // or modes 1 and 2 would judge the 3' end by different rules.
            if (m.mismatch_mask & required_positions(1, p.length)) return false;
            return gate.thresholds[m.primer_index] >= gate.energy(w, m, std::numeric_limits<double>::infinity());
        };
        const auto sites = find_best_by_region(in.primers, *in.set, design_rules(), RegionRule::within, pool,
                                               ~std::uint64_t{0}, filter, clock.control, SearchMethod::automatic);
        sequential += clock.outside(clock.wall());
        cpu += clock.cpu();
        reported += static_cast<double>(sites.size());
        // The sites the gate let through, in order, and its counts.
        hash = {};
        for (const RegionSite& r : sites) {
            hash.add(r.site.primer_index);
            hash.add(r.site.template_index);
            hash.add(r.site.start);
            hash.add(r.site.mismatch_mask);
            hash.add(r.in_region);
        }
        for (std::size_t w = 0; w < threads; ++w) judged += static_cast<double>(calls[w * 8]);
        const GateCounts g = gate.counts();
        counts.rejected_positions += g.rejected_positions;
        counts.simple_passes += g.simple_passes;
        counts.energies_computed += g.energies_computed;
        counts.energies_reused += g.energies_reused;
        for (const auto& w : gate.workers) quick_tables += static_cast<double>(w.cache.size());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sites_judged_per_s"] = benchmark::Counter(judged, benchmark::Counter::kIsRate);
    state.counters["judged"] = judged / n;
    state.counters["reported"] = reported / n;
    state.counters["sequential_ms"] = 1000 * sequential / n;
    state.counters["cpu_ms"] = 1000 * cpu / n;
    state.counters["threads"] = threads;
    state.SetLabel("hash " + hash.hex());
    if (mode != 0) {
        // Each quick estimate that was not memoised added one table entry
        // (no table reached its limit here).
        const double quick = judged - static_cast<double>(counts.rejected_positions);
        state.counters["quick_table_hit_rate"] = quick > 0 ? 1 - quick_tables / quick : 0;
    }
    if (mode == 2) {
        // Both figures are totals over all iterations, as judged is, so their ratios need no
        // division by n. With 1,000 sites judged, 300 energies computed and 100 reused,
        // full_per_site is 0.4 and shared_reuse 0.25.
        const double full = static_cast<double>(counts.energies_computed + counts.energies_reused);
        state.counters["full_per_site"] = full / judged;
        state.counters["full_computed"] = static_cast<double>(counts.energies_computed) / n;
        state.counters["shared_reuse"] = full > 0 ? static_cast<double>(counts.energies_reused) / full : 0;
    }
}
BENCHMARK(BM_GateSites)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8, 0}})
    ->ArgNames({"mode", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The core side of the binding-site entry point on the same input: template
// construction and set (conversion), the search with and without the gate.
void BM_BindingSitesPhases(benchmark::State& state) {
    const GateInput& in = gate_input();
    const unsigned threads = all_threads();
    ThreadPool pool(threads);
    const ThermoConditions c = thermo_test::standard_conditions();
    double convert = 0, search = 0, gated = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        std::vector<Template> list(in.texts.size());
        // The list is sized beforehand and each index belongs to one chunk, so the workers fill it
        // without a lock.
        pool.parallel_for(list.size(), 16, [&](const Chunk& chunk) {
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i)
                list[i] = Template(in.texts[i], "t", Region{0, in.texts[i].size()});
        }, Control{});
        const TemplateSet set(std::move(list), &pool, Control{});
        auto t1 = SteadyClock::now();
        // The empty filter makes this the plain search. The call below differs only in its filter,
        // so the two times can be compared directly.
        benchmark::DoNotOptimize(find_best_by_region(in.primers, set, design_rules(), RegionRule::within, pool,
                                                     ~std::uint64_t{0}, {}, Control{}, SearchMethod::automatic));
        auto t2 = SteadyClock::now();
        // Built after t2, so the gate's set-up counts towards search_with_gate_ms and not towards
        // the plain search.
        BindingGate gate(in.primers, set, c, GateRules{cutoff, penalty, 1}, threads, nullptr);
        SiteFilter filter = [&](unsigned w, const Match& m) { return gate.passes(w, m); };
        benchmark::DoNotOptimize(find_best_by_region(in.primers, set, design_rules(), RegionRule::within, pool,
                                                     ~std::uint64_t{0}, filter, Control{}, SearchMethod::automatic));
        auto t3 = SteadyClock::now();
        convert += std::chrono::duration<double>(t1 - t0).count();
        search += std::chrono::duration<double>(t2 - t1).count();
        gated += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["convert_ms"] = 1000 * convert / n;
    state.counters["search_ms"] = 1000 * search / n;
    state.counters["search_with_gate_ms"] = 1000 * gated / n;
}
BENCHMARK(BM_BindingSitesPhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
