#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/thread_pool.hpp"

using namespace keldra;
using namespace std::chrono_literals;

namespace {

// Not a std::exception, like R's interrupt exception.
struct Interrupt {};

Control quick_control() {
    Control c;
    c.poll_ms = 1;
    return c;
}

// Records the waiting thread's callbacks in order: 'C' for the interrupt
// check, 'P' for progress. Both run only on the waiting thread, so a plain
// string is enough (and the thread sanitizer would object otherwise).
struct CallLog {
    std::string calls;
    std::vector<Progress> progress;

    void watch(Control& c) {
        c.check = [this] { calls += 'C'; };
        c.progress = [this](Progress p) {
            calls += 'P';
            progress.push_back(p);
        };
    }
};

// True when `calls` is the check before the loop followed by any number of
// polls (progress, then check) and then `tail`.
bool polls_then(const std::string& calls, const std::string& tail) {
    if (calls.size() < 1 + tail.size() || calls[0] != 'C') return false;
    if (calls.compare(calls.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::size_t middle = calls.size() - 1 - tail.size();
    if (middle % 2 != 0) return false;
    for (std::size_t i = 1; i < 1 + middle; i += 2)
        if (calls.compare(i, 2, "PC") != 0) return false;
    return true;
}

} // namespace

TEST(ThreadPool, EveryIndexOnceWithDistinctBusyWorkers) {
    for (unsigned threads : {1u, 3u, 8u}) {
        for (std::uint64_t chunk : {1u, 7u, 256u, 5000u}) {
            ThreadPool pool(threads);
            const std::uint64_t n = 3001;
            std::vector<std::atomic<int>> seen(n);
            std::vector<std::atomic<int>> busy(pool.size());
            std::atomic<bool> overlap{false};
            pool.parallel_for(n, chunk, [&](const Chunk& c) {
                ASSERT_LT(c.worker, pool.size());
                ASSERT_LT(c.begin, c.end);
                ASSERT_LE(c.end - c.begin, chunk);
                if (busy[c.worker].fetch_add(1) != 0) overlap = true;
                for (auto i = c.begin; i < c.end; ++i) seen[i].fetch_add(1);
                busy[c.worker].fetch_sub(1);
            }, quick_control());
            EXPECT_FALSE(overlap);
            for (auto& s : seen) ASSERT_EQ(s.load(), 1);
        }
    }
}

TEST(ThreadPool, ZeroThreadsMeansOne) {
    ThreadPool pool(0);
    EXPECT_EQ(pool.size(), 1u);
}

TEST(ThreadPool, EmptyRangeCompletesWithChecksAndFinalProgress) {
    ThreadPool pool(2);
    Control c = quick_control();
    CallLog log;
    log.watch(c);
    bool ran = false;
    pool.parallel_for(0, 5, [&](const Chunk&) { ran = true; }, c);
    EXPECT_FALSE(ran);
    // The waiting thread may poll before the idle workers report, so only the
    // shape is fixed: the check first, then the final progress and check.
    EXPECT_TRUE(polls_then(log.calls, "PC")) << log.calls;
    for (const Progress& p : log.progress) {
        EXPECT_EQ(p.done, 0u);
        EXPECT_EQ(p.total, 0u);
    }
}

TEST(ThreadPool, ZeroChunkIsRefusedBeforeTheCheck) {
    ThreadPool pool(2);
    Control c = quick_control();
    int checks = 0;
    c.check = [&] { ++checks; };
    try {
        pool.parallel_for(10, 0, [](const Chunk&) {}, c);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk size must be positive");
    }
    EXPECT_EQ(checks, 0);
}

TEST(ThreadPool, ProgressIsMonotoneAndEndsAtTotal) {
    ThreadPool pool(4);
    Control c = quick_control();
    CallLog log;
    log.watch(c);
    const std::uint64_t n = 40;
    std::atomic<bool> reported{false};
    c.progress = [&, inner = c.progress](Progress p) {
        inner(p);
        if (p.done == n - 1) reported = true;
    };
    // The last item holds its worker until a poll has reported every other
    // item, so at least one poll happens mid-loop whatever the schedule.
    pool.parallel_for(n, 1, [&](const Chunk& chunk) {
        if (chunk.begin == n - 1)
            while (!reported) std::this_thread::sleep_for(1ms);
    }, c);
    EXPECT_TRUE(polls_then(log.calls, "PC")) << log.calls;
    ASSERT_GE(log.progress.size(), 2u);
    for (std::size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_LE(log.progress[i - 1].done, log.progress[i].done);
    for (const Progress& p : log.progress) EXPECT_EQ(p.total, n);
    EXPECT_EQ(log.progress.back().done, n);
}

TEST(ThreadPool, LowestFailingChunkWinsAndEarlierChunksFinish) {
    ThreadPool pool(3);
    std::atomic<bool> first_finished{false};
    try {
        pool.parallel_for(48, 16, [&](const Chunk& c) {
            if (c.begin == 0) {
                std::this_thread::sleep_for(30ms);
                first_finished = true;
                return;
            }
            throw std::runtime_error("chunk " + std::to_string(c.begin));
        }, quick_control());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 16");
    }
    EXPECT_TRUE(first_finished);
}

TEST(ThreadPool, NonStandardExceptionsPassThrough) {
    ThreadPool pool(2);
    EXPECT_THROW(pool.parallel_for(4, 1, [](const Chunk&) { throw Interrupt{}; }, quick_control()), Interrupt);
}

TEST(ThreadPool, PassedDeadlineRunsNothing) {
    ThreadPool pool(4);
    Control c = quick_control();
    c.deadline = SteadyClock::now();
    std::atomic<int> ran{0};
    try {
        pool.parallel_for(100, 1, [&](const Chunk&) { ++ran; }, c);
        FAIL();
    } catch (const TimedOut& e) {
        EXPECT_STREQ(e.what(), "the time limit was reached");
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, DeadlineDuringTheLastChunkIsATimeOut) {
    ThreadPool pool(1);
    Control c = quick_control();
    c.deadline = SteadyClock::now() + 1h;
    std::atomic<int> ran{0};
    // The only chunk moves the deadline into the past: for the pool that is the
    // clock passing it mid-chunk, without depending on when the chunk starts.
    // Only this worker reads the deadline while the loop runs.
    EXPECT_THROW(pool.parallel_for(1, 1, [&](const Chunk&) {
        c.deadline = SteadyClock::now();
        ++ran;
    }, c), TimedOut);
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, CancelFlagStopsTheLoop) {
    ThreadPool pool(4);
    Control c = quick_control();
    std::atomic<bool> cancel{false};
    c.cancel = &cancel;
    std::atomic<int> ran{0};
    const int at = 50;
    try {
        pool.parallel_for(100000, 1, [&](const Chunk&) {
            const int k = ++ran;
            if (k == at) cancel = true;
            // A chunk started after the flag holds its worker until that
            // worker sees the flag, so each worker runs at most one of them.
            else if (k > at)
                while (!cancel.load()) std::this_thread::yield();
        }, c);
        FAIL();
    } catch (const Cancelled& e) {
        EXPECT_STREQ(e.what(), "the computation was cancelled");
    }
    EXPECT_GE(ran.load(), at);
    EXPECT_LE(ran.load(), at + static_cast<int>(pool.size()) - 1);
}

TEST(ThreadPool, InterruptWinsOverChunkErrorsAndEndsTheCallbacks) {
    ThreadPool pool(2);
    Control c = quick_control();
    CallLog log;
    log.watch(c);
    std::atomic<bool> started{false};
    // The check interrupts at the first poll after a chunk has started; every
    // chunk runs until the stop and then fails, so a chunk error always exists.
    c.check = [&, inner = c.check] {
        inner();
        if (log.calls.size() > 1 && started) throw Interrupt{};
    };
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallel_for(1000, 1, [&](const Chunk& chunk) {
        ++ran;
        started = true;
        while (!chunk.stop->requested()) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("chunk failed");
    }, c), Interrupt);
    // No callback after the interrupting check.
    EXPECT_TRUE(polls_then(log.calls, "PC")) << log.calls;
    EXPECT_GE(log.calls.size(), 3u);
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), static_cast<int>(pool.size()));
}

TEST(ThreadPool, ProgressExceptionStopsTheLoop) {
    ThreadPool pool(2);
    Control c = quick_control();
    CallLog log;
    log.watch(c);
    std::atomic<bool> started{false};
    c.progress = [&, inner = c.progress](Progress p) {
        inner(p);
        if (started) throw std::runtime_error("progress failed");
    };
    std::atomic<int> ran{0};
    try {
        pool.parallel_for(1000, 1, [&](const Chunk& chunk) {
            ++ran;
            started = true;
            while (!chunk.stop->requested()) std::this_thread::sleep_for(1ms);
        }, c);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "progress failed");
    }
    // The failing progress call was the last callback: no check after it.
    EXPECT_TRUE(polls_then(log.calls, "P")) << log.calls;
    EXPECT_LE(ran.load(), static_cast<int>(pool.size()));
}

