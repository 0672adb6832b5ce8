#include "design/local_search.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "design/bits.hpp"
#include "design/polling.hpp"

namespace keldra {

namespace {

// The per-candidate noise of one iteration: the splitmix64 finalizer on a
// key of seed, iteration and candidate, so that a weight does not depend on
// the order in which weights are drawn.
double unit_noise(std::uint64_t seed, std::uint64_t iteration, std::uint64_t candidate) {
    const std::uint64_t x = seed ^ (iteration * 0x9e3779b97f4a7c15ULL) ^ (candidate * 0xbf58476d1ce4e5b9ULL);
    std::uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void noisy_weights_plain(std::uint64_t seed, std::uint64_t iteration, double noise, const double* base,
                         double* weights, std::size_t from, std::size_t n) {
    for (std::size_t c = from; c < n; ++c)
        weights[c] = base[c] > 0 ? (unit_noise(seed, iteration, c) * noise + 1) * base[c] : 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// a x k modulo 2^64 from 32-bit halves, as the 256-bit unit multiplies 32 by
// 32 bits only; `k_high` holds k >> 32 in each lane.
__attribute__((target("avx2"))) inline __m256i times(__m256i a, __m256i k, __m256i k_high) {
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), k), _mm256_mul_epu32(a, k_high));
    return _mm256_add_epi64(_mm256_mul_epu32(a, k), _mm256_slli_epi64(cross, 32));
}

// A whole number below 2^52 as a double, exactly: its bits under the
// exponent of 2^52, less 2^52.
__attribute__((target("avx2"))) inline __m256d exact_double(__m256i v) {
    const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, two52)), _mm256_castsi256_pd(two52));
}

// Four candidates at a time: the same integer steps modulo 2^64, and the
// same rounded products and sum in the same order (no fused multiply-add),
// so that every weight equals the one-at-a-time one bit for bit. The loop
// runs on the calling thread before each of the local search's greedy
// runs, twenty thousand candidates an iteration, while the workers wait.
__attribute__((target("avx2"))) void noisy_weights_avx2(std::uint64_t seed, std::uint64_t iteration, double noise,
                                                        const double* base, double* weights, std::size_t n) {
    constexpr std::uint64_t step = 0xbf58476d1ce4e5b9ULL, mix = 0x94d049bb133111ebULL;
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(seed ^ (iteration * 0x9e3779b97f4a7c15ULL)));
    const __m256i k1 = _mm256_set1_epi64x(static_cast<long long>(step));
    const __m256i k1_high = _mm256_set1_epi64x(static_cast<long long>(step >> 32));
    const __m256i k2 = _mm256_set1_epi64x(static_cast<long long>(mix));
    const __m256i k2_high = _mm256_set1_epi64x(static_cast<long long>(mix >> 32));
    const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
    // c x step for the four lanes, advanced by addition: the same product
    // modulo 2^64.
    __m256i keyed = _mm256_setr_epi64x(0, static_cast<long long>(step), static_cast<long long>(2 * step),
                                       static_cast<long long>(3 * step));
    const __m256i advance = _mm256_set1_epi64x(static_cast<long long>(4 * step));
    const __m256d amplitude = _mm256_set1_pd(noise), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d scale = _mm256_set1_pd(0x1.0p-53), high_scale = _mm256_set1_pd(0x1.0p32);
    std::size_t c = 0;
    for (; c + 4 <= n; c += 4, keyed = _mm256_add_epi64(keyed, advance)) {
        const __m256i x = _mm256_xor_si256(key, keyed);
        __m256i z = times(_mm256_xor_si256(x, _mm256_srli_epi64(x, 30)), k1, k1_high);
        z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), k2, k2_high);
        z = _mm256_srli_epi64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 31)), 11);
        // z is below 2^53: its high part times 2^32 and its low part are
        // exact, and so is their sum.
        const __m256d whole = _mm256_add_pd(_mm256_mul_pd(exact_double(_mm256_srli_epi64(z, 32)), high_scale),
                                            exact_double(_mm256_and_si256(z, low32)));
        const __m256d u = _mm256_mul_pd(whole, scale);
        const __m256d b = _mm256_loadu_pd(base + c);
        const __m256d w = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(u, amplitude), one), b);
        _mm256_storeu_pd(weights + c, _mm256_and_pd(_mm256_cmp_pd(b, zero, _CMP_GT_OQ), w));
    }
    // The compiler left the registers' upper halves set past the tail call
    // below. Threads started afterwards inherit that state, and the loops of
    // every later pool then ran 40 to 60 % slower on this machine (the
    // replacements 62 -> 102 ms), while this thread's own steps did not.
    _mm256_zeroupper();
    noisy_weights_plain(seed, iteration, noise, base, weights, c, n);
}

