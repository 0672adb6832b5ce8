// The selection algorithms give the same answers on one worker and on many:
// their parallel passes write only their own slots and per-worker scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "design/bits.hpp"

#include "design/greedy.hpp"
#include "design/local_search.hpp"
#include "design/subsets.hpp"
#include "selection_support.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

TEST(SelectionThreaded, SameAnswersOnOneWorkerAndOnMany) {
    ThreadPool one(1), two(2), three(3), eight(8);
    const Control control;
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 6; ++trial) {
        // Enough rows for many chunks of each parallel pass.
        const CoverageMatrix m = random_coverage(rng, 3000, 150, 0.01);
        std::vector<double> weights(m.rows), costs(m.rows);
        for (std::uint64_t c = 0; c < m.rows; ++c) {
            costs[c] = static_cast<double>(rng() % 3);
            weights[c] = 1.0 / (1.0 + costs[c]);
        }
        const QualityFunction quality = [](std::uint64_t c, std::uint64_t t) { return pair_hash(c, t, 9); };
        GreedyOptions options;
        options.quality_weight = trial % 2 ? 1.0 : 0.0;
        const GreedyResult g1 = greedy_select(m, weights, {}, quality, options, one, control);
        std::vector<std::uint64_t> set1;
        for (const GreedyPick& p : g1.picks) set1.push_back(p.candidate);
        const LowerBound b1 = independent_bound(m, {}, {}, one, control);
        LocalSearchOptions local;
        local.iterations = 5;
        local.quality_weight = options.quality_weight;
        const LocalSearchResult l1 = local_search(m, costs, {}, quality, set1, local, one, control);
        const SubsetOptions heuristic{0};
        const auto s1 = best_subsets(m, l1.set, {}, heuristic, control, &one);

        for (ThreadPool* many : {&two, &three, &eight}) {
            const std::string at = "trial " + std::to_string(trial) + ", " + std::to_string(many->size()) + " threads";
            const GreedyResult gn = greedy_select(m, weights, {}, quality, options, *many, control);
            std::vector<std::uint64_t> setn;
            for (const GreedyPick& p : gn.picks) setn.push_back(p.candidate);
            ASSERT_EQ(set1, setn) << at;

            const LowerBound bn = independent_bound(m, {}, {}, *many, control);
            EXPECT_EQ(b1.templates, bn.templates) << at;

            // Every iteration's greedy run reuses the buffers of the one before.
            const LocalSearchResult ln = local_search(m, costs, {}, quality, set1, local, *many, control);
            EXPECT_EQ(l1.set, ln.set) << at;
            EXPECT_EQ(l1.swaps, ln.swaps) << at;
            EXPECT_EQ(l1.improvements, ln.improvements) << at;
            EXPECT_EQ(l1.dropped, ln.dropped) << at;
            EXPECT_EQ(l1.cost, ln.cost) << at;
            EXPECT_EQ(l1.quality, ln.quality) << at;

            const auto sn = best_subsets(m, l1.set, {}, heuristic, control, many);
            ASSERT_EQ(s1.size(), sn.size()) << at;
            for (std::size_t i = 0; i < s1.size(); ++i) EXPECT_EQ(s1[i].members, sn[i].members) << at;
        }
    }
}

// What a selection asks its hooks, in call order.
struct HookLog {
    std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> decided;  // candidates, mask
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> prepared;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // qualities
    bool operator==(const HookLog&) const = default;
};

// Clears a fixed pseudo-random share of the bits it is asked about, as the
// gate would, and records the call.
DecideHook logging_decide(CoverageMatrix& m, HookLog& log, std::uint64_t salt) {
    return [&m, &log, salt](std::span<const std::uint64_t> candidates, std::span<const std::uint64_t> mask) {
        log.decided.emplace_back(std::vector<std::uint64_t>(candidates.begin(), candidates.end()),
                                 std::vector<std::uint64_t>(mask.begin(), mask.end()));
        for (std::uint64_t c : candidates)
            for (std::uint64_t t = 0; t < m.columns; ++t) {
                const bool asked = mask.empty() || ((mask[t / 64] >> (t % 64)) & 1u);
                if (asked && m.covers(c, t) && pair_hash(c, t, salt) < 0.3)
                    m.row(c)[t / 64] &= ~(std::uint64_t{1} << (t % 64));
            }
    };
}

struct Logged {
    GreedyOptions options;
    QualityFunction quality;
};

