#include "core/thread_pool.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/errors.hpp"

namespace keldra {

void throw_if_stopped(const Control& control) {
    if (control.cancel != nullptr && control.cancel->load(std::memory_order_relaxed)) throw Cancelled();
    if (control.deadline && SteadyClock::now() >= *control.deadline) throw TimedOut();
}

ThreadPool::ThreadPool(unsigned count) {
    const unsigned n = std::max(count, 1u);
    threads.reserve(n);
    try {
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this, i] { work(i); });
    } catch (...) {
        shutdown();
        throw;
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    work_ready.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

void ThreadPool::work(std::uint32_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    std::uint64_t seen = 0;
    for (;;) {
        if (stopping) return;
        if (generation == seen) {
            work_ready.wait(lock);
            continue;
        }
        Job* current = job;
        const std::uint64_t started = generation;
        lock.unlock();
        run(*current, worker);
        lock.lock();
        seen = started;
        if (--running == 0) work_done.notify_all();
    }
}

void ThreadPool::run(Job& job, std::uint32_t worker) {
    const StopSignal signal{&job.stop, job.control};
    const std::uint64_t n = job.count;
    for (;;) {
        if (signal.requested()) return;
        const std::uint64_t begin = job.next.fetch_add(job.step);
        if (begin >= n) return;
        if (job.lowest_failure.load() < begin) return;
        const std::uint64_t end = begin + std::min(job.step, n - begin);
        try {
            (*job.body)(Chunk{begin, end, worker, &signal});
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (begin < job.lowest_failure.load()) {
                job.lowest_failure.store(begin);
                job.error = std::current_exception();
            }
            continue;
        }
        // A chunk that returned while a stop was requested may have ended
        // early, so it is not counted.
        if (signal.requested()) return;
        job.done.fetch_add(end - begin);
    }
}

void ThreadPool::parallel_for(std::uint64_t n, std::uint64_t chunk, const Body& body, const Control& control) {
    if (chunk == 0) throw std::invalid_argument("chunk size must be positive");
    if (control.check) control.check();

    Job current;
    current.body = &body;
    current.control = &control;
    current.count = n;
    current.step = std::min(std::max<std::uint64_t>(n, 1), chunk);

    std::exception_ptr caller_error;
    std::unique_lock<std::mutex> lock(mutex);
    if (job != nullptr) throw std::logic_error("the thread pool is already running a loop");
    ++generation;
    job = &current;
    running = static_cast<std::uint32_t>(threads.size());
    work_ready.notify_all();

    const auto interval = std::chrono::milliseconds(control.poll_ms > 0 ? control.poll_ms : 1);
    while (running != 0) {
        const auto until = SteadyClock::now() + interval;
        if (work_done.wait_until(lock, until, [this] { return running == 0; })) break;
        lock.unlock();
        if (!caller_error) {
            try {
                if (control.progress) control.progress(Progress{current.done.load(), n});
                if (control.check) control.check();
            } catch (...) {
                caller_error = std::current_exception();
                current.stop.store(true);
            }
        }
        lock.lock();
    }
    job = nullptr;
    lock.unlock();

    if (caller_error) std::rethrow_exception(caller_error);
    if (current.error) std::rethrow_exception(current.error);
    if (current.done.load() == n) {
        if (control.progress) control.progress(Progress{n, n});
        if (control.check) control.check();
        return;
    }
    if (control.cancel != nullptr && control.cancel->load()) throw Cancelled();
    throw TimedOut();
}

} // namespace keldra
