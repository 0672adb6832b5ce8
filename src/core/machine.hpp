#pragma once
// What the machine offers a long computation (physical cores, a CPU quota,
// available memory) and the thread count proposed from it and the
// computation's memory need.
#include <cstdint>
#include <string>
#include <vector>

namespace keldra {

struct Machine {
    std::uint32_t physical_cores = 1;   // at least 1
    std::uint32_t cpu_limit = 0;        // whole CPUs; 0 when there is no quota
    std::uint64_t available_memory = 0; // bytes; 0 when no value was read
};

struct MemoryNeed {
    std::uint64_t shared_bytes = 0;      // needed once
    std::uint64_t bytes_per_thread = 0;  // needed by each thread
};

struct ThreadChoice {
    std::uint32_t threads = 1;
    bool limited_by_memory = false;
};

// The machine of the running process.
Machine detect_machine();

// The machine as the proc and sys files below `root` describe it ("" for the
// real system), counting the physical cores of the CPUs in `cpus`.
Machine detect_linux(const std::string& root, const std::vector<unsigned>& cpus);

// `requested` when above 0; else the cores under the CPU quota, lowered so
// that the threads fit into 80 % of the available memory.
ThreadChoice choose_threads(unsigned requested, const MemoryNeed& need, const Machine& machine);

} // namespace keldra
