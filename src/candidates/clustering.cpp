#include "candidates/clustering.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <exception>
#include <span>
#include <stdexcept>

#include "candidates/degeneracy.hpp"
#include "search/unwritten_vector.hpp"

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

// Calls `step(q, slot)` for the windows of the four quarters side by side
// (see `slot_order`): the last quarter may be shorter, so the first stretch
// takes all four without a check of the slot and the rest takes three.
template <class Step>
void by_quarters(std::uint32_t slots, Step step) {
    const std::uint32_t quarter = (slots + 3) / 4;
    const std::uint32_t last = slots - std::min(slots, 3 * quarter);
    std::uint32_t i = 0;
    for (; i < last; ++i) {
        step(0, i);
        step(1, quarter + i);
        step(2, 2 * quarter + i);
        step(3, 3 * quarter + i);
    }
    for (; i < quarter; ++i)
        for (std::uint32_t q = 0; q < 3; ++q)
            if (const std::uint32_t slot = q * quarter + i; slot < slots) step(q, slot);
}

// The order by the counting sort below, from `next`, the tallies of each
// quarter's windows by bucket (`buckets` a quarter).
template <class Place, class Bucket>
void lay_out_order(std::uint32_t slots, std::uint64_t buckets, std::vector<Place>& next, Bucket bucket,
                   std::uint32_t* order) {
    Place at = 0;
    for (std::uint64_t b = 0; b < buckets; ++b)
        for (std::uint32_t q = 0; q < 4; ++q) {
            const Place n = next[q * buckets + b];
            next[q * buckets + b] = at;
            at += n;
        }
    Place* const place = next.data();
    by_quarters(slots, [&](std::uint32_t q, std::uint32_t slot) { order[place[q * buckets + bucket(slot)]++] = slot; });
}

// Left unwritten until the sort writes each place once.
UnwrittenVector<std::uint32_t> slot_order(const WindowIndex& index) {
    const std::vector<std::uint32_t>& windows = index.windows;
    const auto slots = static_cast<std::uint32_t>(windows.size());
    // The counts in slot order, which the index gathered on the workers:
    // the windows lie spread over the whole set, and the sort reads every
    // count twice or three times.
    const std::uint32_t* count = index.slot_counts();
    UnwrittenVector<std::uint32_t> order(slots);
    // Most windows share a few counts, so the windows are taken in four
    // quarters side by side, each with its own tallies and places: one
    // stream would wait on its own last increment at every window. Each
    // quarter's windows of a count follow those of the quarters before,
    // so the order stays stable.
    constexpr std::uint32_t streams = 4;
    // Counts below `tallied` (sets of fewer templates) are tallied as they
    // are read, without a first pass for the largest count.
    constexpr std::uint32_t tallied = 4096;
    {
        std::vector<std::uint32_t> next(streams * tallied, 0);
        std::uint32_t beyond = 0;
        std::uint32_t* const tally = next.data();
        by_quarters(slots, [&](std::uint32_t q, std::uint32_t slot) {
            const std::uint32_t c = count[slot];
            beyond |= c & ~(tallied - 1);
            ++tally[q * tallied + (c & (tallied - 1))];
        });
        if (beyond == 0) {
            // Bucket tallied - 1 - count, so that the largest counts come first.
            for (std::uint32_t q = 0; q < streams; ++q)
                std::reverse(next.begin() + q * tallied, next.begin() + (q + 1) * tallied);
            lay_out_order(slots, tallied, next, [&](std::uint32_t slot) { return tallied - 1 - count[slot]; },
                          order.data());
            return order;
        }
    }
    std::uint64_t most = 0;
    for (std::uint32_t i = 0; i < slots; ++i) most = std::max<std::uint64_t>(most, count[i]);
    if (most > 2 * windows.size() + 4096) {
        for (std::uint32_t i = 0; i < slots; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
        return order;
    }
    // Bucket most - count, so that the largest counts come first.
    const std::uint64_t buckets = most + 1;
    std::vector<std::uint64_t> next(streams * buckets, 0);
    const auto bucket = [&](std::uint32_t slot) { return most - count[slot]; };
    by_quarters(slots, [&](std::uint32_t q, std::uint32_t slot) { ++next[q * buckets + bucket(slot)]; });
    lay_out_order(slots, buckets, next, bucket, order.data());
    return order;
}

} // namespace

