#pragma once
// What the melting, hairpin, dimer and binding-energy operations share: the
// concrete variants of a primer text under their limits, the numbering of
// distinct queries, and the parallel loop over them.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"

namespace keldra::query_runner {

inline constexpr std::uint64_t variant_limit = 1024;
inline constexpr std::size_t longest_sequence = 60;
inline constexpr std::uint64_t chunk_size = 16;

// The codes of a primer text, or none when it has more than 60 bases;
// invalid letters throw first.
std::optional<std::vector<std::uint8_t>> primer_codes(std::string_view text);

// The variants of a primer text, or none when it has more than 60 bases or
// more than 1024 variants. The length is tested before the expansion, so a
// long degenerate text costs nothing; invalid letters throw first.
std::optional<std::vector<std::string>> primer_variants(std::string_view text);

// Mixes two hashes; the multiplier is the 64-bit FNV prime.
inline std::size_t combined_hash(std::size_t first, std::size_t second) {
    return second ^ static_cast<std::size_t>(static_cast<std::uint64_t>(first) * 1099511628211ull);
}

using TextPair = std::pair<std::string_view, std::string_view>;

struct TextPairHash {
    std::size_t operator()(const TextPair& key) const {
        const std::hash<std::string_view> h;
        return combined_hash(h(key.first), h(key.second));
    }
};

// A text at a temperature in K. Temperatures are keys as doubles: 0 and -0
// are one key, every NaN its own.
using TextAtTemperature = std::pair<std::string_view, double>;

struct TextAtTemperatureHash {
    std::size_t operator()(const TextAtTemperature& key) const {
        return combined_hash(std::hash<std::string_view>()(key.first), std::hash<double>()(key.second));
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

// The same numbering built on the pool, for calls whose workers would
// otherwise wait on the calling thread's table: the workers hash the keys,
// sort each chunk of queries by band of hashes, then each owns the keys of
// one band, gathered chunk by chunk, keeping in query order the
// first query of each key and, for a repeated key, that first query; the
// number of a first query is the count of first queries before it, which
// every band answers by a binary search, so the merge needs no sequential
// pass and the result is the sequential one for any number of workers.
// Small calls and a pool of one keep the sequential table.
inline constexpr std::size_t parallel_distinct_from = 4096;

template <class Key, class Hash = std::hash<Key>, class KeyOf>
Distinct distinct_queries(std::size_t count, KeyOf key_of, ThreadPool& pool, const Control& control) {
    if (pool.size() < 2 || count < parallel_distinct_from) return distinct_queries<Key, Hash>(count, key_of);
    struct Repeat {
        std::uint64_t query;
        std::uint64_t first;  // the first query of the same key
    };
    struct Band {
        std::vector<std::uint64_t> firsts;  // in query order
        std::vector<Repeat> repeats;        // in query order
    };
    constexpr std::uint64_t query_chunk = 1024;
    // Four bands a worker keep the bands of unequal size from idling workers.
    unsigned band_bits = 1;
    while ((std::size_t{1} << band_bits) < 4 * pool.size() && band_bits < 8) ++band_bits;
    const std::size_t bands = std::size_t{1} << band_bits;
    // Fibonacci hashing: the band comes from every bit of the hash, so that
    // within a band the low bits still spread the keys over its table.
    const auto band_of = [band_bits](std::size_t hash) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> (64 - band_bits));
    };

