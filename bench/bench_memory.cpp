// The machine's memory ceilings, for the operations that wait on memory,
// and its compute ceiling, for those that do not, through the thread pool
// the operations use: the streaming bandwidth (each
// worker copies its own slice of one large buffer into another, many times
// the last-level cache) and the rate of independent reads of random cache
// lines, which bounds work made of hash-table and index look-ups; and the
// rate of register-only work, which no shared cache or memory slows, so that
// its speed-up over threads is the most any operation can reach on this
// machine as it is shared at the moment (a virtual machine's cores may share
// physical ones), and the rate of load-heavy vector work on data held in
// the caches, as the scans read a strand. Bytes
// moved count the read and the write of every byte (a write-allocate read
// of the target, where the hardware does one, is not counted, so the figure
// is a lower bound of the traffic). And the rate at which the system hands
// out memory a process touches for the first time, which every operation
// that builds a large result or index pays before it writes a byte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bench_support.hpp"
#include "core/thread_pool.hpp"
#include "search/unwritten_vector.hpp"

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

// Arguments: threads (0 = all), MiB of the table (a power of two). Reads of
// one 64-bit word at random in the table, each independent of the last, as
// a hash table's probes are. 1 GiB is far beyond every cache; 16 MiB is the
// size of the largest window index at 1 % divergence, about the size of the
// last-level cache, as the clustering's look-ups read it.
void BM_RandomReads(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    const std::uint64_t words = static_cast<std::uint64_t>(state.range(1)) * (std::uint64_t{1} << 20) / 8;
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
BENCHMARK(BM_RandomReads)->ArgNames({"threads", "mib"})->ArgsProduct({{1, 2, 4, 8, 0}, {16, 1024}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

constexpr std::uint64_t ceiling_blocks = 4096;

// Runs `body` over the ceiling's blocks, chunks of 16, every iteration, and
// reports `units` of work per iteration as a rate named `rate`, beside the
// CPU time of one loop.
void run_ceiling(benchmark::State& state, ThreadPool& pool, const char* rate, double units,
                 const ThreadPool::Body& body) {
    bench::LoopClock clock;
    double cpu = 0;
    for (auto _ : state) {
        clock.start();
        pool.parallel_for(ceiling_blocks, 16, body, Control{});
        cpu += clock.cpu();
        benchmark::ClobberMemory();
    }
    state.counters[rate] = benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
    state.counters["threads"] = static_cast<double>(pool.size());
}

// Arguments: threads (0 = all). The same total of xorshift steps, in 4,096
// blocks that touch no memory, split over the threads.
void BM_ComputeCeiling(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    constexpr std::uint64_t steps_per_block = 1 << 16;
    std::vector<std::uint64_t> sums(threads * 8, 0);
    run_ceiling(state, pool, "steps_per_s", static_cast<double>(ceiling_blocks * steps_per_block), [&](const Chunk& c) {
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
    });
}
BENCHMARK(BM_ComputeCeiling)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);

#if defined(__SSE2__)
// Arguments: threads (0 = all), KiB of one buffer that every worker reads.
// The same total of words over 4,096 blocks, read from the buffer in turn:
// wide loads of neighbouring words, shifts, masks and sums, with four
// chains in flight, as the scan kernels read a strand. 16 KiB stays in each
// core's first-level cache; 4 MiB, like the 4 Mb background's strands, only
// in the shared last-level cache. Unlike the register-only ceiling, it keeps
// the load and vector units and the shared cache busy.
void BM_CachedScanCeiling(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    ThreadPool pool(threads);
    const auto words = static_cast<std::uint64_t>(state.range(1)) * 1024 / 8;  // a power of two
    constexpr std::uint64_t words_per_block = std::uint64_t{1} << 17;
    std::vector<std::uint64_t> buffer(words + 2);
    for (std::uint64_t i = 0; i < words + 2; ++i) buffer[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
    std::vector<std::uint64_t> sums(threads * 8, 0);
    run_ceiling(state, pool, "words_per_s", static_cast<double>(ceiling_blocks * words_per_block), [&](const Chunk& c) {
        const std::uint64_t* w = buffer.data();
        const __m128i mask = _mm_set1_epi64x(0x5555555555555555LL);
        __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (std::uint64_t b = c.begin; b < c.end; ++b) {
            const int shift = static_cast<int>(b % 63) + 1;
            const __m128i right = _mm_cvtsi32_si128(shift), left = _mm_cvtsi32_si128(64 - shift);
            const std::uint64_t start = b * words_per_block;
            for (std::uint64_t j = 0; j < words_per_block; j += 8) {
                const std::uint64_t i = (start + j) & (words - 1);
                for (unsigned k = 0; k < 4; ++k) {
                    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 2 * k));
                    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 2 * k + 1));
                    const __m128i x = _mm_or_si128(_mm_srl_epi64(lo, right), _mm_sll_epi64(hi, left));
                    acc[k] = _mm_add_epi64(acc[k], _mm_and_si128(x, mask));
                }
            }
        }
        const __m128i all = _mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3]));
        sums[c.worker * 8] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(all)) +
                              static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
    });
}
BENCHMARK(BM_CachedScanCeiling)->ArgNames({"threads", "KiB"})->ArgsProduct({{1, 2, 4, 8, 0}, {16, 4096}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
#endif

// Arguments: threads (0 = all), page size (4 for 4 kB pages, 2048 for 2 MB
// pages where the system has them), wait (seconds between freeing one
// buffer and taking the next). Each iteration takes a fresh 256 MB buffer
// and has the workers write one byte in each of its 4 kB pages, as the site
// lists and indexes are first touched; only that touching is timed. A
// virtual machine may give freed memory back to its host a moment after it
// is freed (free page reporting waits about 2 s), and a page it must then
// ask for again costs far more than one it still holds: with a wait of 3 s
// the figure is that dearer rate, with 0 the rate of memory freed a moment
// ago.
void BM_FreshPages(benchmark::State& state) {
    const unsigned threads = bench::threads_of(state.range(0));
    const bool huge = state.range(1) >= 2048;
    const auto wait = std::chrono::seconds(state.range(2));
    ThreadPool pool(threads);
    constexpr std::uint64_t fresh_bytes = std::uint64_t{256} << 20;
    constexpr std::uint64_t page = 4096;
    constexpr std::uint64_t pages = fresh_bytes / page;
    bench::LoopClock clock;
    double cpu = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(wait);
        auto* p = static_cast<unsigned char*>(::operator new(fresh_bytes, std::align_val_t{huge_page_bytes}));
        if (huge) advise_huge_pages(p, fresh_bytes);
        clock.start();
        pool.parallel_for(pages, 64, [&](const Chunk& c) {
            for (std::uint64_t i = c.begin; i < c.end; ++i) p[i * page] = 1;
        }, Control{});
        state.SetIterationTime(clock.wall());
        cpu += clock.cpu();
        benchmark::DoNotOptimize(p);
        ::operator delete(p, std::align_val_t{huge_page_bytes});
    }
    state.counters["GB_per_s"] =
        benchmark::Counter(static_cast<double>(fresh_bytes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_FreshPages)->ArgNames({"threads", "page_kB", "wait_s"})
    ->ArgsProduct({{1, 2, 4, 8, 0}, {4, 2048}, {0, 3}})->Iterations(4)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
