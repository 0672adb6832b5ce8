#include "candidates/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "candidates/degeneracy.hpp"

namespace keldra {

std::string ClusterSet::sequence(std::uint64_t k) const {
    std::string text(length, '?');
    for (std::uint64_t p = 0; p < length; ++p) text[p] = base_symbol(codes[k * length + p]);
    return text;
}

// The windows are ascending, so a stable order by count breaks ties by
// index. It runs on the calling thread before any look-up, so it is a
// counting sort (counts are at most one a template, few against the
// windows) unless the counts are too spread for one, then a comparison sort.
// The order as places in the index's windows (slots), which ascend with
// the candidates.
namespace {

std::vector<std::uint32_t> slot_order(const CandidateSet& set, const WindowIndex& index) {
    const std::vector<std::uint32_t>& windows = index.windows;
    const auto slots = static_cast<std::uint32_t>(windows.size());
    // The counts read once, into slot order: the windows lie spread over the
    // whole set, and the sort reads every count three times.
    std::vector<std::uint32_t> count(slots);
    std::uint64_t most = 0;
    for (std::uint32_t i = 0; i < slots; ++i) {
        count[i] = set.template_count[windows[i]];
        most = std::max<std::uint64_t>(most, count[i]);
    }
    std::vector<std::uint32_t> order(slots);
    if (most > 2 * windows.size() + 4096) {
        for (std::uint32_t i = 0; i < slots; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
        return order;
    }
    // Bucket most - count, so that the largest counts come first. Most
    // windows share a few counts, so four tallies take turns: one would
    // wait on its own last increment at every window.
    const std::uint64_t buckets = most + 2;
    std::vector<std::uint64_t> tally(4 * buckets, 0);
    std::uint32_t i = 0;
    for (; i + 4 <= slots; i += 4)
        for (std::uint32_t t = 0; t < 4; ++t) ++tally[t * buckets + most - count[i + t] + 1];
    for (; i < slots; ++i) ++tally[most - count[i] + 1];
    std::vector<std::uint64_t> next(buckets, 0);
    for (std::uint64_t b = 0; b < buckets; ++b)
        next[b] = (b == 0 ? 0 : next[b - 1]) + tally[b] + tally[buckets + b] + tally[2 * buckets + b] + tally[3 * buckets + b];
    for (std::uint32_t j = 0; j < slots; ++j) order[next[most - count[j]]++] = j;
    return order;
}

} // namespace

std::vector<std::uint32_t> cluster_order(const CandidateSet& set, const WindowIndex& index) {
    std::vector<std::uint32_t> order = slot_order(set, index);
    for (std::uint32_t& slot : order) slot = index.windows[slot];
    return order;
}

namespace {

// Weights are kept in twelfths of a template (12 / v is whole for v = 1 to
// 4), so ties and removals compare exact numbers.
constexpr std::uint64_t twelfths(unsigned bases) { return 12 / bases; }

// weight >= share * total, decided exactly: share * total = p + e with e
// the rounding error of the product, recovered by a fused multiply-add.
// The difference weight - p is exact whenever it is close to e.
bool at_least_share(std::uint64_t weight, std::uint64_t total, double share) {
    const auto w = static_cast<double>(weight);
    const auto t = static_cast<double>(total);
    const double p = share * t;
    const double e = std::fma(share, t, -p);
    return w - p >= e;
}

unsigned heaviest(const std::uint64_t* w) {
    unsigned best = 0;
    for (unsigned b = 1; b < 4; ++b)
        if (w[b] > w[best]) best = b;
    return best;
}

} // namespace

Consensus consensus(const CandidateSet& set, const std::uint32_t* members, std::size_t count, std::uint64_t length,
                    const ClusterOptions& options) {
    Consensus out;
    std::vector<std::uint64_t> weight(length * 4, 0);
    // Members lie anywhere in the set, and each costs two dependent misses
    // (its offset, then its codes) and a third for its count: their loads
    // are started ahead, the offsets and counts further than the codes,
    // whose address needs the offset.
    constexpr std::size_t ahead = 8;
    for (std::size_t m = 0; m < count; ++m) {
        if (m + 2 * ahead < count) {
            __builtin_prefetch(set.offsets.data() + members[m + 2 * ahead]);
            __builtin_prefetch(set.template_count.data() + members[m + 2 * ahead]);
        }
        if (m + ahead < count) __builtin_prefetch(set.data(members[m + ahead]));
        const std::uint64_t t = set.template_count[members[m]];
        out.template_total += t;
        const std::uint8_t* codes = set.data(members[m]);
        for (std::uint64_t p = 0; p < length; ++p) {
            const std::uint64_t unit = t * twelfths(base_count(codes[p]));
            for (unsigned b = 0; b < 4; ++b)
                if (codes[p] & (1u << b)) weight[p * 4 + b] += unit;
        }
    }

    const std::uint64_t total = out.template_total * 12;
    const std::uint64_t fixed = std::min(options.fixed_3prime, length);
    out.codes.resize(length);
    for (std::uint64_t p = 0; p < length; ++p) {
        const std::uint64_t* w = &weight[p * 4];
        std::uint8_t code = static_cast<std::uint8_t>(1u << heaviest(w));
        if (p < length - fixed)
            for (unsigned b = 0; b < 4; ++b)
                if (w[b] > 0 && at_least_share(w[b], total, options.base_share)) code |= static_cast<std::uint8_t>(1u << b);
        out.codes[p] = code;
    }

    const std::uint64_t open = length - fixed;
    while (degeneracy(out.codes.data(), length) > options.max_degeneracy) {
        std::uint64_t at = length;
        unsigned base = 0;
        for (std::uint64_t p = 0; p < open; ++p) {
            if (base_count(out.codes[p]) < 2) continue;
            for (unsigned b = 0; b < 4; ++b)
                if ((out.codes[p] & (1u << b)) && (at == length || weight[p * 4 + b] < weight[at * 4 + base])) {
                    at = p;
                    base = b;
                }
        }
        if (at == length) break;  // every open position is single; cannot happen with a limit of 1 or more
        out.codes[at] &= static_cast<std::uint8_t>(~(1u << base));
    }

    const std::uint64_t d = degeneracy(out.codes.data(), length);
    std::uint64_t accounted = 0;
    for (std::size_t m = 0; m < count; ++m) {
        const std::uint8_t* codes = set.data(members[m]);
        bool contained = true;
        for (std::uint64_t p = 0; p < length && contained; ++p) contained = (codes[p] & ~out.codes[p]) == 0;
        if (contained) accounted = saturating_add(accounted, degeneracy(codes, length));
    }
    out.added_variants = accounted >= d ? 0 : d - accounted;
    return out;
}

ClusterSet cluster_windows(const CandidateSet& set, const WindowIndex& index, const ClusterOptions& options,
                           ThreadPool& pool, const Control& control) {
    if (options.mismatches > index.mismatches)
        throw std::invalid_argument("More mismatches than the index was made for.");
    // Written to refuse NaN as well.
    if (!(options.base_share >= 0 && options.base_share <= 1))
        throw std::invalid_argument("The base share is between 0 and 1.");
    if (options.max_degeneracy == 0 || options.batch == 0)
        throw std::invalid_argument("The degeneracy and the batch have to be at least 1.");

    ClusterSet result;
    result.length = index.length;
    // Seeds, neighbours and flags are slots: the flags then cover the
    // windows of this length only, a fraction of the set, which the calling
    // thread zeroes and reads far faster than one flag a candidate.
    const std::vector<std::uint32_t> order = slot_order(set, index);
    const std::vector<std::uint32_t>& windows = index.windows;

    // Bytes, not bits, so that no flag shares a word another thread reads
    // while it is written.
    std::vector<std::uint8_t> assigned(windows.size(), 0);
    // Every window joins one cluster, so one allocation holds them all, and
    // one place more: the assignment writes every neighbour at the end of the
    // list and counts it only if it was free. Whether a neighbour is still
    // free is a coin toss the processor cannot foresee, and a branch on it
    // cost more than the whole assignment otherwise does.
    std::vector<std::uint32_t> member_list(windows.size() + 1);
    std::size_t members = 0;
    std::vector<std::size_t> cluster_begin;

    // Likewise one place more than a batch.
    std::vector<std::uint32_t> seeds(std::min<std::uint64_t>(options.batch, windows.size()) + 1);
    std::size_t seed_count = 0;
    std::vector<std::vector<std::uint32_t>> neighbours;
    std::vector<std::exception_ptr> failures;
    std::size_t cursor = 0;
    while (cursor < order.size()) {
        seed_count = 0;
        while (cursor < order.size() && seed_count < options.batch) {
            const std::uint32_t c = order[cursor++];
            seeds[seed_count] = c;
            seed_count += assigned[c] == 0;
        }
        if (seed_count == 0) break;
        neighbours.resize(seed_count);
        failures.assign(seed_count, nullptr);
        pool.parallel_for(seed_count, 1, [&](const Chunk& chunk) {
            for (std::uint64_t j = chunk.begin; j < chunk.end; ++j) {
                // A failed look-up matters only if its seed opens a cluster,
                // as it would have when the seeds are taken one at a time.
                try {
                    index.find_slots(set.data(windows[seeds[j]]), options.mismatches, neighbours[j]);
                } catch (...) {
                    failures[j] = std::current_exception();
                }
            }
        }, control);

        for (std::size_t j = 0; j < seed_count; ++j) {
            const std::uint32_t seed = seeds[j];
            if (assigned[seed]) continue;
            if (failures[j]) std::rethrow_exception(failures[j]);
            assigned[seed] = 1;
            cluster_begin.push_back(members);
            member_list[members++] = windows[seed];
            for (const std::uint32_t c : neighbours[j]) {
                member_list[members] = windows[c];
                members += assigned[c] == 0;
                assigned[c] = 1;
            }
        }
    }
    result.clusters = cluster_begin.size();
    cluster_begin.push_back(members);
    std::vector<std::uint8_t>().swap(assigned);
    std::vector<std::vector<std::uint32_t>>().swap(neighbours);

    std::vector<std::size_t> groups;
    for (std::size_t k = 0; k < result.clusters; ++k)
        if (cluster_begin[k + 1] - cluster_begin[k] >= 2) groups.push_back(k);

    // One flat table of consensus codes: the workers free their own
    // buffers, and the calling thread reads one array instead of a vector a
    // cluster.
    const std::uint64_t length = index.length;
    std::vector<std::uint8_t> made(groups.size() * length);
    std::vector<std::uint64_t> totals(groups.size()), added(groups.size());
    pool.parallel_for(groups.size(), 64, [&](const Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            const std::size_t k = groups[i];
            const Consensus c = consensus(set, member_list.data() + cluster_begin[k],
                                          cluster_begin[k + 1] - cluster_begin[k], length, options);
            std::copy(c.codes.begin(), c.codes.end(), made.begin() + static_cast<std::ptrdiff_t>(i * length));
            totals[i] = c.template_total;
            added[i] = c.added_variants;
        }
    }, control);

    std::unordered_set<std::string_view> seen;
    seen.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto codes = made.begin() + static_cast<std::ptrdiff_t>(i * length);
        if (!seen.insert(std::string_view(reinterpret_cast<const char*>(&*codes), length)).second) continue;
        const std::size_t k = groups[i];
        result.codes.insert(result.codes.end(), codes, codes + static_cast<std::ptrdiff_t>(length));
        result.leader.push_back(member_list[cluster_begin[k]]);
        result.members.push_back(static_cast<std::uint32_t>(cluster_begin[k + 1] - cluster_begin[k]));
        result.template_total.push_back(totals[i]);
        result.added_variants.push_back(added[i]);
    }
    return result;
}

} // namespace keldra
