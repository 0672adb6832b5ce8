#pragma once
// Random coverage fixtures for the set-selection tests and benchmarks, and a
// brute-force smallest cover written straight from its definition.
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "search/sites.hpp"

namespace keldra::testing {

// A matrix from one list of templates per candidate.
inline CoverageMatrix listed(std::uint64_t columns, const std::vector<std::vector<std::uint64_t>>& rows) {
    CoverageMatrix m(rows.size(), columns, std::uint64_t{1} << 30);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::uint64_t t : rows[r]) m.set(r, t);
    return m;
}

// Each pair is covered with probability `density`.
inline CoverageMatrix random_coverage(std::mt19937_64& rng, std::uint64_t rows, std::uint64_t columns,
                                      double density) {
    CoverageMatrix m(rows, columns, std::uint64_t{1} << 40);
    std::bernoulli_distribution hit(density);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c)
            if (hit(rng)) m.set(r, c);
    return m;
}

// A fixed pseudo-random value in [0, 1) for a pair, so that hooks and
// qualities give the same answer whatever order they are asked in.
inline double pair_hash(std::uint64_t a, std::uint64_t b, std::uint64_t salt) {
    std::uint64_t x = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL) * 0xc2b2ae3d27d4eb4fULL ^ salt;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

inline std::vector<std::uint64_t> union_of(const CoverageMatrix& m, const std::vector<std::uint64_t>& set) {
    std::vector<std::uint64_t> u(m.words_per_row, 0);
    for (std::uint64_t c : set)
        for (std::uint64_t w = 0; w < m.words_per_row; ++w) u[w] |= m.row(c)[w];
    return u;
}

inline std::uint64_t count_bits(const std::vector<std::uint64_t>& words) {
    std::uint64_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

// Whether every template of `need` is in `have`.
inline bool contains(const std::vector<std::uint64_t>& have, const std::vector<std::uint64_t>& need) {
    for (std::size_t i = 0; i < need.size(); ++i)
        if ((need[i] & ~have[i]) != 0) return false;
    return true;
}

// The fewest allowed candidates whose rows cover `need`, by trying every
// subset in order of size; `rows` must stay small (at most 30).
inline std::uint64_t brute_force_cover_size(const CoverageMatrix& m, const std::vector<std::uint64_t>& need,
                                            const std::vector<std::uint8_t>& allowed = {}) {
    std::vector<std::uint64_t> usable;
    for (std::uint64_t c = 0; c < m.rows; ++c)
        if (allowed.empty() || allowed[c] != 0) usable.push_back(c);
    const std::uint64_t n = usable.size();
    // Depth-first over subsets of each size in turn, pruned by the size.
    std::vector<std::uint64_t> acc;
    for (std::uint64_t size = 0; size <= n; ++size) {
        std::vector<std::vector<std::uint64_t>> unions(size + 1, std::vector<std::uint64_t>(m.words_per_row, 0));
        bool found = false;
        auto dfs = [&](auto&& self, std::uint64_t from, std::uint64_t depth) -> void {
            if (found) return;
            if (depth == size) {
                if (contains(unions[depth], need)) found = true;
                return;
            }
            for (std::uint64_t i = from; i + (size - depth) <= n && !found; ++i) {
                for (std::uint64_t w = 0; w < m.words_per_row; ++w)
                    unions[depth + 1][w] = unions[depth][w] | m.row(usable[i])[w];
                self(self, i + 1, depth + 1);
            }
        };
        dfs(dfs, 0, 0);
        if (found) return size;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

} // namespace keldra::testing
