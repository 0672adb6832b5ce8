#include "design/bits.hpp"

namespace keldra::bits {

namespace {

using CountNew = std::uint64_t (*)(const std::uint64_t*, const std::uint64_t*, std::size_t);
using Count = std::uint64_t (*)(const std::uint64_t*, std::size_t);

std::uint64_t count_new_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
    return count_new_plain({a, n}, {b, n});
}

std::uint64_t count_words(const std::uint64_t* a, std::size_t n) { return count_plain({a, n}); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Without a target flag the compiler counts a word in a dozen shifts and
// masks; these two are built for the instruction and used only where the
// processor reports it.
__attribute__((target("popcnt"))) std::uint64_t count_new_popcnt(const std::uint64_t* a, const std::uint64_t* b,
                                                                 std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i] & ~b[i]));
    return total;
}

__attribute__((target("popcnt"))) std::uint64_t count_popcnt(const std::uint64_t* a, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i]));
    return total;
}

bool has_popcnt() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
}

CountNew count_new_fn() { return has_popcnt() ? count_new_popcnt : count_new_words; }
Count count_fn() { return has_popcnt() ? count_popcnt : count_words; }
#else
CountNew count_new_fn() { return count_new_words; }
Count count_fn() { return count_words; }
#endif

} // namespace

std::uint64_t count_new(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    static const CountNew fn = count_new_fn();
    return fn(a.data(), b.data(), a.size());
}

std::uint64_t count(std::span<const std::uint64_t> a) {
    static const Count fn = count_fn();
    return fn(a.data(), a.size());
}

} // namespace keldra::bits
