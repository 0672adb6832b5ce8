// The machine's memory ceilings, for the operations that wait on memory,
// and its compute ceiling, for those that do not, through the thread pool
// the operations use: the streaming bandwidth (each
// worker copies its own slice of one large buffer into another, many times
// the last-level cache) and the rate of independent reads of random cache
// lines, which bounds work made of hash-table and index look-ups; and the
// rate of register-only work, which no shared cache or memory slows, so that
// its speed-up over threads is the most any operation can reach on this
// machine as it is shared at the moment (a virtual machine's cores may share
// physical ones). Bytes
// moved count the read and the write of every byte (a write-allocate read
// of the target, where the hardware does one, is not counted, so the figure
// is a lower bound of the traffic).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "core/thread_pool.hpp"

namespace {

using namespace keldra;

// 512 MB each way: far beyond any cache, small enough for a shared machine.
constexpr std::uint64_t buffer_bytes = std::uint64_t{512} << 20;
constexpr std::uint64_t slice_bytes = std::uint64_t{1} << 20;

// Arguments: threads (0 = all).
void BM_StreamCopy(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    const std::uint64_t slices = buffer_bytes / slice_bytes;
    std::vector<unsigned char> from(buffer_bytes), to(buffer_bytes);
    // Every page faulted in and distinct before the timing, by the workers
    // that copy it later.
    const auto copy = [&](const Chunk& c) {
        for (std::uint64_t s = c.begin; s < c.end; ++s)
            std::memcpy(to.data() + s * slice_bytes, from.data() + s * slice_bytes, slice_bytes);
    };
    pool.parallel_for(slices, slices / threads + 1, [&](const Chunk& c) {
        for (std::uint64_t s = c.begin; s < c.end; ++s)
            std::memset(from.data() + s * slice_bytes, static_cast<int>(s), slice_bytes);
    }, Control{});
    pool.parallel_for(slices, slices / threads + 1, copy, Control{});
    for (auto _ : state) {
        pool.parallel_for(slices, 16, copy, Control{});
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB_per_s"] = benchmark::Counter(2.0 * static_cast<double>(buffer_bytes) * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_StreamCopy)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);

// Arguments: threads (0 = all). Reads of one 64-bit word at random in a
// 1 GB table, each independent of the last, as a hash table's probes are.
void BM_RandomReads(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    constexpr std::uint64_t words = (std::uint64_t{1} << 30) / 8;
    constexpr std::uint64_t blocks = 4096, reads_per_block = 1 << 14;
    std::vector<std::uint64_t> table(words);
    pool.parallel_for(words / 4096, 64, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin * 4096; i < c.end * 4096; ++i) table[i] = i;
    }, Control{});
    std::vector<std::uint64_t> sums(threads * 8, 0);
    for (auto _ : state) {
        pool.parallel_for(blocks, 16, [&](const Chunk& c) {
            std::uint64_t sum = 0;
            for (std::uint64_t b = c.begin; b < c.end; ++b) {
                std::uint64_t x = 0x9e3779b97f4a7c15ULL * (b + 1);
                for (std::uint64_t k = 0; k < reads_per_block; ++k) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    sum += table[x & (words - 1)];
                }
            }
            sums[c.worker * 8] += sum;
        }, Control{});
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(blocks * reads_per_block),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_RandomReads)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);

// Arguments: threads (0 = all). The same total of xorshift steps, in 4,096
// blocks that touch no memory, split over the threads.
void BM_ComputeCeiling(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    constexpr std::uint64_t blocks = 4096, steps_per_block = 1 << 16;
    std::vector<std::uint64_t> sums(threads * 8, 0);
    bench::LoopClock clock;
    double cpu = 0;
    for (auto _ : state) {
        clock.start();
        pool.parallel_for(blocks, 16, [&](const Chunk& c) {
            std::uint64_t sum = 0;
            for (std::uint64_t b = c.begin; b < c.end; ++b) {
                std::uint64_t x = 0x9e3779b97f4a7c15ULL * (b + 1);
                for (std::uint64_t k = 0; k < steps_per_block; ++k) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    sum += x;
                }
            }
            sums[c.worker * 8] += sum;
        }, Control{});
        cpu += clock.cpu();
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(blocks * steps_per_block),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_ComputeCeiling)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);

} // namespace
