// The numbering of distinct queries, on the calling thread and on the pool,
// against a reference written from the rule: keys numbered in order of first
// appearance, every query pointing at its key's number.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "message_of.hpp"
#include "core/thread_pool.hpp"
#include "thermo/query_runner.hpp"
#include "thermo_strands.hpp"

using keldra::query_runner::Distinct;
using keldra::query_runner::distinct_queries;

namespace {

Distinct reference(const std::vector<std::string>& keys) {
    Distinct d;
    std::map<std::string, std::uint64_t> number;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto [at, added] = number.try_emplace(keys[k], d.first_query.size());
        if (added) d.first_query.push_back(k);
        d.of_query.push_back(at->second);
    }
    return d;
}

// Eight hash values in all: long probe runs, every probe comparing keys.
struct CrowdedHash {
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s) & 7; }
};

struct Case {
    const char* name;
    std::vector<std::string> keys;
};

std::vector<Case> cases() {
    std::mt19937 rng(11);
    std::vector<Case> all;
    all.push_back({"distinct", thermo_test::distinct_primers(20000, 3)});
    const std::vector<std::string> few = thermo_test::distinct_primers(300, 4);
    std::vector<std::string> repeated;
    for (int k = 0; k < 10000; ++k) repeated.push_back(few[rng() % few.size()]);
    all.push_back({"repeated", repeated});
    all.push_back({"one key", std::vector<std::string>(5000, "ACGTACGT")});
    // Just below and at the size from which the pool builds the table.
    const std::size_t from = keldra::query_runner::parallel_distinct_from;
    for (std::size_t n : {from - 1, from}) {
        std::vector<std::string> keys(n);
        for (std::string& s : keys) s = std::to_string(rng() % (n / 2));
        all.push_back({n < from ? "below the pool's size" : "at the pool's size", keys});
    }
    all.push_back({"empty texts among others", {}});
    for (int k = 0; k < 6000; ++k) all.back().keys.push_back(k % 5 == 0 ? "" : std::to_string(k % 1700));
    return all;
}

void expect_equal(const Distinct& got, const Distinct& want, const std::string& what) {
    EXPECT_EQ(got.first_query, want.first_query) << what;
    EXPECT_EQ(got.of_query, want.of_query) << what;
}

} // namespace

TEST(ThermoDistinctThreaded, ThePoolNumbersKeysAsTheCallingThreadDoes) {
    for (const Case& c : cases()) {
        const std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
        const auto key_of = [&](std::size_t k) { return views[k]; };
        const Distinct want = reference(c.keys);
        expect_equal(distinct_queries<std::string_view>(views.size(), key_of), want, c.name);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            keldra::ThreadPool pool(threads);
            const std::string what = std::string(c.name) + " on " + std::to_string(threads);
            expect_equal(distinct_queries<std::string_view>(views.size(), key_of, pool, {}), want, what);
            expect_equal(distinct_queries<std::string_view, CrowdedHash>(views.size(), key_of, pool, {}), want,
                         what + ", crowded hash");
        }
    }
}

TEST(ThermoDistinctThreaded, AnExpiredDeadlineStopsTheNumbering) {
    const std::vector<std::string> keys = thermo_test::distinct_primers(8000, 5);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    keldra::ThreadPool pool(4);
    keldra::Control past;
    past.deadline = keldra::SteadyClock::now();
    EXPECT_THROW(distinct_queries<std::string_view>(views.size(), [&](std::size_t k) { return views[k]; }, pool, past),
                 keldra::TimedOut);
}

namespace {

// The two other kinds of keys: pairs of texts, as dimers and binding energies
// number them, and texts at temperatures, as hairpins do. The reference
// numbers them by the rule: a pair is its two texts, put in byte order when
// the order does not count; a temperature is a double, so 0 and -0 are one
// key and every NaN a key of its own.
using keldra::query_runner::TextAtTemperature;
using keldra::query_runner::TextAtTemperatureHash;
using keldra::query_runner::TextPair;
using keldra::query_runner::TextPairHash;

struct CrowdedPairHash {
    std::size_t operator()(const TextPair& key) const { return TextPairHash{}(key) & 3; }
};

struct CrowdedTemperatureHash {
    std::size_t operator()(const TextAtTemperature& key) const { return TextAtTemperatureHash{}(key) & 3; }
};

template <class Key, class Less>
Distinct reference_of(const std::vector<Key>& keys, Less less, bool (*own_key)(const Key&)) {
    Distinct d;
    std::map<Key, std::uint64_t, Less> number(less);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (own_key(keys[k])) {
            d.of_query.push_back(d.first_query.size());
            d.first_query.push_back(k);
            continue;
        }
        const auto [at, added] = number.try_emplace(keys[k], d.first_query.size());
        if (added) d.first_query.push_back(k);
        d.of_query.push_back(at->second);
    }
    return d;
}

} // namespace