Logged logging(CoverageMatrix& m, HookLog& log, GreedyOptions options, bool qualities, bool decide,
               std::uint64_t salt) {
    if (decide) options.decide = logging_decide(m, log, salt);
    options.prepare = [&log](std::uint64_t c, std::span<const std::uint32_t> ts) {
        log.prepared.emplace_back(c, std::vector<std::uint32_t>(ts.begin(), ts.end()));
    };
    QualityFunction quality;
    if (qualities)
        quality = [&log, salt](std::uint64_t c, std::uint64_t t) {
            log.asked.emplace_back(c, t);
            return pair_hash(c, t, salt + 1);
        };
    return {std::move(options), std::move(quality)};
}

// Lazy greedy selection as its rule reads, with a pop and a push for every
// look at the top, a plain count of every row, and every entry popped until
// the heap is empty; no stops (the tests give it none).
GreedyResult reference_lazy(const CoverageMatrix& m, std::span<const double> weights, const QualityFunction& quality,
                            const GreedyOptions& o) {
    struct Entry {
        double key;
        std::uint64_t c;
    };
    const auto above = [](double key, std::uint64_t c, const Entry& e) { return key > e.key || (key == e.key && c < e.c); };
    const auto below = [&](const Entry& a, const Entry& b) { return above(b.key, b.c, a); };
    const std::uint64_t W = m.words_per_row;
    const double factor = o.quality_weight > 0 ? o.quality_weight + 1 : 1;
    std::vector<std::uint64_t> covered(W, 0);
    if (!o.covered.empty()) std::copy(o.covered.begin(), o.covered.end(), covered.begin());
    const auto gain = [&](std::uint64_t c) {
        std::uint64_t g = 0;
        for (std::uint64_t t = 0; t < m.columns; ++t) g += m.covers(c, t) && !((covered[t / 64] >> (t % 64)) & 1u);
        return g;
    };
    const auto count = [](const std::vector<std::uint64_t>& ws) {
        std::uint64_t n = 0;
        for (std::uint64_t w : ws) n += static_cast<std::uint64_t>(std::popcount(w));
        return n;
    };
    const auto key_of = [&](std::uint64_t c, std::uint64_t g) {
        return ((factor * weights[c]) * static_cast<double>(g)) * greedy_key_inflation;
    };
    const auto not_covered = [&](const std::vector<std::uint64_t>& have) {
        std::vector<std::uint64_t> mask(W);
        bits::complement(mask, have, m.columns);
        return mask;
    };
    GreedyResult r;
    std::vector<Entry> heap;
    std::vector<std::uint64_t> reach(W, 0);
    for (std::uint64_t c = 0; c < m.rows; ++c) {
        const std::uint64_t g = weights[c] > 0 ? gain(c) : 0;
        if (g == 0) continue;
        for (std::uint64_t w = 0; w < W; ++w) reach[w] |= m.row(c)[w];
        heap.push_back({key_of(c, g), c});
        std::push_heap(heap.begin(), heap.end(), below);
    }
    for (std::uint64_t w = 0; w < W && !o.covered.empty(); ++w) reach[w] |= o.covered[w];
    r.coverable = count(reach);
    std::uint64_t covered_count = count(covered);
    const double t_real = std::ceil(o.share * static_cast<double>(m.columns) - 1e-9);
    const std::uint64_t target = t_real > 0 ? static_cast<std::uint64_t>(t_real) : 0;
    const auto recount = [&] {
        std::vector<std::uint64_t> have = covered, batch;
        const auto flush = [&] {
            o.decide(batch, not_covered(have));
            for (std::uint64_t c : batch)
                for (std::uint64_t w = 0; w < W; ++w) have[w] |= m.row(c)[w];
            batch.clear();
        };
        for (std::uint64_t c = 0; c < m.rows; ++c) {
            bool adds = false;
            for (std::uint64_t w = 0; w < W; ++w) adds = adds || (m.row(c)[w] & ~have[w]) != 0;
            if (weights[c] > 0 && adds) batch.push_back(c);
            if (batch.size() == 64) flush();
        }
        if (!batch.empty()) flush();
        return count(have);
    };
    const auto score = [&](std::uint64_t c, std::uint64_t g) {
        if (!(o.quality_weight > 0)) return static_cast<double>(g) * weights[c];
        std::vector<std::uint32_t> ts;
        for (std::uint64_t t = 0; t < m.columns; ++t)
            if (m.covers(c, t) && !((covered[t / 64] >> (t % 64)) & 1u)) ts.push_back(static_cast<std::uint32_t>(t));
        if (o.prepare) o.prepare(c, ts);
        double sum = 0;
        for (std::uint32_t t : ts) sum += o.quality_weight * quality(c, t) + 1;
        ++r.evaluations;
        return sum * weights[c];
    };
    const auto reached = [&] { return (!r.picks.empty() && covered_count >= target) || o.share == 0; };
    if (o.share < 1 && reached()) {
        if (o.decide) r.coverable = recount();
        r.stop = GreedyStop::target;
    } else {
        for (;;) {
            if (o.max_primers > 0 && r.picks.size() >= o.max_primers) {
                if (o.decide) r.coverable = recount();
                r.stop = covered_count < r.coverable ? GreedyStop::max_primers : GreedyStop::complete;
                break;
            }
            bool found = false;
            std::uint64_t c = 0, g = 0;
            double s = 0;
            while (!found && !heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), below);
                c = heap.back().c;
                heap.pop_back();
                const auto push = [&](double key) {
                    heap.push_back({key, c});
                    std::push_heap(heap.begin(), heap.end(), below);
                };
                g = gain(c);
                if (g == 0) continue;
                if (!heap.empty() && !above(key_of(c, g), c, heap.front())) {
                    push(key_of(c, g));
                    continue;
                }
                if (o.decide) {
                    o.decide(std::span<const std::uint64_t>(&c, 1), not_covered(covered));
                    g = gain(c);
                    if (g == 0) continue;
                    if (!heap.empty() && !above(key_of(c, g), c, heap.front())) {
                        push(key_of(c, g));
                        continue;
                    }
                }
                s = score(c, g);
                if (heap.empty() || above(s, c, heap.front())) found = true;
                else push(s);
            }
            if (!found) {
                r.stop = GreedyStop::complete;
                r.coverable = covered_count;
                break;
            }
            if (o.decide) o.decide(std::span<const std::uint64_t>(&c, 1), {});
            for (std::uint64_t w = 0; w < W; ++w) covered[w] |= m.row(c)[w];
            covered_count = count(covered);
            r.picks.push_back({c, s, g, covered_count});
            if (o.share < 1 && reached()) {
                if (o.decide) r.coverable = recount();
                r.stop = GreedyStop::target;
                break;
            }
        }
    }
    r.covered.assign(m.columns, false);
    for (std::uint64_t t = 0; t < m.columns; ++t) r.covered[t] = ((covered[t / 64] >> (t % 64)) & 1u) != 0;
    return r;
}

