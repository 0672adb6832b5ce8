/*
 * Reports the language level and compiler from predefined macros.
 */
#include "core/build_info.hpp"

namespace keldra {

BuildInfo build_info() {
    BuildInfo info;
    info.cpp_standard = static_cast<int>(__cplusplus);
#if defined(__clang__)
    // Clang usually defines __GNUC__ too, so its test comes first.
    info.compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    info.compiler = "gcc " __VERSION__;
#elif defined(_MSC_VER)
    // _MSC_FULL_VER is an integer, so it needs converting.
    info.compiler = "msvc " + std::to_string(_MSC_FULL_VER);
#else
    info.compiler = "unknown 0";
#endif
    return info;
}

} // namespace keldra