TEST(ThermoDistinctThreaded, PairsOfTextsInEitherOrder) {
    const std::vector<std::string> texts = thermo_test::distinct_primers(90, 7);
    std::mt19937 rng(13);
    std::vector<std::pair<std::string_view, std::string_view>> queries;
    for (int k = 0; k < 9000; ++k) queries.emplace_back(texts[rng() % texts.size()], texts[rng() % texts.size()]);
    queries.emplace_back("", "");
    queries.emplace_back("", texts[0]);
    queries.emplace_back(texts[0], "");
    for (bool unordered : {false, true}) {
        const auto key_of = [&](std::size_t k) {
            const auto& [x, y] = queries[k];
            return unordered && y < x ? TextPair{y, x} : TextPair{x, y};
        };
        std::vector<TextPair> keys;
        for (std::size_t k = 0; k < queries.size(); ++k) keys.push_back(key_of(k));
        const Distinct want = reference_of(keys, std::less<TextPair>(), +[](const TextPair&) { return false; });
        // Unordered, (x, y) and (y, x) are one key: about half the pairs.
        if (unordered) {
            EXPECT_LT(want.first_query.size(), 4200u);
        }
        expect_equal(distinct_queries<TextPair, TextPairHash>(queries.size(), key_of), want, "sequential");
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            keldra::ThreadPool pool(threads);
            const std::string what = (unordered ? "unordered on " : "ordered on ") + std::to_string(threads);
            expect_equal(distinct_queries<TextPair, TextPairHash>(queries.size(), key_of, pool, {}), want, what);
            expect_equal(distinct_queries<TextPair, CrowdedPairHash>(queries.size(), key_of, pool, {}), want,
                         what + ", crowded hash");
        }
    }
}

TEST(ThermoDistinctThreaded, TextsAtTemperatures) {
    const std::vector<std::string> texts = thermo_test::distinct_primers(150, 8);
    const double temperatures[] = {310.15, 330, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 310.15000000000003};
    std::mt19937 rng(14);
    std::vector<TextAtTemperature> keys;
    for (int k = 0; k < 8000; ++k) keys.emplace_back(texts[rng() % texts.size()], temperatures[rng() % 6]);
    // The map's order: 0 and -0 are equivalent in it; NaN never enters it.
    const Distinct want = reference_of(keys, std::less<TextAtTemperature>(),
                                       +[](const TextAtTemperature& key) { return std::isnan(key.second); });
    const auto key_of = [&](std::size_t k) { return keys[k]; };
    expect_equal(distinct_queries<TextAtTemperature, TextAtTemperatureHash>(keys.size(), key_of), want, "sequential");
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        keldra::ThreadPool pool(threads);
        const std::string what = "on " + std::to_string(threads);
        expect_equal(distinct_queries<TextAtTemperature, TextAtTemperatureHash>(keys.size(), key_of, pool, {}), want,
                     what);
        expect_equal(distinct_queries<TextAtTemperature, CrowdedTemperatureHash>(keys.size(), key_of, pool, {}), want,
                     what + ", crowded hash");
    }
}

namespace {

using keldra::query_runner::evaluate_distinct;
using keldra::query_runner::Messages;

// What evaluating a key gives: its text backwards, or an error for the keys
// that start with "bad" (an invalid argument) or "fault" (another error).
std::string evaluated(std::string_view key, int work = 0) {
    // Some work, so that the chunks of the workers overlap and later queries
    // of a key often run before its first one.
    std::uint64_t h = 0;
    for (int round = 0; round < work; ++round)
        for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    if (h == 42) return "";
    if (key.starts_with("bad")) throw std::invalid_argument("bad key " + std::string(key));
    if (key.starts_with("fault")) throw std::runtime_error("fault in " + std::string(key));
    return std::string(key.rbegin(), key.rend());
}

// The message the rule gives: the failing key whose first query comes
// first, named by that query when its error is an invalid argument.
std::string reference_message(const std::vector<std::string>& keys, bool prefix) {
    const Distinct d = reference(keys);
    for (std::uint64_t first : d.first_query) {
        const std::string message = message_of([&] { evaluated(keys[first]); });
        if (message == "(no exception)") continue;
        if (prefix && keys[first].starts_with("bad")) return "query " + std::to_string(first + 1) + ": " + message;
        return message;
    }
    return "(no exception)";
}

template <class Hash>
std::vector<std::string> evaluate_on(const std::vector<std::string>& keys, unsigned threads, Messages messages,
                                     std::vector<std::atomic<int>>* evaluations = nullptr, int work = 0) {
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    keldra::ThreadPool pool(threads);
    return evaluate_distinct<std::string_view, Hash>(
        views.size(), [&](std::size_t k) { return views[k]; }, pool, {}, messages, [&](std::uint64_t k) {
            if (evaluations != nullptr) ++(*evaluations)[k];
            return evaluated(views[k], work);
        });
}

} // namespace

