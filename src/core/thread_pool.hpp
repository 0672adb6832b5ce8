#pragma once
// A fixed set of worker threads for the life of one call, running one
// chunked parallel loop at a time. The calling thread does no chunk work: it
// waits and, every poll interval, runs the interrupt check and progress.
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

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    Job* job = nullptr;
    std::uint64_t generation = 0;
    std::uint32_t running = 0;
    bool stopping = false;
};

} // namespace keldra
