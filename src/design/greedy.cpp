#include "design/greedy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "design/bits.hpp"
#include "design/polling.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

const char* greedy_stop_name(GreedyStop stop) {
    switch (stop) {
    case GreedyStop::complete: return "complete";
    case GreedyStop::target: return "target";
    case GreedyStop::max_primers: return "max_primers";
    case GreedyStop::interrupted: return "interrupted";
    }
    return "complete";
}

namespace {

struct HeapEntry {
    double key;
    std::uint64_t candidate;
};
static_assert(sizeof(HeapEntry) == 16);

// Higher keys first; among equal keys the lower candidate, so ties go to
// the lower index wherever they are decided.
bool ranks_above(double key, std::uint64_t candidate, const HeapEntry& other) {
    return key > other.key || (key == other.key && candidate < other.candidate);
}

bool ranks_above(const HeapEntry& a, const HeapEntry& b) { return ranks_above(a.key, a.candidate, b); }

// A max-heap with four children a node: half the levels of a binary heap,
// and a node's children side by side, so that a sift through a heap of tens
// of thousands of candidates touches half the cache lines. Keys are never
// NaN (weights and gains are positive, qualities lie in [0, 1]) and each
// candidate is in the heap at most once, so the order is total and which
// entry is on top, or next below it, never depends on how the heap is laid
// out: the picks are those of any heap.
class CandidateHeap {
public:
    static constexpr std::size_t arity = 4;

    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    void clear() { entries.clear(); }
    const HeapEntry& top() const { return entries.front(); }
    // The entry that becomes the top once the top leaves: the highest of its
    // children. Null when the top is alone.
    const HeapEntry* next_top() const {
        const std::size_t n = std::min(entries.size(), arity + 1);
        if (n < 2) return nullptr;
        std::size_t best = 1;
        for (std::size_t k = 2; k < n; ++k)
            if (ranks_above(entries[k], entries[best])) best = k;
        return &entries[best];
    }
    // Gives the top a new key: one sift where a pop and a push take two.
    void rekey_top(double key) { sink(0, HeapEntry{key, entries.front().candidate}); }
    HeapEntry pop() {
        const HeapEntry top_entry = entries.front();
        const HeapEntry last = entries.back();
        entries.pop_back();
        if (!entries.empty()) sink(0, last);
        return top_entry;
    }
    void push(const HeapEntry& e) {
        std::size_t i = entries.size();
        entries.push_back(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / arity;
            if (!ranks_above(e, entries[parent])) break;
            entries[i] = entries[parent];
            i = parent;
        }
        entries[i] = e;
    }

private:
    // Puts `moved` into the hole at i and lets it sink to its place.
    void sink(std::size_t i, HeapEntry moved) {
        const std::size_t n = entries.size();
        for (;;) {
            const std::size_t first = arity * i + 1;
            if (first >= n) break;
            const std::size_t end = std::min(first + arity, n);
            std::size_t best = first;
            for (std::size_t k = first + 1; k < end; ++k)
                if (ranks_above(entries[k], entries[best])) best = k;
            if (!ranks_above(entries[best], moved)) break;
            entries[i] = entries[best];
            i = best;
        }
        entries[i] = moved;
    }

