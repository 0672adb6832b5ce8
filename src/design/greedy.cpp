#include "design/greedy.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/errors.hpp"
#include "design/bits.hpp"
#include "design/polling.hpp"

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

// The heap comparator: a below b when b ranks above a. A function object,
// not a function pointer, so that the sift loops inline it.
struct HeapLess {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const { return ranks_above(b.key, b.candidate, a); }
};
constexpr HeapLess heap_less{};

class Greedy {
public:
    Greedy(const CoverageMatrix& m, std::span<const double> w, std::span<const std::uint8_t> a,
           const QualityFunction& q, const GreedyOptions& o)
        : matrix(m), weights(w), allowed(a), quality(q), options(o), words(m.words_per_row),
          factor(o.quality_weight > 0 ? o.quality_weight + 1 : 1), covered(words, 0), mask(words, 0) {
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
    const HeapEntry* next_top() const;
    void rekey_top(double key);
    void drop_top();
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
    std::vector<std::uint64_t> covered;
    std::vector<std::uint64_t> mask;
    std::vector<std::uint32_t> open_words;  // words of `covered` that are not all ones
    std::vector<std::uint32_t> templates;
    // Lazy picks: the gain of every candidate in the heap against `covered`,
    // 0 for the others. Rows change only where `decide` is asked about them
    // and `covered` only when a pick is taken, so the gains are counted again
    // at those two moments, in one pass over the rows in their order after a
    // pick: the heap then reads a gain where it would read a row at random.
    // A gain that reached 0 stays 0, as rows only lose bits and `covered`
    // only grows.
    std::vector<std::uint64_t> gains;
    std::vector<HeapEntry> heap;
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

// The entry that becomes the top once the top leaves: the higher of its
// children. Null when the top is alone.
const HeapEntry* Greedy::next_top() const {
    if (heap.size() < 2) return nullptr;
    if (heap.size() > 2 && ranks_above(heap[2].key, heap[2].candidate, heap[1])) return &heap[2];
    return &heap[1];
}

// Gives the top a new key and lets it sink to its place: one sift where a
// pop and a push take two. Keys are never NaN (weights and gains are
// positive, qualities lie in [0, 1]) and each candidate is in the heap at
// most once, so the order is total and which entry is on top never depends
// on how the heap is laid out: the picks are those of a pop and a push.
void Greedy::rekey_top(double key) {
    const HeapEntry moved{key, heap.front().candidate};
    const std::size_t n = heap.size();
    std::size_t i = 0;
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && ranks_above(heap[child + 1].key, heap[child + 1].candidate, heap[child])) ++child;
        if (!ranks_above(heap[child].key, heap[child].candidate, moved)) break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = moved;
}

void Greedy::drop_top() {
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    heap.pop_back();
}

// The top is examined where it stands, against the entry that would follow
// it, and then dropped, given a new key or taken.
bool Greedy::lazy_pick(std::uint64_t& pick, double& s, std::uint64_t& g) {
    while (!heap.empty()) {
        const std::uint64_t c = heap.front().candidate;
        g = gains[c];
        if (g == 0) {
            drop_top();
            continue;
        }
        double bound = bound_of(c, g);
        // The hooks below never touch the heap, so the follower stays put.
        const HeapEntry* next = next_top();
        // The follower is the top after a re-key or a drop: its gain and
        // weight are fetched while the heap is sifted.
        if (next != nullptr) prefetch_gain(next->candidate);
        if (next != nullptr && !ranks_above(bound, c, *next)) {
            rekey_top(bound);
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
                    rekey_top(bound);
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
        rekey_top(s);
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
        std::pop_heap(heap.begin(), heap.end(), heap_less);
        const HeapEntry entry = heap.back();
        heap.pop_back();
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
        heap.push_back(kept[i]);
        std::push_heap(heap.begin(), heap.end(), heap_less);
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
    for (std::uint64_t k = 0; k < gains.size(); ++k)
        if (gains[k] != 0) gains[k] = gain_of(k);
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
    gains.assign(n, 0);
    pool.parallel_for(n, 256, [&](const Chunk& chunk) {
        for (std::uint64_t c = chunk.begin; c < chunk.end; ++c)
            if (usable(c)) gains[c] = gain_of(c);
    }, control);

    // The union reaches every coverable template after a few hundred rows
    // as a rule, so only the words not yet full are ORed: a run over
    // 100,000 candidates then reads a few of each row, not all.
    std::vector<std::uint64_t> reach = covered;
    std::vector<std::uint32_t> open;
    const auto full_word = [&](std::uint64_t i) {
        return i + 1 < words || matrix.columns % 64 == 0 ? ~std::uint64_t{0}
                                                         : (std::uint64_t{1} << (matrix.columns % 64)) - 1;
    };
    for (std::uint64_t i = 0; i < words; ++i)
        if (reach[i] != full_word(i)) open.push_back(static_cast<std::uint32_t>(i));
    std::uint64_t since_trim = 0;
    for (std::uint64_t c = 0; c < n; ++c) {
        if (gains[c] == 0) continue;
        const std::uint64_t* row = matrix.words.data() + c * words;
        for (const std::uint32_t i : open) reach[i] |= row[i];
        if (++since_trim == 64) {
            since_trim = 0;
            std::erase_if(open, [&](std::uint32_t i) { return reach[i] == full_word(i); });
        }
        heap.push_back({bound_of(c, gains[c]), c});
    }
    std::make_heap(heap.begin(), heap.end(), heap_less);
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
    if (weights.size() != matrix.rows) throw std::invalid_argument("every candidate needs a weight");
    if (!allowed.empty() && allowed.size() != matrix.rows)
        throw std::invalid_argument("every candidate needs a gate decision");
    if (options.quality_weight > 0 && !quality) throw std::invalid_argument("a quality weight needs qualities");
    if (!(options.share >= 0 && options.share <= 1))
        throw std::invalid_argument("the required share must be in [0, 1]");
    if (!options.covered.empty() && options.covered.size() != matrix.words_per_row)
        throw std::invalid_argument("the templates covered already do not fit the coverage");
    Greedy greedy(matrix, weights, allowed, quality, options);
    return greedy.run(pool, control);
}

} // namespace keldra