    // The workers hash their chunk's keys and sort the chunk's queries by
    // band, keeping query order within a band, so that a band gathers its
    // members chunk by chunk instead of looking at every hash.
    const std::size_t chunks = (count + query_chunk - 1) / query_chunk;
    std::vector<std::size_t> hashes(count);
    std::vector<std::uint16_t> by_band(count);               // offsets in the chunk
    std::vector<std::uint32_t> band_starts(chunks * (bands + 1));
    pool.parallel_for(count, query_chunk, [&](const Chunk& chunk) {
        const Hash hasher;
        std::uint32_t* starts = &band_starts[chunk.begin / query_chunk * (bands + 1)];
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) {
            hashes[k] = hasher(key_of(k));
            ++starts[band_of(hashes[k]) + 1];
        }
        for (std::size_t b = 0; b < bands; ++b) starts[b + 1] += starts[b];
        std::uint32_t at[std::size_t{1} << 8];
        std::copy(starts, starts + bands, at);
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k)
            by_band[chunk.begin + at[band_of(hashes[k])]++] = static_cast<std::uint16_t>(k - chunk.begin);
    }, control);

    std::vector<Band> owned(bands);
    pool.parallel_for(bands, 1, [&](const Chunk& chunk) {
        struct Slot {
            std::size_t hash;
            std::uint64_t query_plus_one;  // 0: empty
        };
        for (std::uint64_t b = chunk.begin; b < chunk.end; ++b) {
            std::size_t size = 0;
            for (std::size_t c = 0; c < chunks; ++c)
                size += band_starts[c * (bands + 1) + b + 1] - band_starts[c * (bands + 1) + b];
            std::vector<std::uint64_t> members;
            members.reserve(size);
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::uint32_t* starts = &band_starts[c * (bands + 1)];
                const std::uint64_t first = c * query_chunk;
                for (std::uint32_t at = starts[b]; at < starts[b + 1]; ++at) members.push_back(first + by_band[first + at]);
            }
            std::size_t capacity = 16;
            while (capacity < members.size() + members.size() / 2) capacity *= 2;
            const std::size_t mask = capacity - 1;
            std::vector<Slot> slots(capacity, Slot{0, 0});
            Band& band = owned[b];
            band.firsts.reserve(members.size());
            for (std::uint64_t k : members) {
                const std::size_t hash = hashes[k];
                const Key key = key_of(k);
                std::size_t at = hash & mask;
                while (slots[at].query_plus_one != 0 &&
                       !(slots[at].hash == hash && key_of(slots[at].query_plus_one - 1) == key))
                    at = (at + 1) & mask;
                if (slots[at].query_plus_one == 0) {
                    slots[at] = {hash, k + 1};
                    band.firsts.push_back(k);
                } else {
                    band.repeats.push_back({k, slots[at].query_plus_one - 1});
                }
            }
        }
    }, control);

    std::size_t distinct_count = 0;
    bool repeated = false;
    for (const Band& band : owned) {
        distinct_count += band.firsts.size();
        repeated = repeated || !band.repeats.empty();
    }
    Distinct d;
    d.of_query.resize(count);
    d.first_query.resize(distinct_count);
    const auto firsts_before = [&](std::uint64_t k) {
        std::uint64_t n = 0;
        for (const Band& band : owned)
            n += static_cast<std::uint64_t>(std::lower_bound(band.firsts.begin(), band.firsts.end(), k) -
                                            band.firsts.begin());
        return n;
    };
    pool.parallel_for(count, query_chunk, [&](const Chunk& chunk) {
        bool first[query_chunk] = {};
        for (const Band& band : owned)
            for (auto at = std::lower_bound(band.firsts.begin(), band.firsts.end(), chunk.begin);
                 at != band.firsts.end() && *at < chunk.end; ++at)
                first[*at - chunk.begin] = true;
        std::uint64_t number = firsts_before(chunk.begin);
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k)
            if (first[k - chunk.begin]) {
                d.first_query[number] = k;
                d.of_query[k] = number++;
            }
    }, control);
    if (repeated)
        pool.parallel_for(bands, 1, [&](const Chunk& chunk) {
            for (std::uint64_t b = chunk.begin; b < chunk.end; ++b)
                for (const Repeat& r : owned[b].repeats) d.of_query[r.query] = d.of_query[r.first];
        }, control);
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

// Evaluates the first query of every distinct key in the one loop that also
// finds the keys, so that no numbering loop runs before it: each query, 16 to
// a chunk, puts its key into a shared table of open addressing unless the
// key is there already, and the query that puts a key in evaluates it. A
// query that finds its key under another query takes that query's result:
// at once when it is ready, after the loop when it is still being computed
// by an earlier query. One that finds its key under a later query (whose
// chunk ran first) waits for that evaluation, which is already running and
// waits on nothing, and evaluates the key itself when it failed: the first
// query of a failing key thus always fails itself, so the lowest failing
// chunk is the one of the lowest such first query, and the message names it
// as the numbered loop would. Each key that evaluates without error is
// evaluated once. Results come back in query order; the stop signal is asked
// before every query.
inline constexpr unsigned query_bits = 40;  // of a table slot; the rest holds bits of the hash

template <class Key, class Hash = std::hash<Key>, class KeyOf, class Evaluate,
          class Result = std::invoke_result_t<Evaluate&, std::uint64_t>>
