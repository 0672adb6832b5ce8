#include "search/search.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/per_worker.hpp"
#include "search/scan.hpp"
#include "search/seed_index.hpp"
#include "search/seed_plan.hpp"

namespace keldra {

std::uint64_t seed_primer_threshold() {
    switch (best_scan_kernel()) {
    case ScanKernel::sse2: return 256;
    case ScanKernel::wide: return 512;
    default: return 128;
    }
}

void search(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules, ThreadPool& pool,
            const SiteCallback& callback, const Control& control, SearchMethod method) {
    if (primers.size() > std::numeric_limits<std::uint32_t>::max()) throw InvalidSequence("too many primers");

    std::vector<SeedPlan> plans(primers.size());
    if (method != SearchMethod::scan) {
        pool.parallel_for(primers.size(), 1024, [&](const Chunk& c) {
            for (std::uint64_t i = c.begin; i < c.end; ++i) plans[i] = plan_seeds(primers[i], rules, 1);
        }, control);
    }

    std::vector<std::uint32_t> seeded;
    std::vector<std::uint32_t> scanned;
    std::uint64_t max_length = 0;
    for (std::uint32_t i = 0; i < primers.size(); ++i) {
        const SeedPlan& plan = plans[i];
        if (plan.kind != 0 && (method == SearchMethod::seed_index || plan.cost <= seed_cost_limit)) {
            seeded.push_back(i);
            max_length = std::max<std::uint64_t>(max_length, primers[i].length);
        } else {
            scanned.push_back(i);
            plans[i] = SeedPlan{};
        }
    }
    if (method == SearchMethod::automatic && seeded.size() < seed_primer_threshold()) {
        scanned.insert(scanned.end(), seeded.begin(), seeded.end());
        std::sort(scanned.begin(), scanned.end());
        seeded.clear();
    }

    if (!seeded.empty() && set.size() > 0) {
        const Repeats repeats = find_repeats(set, rules);
        pair_blocks(primers, seeded, set, repeats, max_length, rules, plans, pool, control);
        const SeedIndex index(set, plans, max_length, rules, pool, control, &repeats);
        const std::uint64_t spread = 64 * pool.size();
        const std::uint64_t chunk = seeded.size() >= spread ? std::min<std::uint64_t>(seeded.size() / spread, 256) : 1;
        PerWorker<std::vector<Match>> found(pool.size());
        PerWorker<std::vector<Match>> shifted(pool.size());
        pool.parallel_for(seeded.size(), chunk, [&](const Chunk& c) {
            std::vector<Match>& sites = found[c.worker];
            std::vector<Match>& copy = shifted[c.worker];
            for (std::uint64_t i = c.begin; i < c.end; ++i) {
                if (c.stop->requested()) return;
                const std::uint32_t p = seeded[i];
                index.find(primers[p], plans[p], p, sites, false);
                for (std::size_t run = 0; run < sites.size();) {
                    std::size_t next = run + 1;
                    while (next < sites.size() && sites[next].template_index == sites[run].template_index) ++next;
                    const std::span<const Match> group(sites.data() + run, next - run);
                    callback(c.worker, group);
                    if (!repeats.is_copy.empty()) {
                        const std::uint32_t from = group[0].template_index;
                        const std::uint32_t from_begin = static_cast<std::uint32_t>(set.templates[from].region.begin);
                        for (std::uint32_t to : repeats.copies[from]) {
                            const std::uint32_t to_begin = static_cast<std::uint32_t>(set.templates[to].region.begin);
                            copy.assign(group.begin(), group.end());
                            for (Match& m : copy) {
                                m.template_index = to;
                                m.start = m.start - from_begin + to_begin;
                            }
                            callback(c.worker, copy);
                        }
                    }
                    run = next;
                }
            }
        }, control);
    }

    scan_selected(primers, scanned, set, rules, pool, callback, control, ScanKernel::automatic);
}

} // namespace keldra