#endif

// Positions of the members, costliest first; equal costs keep set order.
std::vector<std::size_t> by_cost(std::span<const std::uint64_t> set, std::span<const double> costs) {
    std::vector<std::size_t> order(set.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return costs[set[a]] > costs[set[b]]; });
    return order;
}

class Search {
public:
    Search(const CoverageMatrix& m, std::span<const double> c, std::span<const std::uint8_t> a,
           const QualityFunction& q, const LocalSearchOptions& o)
        : matrix(m), costs(c), allowed(a), quality(q), options(o), qualities(o.quality_weight > 0) {}

    bool is_allowed(std::uint64_t c) const { return allowed.empty() || allowed[c] != 0; }

    std::vector<std::uint64_t> union_of(std::span<const std::uint64_t> set) const {
        std::vector<std::uint64_t> u(matrix.words_per_row, 0);
        for (std::uint64_t c : set) bits::or_into(u, matrix.row(c));
        return u;
    }

    double cost_of(std::span<const std::uint64_t> set) const {
        double total = 0;
        for (std::uint64_t c : set) total += costs[c];
        return total;
    }

    // The sum over templates of the best quality among the members; 0
    // without qualities.
    double quality_of(std::span<const std::uint64_t> set) {
        if (!qualities) return 0;
        best.assign(matrix.columns, 0);
        for (std::uint64_t c : set) add_qualities(c);
        double total = 0;
        for (double v : best) total += v;
        return total;
    }

    std::uint64_t drop_redundant(std::vector<std::uint64_t>& set) const;
    // Adds each replacement to `swaps` as it is made, so that an
    // interrupted pass still counts what it changed.
    bool swap_pass(std::vector<std::uint64_t>& set, double& cost, double& quality_sum, std::uint64_t& swaps,
                   ThreadPool& pool, const Control& control);

private:
    void add_qualities(std::uint64_t c) {
        templates.clear();
        bits::for_each(matrix.row(c), [&](std::uint64_t t) { templates.push_back(static_cast<std::uint32_t>(t)); });
        if (options.prepare) options.prepare(c, templates);
        for (std::uint32_t t : templates) {
            const double q = quality(c, t);
            if (q > best[t]) best[t] = q;  // a NaN quality leaves the value
        }
    }

    const CoverageMatrix& matrix;
    std::span<const double> costs;
    std::span<const std::uint8_t> allowed;
    const QualityFunction& quality;
    const LocalSearchOptions& options;
    const bool qualities;
    std::vector<double> best;
    std::vector<std::uint32_t> templates;
};

std::uint64_t Search::drop_redundant(std::vector<std::uint64_t>& set) const {
    std::vector<std::uint64_t> covers(matrix.columns, 0);
    for (std::uint64_t c : set) bits::for_each(matrix.row(c), [&](std::uint64_t t) { ++covers[t]; });
    std::vector<bool> removed(set.size(), false);
    std::uint64_t count = 0;
    for (std::size_t p : by_cost(set, costs)) {
        bool unique = false;
        bits::for_each(matrix.row(set[p]), [&](std::uint64_t t) { unique = unique || covers[t] == 1; });
        if (unique) continue;
        removed[p] = true;
        ++count;
        bits::for_each(matrix.row(set[p]), [&](std::uint64_t t) { --covers[t]; });
    }
    std::size_t kept = 0;
    for (std::size_t p = 0; p < set.size(); ++p)
        if (!removed[p]) set[kept++] = set[p];
    set.resize(kept);
    return count;
}