std::vector<std::tuple<std::uint64_t, double, std::uint64_t, std::uint64_t>> pick_records(const GreedyResult& r) {
    std::vector<std::tuple<std::uint64_t, double, std::uint64_t, std::uint64_t>> out;
    for (const GreedyPick& p : r.picks) out.emplace_back(p.candidate, p.gain, p.new_templates, p.covered);
    return out;
}

// Heaps of thousands of candidates whose weights tie often, rows cleared by
// the decisions, templates covered already: on every pool size the lazy
// selection makes the reference's picks with its scores and counters, and
// asks the hooks and qualities the same questions in the same order. Every
// third trial's weights differ only in their low bits, so that keys agree
// in their high bits and are told apart by the rest, and some others' span
// twenty orders of magnitude; every fifth has whole chunks of unusable
// candidates.
TEST(SelectionThreaded, GreedyAsksWhatThePlainRuleAsks) {
    ThreadPool one(1), two(2), three(3), eight(8);
    // Each pool on fresh buffers, then on one scratch that every run before
    // left filled: runs of other sizes, on pools of other sizes.
    const std::pair<ThreadPool*, bool> runs[] = {{&one, false},  {&two, false}, {&three, false}, {&eight, false},
                                                 {&eight, true}, {&one, true},  {&three, true}};
    GreedyScratch scratch;
    const Control control;
    std::mt19937_64 rng(31122026);
    const double level_sets[3][5] = {{1.0, 1.0, 0.5, 2.0, 0.0},
                                     {1.0, 1.0 + 0x1p-40, 1.0 + 0x1p-45, 1.0 + 0x1p-33, 0.0},
                                     {1e-12, 1.0, 3.5e8, 0.75, 1.0 + 0x1p-50}};
    for (int trial = 0; trial < 15; ++trial) {
        const double* levels = level_sets[trial % 3 == 1 ? 1 : trial % 4 == 3 ? 2 : 0];
        const std::uint64_t rows = trial % 4 == 2 ? 800 : 3000;
        const std::uint64_t columns = trial % 7 == 0 ? 256 : 64 + rng() % 300;
        const CoverageMatrix base = random_coverage(rng, rows, columns, 0.004 + 0.01 * (trial % 3));
        std::vector<double> weights(rows);
        for (double& w : weights) w = levels[rng() % 5];
        // Whole chunks of the initial pass without a usable candidate, so
        // that the chunks' first bounds leave gaps between them.
        if (trial % 5 == 2) std::fill(weights.begin() + 256, weights.begin() + 768, 0.0);
        std::vector<std::uint64_t> covered;
        if (trial % 4 == 1) {
            covered.assign(base.words_per_row, 0);
            for (std::uint64_t t = 0; t < columns; ++t)
                if (rng() % 3 == 0) covered[t / 64] |= std::uint64_t{1} << (t % 64);
        }
        const bool qualities = trial % 2 == 1;
        // Without decisions the union of the rows is the coverable count
        // that the target and the limit report.
        const bool decide = trial % 3 != 2;
        const std::uint64_t salt = rng();
        GreedyOptions options;
        options.quality_weight = qualities ? 0.5 : 0;
        options.share = trial % 5 == 3 ? 0.9 : 1.0;
        options.max_primers = trial % 5 == 4 ? 6 : 0;
        options.covered = covered;
        const std::string where = "trial " + std::to_string(trial);

        CoverageMatrix expected_m = base;
        HookLog expected_log;
        const Logged ref = logging(expected_m, expected_log, options, qualities, decide, salt);
        const GreedyResult expected = reference_lazy(expected_m, weights, ref.quality, ref.options);
        ASSERT_GT(expected.picks.size(), 1u) << where;
        for (const auto& [pool, reused] : runs) {
            CoverageMatrix m = base;
            HookLog log;
            const Logged hooks = logging(m, log, options, qualities, decide, salt);
            const GreedyResult r =
                reused ? greedy_select(m, weights, {}, hooks.quality, hooks.options, *pool, control, scratch)
                       : greedy_select(m, weights, {}, hooks.quality, hooks.options, *pool, control);
            const std::string at =
                where + ", " + std::to_string(pool->size()) + " threads" + (reused ? ", reused scratch" : "");
            EXPECT_EQ(pick_records(r), pick_records(expected)) << at;
            EXPECT_EQ(r.stop, expected.stop) << at;
            EXPECT_EQ(r.coverable, expected.coverable) << at;
            EXPECT_EQ(r.covered, expected.covered) << at;
            EXPECT_EQ(r.evaluations, expected.evaluations) << at;
            EXPECT_TRUE(log == expected_log) << at;
            EXPECT_EQ(m.words, expected_m.words) << at;
        }
    }
}

