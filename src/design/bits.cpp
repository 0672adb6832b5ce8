#include "design/bits.hpp"

#include <bit>

namespace keldra::bits {

namespace {

using CountNew = std::uint64_t (*)(const std::uint64_t*, const std::uint64_t*, std::size_t);
using Count = std::uint64_t (*)(const std::uint64_t*, std::size_t);
using CountNewAt = std::uint64_t (*)(const std::uint64_t*, const std::uint64_t*, const std::uint32_t*, std::size_t);

std::uint64_t count_new_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
    return count_new_plain({a, n}, {b, n});
}

std::uint64_t count_words(const std::uint64_t* a, std::size_t n) { return count_plain({a, n}); }

std::uint64_t count_new_listed(const std::uint64_t* a, const std::uint64_t* b, const std::uint32_t* words,
                               std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) total += static_cast<std::uint64_t>(std::popcount(a[words[k]] & ~b[words[k]]));
    return total;
}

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

__attribute__((target("popcnt"))) std::uint64_t count_new_listed_popcnt(const std::uint64_t* a,
                                                                         const std::uint64_t* b,
                                                                         const std::uint32_t* words, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k)
        total += static_cast<std::uint64_t>(__builtin_popcountll(a[words[k]] & ~b[words[k]]));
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
CountNewAt count_new_at_fn() { return has_popcnt() ? count_new_listed_popcnt : count_new_listed; }
#else
CountNew count_new_fn() { return count_new_words; }
Count count_fn() { return count_words; }
CountNewAt count_new_at_fn() { return count_new_listed; }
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

std::uint64_t count_new_at(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                           std::span<const std::uint32_t> words) {
    static const CountNewAt fn = count_new_at_fn();
    return fn(a.data(), b.data(), words.data(), words.size());
}

} // namespace keldra::bits
