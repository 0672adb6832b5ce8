// The off-target check of 20 to 200 primers on one long background sequence,
// both strands: random sequence, or repeats of related templates; 0 to 3
// mismatches; with and without energies and 3'-stretch sites. And the
// preparation of the strands against the checks that reuse them.
//
// The 100 Mb runs exist only when KELDRA_BENCH_LONG is set:
// KELDRA_BENCH_LONG=1 keldra_bench --benchmark_filter=BM_OffTarget
// Without it the same runs use 4 Mb.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "bench_support.hpp"
#include "core/errors.hpp"
#include "offtarget/offtarget.hpp"
#include "thermo/conditions.hpp"

namespace {

using namespace keldra;
using namespace keldra::bench;

std::int64_t megabases() { return std::getenv("KELDRA_BENCH_LONG") != nullptr ? 100 : 4; }

// One background sequence and 200 primers in PCR pairs: a primer read on the
// plus strand and, 100 to 1,000 bases downstream, one read on the minus strand.
// The background has no allowed region, so no site is on target and every
// pair that binds forms a product.
struct Background {
    std::string text;
    std::unique_ptr<TemplateSet> plus;
    std::unique_ptr<TemplateSet> minus;
    std::vector<Primer> primers;
    std::vector<Strand> strands;
};

// Kind 0: random bases. Kind 1: copies of 64 variants (6 % substitutions)
// of one 2,000-base gene, each copy with 2 % substitutions of its own;
// the primers come from the gene.
std::string background_text(int kind, std::uint64_t length, std::mt19937_64& rng, std::string& gene) {
    if (kind == 0) return random_bases(rng, length);
    gene = random_bases(rng, 2000);
    std::vector<std::string> family;
    for (int v = 0; v < 64; ++v) family.push_back(mutate(rng, gene, 0.06, 0.0));
    std::string text;
    text.reserve(length + gene.size());
    while (text.size() < length) text += mutate(rng, family[rng() % family.size()], 0.02, 0.0);
    text.resize(length);
    return text;
}

std::vector<Template> strand_of(const std::string& text, bool minus) {
    std::vector<Template> list;
    list.emplace_back(minus ? reverse_complement(text, "background") : text, "background", Region{0, 0});
    return list;
}

void prepare(Background& b, ThreadPool& pool) {
    b.plus = std::make_unique<TemplateSet>(strand_of(b.text, false), &pool, Control{});
    b.minus = std::make_unique<TemplateSet>(strand_of(b.text, true), &pool, Control{});
}

const Background& background(int kind) {
    static std::mutex mutex;
    static std::map<int, Background> inputs;
    const std::lock_guard<std::mutex> lock(mutex);
    Background& b = inputs[kind];
    if (b.plus) return b;
    std::mt19937_64 rng(static_cast<std::uint64_t>(17 + kind));
    std::string gene;
    b.text = background_text(kind, static_cast<std::uint64_t>(megabases()) * 1'000'000, rng, gene);
    const std::string& source = kind == 0 ? b.text : gene;
    for (int pair = 0; pair < 100; ++pair) {
        const std::size_t first = 18 + rng() % 7, second = 18 + rng() % 7;
        const std::size_t x = rng() % (source.size() - 1100);
        const std::size_t y = x + first + 100 + rng() % 900;
        b.primers.emplace_back(source.substr(x, first), "fw");
        b.primers.emplace_back(reverse_complement(source.substr(y, second), "rev"), "rev");
        b.strands.push_back(Strand::plus);
        b.strands.push_back(Strand::minus);
    }
    ThreadPool pool(threads_of(0));
    prepare(b, pool);
    return b;
}

// Energy modes: 0 none, 1 judged by energy, 2 judged by energy with sites of
// a paired 3' stretch of 12 bases.
OffTargetRules rules_of(std::int64_t mismatches, std::int64_t energy, int kind) {
    OffTargetRules rules;
    rules.search.max_mismatches = static_cast<std::uint64_t>(mismatches);
    rules.summarize = true;
    // Repeats hold a site of every primer in nearly every copy: a larger list,
    // whose binding part must fit a summary.
    if (kind == 1) {
        rules.max_sites = 4'000'000;
        rules.binding_mismatches = 0;
    }
    if (energy > 0)
        rules.energy = SiteEnergyRules{thermo_conditions(PcrConditions{0, 0.0015, 0.05, 0, 0.0008, 2e-7, 0},
                                                         body_temperature),
                                       -10.0, energy == 2 ? 12u : 0u};
    return rules;
}

// Every field of the report, in order, so that runs before and after a
// change and at every thread count can be compared.
std::string report_hash(const OffTargetReport& r) {
    ResultHash hash;
    const auto energy = [&](const std::optional<double>& e) {
        hash.add(e.has_value());
        if (e) hash.add(std::bit_cast<std::uint64_t>(*e));
    };
    hash.add(r.sites.size());
    for (const StrandSite& s : r.sites) {
        for (std::uint64_t v : {std::uint64_t{s.primer}, std::uint64_t{s.template_index},
                                static_cast<std::uint64_t>(s.strand), std::uint64_t{s.start}, std::uint64_t{s.end},
                                s.mismatch_mask})
            hash.add(v);
        for (bool b : {s.on_target, s.in_product, s.wrong_length, s.binds, s.keeps_amino_acids}) hash.add(b);
        energy(s.free_energy);
    }
    hash.add(r.products.size());
    for (const Product& p : r.products) {
        for (std::uint32_t v : {p.plus_site, p.minus_site, p.length, p.mismatches}) hash.add(v);
        energy(p.free_energy);
    }
    hash.add(r.product_count);
    hash.add(r.summarized);
    hash.add(r.mismatch_classes);
    hash.add_all(r.counts);
    return hash.hex();
}

void report(benchmark::State& state, const OffTargetReport& r, std::size_t threads, double base_kb) {
    state.SetLabel("hash " + report_hash(r));
    const double counted = static_cast<double>(std::accumulate(r.counts.begin(), r.counts.end(), std::uint64_t{0}));
    state.counters["sites_found"] = counted;
    state.counters["sites_held"] = static_cast<double>(r.sites.size());
    state.counters["sites_per_s"] = benchmark::Counter(counted, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["products"] = static_cast<double>(r.product_count);
    state.counters["summarized"] = r.summarized ? 1 : 0;
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["peak_extra_MB"] = (static_cast<double>(status_kb("VmHWM:")) - base_kb) / 1024.0;
}

// Arguments: background (0 random, 1 repeats), primers, mismatches, energy
// mode, threads (0 = all).
void BM_OffTarget(benchmark::State& state) {
    const Background& b = background(static_cast<int>(state.range(0)));
    const auto n = static_cast<std::size_t>(state.range(1));
    const std::span<const Primer> primers(b.primers.data(), n);
    const std::span<const Strand> strands(b.strands.data(), n);
    const OffTargetRules rules = rules_of(state.range(2), state.range(3), static_cast<int>(state.range(0)));
    ThreadPool pool(threads_of(state.range(4)));
    const double base_kb = static_cast<double>(status_kb("VmRSS:"));
    reset_peak();
    OffTargetReport r;
    bool refused = false;
    bench::LoopClock clock;
    double sequential = 0, cpu = 0;
    for (auto _ : state) {
        try {
            clock.start();
            r = check_off_targets(primers, strands, *b.plus, *b.minus, rules, pool, clock.control);
            sequential += clock.outside(clock.wall());
            cpu += clock.cpu();
        } catch (const ResultTooLarge& e) {
            // The site limit holds: reported as this run's outcome.
            state.SkipWithError(e.what());
            refused = true;
            break;
        }
    }
    if (refused) return;
    report(state, r, pool.size(), base_kb);
    state.counters["sequential_ms"] = 1000 * sequential / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OffTarget)
    ->ArgNames({"repeats", "primers", "mm", "energy", "threads"})
    ->ArgsProduct({{0, 1}, {20, 200}, {0, 3}, {0, 1, 2}, {1, 2, 4, 8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Strands prepared once from the text, then five checks on them, all
// threads. Arguments: background, mismatches.
void BM_OffTargetPrepared(benchmark::State& state) {
    const Background& source = background(static_cast<int>(state.range(0)));
    const OffTargetRules rules = rules_of(state.range(1), 0, static_cast<int>(state.range(0)));
    ThreadPool pool(threads_of(0));
    double prepare_s = 0, check_s = 0;
    for (auto _ : state) {
        Background b;
        b.text = source.text;
        const auto t0 = SteadyClock::now();
        prepare(b, pool);
        const auto t1 = SteadyClock::now();
        for (int k = 0; k < 5; ++k) {
            const OffTargetReport r =
                check_off_targets(source.primers, source.strands, *b.plus, *b.minus, rules, pool, Control{});
            benchmark::DoNotOptimize(r.product_count);
        }
        const auto t2 = SteadyClock::now();
        prepare_s += std::chrono::duration<double>(t1 - t0).count();
        check_s += std::chrono::duration<double>(t2 - t1).count() / 5;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = 1000 * prepare_s / runs;
    state.counters["check_ms"] = 1000 * check_s / runs;
    state.counters["prepare_per_check"] = prepare_s / check_s;
}
BENCHMARK(BM_OffTargetPrepared)
    ->ArgNames({"repeats", "mm"})
    ->ArgsProduct({{0, 1}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
