// Selection and judgement of primer sets on a design coverage.
#include "design/design.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "design/bits.hpp"

namespace keldra {

namespace {

// Replacements confirm candidates in blocks of this many, in order of promise.
constexpr std::uint64_t replacement_block = 64;

// The callbacks through which the selection algorithms ask for qualities and row decisions while
// they run, instead of having everything computed up front.
struct Hooks {
    QualityFunction quality;
    PrepareHook prepare;
    DecideHook decide;
};

// The lambdas hold references to the coverage, the pool and the control, so the hooks must not
// outlive the call that built them.
Hooks hooks_of(DesignCoverage& d, ThreadPool& pool, const Control& control) {
    Hooks h;
    h.quality = [&d, &pool, &control](std::uint64_t c, std::uint64_t t) { return d.quality(c, t, pool, control); };
    h.prepare = [&d, &pool, &control](std::uint64_t c, std::span<const std::uint32_t> templates) {
        d.prepare_qualities(c, templates, pool, control);
    };
    h.decide = [&d, &pool, &control](std::span<const std::uint64_t> cs, std::span<const std::uint64_t> mask) {
        d.lazy.decide(cs, mask, pool, control);
    };
    return h;
}

void run_local_search(DesignCoverage& d, DesignResult& result, std::span<const double> costs,
                      const DesignOptions& options, std::span<const std::uint8_t> allowed, const Hooks& hooks,
                      ThreadPool& pool, const Control& control) {
    // Works on a copy, so the caller's options keep their own weight and hooks.
    LocalSearchOptions local = options.local;
    local.quality_weight = options.quality_weight;
    local.prepare = hooks.prepare;
    local.decide = hooks.decide;
    result.local = local_search(d.lazy.coverage, costs, allowed, hooks.quality, result.set, local, pool, control);
    // Only the set is replaced; curve, greedy_size and stop still describe the greedy picks.
    result.set = result.local.set;
}

// Ranks replacement candidates: cost ascending, covered count descending,
// index ascending. Costs come from R and may be NaN; NaN ranks after every
// number so that the order stays total and the sort well defined.
struct ReplacementOrder {
    // Counts are reached through a pointer, so a comparison sees the values as they are at that
    // moment, including those lowered after the sort.
    std::span<const double> costs;
    const std::vector<std::uint64_t>* counts;