TEST(ThreadPool, SecondLoopOnARunningPoolIsRefused) {
    ThreadPool pool(2);
    std::atomic<bool> started{false}, release{false};
    std::atomic<int> done{0};
    std::thread first([&] {
        pool.parallel_for(2, 1, [&](const Chunk&) {
            started = true;
            while (!release) std::this_thread::sleep_for(1ms);
            ++done;
        }, quick_control());
    });
    while (!started) std::this_thread::sleep_for(1ms);
    try {
        pool.parallel_for(1, 1, [](const Chunk&) {}, quick_control());
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the thread pool is already running a loop");
    }
    release = true;
    first.join();
    EXPECT_EQ(done.load(), 2);
}

TEST(ThreadPool, ManyTinyLoops) {
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
        ThreadPool pool(threads);
        Control c = quick_control();
        std::uint64_t total = 0;
        for (int loop = 0; loop < 2000; ++loop) {
            const std::uint64_t n = static_cast<std::uint64_t>(loop % 13);
            std::vector<std::uint64_t> slots(n, 0);
            pool.parallel_for(n, 1 + loop % 3, [&](const Chunk& chunk) {
                for (auto i = chunk.begin; i < chunk.end; ++i) slots[i] = i + 1;
            }, c);
            for (auto v : slots) total += v;
        }
        std::uint64_t expected = 0;
        for (int loop = 0; loop < 2000; ++loop) {
            const std::uint64_t n = static_cast<std::uint64_t>(loop % 13);
            expected += n * (n + 1) / 2;
        }
        EXPECT_EQ(total, expected) << threads << " threads";
    }
}

