#pragma once
// The process's memory readings from /proc, for the tests that bound a
// check's memory and for the benchmarks that report it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace keldra::testing {

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
inline std::uint64_t status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// Resets the peak resident size, so that the next reading is this run's.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace keldra::testing
