/*
 * Picks, for each size from 1 to that of a given set, the subset covering the most templates, and
 * judges a cover from two more sides: how few candidates could do, and why templates stay
 * uncovered. Small sets are searched in full; larger ones get one greedy order, and each size then
 * improves its own prefix of that order by swaps, in parallel. Both paths work on positions in the
 * set, which are turned into candidate numbers at the end. The bound and the explanation share no
 * state with the subsets and read the coverage matrix directly.
 */
#include "design/subsets.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/errors.hpp"
#include "design/bits.hpp"
#include "design/polling.hpp"
#include "design/greedy.hpp"

namespace keldra {

namespace {

// The best subset found so far for one size.
struct SizeRecord {
    std::uint64_t covered = 0;
    double merit = 0;
    // Indices into the set, not candidate numbers, in ascending order; merits are indexed the same
    // way.
    std::vector<std::uint64_t> positions;
    // Lets the first subset of a size in even if it covers nothing or its merit is negative, where
    // a comparison with the zero defaults would refuse it.
    bool found = false;
};

// Visits every non-empty subset of the set in lexicographic order of its
// position lists. The depth-first walk keeps its frames in vectors rather
// than on the call stack, whose depth would grow with the set.
void enumerate(const CoverageMatrix& matrix, std::span<const std::uint64_t> set, std::span<const double> merits,
               const Control& control, std::vector<SizeRecord>& records) {
    const std::uint64_t n = set.size(), words = matrix.words_per_row;
    // Row s is the union of the s positions now on the stack, and merit[s] their sum. Stepping
    // back needs no undo, as the next push overwrites the row above; row 0 must stay zero.
    std::vector<std::uint64_t> unions((n + 1) * words, 0);
    std::vector<std::uint64_t> stack(n, 0), next(n + 1, 0);
    std::vector<double> merit(n + 1, 0);
    std::uint64_t visits = 0;
    auto visit = [&](std::uint64_t s) {
        // A set of n members takes 2^n visits, the empty one included, so the control is polled
        // only now and then. A stop leaves as an exception and the records are lost with it.
        if (++visits % 65536 == 0) {
            poll(control);
        }
        if (s == 0) return;
        const std::uint64_t c = bits::count(std::span<const std::uint64_t>(unions.data() + s * words, words));
        SizeRecord& r = records[s];
        // More templates win, then a merit larger by more than the tolerance. On a tie the earlier
        // subset stays, which is the lexicographically first of those tied.
        if (!r.found || c > r.covered || (c == r.covered && merit[s] > r.merit + selection_tolerance)) {
            r.found = true;
            r.covered = c;
            r.merit = merit[s];
            r.positions.assign(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(s));
        }
    };
    std::uint64_t s = 0;
    visit(0);
    for (;;) {
        if (next[s] < n) {
            const std::uint64_t q = next[s]++;
            const auto row = matrix.row(set[q]);
            for (std::uint64_t w = 0; w < words; ++w) unions[(s + 1) * words + w] = unions[s * words + w] | row[w];
            stack[s] = q;
            merit[s + 1] = merits.empty() ? merit[s] : merit[s] + merits[q];
            ++s;
            // A deeper level starts after the position just pushed, so lists ascend and no subset
            // comes twice. For n = 3 the visits are 0; 0,1; 0,1,2; 0,2; 1; 1,2; 2.
            next[s] = q + 1;
            visit(s);
        } else {
            if (s == 0) break;
            --s;
        }
    }
}

// Greedy order of the positions: most new templates first, then the
// strictly larger merit, then the lower position.
std::vector<std::uint64_t> greedy_order(const CoverageMatrix& matrix, std::span<const std::uint64_t> set,
                                        std::span<const double> merits) {
    const std::uint64_t n = set.size();
    std::vector<std::uint64_t> order, acc(matrix.words_per_row, 0);
    std::vector<bool> taken(n, false);
    order.reserve(n);
    for (std::uint64_t step = 0; step < n; ++step) {
        std::uint64_t best = n, best_gain = 0;
        double best_merit = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            if (taken[k]) continue;
            const std::uint64_t g = bits::count_new(matrix.row(set[k]), acc);
            const double m = merits.empty() ? 0 : merits[k];
            // The test for best == n accepts the first free position even when it adds nothing, so
            // the order ends up holding all n positions and any prefix length can be cut from it.
            if (best == n || g > best_gain || (g == best_gain && m > best_merit)) {
                best = k;
                best_gain = g;
                best_merit = m;
            }
        }
        taken[best] = true;
        order.push_back(best);
        bits::or_into(acc, matrix.row(set[best]));
    }
    return order;
}

// From the first s positions of the greedy order, single swaps that cover
// more, or as much with a larger merit sum, until none is left.
SizeRecord improve(const CoverageMatrix& matrix, std::span<const std::uint64_t> set, std::span<const double> merits,
                   const std::vector<std::uint64_t>& order, std::uint64_t s) {
    const std::uint64_t n = set.size(), words = matrix.words_per_row;
    std::vector<std::uint64_t> members(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(s));
    std::vector<bool> member(n, false);
    for (std::uint64_t p : members) member[p] = true;
    // Sums over all slots with one of them replaced. Starting afresh rather than adding a
    // difference keeps rounding errors from building up over many swaps.
    auto merit_sum = [&](std::uint64_t slot, std::uint64_t replacement) {
        double total = 0;
        for (std::uint64_t i = 0; i < s; ++i) total += merits[i == slot ? replacement : members[i]];
        return total;
    };
    std::vector<std::uint64_t> acc(words, 0);
    for (std::uint64_t p : members) bits::or_into(acc, matrix.row(set[p]));
    std::uint64_t covered = bits::count(acc);
    // Slot s matches no member, so this is the plain sum of the start set.
    double merit = merits.empty() ? 0 : merit_sum(s, 0);

    // suffix row j is the union of the members from slot j on, with row s left at zero; prefix is
    // the union of the slots before j. Together they give the union without member j, with no
    // recount of the other members.
    std::vector<std::uint64_t> suffix((s + 1) * words, 0), prefix(words, 0), others(words, 0);
    for (bool improving = true; improving;) {
        improving = false;
        for (std::uint64_t j = s; j-- > 0;) {
            const auto row = matrix.row(set[members[j]]);
            for (std::uint64_t w = 0; w < words; ++w) suffix[j * words + w] = suffix[(j + 1) * words + w] | row[w];
        }
        std::fill(prefix.begin(), prefix.end(), 0);
        for (std::uint64_t j = 0; j < s; ++j) {
            // Suffix rows past j are still valid here, because a pass changes slots in ascending
            // order only; prefix takes in the swaps already made. A swap in slot j leaves others
            // as it is, so the scan over k can go on.
            for (std::uint64_t w = 0; w < words; ++w) others[w] = prefix[w] | suffix[(j + 1) * words + w];
            const std::uint64_t base = bits::count(others);
            for (std::uint64_t k = 0; k < n; ++k) {
                if (member[k]) continue;
                // Coverage after the swap: if the others cover 5 templates and candidate k adds 2
                // new ones, q is 7, and the swap is made if the set covered 6.
                const std::uint64_t q = base + bits::count_new(matrix.row(set[k]), others);
                if (q < covered) continue;
                // At equal coverage a merit that is not larger cannot raise the sum, so the sum
                // over s slots is skipped.
                if (q == covered && (merits.empty() || !(merits[k] > merits[members[j]]))) continue;
                const double total = merits.empty() ? 0 : merit_sum(j, k);
                // Each swap raises coverage, or keeps it and raises merit by more than the
                // tolerance. No state can therefore return, and the outer loop ends.
                if (q == covered && !(total > merit + selection_tolerance)) continue;
                member[members[j]] = false;
                member[k] = true;
                members[j] = k;
                covered = q;
                merit = total;
                improving = true;
            }
            bits::or_into(prefix, matrix.row(set[members[j]]));
        }
    }
    std::sort(members.begin(), members.end());
    return SizeRecord{covered, merit, std::move(members), true};
}

} // namespace