    std::vector<HeapEntry> entries;
};

// The candidates still in play, as a sorted run of entries that kept their
// key since the run was made, and a heap of the entries given a new key
// since. After a pick nearly every key is stale: each entry that comes to
// the top is then lowered, which in one heap sinks it from the top to the
// bottom through levels that are not in cache; here it leaves the run by one
// step and joins the heap near its bottom, where low keys stay. The top and
// the entry below it are those of the union, so the order in which entries
// come up is that of one heap.
class CandidateQueue {
public:
    bool empty() const { return next_sorted == count && fresh.empty(); }
    std::size_t size() const { return count - next_sorted + fresh.size(); }
    // Keeps the room of its entries for the next run.
    void clear() {
        count = 0;
        next_sorted = 0;
        fresh.clear();
    }
    // Room for n entries, left unset: the workers of the initial pass write
    // them, each into its own chunk's slots, and no thread zeroes them first;
    // the slots past a chunk's entries stay unset and unread.
    HeapEntry* open(std::size_t n) {
        sorted.resize(n);
        count = 0;
        next_sorted = 0;
        fresh.clear();
        return sorted.data();
    }
    // The sort's digit counts are tallied by the workers that make the
    // entries, each into its own block, so that the calling thread reads
    // the entries once less: before the workers' loop, `open_tallies` readies
    // a block per worker; a worker takes its block with `tally` at each of
    // its chunks and counts each entry it makes with `count_digits`.
    void open_tallies(std::size_t workers);
    std::uint32_t* tally(std::size_t worker);
    static void count_digits(std::uint32_t* tally, const HeapEntry& e) {
        const std::uint32_t h = ~high(e);
        ++tally[h & (buckets - 1)];
        ++tally[buckets + ((h >> digit_bits) & (buckets - 1))];
        ++tally[2 * buckets + ((h >> (2 * digit_bits)) & (buckets - 1))];
        ++tally[3 * buckets + (h >> (3 * digit_bits))];
    }
    // The entries that the chunks of `chunk` slots left in them, kept[r]
    // from slot r x chunk, in candidate order, become the sorted run.
    void arrange(std::span<const std::uint32_t> kept, std::size_t chunk);
    const HeapEntry& top() const { return top_is_sorted() ? sorted[next_sorted] : fresh.top(); }
    // The entry that becomes the top once the top leaves; null when the top
    // is alone.
    const HeapEntry* next_top() const {
        const HeapEntry* run = nullptr;
        const HeapEntry* heap = nullptr;
        if (top_is_sorted()) {
            if (next_sorted + 1 < count) run = &sorted[next_sorted + 1];
            if (!fresh.empty()) heap = &fresh.top();
        } else {
            if (next_sorted < count) run = &sorted[next_sorted];
            heap = fresh.next_top();
        }
        if (run == nullptr) return heap;
        if (heap == nullptr) return run;
        return ranks_above(*run, *heap) ? run : heap;
    }
    void rekey_top(double key) {
        if (top_is_sorted()) fresh.push(HeapEntry{key, sorted[next_sorted++].candidate});
        else fresh.rekey_top(key);
    }
    HeapEntry pop() { return top_is_sorted() ? sorted[next_sorted++] : fresh.pop(); }
    // The entry d places further down the sorted run; null past its end.
    const HeapEntry* ahead(std::size_t d) const { return next_sorted + d < count ? &sorted[next_sorted + d] : nullptr; }
    void push(const HeapEntry& e) { fresh.push(e); }
    // The lazy picks' steps that need no hook, taken while the top is the
    // run's next entry: a top whose gain is 0 is dropped, and one whose new
    // bound does not rank above its follower is re-keyed. After a pick
    // nearly every entry of the run takes one of these two steps, so they
    // are taken here without asking again and again where the top and its
    // follower stand. Returns at a top that needs more, or once the top is
    // the heap's. `gain` reads a candidate's gain, `bound` makes a bound of
    // it, and `fetch` is shown each follower and the entry `lookahead`
    // places down the run, to fetch their data ahead.
    template <class Gain, class Bound, class Fetch>
    void settle_run(Gain&& gain, Bound&& bound, Fetch&& fetch, std::size_t lookahead) {
        while (next_sorted < count) {
            const HeapEntry& e = sorted[next_sorted];
            const bool heap_empty = fresh.empty();
            if (!heap_empty && !ranks_above(e, fresh.top())) return;
            const std::uint64_t c = e.candidate;
            const std::uint64_t g = gain(c);
            if (g == 0) {
                ++next_sorted;
                continue;
            }
            const HeapEntry* next = next_sorted + 1 < count ? &sorted[next_sorted + 1] : nullptr;
            if (!heap_empty && (next == nullptr || ranks_above(fresh.top(), *next))) next = &fresh.top();
            fetch(next, ahead(lookahead));
            const double key = bound(c, g);
            if (next == nullptr || ranks_above(key, c, *next)) return;
            fresh.push(HeapEntry{key, c});
            ++next_sorted;
        }
    }

private:
    // Four passes of eight bits rather than three of eleven: a pass writes
    // its entries to 256 places at once, whose cache lines stay in the
    // first-level cache, where 2,048 did not (the sort of a run of 16,000
    // entries took a quarter to a third less time on one thread), and a
    // worker's tally of 4 kB stays there too.
    static constexpr unsigned digit_bits = 8;
    static constexpr unsigned passes = (32 + digit_bits - 1) / digit_bits;
    static constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    static_assert(passes == 4);
    // A worker's block: a cache line of flags (`fresh`: counts not yet
    // zeroed this run; `used`: the worker made entries), then its counts.
    static constexpr std::size_t tally_head = 16;
    static constexpr std::size_t tally_size = tally_head + passes * buckets;
    static_assert(tally_size * sizeof(std::uint32_t) % 64 == 0);

