#include "core/machine.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>

#include <cerrno>
#include <memory>
#endif

namespace keldra {

namespace {

constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

unsigned hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// An unsigned decimal after leading white space. No sign is accepted, so
// "-1" is no number rather than a huge one; overflow is no number either.
// With `whole`, nothing may follow the digits.
std::optional<std::uint64_t> parse_number(std::string_view text, bool whole) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    const char* begin = text.data() + first;
    const char* end = text.data() + text.size();
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || (whole && ptr != end)) return std::nullopt;
    return value;
}

// The number that starts the first line of a file; trailing text is ignored.
std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return parse_number(line, false);
}

// The number after the first word equal to `key` in a file of (word,
// number) pairs; 0 when the key is missing or a pair does not parse.
std::uint64_t read_key(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    std::string word, number;
    while (in >> word >> number) {
        const std::optional<std::uint64_t> value = parse_number(number, true);
        if (!value) return 0;
        if (word == key) return *value;
    }
    return 0;
}

// MemAvailable of /proc/meminfo in bytes, 0 when it cannot be read.
std::uint64_t mem_available(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word, number;
        if (!(fields >> word >> number)) return 0;
        const std::optional<std::uint64_t> kib = parse_number(number, true);
        if (!kib) return 0;
        if (word == "MemAvailable:") return *kib > all_ones / 1024 ? all_ones : *kib * 1024;
    }
    return 0;
}

// A limit lowers a value that is still unset (0) or larger.
template <class T>
void lower(T& current, T limit) {
    if (current == 0 || current > limit) current = limit;
}

// Memory left under a control group's limit, counting inactive file pages
// as reclaimable; a group already over its limit leaves 1 byte.
void apply_memory_limit(const std::string& dir, const char* limit_file, const char* usage_file,
                        std::string_view inactive_key, std::uint64_t& available) {
    const std::optional<std::uint64_t> limit = read_number(dir + limit_file);
    if (!limit) return;
    const std::uint64_t current = read_number(dir + usage_file).value_or(0);
    const std::uint64_t inactive = read_key(dir + "/memory.stat", inactive_key);
    const std::uint64_t used = current > inactive ? current - inactive : 0;
    lower(available, used < *limit ? *limit - used : std::uint64_t{1});
}

// "quota period" in cpu.max, rounded up to whole CPUs; "max" sets nothing.
void apply_cpu_limit(const std::string& dir, std::uint32_t& cpu_limit) {
    std::ifstream in(dir + "/cpu.max");
    std::string line;
    if (!in || !std::getline(in, line)) return;
    std::istringstream fields(line);
    std::string quota_text, period_text;
    if (!(fields >> quota_text >> period_text)) return;
    const std::optional<std::uint64_t> quota = parse_number(quota_text, true);
    const std::optional<std::uint64_t> period = parse_number(period_text, true);
    if (!quota || !period || *period == 0) return;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    lower(cpu_limit, clamp32(std::max<std::uint64_t>(cpus, 1)));
}

std::uint32_t count_physical_cores(const std::string& root, const std::vector<unsigned>& cpus) {
    if (cpus.empty()) return 1;
    std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
    for (unsigned cpu : cpus) {
        const std::string topology = root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const std::optional<std::uint64_t> package = read_number(topology + "physical_package_id");
        const std::optional<std::uint64_t> core = read_number(topology + "core_id");
        // A CPU without readable topology counts as a core of its own.
        if (package && core)
            cores.emplace(*package, *core);
        else
            cores.emplace(all_ones, cpu);
    }
    return clamp32(cores.size());
}

// Every group from the process's own up to the hierarchy's root limits it.
void apply_cgroup_v2(const std::string& root, Machine& machine) {
    std::ifstream in(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("0::")) continue;
        std::string path = line.substr(3);
        for (;;) {
            const std::string dir = root + "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
            apply_memory_limit(dir, "/memory.max", "/memory.current", "inactive_file", machine.available_memory);
            apply_cpu_limit(dir, machine.cpu_limit);
            if (path.empty() || path == "/") break;
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) break;
            path.resize(slash);
        }
    }
}

#if defined(_WIN32)

// The number of processor-core records, 0 when the query fails.
std::uint32_t windows_processor_cores() {
    using Record = SYSTEM_LOGICAL_PROCESSOR_INFORMATION;
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes < sizeof(Record)) return 0;
    std::vector<Record> records(bytes / sizeof(Record));
    bytes = static_cast<DWORD>(records.size() * sizeof(Record));
    if (!GetLogicalProcessorInformation(records.data(), &bytes)) return 0;
    std::uint32_t cores = 0;
    for (std::size_t i = 0; i < bytes / sizeof(Record); ++i)
        if (records[i].Relationship == RelationProcessorCore) ++cores;
    return cores;
}

std::uint64_t windows_available_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

#elif defined(__linux__)

// The CPUs this process may run on; all of them when the mask is unreadable.
std::vector<unsigned> allowed_cpus() {
    struct Free {
        void operator()(cpu_set_t* set) const { CPU_FREE(set); }
    };
    // The kernel refuses a mask smaller than its own CPU count; grow it.
    for (int count = 1024; count <= (1 << 22); count *= 2) {
        const std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(count));
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) == 0) {
            std::vector<unsigned> cpus;
            for (int cpu = 0; cpu < count; ++cpu)
                if (CPU_ISSET_S(cpu, size, set.get())) cpus.push_back(static_cast<unsigned>(cpu));
            return cpus;
        }
        if (errno != EINVAL) break;
    }
    std::vector<unsigned> cpus(hardware_threads());
    for (unsigned i = 0; i < cpus.size(); ++i) cpus[i] = i;
    return cpus;
}

#endif

} // namespace

Machine detect_machine() {
#if defined(_WIN32)
    Machine machine;
    machine.physical_cores = hardware_threads();
    const std::uint32_t cores = windows_processor_cores();
    if (cores != 0) machine.physical_cores = std::min(machine.physical_cores, cores);
    machine.available_memory = windows_available_memory();
    return machine;
#elif defined(__linux__)
    return detect_linux("", allowed_cpus());
#else
    Machine machine;
    machine.physical_cores = hardware_threads();
    return machine;
#endif
}

Machine detect_linux(const std::string& root, const std::vector<unsigned>& cpus) {
    Machine machine;
    machine.physical_cores = count_physical_cores(root, cpus);
    machine.available_memory = mem_available(root + "/proc/meminfo");
    apply_cgroup_v2(root, machine);
    apply_memory_limit(root + "/sys/fs/cgroup/memory", "/memory.limit_in_bytes", "/memory.usage_in_bytes",
                       "total_inactive_file", machine.available_memory);
    return machine;
}

ThreadChoice choose_threads(unsigned requested, const MemoryNeed& need, const Machine& machine) {
    if (requested > 0) return {requested, false};
    std::uint32_t n = machine.physical_cores == 0 ? 1 : machine.physical_cores;
    if (machine.cpu_limit != 0 && machine.cpu_limit < n) n = machine.cpu_limit;
    if (need.bytes_per_thread == 0 || machine.available_memory == 0) return {n, false};
    const std::uint64_t budget = machine.available_memory / 10 * 8;  // 80 %, dividing first
    if (need.shared_bytes >= budget) return {1, true};
    const std::uint64_t fit = (budget - need.shared_bytes) / need.bytes_per_thread;
    if (fit < n) return {static_cast<std::uint32_t>(std::max<std::uint64_t>(fit, 1)), true};
    return {n, false};
}

} // namespace keldra