std::vector<SubsetResult> best_subsets(const CoverageMatrix& matrix, std::span<const std::uint64_t> set,
                                       std::span<const double> merits, const SubsetOptions& options,
                                       const Control& control, ThreadPool* pool) {
    const std::uint64_t n = set.size();
    if (!merits.empty() && merits.size() != n) throw std::invalid_argument("every member of the set needs a merit");
    for (std::uint64_t c : set)
        if (c >= matrix.rows) throw std::invalid_argument("the set has an unknown candidate");
    if (n == 0) return {};

    // Indexed by subset size; entry 0 is never read into the results.
    std::vector<SizeRecord> records(n + 1);
    const bool exact = n <= options.exact_limit;
    if (exact) {
        enumerate(matrix, set, merits, control, records);
    } else {
        const std::vector<std::uint64_t> order = greedy_order(matrix, set, merits);
        // Declared outside the branch so that the pool made for a caller without one outlives the
        // loop below.
        std::unique_ptr<ThreadPool> own;
        if (pool == nullptr) {
            own = std::make_unique<ThreadPool>(1);
            pool = own.get();
        }
        // Sizes do not depend on each other: the greedy order is only read, and each index writes
        // its own record, so no lock is needed.
        pool->parallel_for(n, 1, [&](const Chunk& chunk) {
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i)
                records[i + 1] = improve(matrix, set, merits, order, i + 1);
        }, control);
    }

    std::vector<SubsetResult> out(n);
    for (std::uint64_t s = 1; s <= n; ++s) {
        SubsetResult& r = out[s - 1];
        r.size = s;
        r.members.reserve(records[s].positions.size());
        for (std::uint64_t p : records[s].positions) r.members.push_back(set[p]);
        r.covered = records[s].covered;
        r.merit = records[s].merit;
        r.exact = exact;
    }
    return out;
}

