// Melting temperatures of 20-mers on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "thermo/oligotm.hpp"

namespace {

std::vector<std::string> twenty_mers() {
    std::mt19937 random(20);
    std::uniform_int_distribution<int> base(0, 3);
    std::vector<std::string> seqs(1024, std::string(20, 'A'));
    for (std::string& s : seqs)
        for (char& c : s) c = "ACGT"[base(random)];
    return seqs;
}

// Arguments: salt correction, annealing temperature (0 = none). Correction 1
// without annealing temperature is how melting temperatures fall back on it.
void BM_Oligotm20(benchmark::State& state) {
    const std::vector<std::string> seqs = twenty_mers();
    const auto correction = static_cast<int>(state.range(0));
    const auto annealing = static_cast<double>(state.range(1));
    std::size_t i = 0;
    for (auto _ : state) {
        const keldra::TmResult r = keldra::oligotm(seqs[i].c_str(), 50, 50, 1.5, 0.6, 0, 0.6, 0, 1, correction,
                                                   annealing);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % seqs.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Oligotm20)->Args({1, 0})->Args({2, 0})->Args({1, 55})->Unit(benchmark::kNanosecond);

} // namespace
