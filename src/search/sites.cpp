#include "search/sites.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "search/search.hpp"

namespace keldra {

namespace {

[[noreturn]] void too_many_sites(std::uint64_t count, std::uint64_t max_sites) {
    throw ResultTooLarge("there are " + std::to_string(count) + " binding sites, more than the " +
                         std::to_string(max_sites) + " that were allowed");
}

// Counts every accepted site and stores it while the count stays within the limit.
struct SiteCounter {
    std::atomic<std::uint64_t> count{0};
    std::uint64_t limit = 0;
    bool admit() { return count.fetch_add(1) < limit; }
    void check() const {
        if (count.load() > limit) too_many_sites(count.load(), limit);
    }
};

template <class T>
std::vector<T> concatenate(const std::vector<std::vector<T>>& parts, std::uint64_t total) {
    std::vector<T> out;
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Sorts on the pool: slices sorted in parallel, then merged pairwise in
// rounds. Keys are unique, so the order is the one a plain sort gives.
template <class T, class Less>
void sort_on_pool(std::vector<T>& items, Less less, ThreadPool& pool, const Control& control) {
    constexpr std::uint64_t least_slice = 1 << 16;
    std::uint64_t slices = 1;
    while (slices < pool.size() && items.size() / (2 * slices) >= least_slice) slices *= 2;
    if (slices == 1) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    const auto at = [&](std::uint64_t slice) {
        return items.begin() + static_cast<std::ptrdiff_t>(items.size() * std::min(slice, slices) / slices);
    };
    pool.parallel_for(slices, 1, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) std::sort(at(i), at(i + 1), less);
    }, control);
    for (std::uint64_t width = 1; width < slices; width *= 2) {
        pool.parallel_for(slices / (2 * width), 1, [&](const Chunk& c) {
            for (std::uint64_t i = c.begin; i < c.end; ++i) {
                const std::uint64_t first = 2 * width * i;
                std::inplace_merge(at(first), at(first + width), at(first + 2 * width), less);
            }
        }, control);
    }
}

} // namespace

CoverageMatrix::CoverageMatrix(std::uint64_t rows_, std::uint64_t columns_, std::uint64_t budget)
    : rows(rows_), columns(columns_), words_per_row((columns_ + 63) / 64) {
    if (words_per_row > 0 && (budget / 8) / words_per_row < rows)
        throw ResultTooLarge("the coverage of " + std::to_string(rows) + " primers on " + std::to_string(columns) +
                             " templates needs more than " + std::to_string(budget) + " bytes");
    words.assign(rows * words_per_row, 0);
}

std::uint64_t CoverageMatrix::count(std::uint64_t r) const {
    std::uint64_t n = 0;
    for (std::uint64_t w : row(r)) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

const Match* best_site(unsigned worker, std::span<const Match> sites, const SiteFilter& filter) {
    int best_count = std::numeric_limits<int>::max();
    const Match* best = nullptr;
    for (const Match& site : sites) {
        const int n = std::popcount(site.mismatch_mask);
        if (n >= best_count) continue;
        if (filter && !filter(worker, site)) continue;
        best = &site;
        best_count = n;
    }
    return best;
}

std::vector<Match> find_sites(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                              ThreadPool& pool, Sites mode, std::uint64_t max_sites, const SiteFilter& filter,
                              const Control& control, SearchMethod method, bool sorted) {
    std::vector<std::vector<Match>> kept(pool.size());
    SiteCounter counter;
    counter.limit = max_sites;
    const SiteCallback collect = [&](unsigned worker, std::span<const Match> sites) {
        std::vector<Match>& out = kept[worker];
        if (mode == Sites::best) {
            const Match* s = best_site(worker, sites, filter);
            if (s != nullptr && counter.admit()) out.push_back(*s);
            return;
        }
        for (const Match& site : sites)
            if ((!filter || filter(worker, site)) && counter.admit()) out.push_back(site);
    };
    search(primers, set, rules, pool, collect, control, method);
    counter.check();
    std::vector<Match> out = concatenate(kept, counter.count.load());
    if (sorted)
        sort_on_pool(out, [](const Match& a, const Match& b) {
            if (a.primer_index != b.primer_index) return a.primer_index < b.primer_index;
            if (a.template_index != b.template_index) return a.template_index < b.template_index;
            return a.start < b.start;
        }, pool, control);
    return out;
}

CoverageMatrix find_coverage(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                             ThreadPool& pool, std::uint64_t budget, const SiteFilter& filter, const Control& control,
                             SearchMethod method) {
    CoverageMatrix matrix(primers.size(), set.size(), budget);
    // Plain read-modify-write: calls for one primer on one block of 64
    // templates, which share a word, all come from one worker in turn.
    const SiteCallback mark = [&](unsigned worker, std::span<const Match> sites) {
        if (filter && best_site(worker, sites, filter) == nullptr) return;
        matrix.set(sites[0].primer_index, sites[0].template_index);
    };
    search(primers, set, rules, pool, mark, control, method);
    return matrix;
}

std::vector<RegionSite> find_best_by_region(std::span<const Primer> primers, const TemplateSet& set, SearchRules rules,
                                            RegionRule region_rule, ThreadPool& pool, std::uint64_t max_sites,
                                            const SiteFilter& filter, const Control& control, SearchMethod method) {
    rules.region_rule = RegionRule::anywhere;
    struct Scratch {
        std::vector<RegionSite> kept;
        std::vector<Match> inside;
        std::vector<Match> outside;
    };
    std::vector<Scratch> scratch(pool.size());
    SiteCounter counter;
    counter.limit = max_sites;
    const SiteCallback collect = [&](unsigned worker, std::span<const Match> sites) {
        Scratch& own = scratch[worker];
        const Template& tmpl = set.templates.at(sites[0].template_index);
        const Primer& primer = primers[sites[0].primer_index];
        const StartRange range = start_range(tmpl.length, tmpl.region, primer.length, region_rule);
        own.inside.clear();
        own.outside.clear();
        for (const Match& site : sites)
            (site.start >= range.first && site.start < range.end ? own.inside : own.outside).push_back(site);
        for (const bool in : {true, false}) {
            const Match* s = best_site(worker, in ? own.inside : own.outside, filter);
            if (s != nullptr && counter.admit()) own.kept.push_back(RegionSite{*s, static_cast<std::uint8_t>(in)});
        }
    };
    search(primers, set, rules, pool, collect, control, method);
    counter.check();
    std::vector<std::vector<RegionSite>> parts;
    parts.reserve(scratch.size());
    for (Scratch& own : scratch) parts.push_back(std::move(own.kept));
    std::vector<RegionSite> out = concatenate(parts, counter.count.load());
    sort_on_pool(out, [](const RegionSite& a, const RegionSite& b) {
        if (a.site.primer_index != b.site.primer_index) return a.site.primer_index < b.site.primer_index;
        if (a.site.template_index != b.site.template_index) return a.site.template_index < b.site.template_index;
        return a.in_region > b.in_region;
    }, pool, control);
    return out;
}

} // namespace keldra
