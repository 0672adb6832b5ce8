/*
 * Tests how the machine's cores, CPU quota and available memory are read, and how a thread count
 * is chosen from them. The detection cases write small fake /proc and /sys trees below a temporary
 * directory and pass that directory as the root, so results do not depend on the host. One further
 * test reads the real machine and can check only bounds. The thread choice is tested from plain
 * values, without touching files.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/machine.hpp"

using namespace keldra;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Lays out `files` below a fresh directory and reads the machine from it.
Machine detect(const Files& files, const std::vector<unsigned>& cpus) {
    // mkdtemp replaces the trailing XXXXXX in place, so the path is kept in a writable string and
    // dir holds the final name afterwards.
    std::string dir = (std::filesystem::temp_directory_path() / "keldra-machine-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no fixture directory");
    for (const auto& [path, content] : files) {
        // Joined as strings, because the fixture paths start with a slash and the path operator /
        // would drop dir in favour of an absolute right side.
        const std::filesystem::path file = dir + path;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before detection reads it.
        std::ofstream(file) << content;
    }
    const Machine machine = detect_linux(dir, cpus);
    std::filesystem::remove_all(dir);
    return machine;
}

// Builds the path as seen from the fixture root; detect puts the temporary directory in front.
std::string topology(unsigned cpu, const char* file) {
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + file;
}

const std::string v2 = "/sys/fs/cgroup";
const std::string v1 = "/sys/fs/cgroup/memory";

} // namespace

TEST(MachineDetection, Fixtures) {
    struct Case {
        const char* what;
        Files files;
        std::vector<unsigned> cpus;
        // In the order physical cores, CPU limit, available memory in bytes; a 0 in the last two
        // means that no value was found, while cores are at least 1.
        Machine expected;
    };
    // The total differs from the available amount, so reading the wrong line would show; 1000 kB
    // is expected as 1000 * 1024 = 1024000 bytes.
    const std::string kib_1000 = "MemTotal:  2000 kB\nMemAvailable:  1000 kB\n";
    // In the hyper-thread case CPUs 0 and 1 share a package and core, 2 and 3 add one each, and so
    // do 4 without files and 5 with package -1, which gives 5; CPU 6 has files but is not in the
    // list. In the v2 walk, /a leaves 1000000 - (600000 - 100000) = 500000 bytes, below both the
    // 800000 of /a/b and MemAvailable. A quota of 250000 per 100000 rounds up to 3 CPUs. The v1
    // case subtracts total_inactive_file, not inactive_file: 400000 - (100000 - 50000) = 350000.
    const std::vector<Case> cases = {
        {"nothing to read", {}, {}, {1, 0, 0}},
        {"CPUs without topology count one each", {}, {0, 1}, {2, 0, 0}},
        {"hyper-threads of one core count once",
         {{topology(0, "physical_package_id"), "0\n"}, {topology(0, "core_id"), "0\n"},
          {topology(1, "physical_package_id"), "0\n"}, {topology(1, "core_id"), "0\n"},
          {topology(2, "physical_package_id"), "0\n"}, {topology(2, "core_id"), "1\n"},
          {topology(3, "physical_package_id"), "1\n"}, {topology(3, "core_id"), "0\n"},
          {topology(5, "physical_package_id"), "-1\n"}, {topology(5, "core_id"), "0\n"},
          {topology(6, "physical_package_id"), "7\n"}, {topology(6, "core_id"), "7\n"}},
         {0, 1, 2, 3, 4, 5},
         {5, 0, 0}},
        {"MemAvailable in KiB", {{"/proc/meminfo", kib_1000}}, {}, {1, 0, 1024000}},
        {"MemAvailable of -1 is no value", {{"/proc/meminfo", "MemTotal: 5 kB\nMemAvailable: -1 kB\n"}}, {}, {1, 0, 0}},
        {"a line that does not parse ends the reading",
         {{"/proc/meminfo", "MemTotal: lots\nMemAvailable: 1000 kB\n"}}, {}, {1, 0, 0}},
        {"no MemAvailable", {{"/proc/meminfo", "MemTotal: 2000 kB\nMemFree: 1000 kB\n"}}, {}, {1, 0, 0}},
        {"v2 walks up and takes the smallest limits",
         {{"/proc/meminfo", kib_1000},
          {"/proc/self/cgroup", "0::/a/b\n"},
          {v2 + "/a/b/memory.max", "800000\n"},
          {v2 + "/a/b/cpu.max", "max 100000\n"},
          {v2 + "/a/memory.max", "1000000\n"},
          {v2 + "/a/memory.current", "600000\n"},
          {v2 + "/a/memory.stat", "anon 400000\ninactive_file 100000\nactive_file 5\n"},
          {v2 + "/a/cpu.max", "150000 100000\n"},
          {v2 + "/memory.max", "max\n"},
          {v2 + "/cpu.max", "100000 100000\n"}},
         {},
         {1, 1, 500000}},
        {"v2 limit above MemAvailable leaves it",
         {{"/proc/meminfo", kib_1000}, {"/proc/self/cgroup", "0::/\n"}, {v2 + "/memory.max", "5000000\n"}},
         {},
         {1, 0, 1024000}},
        {"v2 limit without MemAvailable",
         {{"/proc/self/cgroup", "0::\n"}, {v2 + "/memory.max", "5000000\n"}, {v2 + "/cpu.max", "250000 100000"}},
         {},
         {1, 3, 5000000}},
        {"v2 usage above the limit leaves 1 byte",
         {{"/proc/self/cgroup", "0::/a\n"}, {v2 + "/a/memory.max", "1000\n"}, {v2 + "/a/memory.current", "5000\n"}},
         {},
         {1, 0, 1}},
        {"v2 inactive above usage counts nothing used",
         {{"/proc/self/cgroup", "0::/a\n"},
          {v2 + "/a/memory.max", "1000\n"},
          {v2 + "/a/memory.current", "100\n"},
          {v2 + "/a/memory.stat", "inactive_file 500\n"}},
         {},
         {1, 0, 1000}},
        {"v2 quota 0 is one CPU", {{"/proc/self/cgroup", "0::/a\n"}, {v2 + "/a/cpu.max", "0 100000\n"}}, {}, {1, 1, 0}},
        {"v2 period 0 sets nothing", {{"/proc/self/cgroup", "0::/a\n"}, {v2 + "/a/cpu.max", "150000 0\n"}}, {}, {1, 0, 0}},
        {"v2 negative and garbage values set nothing",
         {{"/proc/self/cgroup", "0::/a\n"},
          {v2 + "/a/memory.max", "-1\n"},
          {v2 + "/a/cpu.max", "-1 100000\n"},
          {v2 + "/memory.max", "lots\n"},
          {v2 + "/cpu.max", "1x 100000\n"}},
         {},
         {1, 0, 0}},
        {"only the unified hierarchy's line counts",
         {{"/proc/self/cgroup", "12:memory:/x\n3:cpu:/x\n"}, {v2 + "/x/memory.max", "1000\n"}, {v2 + "/memory.max", "1000\n"}},
         {},
         {1, 0, 0}},
        {"a memory.stat pair that does not parse counts nothing inactive",
         {{"/proc/self/cgroup", "0::/\n"},
          {v2 + "/memory.max", "1000\n"},
          {v2 + "/memory.current", "300\n"},
          {v2 + "/memory.stat", "anon many\ninactive_file 200\n"}},
         {},
         {1, 0, 700}},
        {"v1 after v2 lowers further, with its own key",
         {{"/proc/meminfo", kib_1000},
          {"/proc/self/cgroup", "0::/a\n"},
          {v2 + "/a/memory.max", "500000\n"},
          {v1 + "/memory.limit_in_bytes", "400000\n"},
          {v1 + "/memory.usage_in_bytes", "100000\n"},
          {v1 + "/memory.stat", "inactive_file 90000\ntotal_inactive_file 50000\n"}},
         {},
         {1, 0, 350000}},
        {"v1 limit above v2 leaves it",
         {{"/proc/self/cgroup", "0::/a\n"},
          {v2 + "/a/memory.max", "500000\n"},
          {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"}},
         {},
         {1, 0, 500000}},
    };
    for (const Case& c : cases) {
        const Machine m = detect(c.files, c.cpus);
        // The expectations do not stop the loop, so one run reports every failing case by its
        // description.
        EXPECT_EQ(m.physical_cores, c.expected.physical_cores) << c.what;
        EXPECT_EQ(m.cpu_limit, c.expected.cpu_limit) << c.what;
        EXPECT_EQ(m.available_memory, c.expected.available_memory) << c.what;
    }
}

TEST(MachineDetection, RunningProcess) {
    const Machine m = detect_machine();
    EXPECT_GE(m.physical_cores, 1u);
    // The standard lets this return 0 when the count is unknown, in which case there is no upper
    // bound to compare with.
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware != 0) {
        EXPECT_LE(m.physical_cores, hardware);
    }
}

// An explicit request wins over cores, quota and memory; otherwise cores and quota cap the count
// first, and memory may lower it further, never below one thread.
TEST(ChooseThreads, Table) {
    struct Case {
        unsigned requested;
        MemoryNeed need;
        Machine machine;
        ThreadChoice expected;
    };
    // The need is the shared amount followed by the amount per thread. The budget is available /
    // 10 * 8 in whole numbers, so 19 bytes give 8 and 9 bytes give 0. With 10000 available and
    // 7000 shared, (8000 - 7000) / 500 = 2 threads fit. The flag is set only when memory lowers
    // the count: a fit of 8 on 8 cores leaves it false.
    const std::vector<Case> cases = {
        {6, {1u << 30, 1u << 30}, {1, 1, 10}, {6, false}},
        {0, {0, 0}, {8, 3, 0}, {3, false}},
        {0, {0, 0}, {2, 3, 0}, {2, false}},
        {0, {0, 0}, {0, 0, 0}, {1, false}},
        {0, {0, 100}, {8, 0, 0}, {8, false}},            // no memory value: memory ignored
        {0, {7000, 500}, {8, 0, 10000}, {2, true}},      // budget 8000, fit 2
        {0, {8000, 500}, {8, 0, 10000}, {1, true}},      // shared fills the budget
        {0, {7000, 0}, {8, 0, 10000}, {8, false}},
        {0, {7999, 500}, {8, 0, 10000}, {1, true}},      // fit 0 still runs one thread
        {0, {0, 1000}, {8, 0, 10000}, {8, false}},       // fit 8 = n
        {0, {0, 1}, {8, 0, 19}, {8, false}},             // budget (19 / 10) * 8 = 8
        {0, {0, 2}, {8, 0, 19}, {4, true}},
        {0, {0, 1}, {8, 0, 9}, {1, true}},               // budget 0
        {0, {0, 1000}, {16, 4, 10000}, {4, false}},      // quota before memory
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ThreadChoice t = choose_threads(c.requested, c.need, c.machine);
        // The rows carry no description, so a failure names the row by its index, counted from 0.
        EXPECT_EQ(t.threads, c.expected.threads) << "case " << i;
        EXPECT_EQ(t.limited_by_memory, c.expected.limited_by_memory) << "case " << i;
    }
}