// The index holds the counts of the set it was built on.
std::vector<std::uint32_t> cluster_order(const CandidateSet&, const WindowIndex& index) {
    const UnwrittenVector<std::uint32_t> slots = slot_order(index);
    std::vector<std::uint32_t> order(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) order[i] = index.windows[slots[i]];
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

namespace {

// The consensus codes from the weights (four a position, in twelfths of a
// template) and the members' template total.
void choose_codes(const std::uint64_t* weight, std::uint64_t template_total, std::uint64_t length,
                  const ClusterOptions& options, std::uint8_t* codes) {
    const std::uint64_t total = template_total * 12;
    const std::uint64_t fixed = std::min(options.fixed_3prime, length);
    for (std::uint64_t p = 0; p < length; ++p) {
        const std::uint64_t* w = &weight[p * 4];
        std::uint8_t code = static_cast<std::uint8_t>(1u << heaviest(w));
        if (p < length - fixed)
            for (unsigned b = 0; b < 4; ++b)
                if (w[b] > 0 && at_least_share(w[b], total, options.base_share)) code |= static_cast<std::uint8_t>(1u << b);
        codes[p] = code;
    }

    const std::uint64_t open = length - fixed;
    while (degeneracy(codes, length) > options.max_degeneracy) {
        std::uint64_t at = length;
        unsigned base = 0;
        for (std::uint64_t p = 0; p < open; ++p) {
            if (base_count(codes[p]) < 2) continue;
            for (unsigned b = 0; b < 4; ++b)
                if ((codes[p] & (1u << b)) && (at == length || weight[p * 4 + b] < weight[at * 4 + base])) {
                    at = p;
                    base = b;
                }
        }
        if (at == length) break;  // every open position is single; cannot happen with a limit of 1 or more
        codes[at] &= static_cast<std::uint8_t>(~(1u << base));
    }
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

    out.codes.resize(length);
    choose_codes(weight.data(), out.template_total, length, options, out.codes.data());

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

namespace {

// Twelfths of a template that a code gives each base it admits; 0 for the
// code of no base, which no window holds.
constexpr std::uint64_t twelfths_of[16] = {0, 12, 12, 6, 12, 6, 6, 4, 12, 6, 6, 4, 6, 4, 4, 3};

// The degeneracy of a packed window, as `degeneracy` gives it for its codes.
// Nearly every window stands for one sequence: a word of single bases is
// passed over.
std::uint64_t packed_degeneracy(const std::uint64_t* window, std::uint64_t length, std::uint64_t words) {
    constexpr std::uint64_t nibbles = WindowIndex::nibbles_per_word;
    std::uint64_t d = 1;
    for (std::uint64_t w = 0; w < words; ++w) {
        const std::uint64_t x = window[w];
        const std::uint64_t n = std::min(nibbles, length - w * nibbles);
        if (single_bases(x, n)) continue;
        // Factors of one change no product, saturated or not.
        for (std::uint64_t p = 0; p < n; ++p) d = saturating_multiply(d, base_counts[(x >> (4 * p)) & 15]);
    }
    return d;
}

// A worker's tables for `slot_consensus`: sums of template counts by
// position and code, all zero between clusters, and the weights.
struct ConsensusTables {
    std::vector<std::uint64_t> sums;
    std::vector<std::uint64_t> weight;
};

// `consensus` for members given as slots of the index, from its packed
// windows and the counts in slot order, which lie in a few megabytes
// instead of spread over the whole set. A member adds its count to one sum
// a position, where adding its share to every base its code admits cost a
// division and a branch the processor could not foresee at every position;
// the weights are then made from the sums, which gives the same numbers, as
// products distribute over sums.
//
// Members lie within a few mismatches of their seed and mostly share its
// code elsewhere, so every member is first counted at the seed's code of
// each position (the total, added once at the end), and moved to its own
// code only where its nibble differs: a few steps a member instead of one
// a position. The sums wrap below zero on the way and end exact.
void slot_consensus(const WindowIndex& index, const std::uint32_t* count, const std::uint32_t* slots, std::size_t n,
                    const ClusterOptions& options, ConsensusTables& tables, std::uint8_t* codes,
                    std::uint64_t& template_total, std::uint64_t& added_variants) {
    constexpr std::uint64_t nibbles = WindowIndex::nibbles_per_word;
    const std::uint64_t length = index.length;
    const std::uint64_t words = index.packed_words();
    std::vector<std::uint64_t>& sums = tables.sums;
    sums.resize(length * 16, 0);
    std::uint64_t total = 0;
    const std::uint64_t* seed = index.packed_window(slots[0]);
    constexpr std::size_t ahead = 8;
    for (std::size_t m = 0; m < n; ++m) {
        if (m + ahead < n) {
            __builtin_prefetch(index.packed_window(slots[m + ahead]));
            __builtin_prefetch(count + slots[m + ahead]);
        }
        const std::uint64_t t = count[slots[m]];
        total += t;
        const std::uint64_t* window = index.packed_window(slots[m]);
        for (std::uint64_t w = 0; w < words; ++w)
            // Past the window's end both hold all ones, so no nibble there differs.
            for (std::uint64_t differ = window[w] ^ seed[w]; differ != 0;) {
                const auto shift = static_cast<unsigned>(std::countr_zero(differ)) & ~3u;
                const std::uint64_t p = w * nibbles + shift / 4;
                sums[p * 16 + ((seed[w] >> shift) & 15)] -= t;
                sums[p * 16 + ((window[w] >> shift) & 15)] += t;
                differ &= ~(std::uint64_t{15} << shift);
            }
    }
    for (std::uint64_t p = 0; p < length; ++p) sums[p * 16 + WindowIndex::packed_code(seed, p)] += total;

    std::vector<std::uint64_t>& weight = tables.weight;
    weight.assign(length * 4, 0);
    for (std::uint64_t p = 0; p < length; ++p)
        for (unsigned code = 0; code < 16; ++code) {
            std::uint64_t& sum = sums[p * 16 + code];
            if (sum == 0) continue;
            const std::uint64_t unit = sum * twelfths_of[code];
            sum = 0;
            for (unsigned b = 0; b < 4; ++b)
                if (code & (1u << b)) weight[p * 4 + b] += unit;
        }
    choose_codes(weight.data(), total, length, options, codes);

    std::uint64_t own[max_primer_length / nibbles];
    pack_window(codes, length, words, own);
    std::uint64_t accounted = 0;
    for (std::size_t m = 0; m < n; ++m) {
        const std::uint64_t* window = index.packed_window(slots[m]);
        std::uint64_t outside = 0;
        for (std::uint64_t w = 0; w < words; ++w) outside |= window[w] & ~own[w];
        if (outside == 0) accounted = saturating_add(accounted, packed_degeneracy(window, length, words));
    }
    const std::uint64_t d = degeneracy(codes, length);
    template_total = total;
    added_variants = accounted >= d ? 0 : d - accounted;
}

// A hash of a consensus, for the calling thread's table of those already
// output; equal codes are then compared in full.
std::uint64_t codes_hash(const std::uint8_t* codes, std::uint64_t length) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t p = 0; p < length; ++p) {
        h = (h ^ codes[p]) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    return h;
}

} // namespace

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
    const UnwrittenVector<std::uint32_t> order = slot_order(index);
    const std::vector<std::uint32_t>& windows = index.windows;

    // One bit a window, so that the flags of a length's windows stay in the
    // first-level cache while the calling thread walks the neighbours. No
    // flag is written while another thread reads it: the workers read them
    // during the neighbour pass, the calling thread writes them between.
    std::vector<std::uint64_t> assigned((windows.size() + 63) / 64, 0);
    const auto taken = [&](std::uint32_t c) { return (assigned[c >> 6] >> (c & 63)) & 1; };
    const auto take = [&](std::uint32_t c) { assigned[c >> 6] |= std::uint64_t{1} << (c & 63); };
    // Every window joins one cluster, so one allocation holds them all, and
    // one place more: the assignment writes every neighbour at the end of the
    // list and counts it only if it was free. Whether a neighbour is still
    // free is a coin toss the processor cannot foresee, and a branch on it
    // cost more than the whole assignment otherwise does. Members are
    // slots too, so that the consensus pass reads the index's packed
    // windows. Left unwritten: the assignment writes every place in turn.
    UnwrittenVector<std::uint32_t> member_list(windows.size() + 1);
    std::size_t members = 0;
    // The list's pages are fresh from the system, and its first writes on
    // the calling thread took most of the assignment's time: the first
    // batch's look-ups map them instead, a slice each, while the calling
    // thread waits for them anyway. Inner slice ends fall on page bounds.
    constexpr std::uintptr_t page = 4096;
    const auto list_begin = reinterpret_cast<std::uintptr_t>(member_list.data());
    const std::uintptr_t list_end = list_begin + member_list.size() * sizeof(std::uint32_t);
    const std::uintptr_t list_pages = (list_end - list_begin / page * page + page - 1) / page;
    const auto map_slice = [&](std::uint64_t j, std::uint64_t slices) {
        const auto bound = [&](std::uint64_t k) {
            return std::clamp(list_begin / page * page + list_pages * k / slices * page, list_begin, list_end);
        };
        const std::uintptr_t from = bound(j), to = bound(j + 1);
        if (to > from) prefault_pages(reinterpret_cast<void*>(from), to - from);
    };
    bool list_mapped = false;
    std::vector<std::size_t> cluster_begin;

    // Likewise one place more than a batch.
    std::vector<std::uint32_t> seeds(std::min<std::uint64_t>(options.batch, windows.size()) + 1);
    std::size_t seed_count = 0;
    // Each worker appends its seeds' neighbours to a list of its own, kept
    // from batch to batch, and records beside it which seeds it took and
    // where their neighbours lie. A vector a seed was allocated, grown and
    // freed by whichever worker took the seed, and a record a seed shared
    // its cache line with those of the seeds beside it, which other workers
    // were writing at the same time.
    struct Found {
        std::uint64_t begin;  // in the worker's list
        std::uint32_t seed;   // place in the batch
        std::uint32_t count;
    };
    struct alignas(64) WorkerList {
        std::vector<std::uint32_t> slots;
        std::vector<Found> found;
    };
    std::vector<WorkerList> lists(pool.size());
    // Each seed's neighbours, gathered from the workers' records.
    struct Neighbours {
        const std::uint32_t* slots;
        std::size_t count;
    };
    std::vector<Neighbours> neighbours;
    std::vector<WindowIndex::FindScratch> scratch(pool.size());
    std::vector<std::exception_ptr> failures;
    std::size_t cursor = 0;
    while (cursor < order.size()) {
        seed_count = 0;
        while (cursor < order.size() && seed_count < options.batch) {
            const std::uint32_t c = order[cursor++];
            seeds[seed_count] = c;
            seed_count += taken(c) == 0;
        }
        if (seed_count == 0) break;
        neighbours.resize(seed_count);
        failures.assign(seed_count, nullptr);
        for (WorkerList& list : lists) {
            list.slots.clear();
            list.found.clear();
        }
        pool.parallel_for(seed_count, 1, [&](const Chunk& chunk) {
            WorkerList& mine = lists[chunk.worker];
            std::vector<std::uint32_t>& own = mine.slots;
            for (std::uint64_t j = chunk.begin; j < chunk.end; ++j) {
                if (!list_mapped) map_slice(j, seed_count);
                const std::size_t begin = own.size();
                std::size_t count = 0;
                // A failed look-up matters only if its seed opens a cluster,
                // as it would have when the seeds are taken one at a time.
                try {
                    // The assignment passes over neighbours assigned before
                    // this batch: the look-up leaves them out, on the
                    // workers, before it reads their packed codes to verify
                    // them. Late in the order most windows that share a
                    // segment with a seed are taken.
                    count = index.append_slots(set.data(windows[seeds[j]]), options.mismatches, own,
                                               scratch[chunk.worker], assigned.data());
                } catch (...) {
                    failures[j] = std::current_exception();
                    own.resize(begin);
                }
                mine.found.push_back(Found{begin, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(count)});
            }
        }, control);
        list_mapped = true;

        // Every seed of the batch has one record.
        for (const WorkerList& list : lists)
            for (const Found& f : list.found) neighbours[f.seed] = Neighbours{list.slots.data() + f.begin, f.count};
        // The lists were written by other cores: the next ones' first lines
        // are fetched while this one is walked.
        constexpr std::size_t lists_ahead = 2, lines_ahead = 4, per_line = 16;
        for (std::size_t j = 0; j < seed_count; ++j) {
            if (j + lists_ahead < seed_count) {
                const Neighbours& next = neighbours[j + lists_ahead];
                for (std::size_t at = 0; at < std::min(next.count, lines_ahead * per_line); at += per_line)
                    __builtin_prefetch(next.slots + at);
            }
            const std::uint32_t seed = seeds[j];
            if (taken(seed)) continue;
            if (failures[j]) std::rethrow_exception(failures[j]);
            take(seed);
            cluster_begin.push_back(members);
            member_list[members++] = seed;
            for (const std::uint32_t c : std::span(neighbours[j].slots, neighbours[j].count)) {
                member_list[members] = c;
                members += taken(c) == 0;
                take(c);
            }
        }
    }
    result.clusters = cluster_begin.size();
    cluster_begin.push_back(members);
    std::vector<std::uint64_t>().swap(assigned);
    std::vector<WorkerList>().swap(lists);
    std::vector<Neighbours>().swap(neighbours);

    std::vector<std::size_t> groups;
    for (std::size_t k = 0; k < result.clusters; ++k)
        if (cluster_begin[k + 1] - cluster_begin[k] >= 2) groups.push_back(k);

    // One flat table of consensus codes: the workers free their own
    // buffers, and the calling thread reads one array instead of a vector a
    // cluster. The workers also hash each consensus for the calling
    // thread's table of those already output.
    const std::uint64_t length = index.length;
    std::vector<std::uint8_t> made(groups.size() * length);
    std::vector<std::uint64_t> totals(groups.size()), added(groups.size()), hashes(groups.size());
    pool.parallel_for(groups.size(), 64, [&](const Chunk& chunk) {
        ConsensusTables tables;
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            const std::size_t k = groups[i];
            std::uint8_t* codes = made.data() + i * length;
            slot_consensus(index, index.slot_counts(), member_list.data() + cluster_begin[k],
                           cluster_begin[k + 1] - cluster_begin[k], options, tables, codes, totals[i], added[i]);
            hashes[i] = codes_hash(codes, length);
        }
    }, control);

    // Open addressing on the workers' hashes, at most half full: places
    // hold a group's index plus one, 0 when free.
    const std::size_t places = std::bit_ceil(2 * groups.size() + 2);
    std::vector<std::uint32_t> table(places, 0);
    result.codes.reserve(groups.size() * length);
    for (auto* v : {&result.leader, &result.members}) v->reserve(groups.size());
    for (auto* v : {&result.template_total, &result.added_variants}) v->reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::uint8_t* codes = made.data() + i * length;
        std::size_t at = hashes[i] & (places - 1);
        bool repeated = false;
        for (; table[at] != 0; at = (at + 1) & (places - 1)) {
            const std::size_t other = table[at] - 1;
            if (hashes[other] == hashes[i] && std::equal(codes, codes + length, made.data() + other * length)) {
                repeated = true;
                break;
            }
        }
        if (repeated) continue;
        table[at] = static_cast<std::uint32_t>(i + 1);
        const std::size_t k = groups[i];
        result.codes.insert(result.codes.end(), codes, codes + length);
        result.leader.push_back(windows[member_list[cluster_begin[k]]]);
        result.members.push_back(static_cast<std::uint32_t>(cluster_begin[k + 1] - cluster_begin[k]));
        result.template_total.push_back(totals[i]);
        result.added_variants.push_back(added[i]);
    }
    return result;
}

} // namespace keldra