std::vector<Result> evaluate_distinct(std::size_t count, KeyOf key_of, ThreadPool& pool, const Control& control,
                                      Messages messages, Evaluate&& evaluate) {
    constexpr std::uint64_t query_mask = (std::uint64_t{1} << query_bits) - 1;
    if (count >= query_mask) {
        const Distinct distinct = distinct_queries<Key, Hash>(count, key_of, pool, control);
        std::vector<Result> slots(distinct.first_query.size());
        run_distinct(distinct, pool, control, messages,
                     [&](std::uint64_t d, const StopSignal&) { slots[d] = evaluate(distinct.first_query[d]); });
        return per_query(distinct, std::move(slots));
    }
    // Of a query that puts its key in the table, and of one that takes the
    // result of an earlier query after the loop.
    enum : std::uint8_t { pending, evaluated, failed, later };
    std::size_t capacity = 16;
    while (capacity < count + count / 2) capacity *= 2;
    const std::size_t mask = capacity - 1;
    // A slot holds the high bits of the key's hash above the query number
    // plus one; 0 is empty. A slot once taken keeps its key, so the slots
    // before a key's slot on its probe path are never empty.
    std::vector<std::atomic<std::uint64_t>> table(capacity);
    std::vector<std::atomic<std::uint8_t>> states(count);
    std::vector<Result> results(count);
    std::atomic<bool> any_later{false};
    // The query under which the key of query k is, putting k there first
    // when the key is not and `put` is set.
    const auto holder_of = [&](std::uint64_t k, std::uint64_t hash, const Key& key, bool put) {
        const std::uint64_t tag = hash & ~query_mask;
        std::size_t at = static_cast<std::size_t>(hash) & mask;
        for (;;) {
            // Most keys are new: the exchange that expects an empty slot is
            // also the read, and takes the line in one transfer.
            std::uint64_t seen = 0;
            if (put && table[at].compare_exchange_strong(seen, tag | (k + 1), std::memory_order_acq_rel)) return k;
            if (!put) seen = table[at].load(std::memory_order_acquire);
            const std::uint64_t other = (seen & query_mask) - 1;
            if ((seen & ~query_mask) == tag && key_of(other) == key) return other;
            at = (at + 1) & mask;
        }
    };
    pool.parallel_for(count, chunk_size, [&](const Chunk& chunk) {
        // The chunk's slots are fetched together: each is most likely in the
        // cache of another worker, and one by one they would wait in turn.
        std::uint64_t hashes[chunk_size];
        {
            const Hash hasher;
            for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) {
                const std::uint64_t hash = static_cast<std::uint64_t>(hasher(key_of(k)));
                hashes[k - chunk.begin] = hash;
                __builtin_prefetch(&table[static_cast<std::size_t>(hash) & mask], 1);
            }
        }
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) {
            if (chunk.stop->requested()) return;
            const std::uint64_t holder = holder_of(k, hashes[k - chunk.begin], key_of(k), true);
            if (holder != k) {
                std::uint8_t state = states[holder].load(std::memory_order_acquire);
                if (holder > k)
                    while (state == pending) {
                        std::this_thread::yield();
                        state = states[holder].load(std::memory_order_acquire);
                    }
                if (state == evaluated) {
                    results[k] = results[holder];
                    continue;
                }
                if (state == pending) {
                    states[k].store(later, std::memory_order_relaxed);
                    any_later.store(true, std::memory_order_relaxed);
                    continue;
                }
            }
            try {
                results[k] = evaluate(k);
            } catch (const std::invalid_argument& e) {
                states[k].store(failed, std::memory_order_release);
                if (messages == Messages::unchanged) throw;
                throw std::invalid_argument("query " + std::to_string(k + 1) + ": " + e.what());
            } catch (...) {
                states[k].store(failed, std::memory_order_release);
                throw;
            }
            states[k].store(evaluated, std::memory_order_release);
        }
    }, control);
    // The loop completed, so every query in the table evaluated its key.
    if (any_later.load(std::memory_order_relaxed)) {
        const Hash hasher;
        for (std::uint64_t k = 0; k < count; ++k)
            if (states[k].load(std::memory_order_relaxed) == later) {
                const Key key = key_of(k);
                results[k] = results[holder_of(k, static_cast<std::uint64_t>(hasher(key)), key, false)];
            }
    }
    return results;
}

} // namespace keldra::query_runner