    static std::uint32_t high(const HeapEntry& e) {
        return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(e.key) >> 32);
    }
    bool top_is_sorted() const {
        if (next_sorted == count) return false;
        return fresh.empty() || ranks_above(sorted[next_sorted], fresh.top());
    }

    UnwrittenVector<HeapEntry> sorted;
    std::size_t count = 0;
    std::size_t next_sorted = 0;
    CandidateHeap fresh;
    // The sort's second buffer and digit counts, and the workers' tallies of
    // them, left unwritten until a worker takes its block.
    UnwrittenVector<HeapEntry> buffer;
    std::vector<std::uint32_t> counts;
    UnwrittenVector<std::uint32_t> tallies;
    std::size_t tally_workers = 0;
};

void CandidateQueue::open_tallies(std::size_t workers) {
    tally_workers = workers;
    tallies.resize(workers * tally_size);
    for (std::size_t w = 0; w < workers; ++w) {
        tallies[w * tally_size] = 1;      // fresh
        tallies[w * tally_size + 1] = 0;  // used
    }
}

std::uint32_t* CandidateQueue::tally(std::size_t worker) {
    std::uint32_t* block = tallies.data() + worker * tally_size;
    if (block[0] != 0) {
        std::fill(block + tally_head, block + tally_size, 0u);
        block[0] = 0;
        block[1] = 1;
    }
    return block + tally_head;
}

