#pragma once
#include <string>

namespace keldra {

struct BuildInfo {
    int cpp_standard = 0;   // the language level the compiler reports, e.g. 202002
    std::string compiler;   // lower-case name, a space, the version
};

BuildInfo build_info();

} // namespace keldra