// Lower bound on the number of allowed candidates needed to cover the coverable templates of the
// universe (empty: all). It collects templates of which no allowed candidate covers two, so each
// needs a candidate of its own. With candidates covering {0,1}, {1,2} and {2}, template 0 is taken
// and blocks 0 and 1, then 2 is taken: the bound is 2.
LowerBound independent_bound(const CoverageMatrix& matrix, std::span<const std::uint8_t> allowed,
                             std::span<const std::uint64_t> universe, ThreadPool& pool, const Control& control) {
    const std::uint64_t rows = matrix.rows, columns = matrix.columns, words = matrix.words_per_row;
    if (!allowed.empty() && allowed.size() != rows) throw std::invalid_argument("every candidate needs a gate decision");
    if (!universe.empty() && universe.size() != words)
        throw std::invalid_argument("the universe does not fit the coverage");
    auto is_allowed = [&](std::uint64_t c) { return allowed.empty() || allowed[c] != 0; };

    const std::size_t workers = pool.size();
    // One tally per worker avoids sharing counters. It is sized on the worker's first chunk; one
    // left empty adds nothing to the total.
    std::vector<std::vector<std::uint64_t>> counts(workers);
    pool.parallel_for(rows, 512, [&](const Chunk& chunk) {
        std::vector<std::uint64_t>& mine = counts[chunk.worker];
        if (mine.empty()) mine.assign(columns, 0);
        for (std::uint64_t c = chunk.begin; c < chunk.end; ++c)
            if (is_allowed(c)) bits::for_each(matrix.row(c), [&](std::uint64_t t) { ++mine[t]; });
    }, control);
    std::vector<std::uint64_t> total(columns, 0);
    for (const auto& mine : counts)
        for (std::uint64_t t = 0; t < mine.size(); ++t) total[t] += mine[t];

    std::vector<std::uint64_t> listed;
    for (std::uint64_t t = 0; t < columns; ++t) {
        const bool inside = universe.empty() || ((universe[t / 64] >> (t % 64)) & 1u);
        // A template without an allowed candidate is left out, since no selection could cover it.
        if (inside && total[t] > 0) listed.push_back(t);
    }
    // Rarest first, as a template with few candidates tends to block fewer others. Ties keep
    // template order, so the result does not depend on how the work was split.
    std::stable_sort(listed.begin(), listed.end(), [&](std::uint64_t a, std::uint64_t b) { return total[a] < total[b]; });

    LowerBound bound;
    std::vector<std::uint64_t> blocked(words, 0);
    std::vector<std::vector<std::uint64_t>> unions(workers, std::vector<std::uint64_t>(words, 0));
    for (std::uint64_t t : listed) {
        if ((blocked[t / 64] >> (t % 64)) & 1u) continue;
        bound.templates.push_back(t);
        for (auto& u : unions) std::fill(u.begin(), u.end(), 0);
        pool.parallel_for(rows, 2048, [&](const Chunk& chunk) {
            std::vector<std::uint64_t>& mine = unions[chunk.worker];
            for (std::uint64_t c = chunk.begin; c < chunk.end; ++c)
                if (is_allowed(c) && matrix.covers(c, t)) bits::or_into(mine, matrix.row(c));
        }, control);
        // Blocks all templates that share an allowed candidate with t, and t itself.
        for (const auto& u : unions) bits::or_into(blocked, u);
    }
    bound.bound = bound.templates.size();
    return bound;
}