// Highest rank first, by a stable radix sort on the high halves of the keys'
// bits over entries in candidate order, then a stable sort of each
// run of entries whose high halves tie, by the whole key. The keys sorted are
// first bounds, factor x weight x gain with a positive weight and gain: +0 at
// the least, never NaN, and a non-negative double orders as its bits do. The
// high half holds the exponent and 20 bits of the mantissa, so that runs of
// equal high halves hold equal keys as a rule (equal weights and gains),
// which keep the lower candidate first already, and few others: half the
// passes of a sort on all 64 bits.
// The first pass that moves entries reads them from the chunks' slots, so
// that closing the gaps between the chunks costs no pass of its own; a sort
// that ends in the second buffer swaps the two instead of copying back.
void CandidateQueue::arrange(std::span<const std::uint32_t> kept, std::size_t chunk) {
    count = 0;
    for (const std::uint32_t k : kept) count += k;
    next_sorted = 0;
    // The complement of the bits, so that an ascending sort ranks the
    // highest key first.
    const auto digit = [&](const HeapEntry& e, unsigned pass) {
        return static_cast<std::size_t>((~high(e) >> (pass * digit_bits)) & (buckets - 1));
    };
    const auto for_each_kept = [&](auto&& f) {
        for (std::size_t r = 0; r < kept.size(); ++r)
            for (const HeapEntry* e = sorted.data() + r * chunk; e < sorted.data() + r * chunk + kept[r]; ++e) f(*e);
    };
    // Every digit's counts, from the workers' tallies; a digit that all keys
    // share needs no pass (the high bits of keys of one range of magnitudes).
    counts.assign(passes * buckets, 0);
    for (std::size_t w = 0; w < tally_workers; ++w) {
        const std::uint32_t* block = tallies.data() + w * tally_size;
        if (block[1] == 0) continue;
        for (std::size_t b = 0; b < passes * buckets; ++b) counts[b] += block[tally_head + b];
    }
    // As long as the entries' room, so that the two keep theirs from run to
    // run; left unwritten, as every slot up to `count` is written below.
    buffer.resize(sorted.size());
    bool in_chunks = true;
    HeapEntry* from = sorted.data();
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::uint32_t* start = counts.data() + pass * buckets;
        if (std::find(start, start + buckets, count) != start + buckets) continue;
        HeapEntry* to = from == sorted.data() ? buffer.data() : sorted.data();
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(start[b], sum);
        if (in_chunks) for_each_kept([&](const HeapEntry& e) { to[start[digit(e, pass)]++] = e; });
        else for (std::size_t k = 0; k < count; ++k) to[start[digit(from[k], pass)]++] = from[k];
        in_chunks = false;
        from = to;
    }
    if (in_chunks) {
        // No pass moved them: the gaps close in place, moving left only, so
        // that a chunk never overwrites one not yet moved.
        std::size_t appended = 0;
        for (std::size_t r = 0; r < kept.size(); ++r) {
            const HeapEntry* first = sorted.data() + r * chunk;
            if (first != sorted.data() + appended) std::copy(first, first + kept[r], sorted.data() + appended);
            appended += kept[r];
        }
    } else if (from != sorted.data()) {
        std::swap(sorted, buffer);
    }
    // Within a run the candidates ascend, so a stable sort by key alone
    // leaves equal keys with the lower candidate first.
    HeapEntry* entries = sorted.data();
    const auto higher_key = [](const HeapEntry& a, const HeapEntry& b) { return a.key > b.key; };
    for (std::size_t first = 0; first < count;) {
        std::size_t end = first + 1;
        bool mixed = false;
        while (end < count && high(entries[end]) == high(entries[first])) {
            mixed = mixed || entries[end].key != entries[end - 1].key;
            ++end;
        }
        if (mixed) std::stable_sort(entries + static_cast<std::ptrdiff_t>(first),
                                    entries + static_cast<std::ptrdiff_t>(end), higher_key);
        first = end;
    }
}

} // namespace

struct GreedyScratch::Buffers {
    std::vector<std::uint64_t> covered;
    std::vector<std::uint64_t> mask;
    std::vector<std::uint32_t> open_words;
    std::vector<std::uint32_t> templates;
    UnwrittenVector<std::uint64_t> gains;
    CandidateQueue heap;
    // The initial pass: entries kept by each chunk, the workers' unions and
    // their open words.
    std::vector<std::uint32_t> kept;
    std::vector<std::uint64_t> unions;
    std::vector<std::vector<std::uint32_t>> open_of;
};

GreedyScratch::GreedyScratch() : own(std::make_unique<Buffers>()) {}
GreedyScratch::~GreedyScratch() = default;

