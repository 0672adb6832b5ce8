#include "design/design_coverage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "design/bits.hpp"
#include "search/scan.hpp"

namespace keldra {

namespace {

// decide_all confirms rows in batches so that one gate scan serves many
// candidates without holding every pair of the design at once.
constexpr std::uint64_t decide_batch = 256;

} // namespace

std::uint64_t DesignCoverage::QualityRow::slot(std::uint64_t t) const {
    const std::uint64_t word = covered[t / 64];
    const std::uint64_t below = word & ((std::uint64_t{1} << (t % 64)) - 1);
    return ranks[t / 64] + static_cast<std::uint64_t>(std::popcount(below));
}

DesignCoverage::DesignCoverage(std::span<const Primer> candidates_, const TemplateSet& templates_, SiteFilter filter_,
                               const DesignOptions& options, ThreadPool& pool, const Control& control)
    : candidates(candidates_), templates(&templates_), filter(std::move(filter_)), rules(options.search),
      gate_rules(options.gate), conditions(options.conditions), cutoff(options.cutoff),
      saturation(options.saturation), mismatch_factor(options.mismatch_factor),
      cache(std::make_shared<EnergyCache>()),
      lazy(candidates_, templates_, filter, rules, gate_rules, conditions, cache, pool, options.budget, control),
      row_limit(options.row_memory) {
    if (!(cutoff > saturation)) throw std::invalid_argument("the saturation level must be below the cutoff");
    if (!(mismatch_factor >= 0 && mismatch_factor <= 1))
        throw std::invalid_argument("the mismatch factor must be between 0 and 1");
}

void DesignCoverage::decide_all(ThreadPool& pool, const Control& control) {
    std::vector<std::uint64_t> batch;
    for (std::uint64_t first = 0; first < candidates.size(); first += decide_batch) {
        const std::uint64_t end = std::min<std::uint64_t>(first + decide_batch, candidates.size());
        batch.clear();
        for (std::uint64_t c = first; c < end; ++c) batch.push_back(c);
        lazy.decide(batch, {}, pool, control);
    }
}

void DesignCoverage::check_set(std::span<const std::uint64_t> set) const {
    for (const std::uint64_t c : set)
        if (c >= candidates.size()) throw std::invalid_argument("the set has an unknown candidate");
}

std::vector<std::uint64_t> DesignCoverage::covered_alone(std::span<const std::uint64_t> set,
                                                         std::uint64_t position) const {
    if (position >= set.size()) throw std::invalid_argument("the set has no such primer");
    const auto own = lazy.coverage.row(set[position]);
    std::vector<std::uint64_t> alone(own.begin(), own.end());
    // Positions, not candidates: a second copy of the member elsewhere in the
    // set is another member and takes its templates away.
    for (std::uint64_t p = 0; p < set.size(); ++p) {
        if (p == position) continue;
        const auto other = lazy.coverage.row(set[p]);
        for (std::size_t i = 0; i < alone.size(); ++i) alone[i] &= ~other[i];
    }
    return alone;
}

DesignCoverage::QualityRow DesignCoverage::make_row(std::uint64_t candidate) const {
    QualityRow row;
    const auto words = lazy.coverage.row(candidate);
    row.covered.assign(words.begin(), words.end());
    row.ranks.resize(words.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        row.ranks[i] = static_cast<std::uint32_t>(total);
        total += static_cast<std::uint64_t>(std::popcount(words[i]));
    }
    row.qualities.assign(total, 0.0f);
    row.done.assign(total, 0);
    return row;
}

DesignCoverage::QualityRow& DesignCoverage::row_of(std::uint64_t candidate) {
    auto found = rows.find(candidate);
    if (found != rows.end()) return found->second;
    QualityRow& row = rows.emplace(candidate, make_row(candidate)).first->second;
    row_bytes += 8 * row.covered.size() + 4 * row.ranks.size() + 4 * row.qualities.size() + row.done.size();
    return row;
}

// The cache is emptied whole: rows are cheap to remake and a design asks for
// few candidates' qualities at a time.
void DesignCoverage::trim_rows() {
    if (row_limit >= row_bytes) return;
    rows.clear();
    row_bytes = 0;
    last_candidate = ~std::uint64_t{0};
    last_row = nullptr;
}

void DesignCoverage::prepare_qualities(std::uint64_t candidate, std::span<const std::uint32_t> todo,
                                       ThreadPool& pool, const Control& control) {
    if (candidate >= candidates.size()) throw std::invalid_argument("an unknown candidate");
    if (todo.empty()) return;
    trim_rows();
    fill_qualities(candidate, row_of(candidate), todo, pool, control);
}

void DesignCoverage::fill_qualities(std::uint64_t candidate, QualityRow& row, std::span<const std::uint32_t> asked,
                                    ThreadPool& pool, const Control& control) {
    // The slot of each template to do is kept beside it, for the flags set
    // at the end; walking the whole row, the slots are simply its bits' count.
    std::vector<std::uint32_t> todo;
    std::vector<std::uint64_t> slots;
    if (!asked.empty()) {
        for (const std::uint32_t t : asked) {
            if (t / 64 >= row.covered.size() || ((row.covered[t / 64] >> (t % 64)) & 1u) == 0) continue;
            const std::uint64_t s = row.slot(t);
            if (row.done[s] != 0) continue;
            todo.push_back(t);
            slots.push_back(s);
        }
    } else {
        std::uint64_t s = 0;
        bits::for_each(row.covered, [&](std::uint64_t t) {
            if (row.done[s] == 0) {
                todo.push_back(static_cast<std::uint32_t>(t));
                slots.push_back(s);
            }
            ++s;
        });
    }
    if (todo.empty()) return;

    BindingGate gate(candidates.subspan(candidate, 1), *templates, conditions, gate_rules,
                     static_cast<unsigned>(pool.size()), cache);
    // The gate lowers the threshold of an ambiguous primer; the quality scale
    // moves with it so that a site just passing the gate scores alike.
    const double offset = gate.thresholds[0] - gate_rules.cutoff;
    const double low = cutoff + offset, high = saturation + offset;
    const auto c32 = static_cast<std::uint32_t>(candidate);
    // The gate sees its one primer as index 0, the design's filter the row.
    const SiteFilter quality_filter = [&](unsigned worker, const Match& site) {
        if (!gate.passes(worker, site)) return false;
        if (!filter) return true;
        Match as_row = site;
        as_row.primer_index = c32;
        return filter(worker, as_row);
    };
    const SiteCallback quality_sink = [&](unsigned worker, std::span<const Match> sites) {
        const Match* best = best_site(worker, sites, quality_filter);
        if (best == nullptr) return;
        const double e = gate.energy(worker, *best, high);
        double q = 0;
        if (!std::isnan(e)) {
            q = std::clamp((low - e) / (low - high), 0.0, 1.0);
            if (best->mismatch_mask != 0) q *= mismatch_factor;
        }
        // One template per call, so workers write distinct slots.
        row.qualities[row.slot(best->template_index)] = static_cast<float>(q);
    };
    scan_templates(candidates[candidate], todo, *templates, rules, pool, quality_sink, control, ScanKernel::automatic);
    for (const std::uint64_t s : slots) row.done[s] = 1;
}

double DesignCoverage::quality(std::uint64_t candidate, std::uint64_t t, ThreadPool& pool, const Control& control) {
    if (candidate != last_candidate || last_row == nullptr) {
        last_row = &row_of(candidate);
        last_candidate = candidate;
    }
    QualityRow& row = *last_row;
    if (((row.covered[t / 64] >> (t % 64)) & 1u) == 0) return 0;
    const std::uint64_t s = row.slot(t);
    if (row.done[s] == 0) fill_qualities(candidate, row, {}, pool, control);
    return static_cast<double>(row.qualities[s]);
}

} // namespace keldra
