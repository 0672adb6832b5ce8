#include "core/thread_pool.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/errors.hpp"

namespace keldra {

namespace {

// How long a worker watches for the next loop before it sleeps, and how long
// the caller watches for the end of the loop it started. The first covers the
// calling thread's work between the short loops of a batched operation: the
// local search's steps between its greedy runs take about 340 us, and
// workers that had slept after 200 us were woken one by one for every run
// after them. The second covers the loops themselves: the local search's and
// the clustering's run 80 to 300 us on 8 threads, and a caller that slept
// after a shorter watch was woken some 30 us after their end, every loop.
// Both are below the 1 ms poll interval. Watchers yield now and then, so on
// a machine with no core to spare they give way to threads with work.
constexpr std::chrono::microseconds worker_watch{500};
constexpr std::chrono::microseconds caller_watch{300};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches `ready` for at most `budget`. It yields now and then, so that a
// watcher sharing its core with a thread that has work lets that thread run.
template <class Ready>
bool watch(Ready ready, std::chrono::microseconds budget) {
    const auto start = SteadyClock::now();
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        cpu_relax();
        if (i % 64 == 0) {
            if (SteadyClock::now() - start >= budget) return ready();
            std::this_thread::yield();
        }
    }
}

} // namespace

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
        stopping.store(true);
    }
    work_ready.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

void ThreadPool::work(std::uint32_t worker) {
    std::uint64_t seen = 0;
    const auto news = [&] {
        return stopping.load(std::memory_order_acquire) || generation.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
        if (!watch(news, worker_watch)) {
            std::unique_lock<std::mutex> lock(mutex);
            work_ready.wait(lock, news);
        }
        if (stopping.load(std::memory_order_acquire)) return;
        // The job cannot change before this worker has left it: the caller
        // clears it only once `running` is 0.
        const std::uint64_t started = generation.load(std::memory_order_acquire);
        Job* current = job.load(std::memory_order_acquire);
        run(*current, worker);
        seen = started;
        if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            { std::lock_guard<std::mutex> lock(mutex); }
            work_done.notify_all();
        }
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
    if (job.load() != nullptr) throw std::logic_error("the thread pool is already running a loop");
    job.store(&current);
    running.store(static_cast<std::uint32_t>(threads.size()));
    generation.fetch_add(1, std::memory_order_release);
    lock.unlock();
    work_ready.notify_all();

    const auto finished = [this] { return running.load(std::memory_order_acquire) == 0; };
    watch(finished, caller_watch);
    lock.lock();
    const auto interval = std::chrono::milliseconds(control.poll_ms > 0 ? control.poll_ms : 1);
    while (!finished()) {
        const auto until = SteadyClock::now() + interval;
        if (work_done.wait_until(lock, until, finished)) break;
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
    job.store(nullptr);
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