namespace {

// How far down the sorted run the lazy picks fetch gains and weights ahead:
// about the entries re-keyed while one fetch from memory is under way.
constexpr std::size_t gain_lookahead = 8;

class Greedy {
public:
    Greedy(const CoverageMatrix& m, std::span<const double> w, std::span<const std::uint8_t> a,
           const QualityFunction& q, const GreedyOptions& o, GreedyScratch::Buffers& b)
        : matrix(m), weights(w), allowed(a), quality(q), options(o), words(m.words_per_row),
          factor(o.quality_weight > 0 ? o.quality_weight + 1 : 1), scratch(b), covered(b.covered), mask(b.mask),
          open_words(b.open_words), templates(b.templates), gains(b.gains), heap(b.heap) {
        covered.assign(words, 0);
        mask.assign(words, 0);
        templates.clear();
        if (!options.covered.empty()) std::copy(options.covered.begin(), options.covered.end(), covered.begin());
        reopen();
    }

    GreedyResult run(ThreadPool& pool, const Control& control);

private:
    bool usable(std::uint64_t c) const { return (allowed.empty() || allowed[c] != 0) && weights[c] > 0; }
    // Once most templates are covered, a gain is counted over the few words
    // that still have an uncovered template: a word of all ones adds nothing.
    // The padding of the last word is never all ones unless it has none, so
    // the count is the whole row's whatever the padding holds.
    std::uint64_t gain_of(std::uint64_t c) const {
        if (open_words.size() == words) return bits::count_new(matrix.row(c), covered);
        return bits::count_new_at(matrix.row(c), covered, open_words);
    }
    void reopen() {
        open_words.clear();
        for (std::uint64_t i = 0; i < words; ++i)
            if (covered[i] != ~std::uint64_t{0}) open_words.push_back(static_cast<std::uint32_t>(i));
    }
    // A word of the matrix's width with every template's bit set.
    std::uint64_t full_word(std::uint64_t i) const {
        return i + 1 < words || matrix.columns % 64 == 0 ? ~std::uint64_t{0}
                                                         : (std::uint64_t{1} << (matrix.columns % 64)) - 1;
    }
    double bound_of(std::uint64_t c, std::uint64_t g) const {
        return ((factor * weights[c]) * static_cast<double>(g)) * greedy_key_inflation;
    }
    void decide_uncovered(std::uint64_t c) {
        bits::complement(mask, covered, matrix.columns);
        options.decide(std::span<const std::uint64_t>(&c, 1), mask);
    }
    double score(std::uint64_t c, std::uint64_t g);
    void prefetch_gain(std::uint64_t c) const {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(gains.data() + c);
        __builtin_prefetch(weights.data() + c);
#else
        (void)c;
#endif
    }
    void drop_top() { heap.pop(); }
    bool lazy_pick(std::uint64_t& pick, double& s, std::uint64_t& g);
    bool exhaustive_pick(std::uint64_t& pick, double& s, std::uint64_t& g);
    void take(std::uint64_t c, double s, std::uint64_t g);
    std::uint64_t recount() const;

