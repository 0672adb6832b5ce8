#pragma once
// Helpers that several benchmark suites share: thread counts, the process's
// memory readings, random related sequences, a clock of the time spent in
// parallel loops and a hash of results.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "core/control.hpp"
#include "memory_use.hpp"

namespace keldra::bench {

// 0 or below: every hardware thread.
inline unsigned threads_of(std::int64_t arg) {
    if (arg > 0) return static_cast<unsigned>(arg);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

using keldra::testing::reset_peak;
using keldra::testing::status_kb;

inline std::string mutate(std::mt19937_64& rng, std::string text, double substitutions, double ambiguity) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (char& c : text) {
        const double r = u(rng);
        if (r < ambiguity) c = "RYKMSWN"[rng() % 7];
        else if (r < ambiguity + substitutions) c = "ACGT"[rng() % 4];
    }
    return text;
}

inline std::string random_bases(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Windows of 1 to 3 kb of one random 3 kb ancestor, each with 1 to 5 %
// substitutions and 0.1 % ambiguity codes: related templates of one gene.
inline std::vector<std::string> related_texts(std::mt19937_64& rng, std::size_t count) {
    const std::string ancestor = random_bases(rng, 3000);
    std::vector<std::string> texts;
    for (std::size_t t = 0; t < count; ++t) {
        const std::size_t length = 1000 + rng() % 2001;
        const std::size_t from = rng() % (ancestor.size() - length + 1);
        const double rate = 0.01 + 0.04 * static_cast<double>(rng() % 1001) / 1000.0;
        texts.push_back(mutate(rng, ancestor.substr(from, length), rate, 0.001));
    }
    return texts;
}

// Splits a run's wall time into the time inside the pool's parallel loops
// and the time between them, which runs on the calling thread alone however
// many workers the pool has: the sequential share of the run. Every loop
// calls `check` as it starts and `progress`, then `check`, as it completes;
// a poll interval longer than any run keeps the calls to those. `ends`
// holds the end of every loop, which marks an operation's phases.
class LoopClock {
public:
    Control control;
    std::vector<SteadyClock::time_point> ends;

    LoopClock() {
        control.poll_ms = 1000000000;
        control.check = [this] {
            if (closing) closing = false;
            else opened = SteadyClock::now();
        };
        control.progress = [this](Progress) {
            const auto now = SteadyClock::now();
            looping += std::chrono::duration<double>(now - opened).count();
            ends.push_back(now);
            closing = true;
        };
    }
    LoopClock(const LoopClock&) = delete;
    LoopClock& operator=(const LoopClock&) = delete;

    void start() {
        ends.clear();
        closing = false;
        looping = 0;
        begin = SteadyClock::now();
        cpu_begin = process_cpu();
    }
    // Seconds since start(), and the part of them outside parallel loops.
    double wall() const { return std::chrono::duration<double>(SteadyClock::now() - begin).count(); }
    double outside(double wall_seconds) const { return wall_seconds - looping; }
    SteadyClock::time_point started() const { return begin; }
    // CPU seconds of every thread of the process since start(): against the
    // wall time times the threads, the share of the cores the run had.
    double cpu() const { return process_cpu() - cpu_begin; }

private:
    static double process_cpu() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
        return seconds(u.ru_utime) + seconds(u.ru_stime);
    }

    SteadyClock::time_point begin{}, opened{};
    double cpu_begin = 0;
    double looping = 0;
    bool closing = false;
};

// Minor page faults of the process so far: the fresh memory a run takes
// from the system.
inline double minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt);
}

// A fingerprint of a result, one multiply-xorshift step a value, printed as
// the benchmark's label so that runs before and after a change can be
// compared value for value and in order. Benchmarks compute it with the
// timing paused.
struct ResultHash {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(std::uint64_t v) {
        h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    template <class Range>
    void add_all(const Range& values) {
        add(values.size());
        for (const auto& v : values) add(static_cast<std::uint64_t>(v));
    }
    std::string hex() const {
        static const char digits[] = "0123456789abcdef";
        std::string out(16, '0');
        for (int i = 0; i < 16; ++i) out[15 - i] = digits[(h >> (4 * i)) & 15];
        return out;
    }
};

} // namespace keldra::bench