bool Search::swap_pass(std::vector<std::uint64_t>& set, double& cost, double& quality_sum, std::uint64_t& swaps,
                       ThreadPool& pool, const Control& control) {
    const std::uint64_t words = matrix.words_per_row;
    bool swapped = false;
    std::vector<std::uint64_t> covers(matrix.columns), unique(words);
    std::vector<std::uint8_t> flags(matrix.rows);
    std::vector<std::uint64_t> listed, trial;
    for (std::size_t p : by_cost(set, costs)) {
        const std::uint64_t m = set[p];
        std::fill(covers.begin(), covers.end(), 0);
        for (std::uint64_t c : set) bits::for_each(matrix.row(c), [&](std::uint64_t t) { ++covers[t]; });
        std::fill(unique.begin(), unique.end(), 0);
        bits::for_each(matrix.row(m), [&](std::uint64_t t) {
            if (covers[t] == 1) unique[t / 64] |= std::uint64_t{1} << (t % 64);
        });
        const double limit = costs[m] + selection_tolerance;
        pool.parallel_for(matrix.rows, 512, [&](const Chunk& chunk) {
            for (std::uint64_t c = chunk.begin; c < chunk.end; ++c)
                flags[c] = c != m && is_allowed(c) && std::isfinite(costs[c]) && costs[c] <= limit &&
                           !bits::any_new(unique, matrix.row(c));
        }, control);
        if (options.decide) {
            listed.clear();
            for (std::uint64_t c = 0; c < matrix.rows; ++c)
                if (flags[c]) listed.push_back(c);
            options.decide(listed, unique);
            for (std::uint64_t c : listed) flags[c] = !bits::any_new(unique, matrix.row(c));
        }
        std::uint64_t chosen = m;
        double best_cost = cost, best_quality = quality_sum;
        for (std::uint64_t c = 0; c < matrix.rows; ++c) {
            if (!flags[c] || std::find(set.begin(), set.end(), c) != set.end()) continue;
            trial = set;
            trial[p] = c;
            const double total = cost_of(trial);
            if (total - best_cost > selection_tolerance) continue;
            const double q = quality_of(trial);
            if (std::fabs(total - best_cost) > selection_tolerance ? total < best_cost
                                                                   : q > best_quality + selection_tolerance) {
                chosen = c;
                best_cost = total;
                best_quality = q;
            }
        }
        if (chosen == m) continue;
        if (options.decide) options.decide(std::span<const std::uint64_t>(&chosen, 1), {});
        set[p] = chosen;
        cost = best_cost;
        quality_sum = best_quality;
        ++swaps;
        swapped = true;
    }
    return swapped;
}

} // namespace

void noisy_weights(std::uint64_t seed, std::uint64_t iteration, double noise, std::span<const double> base,
                   std::span<double> weights) {
    const std::size_t n = std::min(base.size(), weights.size());
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (cpu_has_avx2()) return noisy_weights_avx2(seed, iteration, noise, base.data(), weights.data(), n);
#endif
    noisy_weights_plain(seed, iteration, noise, base.data(), weights.data(), 0, n);
}