// The counts on the processor's instruction against the word rule, over
// lengths around the unrolled and the short cases.
TEST(SelectionThreaded, RowCountsFollowTheWordRule) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {0u, 1u, 3u, 16u, 79u, 160u}) {
        std::vector<std::uint64_t> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = rng() & rng();
            b[i] = i % 5 == 0 ? ~std::uint64_t{0} : rng();
        }
        EXPECT_EQ(bits::count_new(a, b), bits::count_new_plain(a, b)) << n;
        EXPECT_EQ(bits::count(a), bits::count_plain(a)) << n;
        std::vector<std::uint32_t> listed;
        for (std::size_t i = 0; i < n; ++i)
            if (rng() % 3 != 0) listed.push_back(static_cast<std::uint32_t>(i));
        EXPECT_EQ(bits::count_new_at(a, b, listed), bits::count_new_at_plain(a, b, listed)) << n;
        // The same counts for every row of a matrix of n-word rows, rows
        // whose count is 0 left alone; more rows than the count reads
        // ahead, and no word listed at all.
        if (n == 0) continue;
        for (const bool none : {false, true}) {
            const std::vector<std::uint32_t> words = none ? std::vector<std::uint32_t>{} : listed;
            std::vector<std::uint64_t> rows(20 * n), counts(20), expected;
            for (auto& w : rows) w = rng();
            for (auto& k : counts) k = rng() % 3;
            expected = counts;
            bits::recount_new_rows_plain(rows, n, b, words, expected);
            bits::recount_new_rows(rows, n, b, words, counts);
            EXPECT_EQ(counts, expected) << n;
        }
    }
}

} // namespace
