// String properties of random 20-mers in the core alone, without R: one
// sequence at a time, and 10^6 of them on the pool as the entry point runs
// them (chunks of 1024, labels made beforehand).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/string_properties.hpp"
#include "core/thread_pool.hpp"

namespace {

const std::vector<std::string>& random_20mers() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 random(20);
        std::vector<std::string> out(1000000, std::string(20, 'A'));
        for (std::string& s : out)
            for (char& c : s) c = "ACGT"[random() & 3];
        return out;
    }();
    return texts;
}

void BM_StringProperties20mer(benchmark::State& state) {
    const std::vector<std::string>& texts = random_20mers();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keldra::string_properties(texts[i], "sequence"));
        if (++i == texts.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringProperties20mer);

// Argument: threads (0 = all). One iteration is 10^6 sequences.
void BM_StringPropertiesPool(benchmark::State& state) {
    const std::vector<std::string>& texts = random_20mers();
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = state.range(0) == 0 ? hardware : static_cast<unsigned>(state.range(0));
    std::vector<std::string> labels(texts.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = "sequence " + std::to_string(i + 1);
    std::vector<keldra::StringProperties> out(texts.size());
    keldra::ThreadPool pool(threads);
    keldra::Control control;
    const keldra::ThreadPool::Body body = [&](const keldra::Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) out[i] = keldra::string_properties(texts[i], labels[i]);
    };
    for (auto _ : state) pool.parallel_for(texts.size(), 1024, body, control);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.counters["threads"] = threads;
}
BENCHMARK(BM_StringPropertiesPool)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
