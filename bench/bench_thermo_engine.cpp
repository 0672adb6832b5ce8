// Duplexes and folds through the front end, on random strands and on
// perfectly complementary ones, on one thread and on many at once.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thermo/duplex.hpp"
#include "thermo_strands.hpp"

namespace {

using thermo_test::random_strand;

// Also the modulus of the loops below, which index the strand sets without a bounds check, so the
// helpers have to return at least this many strands or pairs.
constexpr int strands_per_set = 64;

// Parallel lists: `first[i]` is always run against `second[i]`, so both have to keep the same
// length and order.
struct Pairs {
    std::vector<std::string> first;
    std::vector<std::string> second;
};

// Random partners, or the strands' reverse complements.
Pairs make_pairs(int length, bool complementary) {
    Pairs p;
    for (auto& [s, t] : thermo_test::benchmark_pairs(length, complementary)) {
        p.first.push_back(std::move(s));
        p.second.push_back(std::move(t));
    }
    return p;
}

// Arguments: length, complementary (0 or 1).
void BM_Duplex(benchmark::State& state) {
    // The benchmark library runs this function once on every thread, so each thread builds its own
    // strands, before the timed loop starts.
    const Pairs p = make_pairs(static_cast<int>(state.range(0)), state.range(1) != 0);
    const keldra::ThermoConditions c = thermo_test::standard_conditions();
    // Threads start 7 places apart, so that they work on different strands at the same moment:
    // thread 3 starts at 21, thread 10 at 70 % 64 = 6. As 7 and 64 share no factor, the first 64
    // threads all start at different places.
    std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const std::size_t i = k++ % strands_per_set;
        benchmark::DoNotOptimize(keldra::duplex(p.first[i], p.second[i], c, keldra::Alignment::any));
    }
    state.SetItemsProcessed(state.iterations());
}

// Arguments as for `BM_Duplex`; here the second one chooses the kind of fold.
void BM_Hairpin(benchmark::State& state) {
    const std::vector<std::string> folds = thermo_test::benchmark_folds(static_cast<int>(state.range(0)), state.range(1) != 0);
    const keldra::ThermoConditions c = thermo_test::standard_conditions();
    std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const std::size_t i = k++ % strands_per_set;
        benchmark::DoNotOptimize(keldra::hairpin(folds[i], c));
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: length. The partners are always complementary, and the registration below asks for no
// threads, so the walk starts at 0.
void BM_DuplexDrawn(benchmark::State& state) {
    const Pairs p = make_pairs(static_cast<int>(state.range(0)), true);
    const keldra::ThermoConditions c = thermo_test::standard_conditions();
    std::size_t k = 0;
    for (auto _ : state) {
        const std::size_t i = k++ % strands_per_set;
        benchmark::DoNotOptimize(keldra::duplex_drawn(p.first[i], p.second[i], c));
    }
    state.SetItemsProcessed(state.iterations());
}

// A primer against a long target, as the off-target and binding checks do.
// Arguments: target length, target first (0 or 1; a duplex whose second
// strand must end paired is aligned that way round).
void BM_DuplexOnTarget(benchmark::State& state) {
    // The seed is fixed and the primer drawn before the target, so every target length and both
    // orders time the same primer.
    std::mt19937 rng(17);
    const std::string primer = random_strand(rng, 20);
    const std::string target = random_strand(rng, static_cast<int>(state.range(0)));
    const bool target_first = state.range(1) != 0;
    const std::string& first = target_first ? target : primer;
    const std::string& second = target_first ? primer : target;
    const keldra::ThermoConditions c = thermo_test::standard_conditions();
    for (auto _ : state) benchmark::DoNotOptimize(keldra::duplex(first, second, c, keldra::Alignment::any));
    state.SetItemsProcessed(state.iterations());
}

int all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

void lengths(benchmark::internal::Benchmark* b) {
    for (int length : {18, 20, 25, 35, 60})
        for (int complementary : {0, 1}) b->Args({length, complementary});
}

// Eight argument pairs, each at three or four thread counts.
void scaling(benchmark::internal::Benchmark* b) {
    for (int length : {18, 25, 35, 60})
        for (int complementary : {0, 1}) b->Args({length, complementary});
    b->Threads(1)->Threads(4)->Threads(8);
    // With exactly 8 hardware threads this would register the 8-thread run twice.
    if (all_threads() > 8) b->Threads(all_threads());
}

BENCHMARK(BM_Duplex)->Apply(lengths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hairpin)->Apply(lengths)->Unit(benchmark::kMicrosecond);
// Wall time, since CPU time would not show threads waiting for one another.
BENCHMARK(BM_Duplex)->Apply(scaling)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hairpin)->Apply(scaling)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DuplexDrawn)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DuplexOnTarget)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