LocalSearchResult local_search(const CoverageMatrix& matrix, std::span<const double> costs,
                               std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                               std::span<const std::uint64_t> start, const LocalSearchOptions& options,
                               ThreadPool& pool, const Control& control) {
    if (costs.size() != matrix.rows) throw std::invalid_argument("every candidate needs a cost");
    if (!allowed.empty() && allowed.size() != matrix.rows)
        throw std::invalid_argument("every candidate needs a gate decision");
    if (options.quality_weight > 0 && !quality) throw std::invalid_argument("a quality weight needs qualities");
    if (!(options.remove_share > 0 && options.remove_share <= 1))
        throw std::invalid_argument("the share to remove must be in (0, 1]");
    Search search(matrix, costs, allowed, quality, options);
    for (std::uint64_t c : start)
        if (c >= matrix.rows || !search.is_allowed(c) || !std::isfinite(costs[c]))
            throw std::invalid_argument("the start set has a candidate that is not allowed");

    LocalSearchResult result;
    std::vector<std::uint64_t> members(start.begin(), start.end());
    if (options.decide) options.decide(members, {});
    const std::vector<std::uint64_t> required = search.union_of(members);
    result.dropped = search.drop_redundant(members);
    double cost = search.cost_of(members);
    double quality_sum = search.quality_of(members);

    std::vector<double> base(matrix.rows, 0), weights(matrix.rows, 0);
    for (std::uint64_t c = 0; c < matrix.rows; ++c)
        if (search.is_allowed(c) && std::isfinite(costs[c])) base[c] = std::exp(-costs[c]);
    std::mt19937_64 generator(options.seed);
    GreedyScratch scratch;  // one greedy run an iteration, on the same buffers

    for (std::uint64_t it = 0; it < options.iterations; ++it) {
        const std::size_t n = members.size();
        if (n < 2) break;
        try {
            poll(control);
        } catch (...) {
            if (!is_stop(std::current_exception())) throw;
            result.interrupted = true;
            break;
        }
        ++result.iterations;

        std::vector<std::uint64_t> shuffled = members;
        for (std::size_t i = n; i >= 2; --i) {
            const std::uint64_t j = generator() % i;
            std::swap(shuffled[i - 1], shuffled[j]);
        }
        const auto ruined = static_cast<std::size_t>(
            std::min<double>(std::max(std::ceil(static_cast<double>(n) * options.remove_share), 1.0),
                             static_cast<double>(n - 1)));
        shuffled.resize(n - ruined);
        const std::vector<std::uint64_t> kept_cover = search.union_of(shuffled);

        noisy_weights(options.seed, it, options.noise, base, weights);
        GreedyOptions greedy;
        greedy.quality_weight = options.quality_weight;
        greedy.share = 1;
        greedy.covered = kept_cover;
        greedy.decide = options.decide;
        const GreedyResult recreated = greedy_select(matrix, weights, allowed, quality, greedy, pool, control, scratch);
        if (recreated.stop == GreedyStop::interrupted) {
            result.interrupted = true;
            break;
        }

        std::vector<std::uint64_t> candidate = std::move(shuffled);
        for (const GreedyPick& pick : recreated.picks) candidate.push_back(pick.candidate);
        search.drop_redundant(candidate);
        if (bits::any_new(required, search.union_of(candidate))) continue;
        const double new_cost = search.cost_of(candidate);
        const double new_quality = search.quality_of(candidate);
        bool take = false;
        if (candidate.size() < members.size()) {
            ++result.improvements;
            take = true;
        } else if (candidate.size() == members.size()) {
            const bool cost_differs = std::fabs(new_cost - cost) > selection_tolerance;
            const bool better = cost_differs ? new_cost < cost : new_quality > quality_sum + selection_tolerance;
            const bool worse = cost_differs ? new_cost > cost : quality_sum > new_quality + selection_tolerance;
            if (better) ++result.improvements;
            take = !worse;
        }
        if (take) {
            members = std::move(candidate);
            cost = new_cost;
            quality_sum = new_quality;
        }
    }

    if (!result.interrupted) {
        try {
            for (int pass = 0; pass < 20; ++pass)
                if (!search.swap_pass(members, cost, quality_sum, result.swaps, pool, control)) break;
        } catch (...) {
            if (!is_stop(std::current_exception())) throw;
            result.interrupted = true;
        }
        // A swap can leave another member without a template of its own,
        // and a later one replace it by a cheaper candidate that covers
        // nothing; neither may stay in the set.
        std::vector<std::uint64_t> kept = members;
        const std::uint64_t dropped = search.drop_redundant(kept);
        if (dropped > 0) {
            try {
                // The hooks may meet the stop that ended the passes; the set
                // then stays as the passes left it.
                quality_sum = search.quality_of(kept);
                members = std::move(kept);
                cost = search.cost_of(members);
                result.dropped += dropped;
            } catch (...) {
                if (!is_stop(std::current_exception())) throw;
                result.interrupted = true;
            }
        }
    }

    result.covered = bits::count(search.union_of(members));
    result.cost = cost;
    result.quality = quality_sum;
    result.set = std::move(members);
    return result;
}

} // namespace keldra