// The loop that finds the keys while it evaluates them: every query gets its
// key's result, and each key is evaluated once, by one of its queries.
TEST(ThermoDistinctThreaded, OneLoopEvaluatesEachKeyOnce) {
    for (const Case& c : cases()) {
        const Distinct want = reference(c.keys);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            const std::string what = std::string(c.name) + " on " + std::to_string(threads);
            for (bool crowded : {false, true}) {
                // Eight chains of probes are quadratic in the keys.
                if (crowded && c.keys.size() > 10000) continue;
                std::vector<std::atomic<int>> evaluations(c.keys.size());
                // Some work an evaluation, so that queries often find their
                // key still being evaluated by an earlier one.
                const std::vector<std::string> got =
                    crowded ? evaluate_on<CrowdedHash>(c.keys, threads, Messages::query_prefix, &evaluations, 50)
                            : evaluate_on<std::hash<std::string_view>>(c.keys, threads, Messages::query_prefix,
                                                                      &evaluations, 50);
                ASSERT_EQ(got.size(), c.keys.size()) << what;
                std::vector<int> per_key(want.first_query.size(), 0);
                for (std::size_t k = 0; k < c.keys.size(); ++k) {
                    EXPECT_EQ(got[k], std::string(c.keys[k].rbegin(), c.keys[k].rend())) << what << ", query " << k;
                    per_key[want.of_query[k]] += evaluations[k].load();
                }
                EXPECT_EQ(per_key, std::vector<int>(want.first_query.size(), 1))
                    << what << (crowded ? ", crowded" : "");
            }
        }
    }
    EXPECT_TRUE(evaluate_on<std::hash<std::string_view>>({}, 3, Messages::query_prefix).empty());
}

// Failing keys repeated all over, so that a later query of a key often runs
// before its first one: the error is the one of the lowest first query of a
// failing key, named by that query, on every number of threads.
TEST(ThermoDistinctThreaded, OneLoopReportsTheLowestFailingFirstQuery) {
    std::mt19937 rng(21);
    std::vector<std::vector<std::string>> sets;
    for (unsigned round = 0; round < 6; ++round) {
        // Mostly distinct keys, every one evaluated, and some repeated ones.
        std::vector<std::string> keys = thermo_test::distinct_primers(3000, 30 + round);
        for (int k = 0; k < 300; ++k) keys[rng() % keys.size()] = keys[rng() % 100];
        // Each failing key first appears late and then again and again.
        const char* failing[] = {"bad one", "bad two", "fault one"};
        for (const char* key : failing) {
            const std::size_t first = 200 + rng() % 2000;
            for (std::size_t k = first; k < keys.size(); k += 1 + rng() % 40) keys[k] = key;
        }
        sets.push_back(keys);
    }
    for (const std::vector<std::string>& keys : sets)
        for (unsigned threads : {1u, 2u, 3u, 8u})
            for (Messages messages : {Messages::query_prefix, Messages::unchanged}) {
                const bool prefix = messages == Messages::query_prefix;
                const std::string want = reference_message(keys, prefix);
                EXPECT_EQ(message_of([&] {
                    evaluate_on<std::hash<std::string_view>>(keys, threads, messages, nullptr, 400);
                }), want) << threads;
                EXPECT_EQ(message_of([&] { evaluate_on<CrowdedHash>(keys, threads, messages, nullptr, 400); }), want)
                    << threads;
            }
}

TEST(ThermoDistinctThreaded, OneLoopStopsOnAnExpiredDeadline) {
    const std::vector<std::string> keys = thermo_test::distinct_primers(8000, 5);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    keldra::ThreadPool pool(4);
    keldra::Control past;
    past.deadline = keldra::SteadyClock::now();
    std::atomic<int> evaluations{0};
    EXPECT_THROW(evaluate_distinct<std::string_view>(views.size(), [&](std::size_t k) { return views[k]; }, pool, past,
                                                     Messages::query_prefix,
                                                     [&](std::uint64_t k) {
                                                         ++evaluations;
                                                         return views[k];
                                                     }),
                 keldra::TimedOut);
    EXPECT_EQ(evaluations.load(), 0);
}
