#pragma once
// Helpers that several benchmark suites share: thread counts, the process's
// memory readings, and random related sequences.
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory_use.hpp"

namespace keldra::bench {

// 0 or below: every hardware thread.
inline unsigned threads_of(std::int64_t arg) {
    if (arg > 0) return static_cast<unsigned>(arg);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

using keldra::testing::reset_peak;
using keldra::testing::status_kb;

inline std::string mutate(std::mt19937_64& rng, std::string text, double substitutions, double ambiguity) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (char& c : text) {
        const double r = u(rng);
        if (r < ambiguity) c = "RYKMSWN"[rng() % 7];
        else if (r < ambiguity + substitutions) c = "ACGT"[rng() % 4];
    }
    return text;
}

inline std::string random_bases(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Windows of 1 to 3 kb of one random 3 kb ancestor, each with 1 to 5 %
// substitutions and 0.1 % ambiguity codes: related templates of one gene.
inline std::vector<std::string> related_texts(std::mt19937_64& rng, std::size_t count) {
    const std::string ancestor = random_bases(rng, 3000);
    std::vector<std::string> texts;
    for (std::size_t t = 0; t < count; ++t) {
        const std::size_t length = 1000 + rng() % 2001;
        const std::size_t from = rng() % (ancestor.size() - length + 1);
        const double rate = 0.01 + 0.04 * static_cast<double>(rng() % 1001) / 1000.0;
        texts.push_back(mutate(rng, ancestor.substr(from, length), rate, 0.001));
    }
    return texts;
}

} // namespace keldra::bench
