#pragma once
// Run control of one call and what a running parallel loop polls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace keldra {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::chrono::time_point<SteadyClock, std::chrono::nanoseconds>;

struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// Owned by the caller of a long operation and shared read-only by all
// threads of a loop; `check` and `progress` run only on the waiting thread.
struct Control {
    // Workers read it while the caller may write it, hence atomic.
    const std::atomic<bool>* cancel = nullptr;
    std::optional<Deadline> deadline;
    std::function<void()> check;              // reports an interrupt by throwing
    std::function<void(Progress)> progress;
    std::int64_t poll_ms = 50;                // <= 0 means 1 ms
};

struct StopSignal {
    const std::atomic<bool>* stop = nullptr;  // the running loop's own flag
    const Control* control = nullptr;

    bool requested() const {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return true;
        if (control == nullptr) return false;
        if (control->cancel != nullptr && control->cancel->load(std::memory_order_relaxed)) return true;
        return control->deadline && SteadyClock::now() >= *control->deadline;
    }
};

// The argument of every chunk body of a parallel loop.
struct Chunk {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t worker = 0;
    const StopSignal* stop = nullptr;
};

// For operations that poll outside the pool: cancel flag first, then the
// deadline; throws Cancelled or TimedOut.
void throw_if_stopped(const Control& control);

} // namespace keldra