    const CoverageMatrix& matrix;
    std::span<const double> weights;
    std::span<const std::uint8_t> allowed;
    const QualityFunction& quality;
    const GreedyOptions& options;
    const std::uint64_t words;
    const double factor;
    GreedyScratch::Buffers& scratch;
    std::vector<std::uint64_t>& covered;
    std::vector<std::uint64_t>& mask;
    std::vector<std::uint32_t>& open_words;  // words of `covered` that are not all ones
    std::vector<std::uint32_t>& templates;
    // Lazy picks: the gain of every candidate in the heap against `covered`,
    // 0 for the others. Rows change only where `decide` is asked about them
    // and `covered` only when a pick is taken, so the gains are counted again
    // at those two moments, in one pass over the rows in their order after a
    // pick: the heap then reads a gain where it would read a row at random.
    // A gain that reached 0 stays 0, as rows only lose bits and `covered`
    // only grows. The initial pass writes every slot, so none is zeroed first.
    UnwrittenVector<std::uint64_t>& gains;
    CandidateQueue& heap;
    std::uint64_t covered_count = 0;
    // Templates covered already or in some usable row when the heap was
    // built; rows only lose bits after that.
    std::uint64_t reach_count = 0;
    GreedyResult result;
};

double Greedy::score(std::uint64_t c, std::uint64_t g) {
    if (!(options.quality_weight > 0)) return static_cast<double>(g) * weights[c];
    templates.clear();
    bits::for_each_new(matrix.row(c), covered, [&](std::uint64_t t) { templates.push_back(static_cast<std::uint32_t>(t)); });
    if (options.prepare) options.prepare(c, templates);
    double sum = 0;
    for (std::uint32_t t : templates) sum += options.quality_weight * quality(c, t) + 1;
    ++result.evaluations;
    return sum * weights[c];
}

// The top is examined where it stands, against the entry that would follow
// it, and then dropped, given a new key or taken.
bool Greedy::lazy_pick(std::uint64_t& pick, double& s, std::uint64_t& g) {
    const auto gain_at = [&](std::uint64_t c) { return gains[c]; };
    const auto bound_at = [&](std::uint64_t c, std::uint64_t n) { return bound_of(c, n); };
    const auto fetch = [&](const HeapEntry* next, const HeapEntry* later) {
        if (next != nullptr) prefetch_gain(next->candidate);
        if (later != nullptr) prefetch_gain(later->candidate);
    };
    for (;;) {
        heap.settle_run(gain_at, bound_at, fetch, gain_lookahead);
        if (heap.empty()) break;
        const std::uint64_t c = heap.top().candidate;
        g = gains[c];
        if (g == 0) {
            drop_top();
            continue;
        }
        double bound = bound_of(c, g);
        // The hooks below never touch the heap, so the follower stays put.
        const HeapEntry* next = heap.next_top();
        // The follower is the top after a re-key or a drop: its gain and
        // weight are fetched while the heap is sifted. After a pick most of
        // the run's entries come up one after another to be re-keyed, and
        // their gains and weights lie at random: those of the entries a few
        // places down the run are fetched ahead too.
        if (next != nullptr) prefetch_gain(next->candidate);
        if (const HeapEntry* later = heap.ahead(gain_lookahead)) prefetch_gain(later->candidate);
        if (next != nullptr && !ranks_above(bound, c, *next)) {
            heap.rekey_top(bound);
            continue;
        }
        if (options.decide) {
            decide_uncovered(c);
            g = gains[c] = gain_of(c);
            if (g == 0) {
                drop_top();
                continue;
            }
            if (next != nullptr) {
                bound = bound_of(c, g);
                if (!ranks_above(bound, c, *next)) {
                    heap.rekey_top(bound);
                    continue;
                }
            }
        }
        s = score(c, g);
        if (next == nullptr || ranks_above(s, c, *next)) {
            drop_top();
            pick = c;
            return true;
        }
        heap.rekey_top(s);
    }
    return false;
}

bool Greedy::exhaustive_pick(std::uint64_t& pick, double& s, std::uint64_t& g) {
    std::vector<HeapEntry> kept;
    kept.reserve(heap.size());
    bool found = false;
    std::size_t best = 0;
    double best_score = 0;
    std::uint64_t best_gain = 0;
    while (!heap.empty()) {
        const HeapEntry entry = heap.pop();
        const std::uint64_t c = entry.candidate;
        std::uint64_t gain = gain_of(c);
        if (gain > 0 && options.decide) {
            decide_uncovered(c);
            gain = gain_of(c);
        }
        if (gain == 0) continue;
        kept.push_back(entry);
        const double sc = score(c, gain);
        if (!found || sc > best_score || (sc == best_score && c < kept[best].candidate)) {
            found = true;
            best = kept.size() - 1;
            best_score = sc;
            best_gain = gain;
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (found && i == best) continue;
        heap.push(kept[i]);
    }
    if (!found) return false;
    pick = kept[best].candidate;
    s = best_score;
    g = best_gain;
    return true;
}

void Greedy::take(std::uint64_t c, double s, std::uint64_t g) {
    if (options.decide) options.decide(std::span<const std::uint64_t>(&c, 1), {});
    bits::or_into(covered, matrix.row(c));
    reopen();
    covered_count = bits::count(covered);
    result.picks.push_back({c, s, g, covered_count});
    // Once the picks cover every template that any row reached, no entry
    // can gain anything: each would be popped, counted at 0 and dropped
    // without a hook call, one sift each. A full run ends this way.
    if (covered_count >= reach_count) heap.clear();
    if (options.exhaustive || heap.empty()) return;
    bits::recount_new_rows(matrix.words, words, covered, open_words, {gains.data(), matrix.rows});
}

// Confirms the rows that could still add coverage, 64 candidates at a time,
// and counts what the confirmed rows and the covered templates reach.
std::uint64_t Greedy::recount() const {
    std::vector<std::uint64_t> reach = covered;
    std::vector<std::uint64_t> batch_mask(words, 0);
    std::vector<std::uint64_t> batch;
    batch.reserve(64);
    auto flush = [&] {
        bits::complement(batch_mask, reach, matrix.columns);
        options.decide(batch, batch_mask);
        for (std::uint64_t c : batch) bits::or_into(reach, matrix.row(c));
        batch.clear();
    };
    for (std::uint64_t c = 0; c < matrix.rows; ++c) {
        if (!usable(c) || !bits::any_new(matrix.row(c), reach)) continue;
        batch.push_back(c);
        if (batch.size() == 64) flush();
    }
    if (!batch.empty()) flush();
    return bits::count(reach);
}

GreedyResult Greedy::run(ThreadPool& pool, const Control& control) {
    const std::uint64_t n = matrix.rows;
    // The initial pass does on the workers all that needs no order: each
    // chunk counts its gains, makes the first bounds of its gainful
    // candidates into its own slots, in candidate order, tallies their sort
    // digits and ORs their rows into its worker's union. The calling thread
    // then only sorts the chunks' entries, closing the gaps between them, and
    // ORs the unions. A union
    // reaches every coverable template after a few hundred rows as a rule,
    // so only its words not yet full are ORed: a chunk then reads a few words
    // of each row beyond those its gains read.
    constexpr std::uint64_t initial_chunk = 256;
    gains.resize(n);
    HeapEntry* entries = heap.open(n);
    std::vector<std::uint32_t>& kept = scratch.kept;
    kept.assign((n + initial_chunk - 1) / initial_chunk, 0);
    // A cache line between the workers' unions.
    const std::uint64_t stride = (words + 7) / 8 * 8 + 8;
    std::vector<std::uint64_t>& unions = scratch.unions;
    unions.assign(pool.size() * stride, 0);
    std::vector<std::vector<std::uint32_t>>& open_of = scratch.open_of;
    if (open_of.size() < pool.size()) open_of.resize(pool.size());
    heap.open_tallies(pool.size());
    pool.parallel_for(n, initial_chunk, [&](const Chunk& chunk) {
        std::uint64_t* reach = unions.data() + chunk.worker * stride;
        std::vector<std::uint32_t>& open = open_of[chunk.worker];
        open.clear();
        for (std::uint64_t i = 0; i < words; ++i)
            if (reach[i] != full_word(i)) open.push_back(static_cast<std::uint32_t>(i));
        unsigned since_trim = 0;
        std::uint32_t* tally = heap.tally(chunk.worker);
        HeapEntry* out = entries + chunk.begin;
        std::uint32_t k = 0;
        for (std::uint64_t c = chunk.begin; c < chunk.end; ++c) {
            const std::uint64_t g = usable(c) ? gain_of(c) : 0;
            gains[c] = g;
            if (g == 0) continue;
            const std::uint64_t* row = matrix.words.data() + c * words;
            for (const std::uint32_t i : open) reach[i] |= row[i];
            if (++since_trim == 64) {
                since_trim = 0;
                std::erase_if(open, [&](std::uint32_t i) { return reach[i] == full_word(i); });
            }
            out[k] = {bound_of(c, g), c};
            CandidateQueue::count_digits(tally, out[k++]);
        }
        kept[chunk.begin / initial_chunk] = k;
    }, control);

    std::vector<std::uint64_t> reach = covered;
    for (std::size_t w = 0; w < pool.size(); ++w)
        bits::or_into(reach, std::span<const std::uint64_t>(unions.data() + w * stride, words));
    heap.arrange(kept, initial_chunk);
    result.coverable = reach_count = bits::count(reach);
    covered_count = bits::count(covered);

    const double target_real = std::ceil(options.share * static_cast<double>(matrix.columns) - 1e-9);
    const std::uint64_t target = target_real > 0 ? static_cast<std::uint64_t>(target_real) : 0;

    // Sets the stop and, with a decide hook, recounts what is coverable.
    auto finish_with = [&](GreedyStop stop) {
        if (options.decide) result.coverable = recount();
        result.stop = stop;
    };
    auto target_reached = [&] {
        return (!result.picks.empty() && covered_count >= target) || options.share == 0;
    };

    try {
        std::uint64_t iteration = 0;
        if (options.share < 1 && target_reached()) {
            finish_with(GreedyStop::target);
        } else {
            for (;;) {
                if (options.max_primers > 0 && result.picks.size() >= options.max_primers) {
                    if (options.decide) result.coverable = recount();
                    result.stop = covered_count < result.coverable ? GreedyStop::max_primers : GreedyStop::complete;
                    break;
                }
                if (++iteration % 16 == 0) {
                    poll(control);
                }
                std::uint64_t c = 0, g = 0;
                double s = 0;
                const bool found = options.exhaustive ? exhaustive_pick(c, s, g) : lazy_pick(c, s, g);
                if (!found) {
                    result.stop = GreedyStop::complete;
                    result.coverable = covered_count;
                    break;
                }
                take(c, s, g);
                if (options.share < 1 && target_reached()) {
                    finish_with(GreedyStop::target);
                    break;
                }
            }
        }
    } catch (...) {
        if (!is_stop(std::current_exception())) throw;
        result.stop = GreedyStop::interrupted;
    }

    result.covered.assign(matrix.columns, false);
    bits::for_each(covered, [&](std::uint64_t t) {
        if (t < matrix.columns) result.covered[t] = true;
    });
    return std::move(result);
}

} // namespace

GreedyResult greedy_select(const CoverageMatrix& matrix, std::span<const double> weights,
                           std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                           const GreedyOptions& options, ThreadPool& pool, const Control& control) {
    GreedyScratch scratch;
    return greedy_select(matrix, weights, allowed, quality, options, pool, control, scratch);
}

GreedyResult greedy_select(const CoverageMatrix& matrix, std::span<const double> weights,
                           std::span<const std::uint8_t> allowed, const QualityFunction& quality,
                           const GreedyOptions& options, ThreadPool& pool, const Control& control,
                           GreedyScratch& scratch) {
    if (weights.size() != matrix.rows) throw std::invalid_argument("every candidate needs a weight");
    if (!allowed.empty() && allowed.size() != matrix.rows)
        throw std::invalid_argument("every candidate needs a gate decision");
    if (options.quality_weight > 0 && !quality) throw std::invalid_argument("a quality weight needs qualities");
    if (!(options.share >= 0 && options.share <= 1))
        throw std::invalid_argument("the required share must be in [0, 1]");
    if (!options.covered.empty() && options.covered.size() != matrix.words_per_row)
        throw std::invalid_argument("the templates covered already do not fit the coverage");
    Greedy greedy(matrix, weights, allowed, quality, options, scratch.buffers());
    return greedy.run(pool, control);
}

} // namespace keldra
