#include "core/thread_pool.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/errors.hpp"

namespace keldra {

namespace {

// How long a thread watches for the next loop, or for the end of its own,
// before it sleeps: about what waking a sleeping thread costs here.
constexpr auto watch_time = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches `done()` for at most watch_time; true when it became true. The
// watcher yields between rounds, so that where threads outnumber cores it
// does not hold up the thread it waits for.
template <class Done>
bool watch(Done&& done) {
    const auto until = SteadyClock::now() + watch_time;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            relax();
        }
        if (SteadyClock::now() >= until) return done();
        std::this_thread::yield();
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
    for (;;) {
        if (!watch([&] { return stopping.load() || generation.load() != seen; })) {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stopping.load() && generation.load() == seen) work_ready.wait(lock);
        }
        if (stopping.load()) return;
        // `job` was set before `generation` was raised and stays until
        // every worker has left the loop.
        const std::uint64_t started = generation.load();
        run(*job, worker);
        seen = started;
        // The mutex orders the last decrement against the caller's test of
        // `running` before it sleeps, so that the wake-up is not lost.
        if (running.fetch_sub(1) == 1) {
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
    if (job != nullptr) throw std::logic_error("the thread pool is already running a loop");
    job = &current;
    running.store(static_cast<std::uint32_t>(threads.size()));
    generation.fetch_add(1);
    lock.unlock();
    work_ready.notify_all();

    const auto interval = std::chrono::milliseconds(control.poll_ms > 0 ? control.poll_ms : 1);
    auto until = SteadyClock::now() + interval;
    // A short loop ends before the caller would have fallen asleep.
    watch([this] { return running.load() == 0; });
    lock.lock();
    while (running.load() != 0) {
        if (work_done.wait_until(lock, until, [this] { return running.load() == 0; })) break;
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
        until = SteadyClock::now() + interval;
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