// Gives each template a status from the candidates that reach it. A negative reason marks a
// candidate that was not excluded; others index the reasons, and one at or above reason_count
// throws.
Unreached explain_uncovered(const CoverageMatrix& matrix, std::span<const std::int32_t> reasons,
                            std::uint64_t reason_count, std::span<const std::uint64_t> covered) {
    const std::uint64_t columns = matrix.columns;
    if (reasons.size() != matrix.rows) throw std::invalid_argument("every candidate needs a reason");
    if (covered.size() != matrix.words_per_row) throw std::invalid_argument("the covered templates do not fit");

    Unreached out;
    out.status.assign(columns, static_cast<std::uint8_t>(UnreachedStatus::uncoverable));
    out.main_reason.assign(columns, -1);
    out.reason_counts.assign(reason_count, 0);
    std::vector<bool> flagged(columns, false);
    // One row of template counts per reason: the number of candidates covering t that were
    // excluded for reason r.
    std::vector<std::uint64_t> hits(reason_count * columns, 0);
    for (std::uint64_t i = 0; i < matrix.rows; ++i) {
        const std::int32_t r = reasons[i];
        if (r >= 0 && static_cast<std::uint64_t>(r) >= reason_count) throw std::invalid_argument("a reason is out of range");
        bits::for_each(matrix.row(i), [&](std::uint64_t t) {
            if (r < 0) {
                flagged[t] = true;
                return;
            }
            ++hits[static_cast<std::uint64_t>(r) * columns + t];
            if (out.status[t] == static_cast<std::uint8_t>(UnreachedStatus::uncoverable))
                out.status[t] = static_cast<std::uint8_t>(UnreachedStatus::excluded);
        });
    }
    for (std::uint64_t t = 0; t < columns; ++t) {
        // Order matters: covered outranks missed, which outranks excluded. A template that even
        // one candidate without a reason reaches counts as missed, and its main reason stays -1.
        if ((covered[t / 64] >> (t % 64)) & 1u) {
            out.status[t] = static_cast<std::uint8_t>(UnreachedStatus::covered);
        } else if (flagged[t]) {
            out.status[t] = static_cast<std::uint8_t>(UnreachedStatus::missed);
        } else if (out.status[t] == static_cast<std::uint8_t>(UnreachedStatus::excluded)) {
            std::uint64_t most = 0;
            for (std::uint64_t j = 0; j < reason_count; ++j) {
                const std::uint64_t h = hits[j * columns + t];
                // The strict comparison gives a tie to the lower reason index.
                if (h > most) {
                    most = h;
                    out.main_reason[t] = static_cast<std::int32_t>(j);
                }
                // Counts templates, not candidates. With 3 hits for reason 0 and 1 for reason 2,
                // the main reason is 0 and both reason counts rise by one, so their sum can exceed
                // the number of excluded templates.
                if (h > 0) ++out.reason_counts[j];
            }
        }
    }
    return out;
}

} // namespace keldra
