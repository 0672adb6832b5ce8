// The numbering of distinct queries, on the calling thread and on the pool,
// against a reference written from the rule: keys numbered in order of first
// appearance, every query pointing at its key's number.
#include <gtest/gtest.h>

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