// Workers that watch for the next loop and workers that have gone to sleep
// must both join it: gaps of nothing, of a little under and of well over the
// watching time, in every order. A pool destroyed right after its loop must
// not be touched by a worker that is still waking the caller.
TEST(ThreadPool, LoopsAfterShortAndLongGaps) {
    const std::chrono::microseconds gaps[] = {0us, 150us, 2ms, 0us, 20ms, 50us};
    for (unsigned threads : {1u, 3u, 8u}) {
        ThreadPool pool(threads);
        for (int loop = 0; loop < 60; ++loop) {
            std::this_thread::sleep_for(gaps[loop % 6]);
            const std::uint64_t n = 1 + static_cast<std::uint64_t>(loop % 17);
            std::vector<std::atomic<int>> seen(n);
            pool.parallel_for(n, 1, [&](const Chunk& c) { seen[c.begin].fetch_add(1); }, quick_control());
            for (auto& s : seen) ASSERT_EQ(s.load(), 1) << threads << " threads, loop " << loop;
        }
        for (int round = 0; round < 50; ++round) {
            ThreadPool brief(threads);
            std::atomic<std::uint64_t> sum{0};
            brief.parallel_for(threads, 1, [&](const Chunk& c) { sum += c.begin + 1; }, quick_control());
            ASSERT_EQ(sum.load(), std::uint64_t{threads} * (threads + 1) / 2);
        }
    }
}

TEST(StopSignal, RequestedOnlyByFlagCancelOrDeadline) {
    std::atomic<bool> stop{false};
    Control none;
    StopSignal plain{&stop, &none};
    EXPECT_FALSE(plain.requested());
    stop = true;
    EXPECT_TRUE(plain.requested());
    stop = false;

    std::atomic<bool> cancel{false};
    Control cancelling;
    cancelling.cancel = &cancel;
    StopSignal with_cancel{&stop, &cancelling};
    EXPECT_FALSE(with_cancel.requested());
    cancel = true;
    EXPECT_TRUE(with_cancel.requested());

    Control now;
    now.deadline = SteadyClock::now();
    EXPECT_TRUE((StopSignal{&stop, &now}.requested()));
    Control later;
    later.deadline = SteadyClock::now() + 1h;
    EXPECT_FALSE((StopSignal{&stop, &later}.requested()));
}

TEST(StopSignal, OutsideThePoolCancelComesBeforeTheDeadline) {
    std::atomic<bool> cancel{true};
    Control c;
    c.cancel = &cancel;
    c.deadline = SteadyClock::now();
    EXPECT_THROW(throw_if_stopped(c), Cancelled);
    cancel = false;
    EXPECT_THROW(throw_if_stopped(c), TimedOut);
    c.deadline.reset();
    EXPECT_NO_THROW(throw_if_stopped(c));
}
