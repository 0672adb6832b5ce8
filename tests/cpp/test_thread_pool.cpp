#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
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
    int checks = 0;
    std::vector<Progress> progress;
    c.check = [&] { ++checks; };
    c.progress = [&](Progress p) { progress.push_back(p); };
    bool ran = false;
    pool.parallel_for(0, 5, [&](const Chunk&) { ran = true; }, c);
    EXPECT_FALSE(ran);
    // A check before the loop and one after it; the caller also checks and
    // reports at every poll interval that passes before the workers are done,
    // which a busy machine makes happen.
    EXPECT_GE(checks, 2);
    ASSERT_GE(progress.size(), 1u);
    EXPECT_EQ(progress.back().done, 0u);
    EXPECT_EQ(progress.back().total, 0u);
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
    std::vector<Progress> progress;
    c.progress = [&](Progress p) { progress.push_back(p); };
    pool.parallel_for(40, 1, [](const Chunk&) { std::this_thread::sleep_for(2ms); }, c);
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].done, progress[i].done);
    EXPECT_EQ(progress.back().done, 40u);
    EXPECT_EQ(progress.back().total, 40u);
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
    c.deadline = SteadyClock::now() + 20ms;
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallel_for(1, 1, [&](const Chunk&) {
        std::this_thread::sleep_for(60ms);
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
    try {
        pool.parallel_for(100000, 1, [&](const Chunk&) {
            if (++ran == 50) cancel = true;
        }, c);
        FAIL();
    } catch (const Cancelled& e) {
        EXPECT_STREQ(e.what(), "the computation was cancelled");
    }
    EXPECT_LT(ran.load(), 100000);
}

TEST(ThreadPool, InterruptWinsOverChunkErrorsAndEndsTheCallbacks) {
    ThreadPool pool(2);
    Control c = quick_control();
    std::atomic<int> checks{0}, progress{0};
    c.check = [&] {
        if (++checks == 2) throw Interrupt{};  // the first poll
    };
    c.progress = [&](Progress) { ++progress; };
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallel_for(1000, 1, [&](const Chunk& chunk) {
        ++ran;
        for (int i = 0; i < 200 && !chunk.stop->requested(); ++i) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("chunk failed");
    }, c), Interrupt);
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(progress.load(), 1);
    EXPECT_LT(ran.load(), 1000);
}

TEST(ThreadPool, ProgressExceptionStopsTheLoop) {
    ThreadPool pool(2);
    Control c = quick_control();
    c.progress = [](Progress) { throw std::runtime_error("progress failed"); };
    try {
        pool.parallel_for(1000, 1, [](const Chunk&) { std::this_thread::sleep_for(1ms); }, c);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "progress failed");
    }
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
