/*
 * Answers each processor query from a lazily initialised static that concurrent first callers can
 * share, or with constant false.
 */
#include "core/cpu_features.hpp"

namespace keldra {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
namespace {

// Function-local, so the answer is read on first use and never at load time.
template <class Ask>
bool asked_once(Ask ask) {
    // Each lambda has its own type, so each query gets its own `answer`; function pointers of one
    // type would all share the first result.
    static const bool answer = [&] {
        __builtin_cpu_init();
        return ask();
    }();
    return answer;
}

} // namespace

bool cpu_has_popcnt() {
    return asked_once([] { return __builtin_cpu_supports("popcnt") != 0; });
}
bool cpu_has_bmi2() {
    return asked_once([] { return __builtin_cpu_supports("bmi2") != 0; });
}
bool cpu_has_avx2() {
    return asked_once([] { return __builtin_cpu_supports("avx2") != 0; });
}
bool cpu_has_avx512_vl_dq() {
    return asked_once([] { return __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512dq") != 0; });
}
#else
// Other compilers on x86 land here too, so false can mean "not asked".
bool cpu_has_popcnt() { return false; }
bool cpu_has_bmi2() { return false; }
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512_vl_dq() { return false; }
#endif

} // namespace keldra
