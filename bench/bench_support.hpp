#pragma once
// What the benchmarks share: thread counts, peak memory readings and random
// sequences.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace keldra::bench {

inline unsigned threads_of(std::int64_t arg) {
    if (arg > 0) return static_cast<unsigned>(arg);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Kilobytes of a /proc/self/status line.
inline std::uint64_t status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// Resets the peak resident size, so that the next reading is this run's.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

} // namespace keldra::bench
