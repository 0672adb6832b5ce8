// Cost of the pool itself: empty chunk bodies, and starting a pool.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/thread_pool.hpp"

namespace {

unsigned all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Arguments: chunk size, threads (0 = all). Items processed = chunks * chunk.
void BM_PoolPerChunk(benchmark::State& state) {
    const auto chunk = static_cast<std::uint64_t>(state.range(0));
    const unsigned threads = state.range(1) == 0 ? all_threads() : static_cast<unsigned>(state.range(1));
    keldra::ThreadPool pool(threads);
    keldra::Control control;
    control.poll_ms = 50;
    const std::uint64_t chunks = 4096;
    const keldra::ThreadPool::Body body = [](const keldra::Chunk& c) { benchmark::DoNotOptimize(c.begin); };
    for (auto _ : state) pool.parallel_for(chunks * chunk, chunk, body, control);
    state.counters["chunk_ns"] = benchmark::Counter(static_cast<double>(chunks) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolPerChunk)
    ->ArgsProduct({{1, 16, 256}, {1, 8, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Arguments: threads (0 = all). Back-to-back loops of one empty chunk a
// worker: the start and end of a loop, which operations that run one short
// loop a batch (the clustering's look-ups) pay every batch.
void BM_PoolLoop(benchmark::State& state) {
    const unsigned threads = state.range(0) == 0 ? all_threads() : static_cast<unsigned>(state.range(0));
    keldra::ThreadPool pool(threads);
    keldra::Control control;
    control.poll_ms = 50;
    const keldra::ThreadPool::Body body = [](const keldra::Chunk& c) { benchmark::DoNotOptimize(c.begin); };
    for (auto _ : state) pool.parallel_for(threads, 1, body, control);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolLoop)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PoolStartup(benchmark::State& state) {
    const unsigned threads = state.range(0) == 0 ? all_threads() : static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        keldra::ThreadPool pool(threads);
        benchmark::DoNotOptimize(pool.size());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolStartup)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
