#pragma once
// Whether the 256-bit registers' upper halves hold anything, as the
// processor reports it. Vector code must leave them clear: threads started
// afterwards inherit the state, and the pool's loops then run markedly
// slower.
#include <optional>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace keldra::test {

// Empty where the processor cannot tell: XGETBV with ECX = 1 needs the
// operating system to save the extended state (CPUID 1, ECX bit 27) and
// the processor to report the registers in use (CPUID 0xD sub-leaf 1, EAX
// bit 2). Bit 2 of the answer is the upper halves.
inline std::optional<bool> upper_halves_in_use() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool os_saves = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 27)) != 0;
    if (!os_saves || !__get_cpuid_count(0xd, 1, &a, &b, &c, &d) || (a & (1u << 2)) == 0) return std::nullopt;
    unsigned low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return (low & 4u) != 0;
#else
    return std::nullopt;
#endif
}

}  // namespace keldra::test
