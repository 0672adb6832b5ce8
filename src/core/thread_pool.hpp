#pragma once
// A fixed set of worker threads for the life of one call, running one
// chunked parallel loop at a time. The calling thread does no chunk work: it
// waits and, every poll interval, runs the interrupt check and progress.
//
// Waking a sleeping thread costs tens of microseconds on a virtual machine,
// and operations such as the clustering run thousands of short loops with a
// little sequential work between them. So a worker that has left a loop, and
// the caller that has started one, first watch the loop's counters for a
// short while and sleep on the condition variables only after that.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/control.hpp"

namespace keldra {

class ThreadPool {
public:
    using Body = std::function<void(const Chunk&)>;

    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    std::size_t size() const { return threads.size(); }

    // Runs body over [0, n) in chunks of `chunk` items; returns when the loop
    // completed, throws the reason otherwise.
    void parallel_for(std::uint64_t n, std::uint64_t chunk, const Body& body, const Control& control);

    void shutdown();

private:
    struct Job {
        const Body* body = nullptr;
        const Control* control = nullptr;
        std::uint64_t count = 0;
        std::uint64_t step = 1;
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> done{0};
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> lowest_failure{~std::uint64_t{0}};
        std::mutex error_mutex;
        std::exception_ptr error;
    };

    static void run(Job& job, std::uint32_t worker);
    void work(std::uint32_t worker);

    // `job`, `generation` and `stopping` are written under `mutex`, so that a
    // sleeper cannot miss a change, and are atomic, so that a watching thread
    // may read them without it. Workers count `running` down without the
    // mutex; the last one takes it before waking the caller.
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::atomic<Job*> job{nullptr};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> running{0};
    std::atomic<bool> stopping{false};
};

} // namespace keldra
