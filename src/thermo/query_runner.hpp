#pragma once
// What the melting, hairpin, dimer and binding-energy operations share: the
// concrete variants of a primer text under their limits, the numbering of
// distinct queries, and the parallel loop over them.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"

namespace keldra::query_runner {

inline constexpr std::uint64_t variant_limit = 1024;
inline constexpr std::size_t longest_sequence = 60;
inline constexpr std::uint64_t chunk_size = 16;

// The variants of a primer text, or none when it has more than 60 bases or
// more than 1024 variants. The length is tested before the expansion, so a
// long degenerate text costs nothing; invalid letters throw first.
std::optional<std::vector<std::string>> primer_variants(std::string_view text);

// Mixes two hashes; the multiplier is the 64-bit FNV prime.
inline std::size_t combined_hash(std::size_t first, std::size_t second) {
    return second ^ static_cast<std::size_t>(static_cast<std::uint64_t>(first) * 1099511628211ull);
}

struct TextPairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
        const std::hash<std::string_view> h;
        return combined_hash(h(key.first), h(key.second));
    }
};

// Queries numbered by their distinct keys in order of first appearance.
struct Distinct {
    std::vector<std::uint64_t> first_query;  // per distinct key: its first query
    std::vector<std::uint64_t> of_query;     // per query: the number of its key
};

// The map from keys to their numbers is a table of open addressing, less
// than two thirds full, whose slots hold a key's hash and its number plus one
// (0 for an empty slot): a probe compares keys only when the hashes agree. It
// runs on the calling thread while the workers wait.
template <class Key, class Hash = std::hash<Key>, class KeyOf>
Distinct distinct_queries(std::size_t count, KeyOf key_of) {
    struct Slot {
        std::size_t hash;
        std::uint64_t number;
    };
    Distinct d;
    d.of_query.resize(count);
    std::size_t capacity = 16;
    while (capacity < count + count / 2) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<Slot> slots(capacity, Slot{0, 0});
    std::vector<Key> keys;
    keys.reserve(count);
    d.first_query.reserve(count);
    const Hash hasher;
    for (std::size_t k = 0; k < count; ++k) {
        const Key key = key_of(k);
        const std::size_t hash = hasher(key);
        std::size_t at = hash & mask;
        while (slots[at].number != 0 && !(slots[at].hash == hash && keys[slots[at].number - 1] == key))
            at = (at + 1) & mask;
        if (slots[at].number == 0) {
            keys.push_back(key);
            d.first_query.push_back(k);
            slots[at] = {hash, d.first_query.size()};
        }
        d.of_query[k] = slots[at].number - 1;
    }
    return d;
}

// How the loop reports an invalid argument of one distinct query.
enum class Messages { query_prefix, unchanged };

// Calls evaluate(distinct number, stop signal) for every distinct query on
// the pool, 16 at a time, stopping between queries when asked. With
// query_prefix an invalid argument is reported as "query N: ..." with N the
// 1-based number of the first query that asked for it; the pool hands back
// the failure of the lowest chunk, and so of the lowest such query.
template <class Evaluate>
void run_distinct(const Distinct& distinct, ThreadPool& pool, const Control& control, Messages messages,
                  Evaluate&& evaluate) {
    pool.parallel_for(distinct.first_query.size(), chunk_size, [&](const Chunk& chunk) {
        for (std::uint64_t d = chunk.begin; d < chunk.end; ++d) {
            if (chunk.stop->requested()) return;
            if (messages == Messages::unchanged) {
                evaluate(d, *chunk.stop);
                continue;
            }
            try {
                evaluate(d, *chunk.stop);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument("query " + std::to_string(distinct.first_query[d] + 1) + ": " + e.what());
            }
        }
    }, control);
}

// One result per query, copied from its distinct query's slot; when every
// query is distinct, the slots are the results.
template <class Result>
std::vector<Result> per_query(const Distinct& distinct, std::vector<Result> slots) {
    if (distinct.first_query.size() == distinct.of_query.size()) return slots;
    std::vector<Result> out;
    out.reserve(distinct.of_query.size());
    for (std::uint64_t d : distinct.of_query) out.push_back(slots[d]);
    return out;
}

} // namespace keldra::query_runner