    bool operator()(std::uint64_t a, std::uint64_t b) const {
        const double ca = costs[a], cb = costs[b];
        const bool na = std::isnan(ca), nb = std::isnan(cb);
        // Exactly one NaN puts the number first; two NaNs go on to the counts. A plain `<` would
        // make NaN equal to every number, which is no valid sort order.
        if (na != nb) return nb;
        if (!na && ca != cb) return ca < cb;
        if ((*counts)[a] != (*counts)[b]) return (*counts)[a] > (*counts)[b];
        return a < b;
    }
};

} // namespace

// Runs one greedy selection per target on the same coverage, then refines and summarizes the
// results. With best_only, that second stage is run for the winning target alone. Results stay in
// the order of the targets.
std::vector<DesignResult> DesignCoverage::select(std::span<const double> costs, const DesignOptions& options,
                                                 std::span<const DesignTarget> targets, ThreadPool& pool,
                                                 const Control& control) {
    if (costs.size() != candidates.size()) throw std::invalid_argument("every candidate needs a cost");
    std::vector<double> weights(costs.size());
    // Turns a cost into a positive weight that falls as the cost rises: cost 0 gives 1, cost 2
    // about 0.135.
    for (std::size_t c = 0; c < costs.size(); ++c) weights[c] = std::exp(-costs[c]);
    const Hooks hooks = hooks_of(*this, pool, control);

    // Templates outside the universe count as covered already; the share of
    // all templates is raised so that it asks `share` of the universe.
    const std::uint64_t words = lazy.coverage.words_per_row;
    const std::uint64_t total = templates->size();
    std::vector<std::uint64_t> outside(words, 0);
    double share = options.share;
    if (!options.universe.empty()) {
        if (options.universe.size() != words) throw std::invalid_argument("the universe does not fit");
        std::uint64_t inside = 0;
        for (std::uint64_t t = 0; t < total; ++t) {
            if ((options.universe[t / 64] >> (t % 64)) & 1u)
                ++inside;
            else
                outside[t / 64] |= std::uint64_t{1} << (t % 64);
        }
        // With 100 templates, 40 of them inside and a share of 0.5, this is (60 + 20) / 100 = 0.8:
        // the 60 outside count from the start, so 20 of the 40 remain to be covered.
        share = inside > 0 ? (static_cast<double>(total - inside) + static_cast<double>(inside) * options.share) /
                                 static_cast<double>(total)
                           : 1.0;
    }
    // run_local_search passes on neither the share, the size cap nor the outside mask, so it is
    // used only when none of them restricts the selection.
    const bool local_on = options.local.iterations != 0 && options.share >= 1 && options.max_primers == 0 &&
                          options.universe.empty();
    // A set of one primer or an interrupted run is left as greedy made it.
    const auto improve = [&](DesignResult& r, std::span<const std::uint8_t> allowed) {
        if (local_on && r.set.size() > 1 && r.stop != GreedyStop::interrupted)
            run_local_search(*this, r, costs, options, allowed, hooks, pool, control);
    };

    std::vector<DesignResult> results;
    for (const DesignTarget& target : targets) {
        GreedyOptions greedy;
        greedy.quality_weight = options.quality_weight;
        greedy.share = share;
        greedy.max_primers = options.max_primers;
        greedy.exhaustive = false;
        greedy.covered = outside;
        greedy.prepare = hooks.prepare;
        greedy.decide = hooks.decide;
        const GreedyResult picked =
            greedy_select(lazy.coverage, weights, target.allowed, hooks.quality, greedy, pool, control);
        DesignResult r;
        for (const GreedyPick& pick : picked.picks) {
            r.set.push_back(pick.candidate);
            r.curve.push_back(pick.covered);
        }
        r.greedy_size = picked.picks.size();
        r.stop = picked.stop;
        r.coverable = picked.coverable;
        // Choosing the winner needs only the set, its covered templates and its cost, so best_only
        // puts off the local search and the summary.
        if (options.best_only) {
            measure(r, costs);
        } else {
            improve(r, target.allowed);
            summarize(r, costs, options.subsets, target.allowed, pool, control);
        }
        r.energies_computed = lazy.energies_computed;
        results.push_back(std::move(r));
    }

    if (options.best_only && !results.empty()) {
        const auto covered_count = [](const DesignResult& r) {
            return static_cast<std::uint64_t>(std::count(r.covered.begin(), r.covered.end(), true));
        };
        // More covered templates win, then the smaller set, then the lower cost. At 90 covered
        // each, a set of 4 beats a set of 5. A full tie keeps the earlier target.
        std::size_t best = 0;
        for (std::size_t i = 1; i < results.size(); ++i) {
            const DesignResult &a = results[i], &b = results[best];
            const std::uint64_t ca = covered_count(a), cb = covered_count(b);
            if (ca != cb) {
                if (ca > cb) best = i;
            } else if (a.set.size() != b.set.size()) {
                if (a.set.size() < b.set.size()) best = i;
            } else if (a.cost < b.cost) {
                best = i;
            }
        }
        // The other results are returned as well, with their greedy set, coverage and cost but
        // without bound or subsets.
        DesignResult& r = results[best];
        improve(r, targets[best].allowed);
        summarize(r, costs, options.subsets, targets[best].allowed, pool, control);
        // Read again, because the local search can decide more rows after the first reading.
        r.energies_computed = lazy.energies_computed;
    }
    return results;
}

// Joins the members' rows, so a template covered by several of them counts once, while costs add
// up per member. The rows are read as they stand: nothing is confirmed here, so the members must
// have been decided before. An empty set covers nothing at cost 0.
void DesignCoverage::measure(DesignResult& result, std::span<const double> costs) const {
    std::vector<std::uint64_t> all(lazy.coverage.words_per_row, 0);
    double cost = 0;
    for (const std::uint64_t m : result.set) {
        bits::or_into(all, lazy.coverage.row(m));
        cost += costs[m];
    }
    const std::uint64_t total = templates->size();
    result.covered.assign(total, false);
    // Template 70 is bit 6 of word 1.
    for (std::uint64_t t = 0; t < total; ++t) result.covered[t] = ((all[t / 64] >> (t % 64)) & 1u) != 0;
    result.cost = cost;
}

// measure has to come first, since the mask for the bound is rebuilt from the `covered` it fills
// in.
void DesignCoverage::summarize(DesignResult& result, std::span<const double> costs, const SubsetOptions& subsets,
                               std::span<const std::uint8_t> allowed, ThreadPool& pool,
                               const Control& control) const {
    measure(result, costs);
    std::vector<std::uint64_t> mask(lazy.coverage.words_per_row, 0);
    for (std::uint64_t t = 0; t < result.covered.size(); ++t)
        if (result.covered[t]) mask[t / 64] |= std::uint64_t{1} << (t % 64);
    result.bound = independent_bound(lazy.coverage, allowed, mask, pool, control);
    std::vector<double> merits(result.set.size());
    // Negated so that a cheaper primer has the higher merit: costs 3 and 5 become -3 and -5.
    for (std::size_t i = 0; i < result.set.size(); ++i) merits[i] = -costs[result.set[i]];
    result.subsets = best_subsets(lazy.coverage, result.set, merits, subsets, control, &pool);
}

// Judges a given set without selecting anything, so the fields that describe a greedy run keep
// their initial values.
DesignResult DesignCoverage::assess(std::span<const std::uint64_t> set, std::span<const double> costs,
                                    const SubsetOptions& subsets, std::span<const std::uint8_t> allowed,
                                    ThreadPool& pool, const Control& control) {
    if (costs.size() != candidates.size()) throw std::invalid_argument("the set does not fit the candidates");
    // Indices are checked before decide and measure use them to reach rows and costs.
    for (const std::uint64_t m : set)
        if (m >= candidates.size()) throw std::invalid_argument("the set does not fit the candidates");
    // The empty mask asks for whole rows, not just some of their templates.
    lazy.decide(set, {}, pool, control);
    DesignResult r;
    r.set.assign(set.begin(), set.end());
    r.energies_computed = lazy.energies_computed;
    summarize(r, costs, subsets, allowed, pool, control);
    return r;
}

// Finds candidates that can stand in for the member at `position`: each must cover all templates
// that covered_alone reports for it. Unconfirmed rows may show too many templates but not too few,
// so candidates are filtered on them first, then confirmed on the needed templates and filtered
// again. Whole rows are confirmed last, block by block in ranked order, until no later block can
// improve the answer.
Replacements DesignCoverage::replacements(std::span<const std::uint64_t> set, std::uint64_t position,
                                          std::span<const double> costs, std::span<const std::uint8_t> allowed,
                                          std::uint64_t largest, ThreadPool& pool, const Control& control) {
    if (costs.size() != candidates.size()) throw std::invalid_argument("every candidate needs a cost");
    if (!allowed.empty() && allowed.size() != candidates.size())
        throw std::invalid_argument("'allowed' needs an entry for every candidate");
    check_set(set);
    // The members come first because covered_alone works from their rows, where an unconfirmed bit
    // would distort the result.
    lazy.decide(set, {}, pool, control);
    const std::vector<std::uint64_t> alone = covered_alone(set, position);

    // Keeps only the non-zero words with their index, so testing a candidate skips the rest of its
    // row.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> need;
    for (std::size_t i = 0; i < alone.size(); ++i)
        if (alone[i] != 0) need.emplace_back(i, alone[i]);
    // With no template to take over, there is nothing to test candidates against, and none is
    // confirmed.
    if (need.empty()) return {};
    const auto covers_need = [&](std::uint64_t c) {
        const auto row = lazy.coverage.row(c);
        // Every needed bit must be present: for w = 0110 a row word 0010 leaves 0010, which
        // differs from w, and the candidate fails.
        for (const auto& [i, w] : need)
            if ((row[i] & w) != w) return false;
        return true;
    };

    std::vector<std::uint8_t> member(candidates.size(), 0);
    for (const std::uint64_t m : set) member[m] = 1;
    std::vector<std::uint64_t> kept;
    for (std::uint64_t c = 0; c < candidates.size(); ++c) {
        // Members are left out, the one being replaced included. An empty `allowed` admits all
        // candidates.
        if (member[c] != 0 || (!allowed.empty() && allowed[c] == 0)) continue;
        // Confirmation only removes bits, so a candidate that fails here could not pass later.
        if (covers_need(c)) kept.push_back(c);
    }
    // Restricted to the templates in `alone`, which is enough to settle the test repeated on the
    // next line.
    lazy.decide(kept, alone, pool, control);
    std::erase_if(kept, [&](std::uint64_t c) { return !covers_need(c); });

    // Counts of rows still unconfirmed outside `alone` are upper bounds; they
    // only fall when a block is confirmed below.
    std::vector<std::uint64_t> counts(candidates.size(), 0);
    for (const std::uint64_t c : kept) counts[c] = bits::count(lazy.coverage.row(c));
    const ReplacementOrder before{costs, &counts};
    std::sort(kept.begin(), kept.end(), before);

    Replacements result{true, {}};
    // Must return before the loop: with a limit of 0 its size test would hold at once and call
    // back() on an empty answer.
    if (largest == 0) return result;
    std::vector<std::uint64_t>& answer = result.candidates;
    for (std::size_t first = 0; first < kept.size(); first += replacement_block) {
        if (answer.size() >= largest) {
            const std::uint64_t next = kept[first], last = answer.back();
            // Confirmation only lowers counts, so a block whose first cannot
            // beat the answer's last holds nothing better; a NaN cost stops too.
            if (std::isnan(costs[next]) || std::isnan(costs[last]) || !before(next, last)) break;
        }
        // 150 kept candidates make blocks of 64, 64 and 22.
        const std::size_t end = std::min<std::size_t>(first + replacement_block, kept.size());
        const std::span<const std::uint64_t> block(kept.data() + first, end - first);
        lazy.decide(block, {}, pool, control);
        for (const std::uint64_t c : block) {
            // The count must be updated before the insertion, because `before` reads it.
            // Everything already in the answer has its final count, so the answer stays sorted.
            counts[c] = bits::count(lazy.coverage.row(c));
            answer.insert(std::upper_bound(answer.begin(), answer.end(), c, before), c);
        }
        // Trimmed once per block: with `largest` 10 the answer grows to at most 74 entries, and
        // only the lowest-ranked are dropped.
        if (answer.size() > largest) answer.resize(largest);
    }
    return result;
}

// Sums each asked candidate's quality over the templates that covered_alone reports for the member
// at `position`. The sums follow the order of `asked`, and with no such template each is 0.
// Whether a candidate covers those templates is not tested here.
std::vector<double> DesignCoverage::replacement_quality(std::span<const std::uint64_t> set, std::uint64_t position,
                                                        std::span<const std::uint64_t> asked, ThreadPool& pool,
                                                        const Control& control) {
    check_set(set);
    lazy.decide(set, {}, pool, control);
    const std::vector<std::uint64_t> alone = covered_alone(set, position);
    std::vector<double> sums;
    sums.reserve(asked.size());
    for (const std::uint64_t c : asked) {
        if (c >= candidates.size()) throw std::invalid_argument("an unknown candidate");
        double sum = 0;
        bits::for_each(alone, [&](std::uint64_t t) { sum += quality(c, t, pool, control); });
        sums.push_back(sum);
    }
    return sums;
}

std::vector<DesignResult> design_targets(std::span<const Primer> candidates, const TemplateSet& templates,
                                         std::span<const double> costs, const SiteFilter& filter,
                                         const DesignOptions& options, std::span<const DesignTarget> targets,
                                         ThreadPool& pool, const Control& control) {
    // select makes the same check, but only after the coverage has been built; here a wrong length
    // fails before that work.
    if (costs.size() != candidates.size()) throw std::invalid_argument("every candidate needs a cost");
    DesignCoverage design(candidates, templates, filter, options, pool, control);
    return design.select(costs, options, targets, pool, control);
}

// Runs design_targets with a single default target; select returns one result per target, so
// element 0 exists.
DesignResult design_direction(std::span<const Primer> candidates, const TemplateSet& templates,
                              std::span<const double> costs, const SiteFilter& filter, const DesignOptions& options,
                              ThreadPool& pool, const Control& control) {
    const DesignTarget all;
    return design_targets(candidates, templates, costs, filter, options, {&all, 1}, pool, control)[0];
}

} // namespace keldra
