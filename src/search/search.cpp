/*
 * Answers a batch of primers against a template set by splitting it between a seed index and a
 * full scan. Both entry points first route the primers, then run the seeded ones over an index
 * built for this call, and last scan the rest. On the seeded path, what is found on a repeated
 * template is carried over to its copies. One entry point reports sites through a callback, the
 * other sets bits in a coverage matrix.
 */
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

// The index is built once per call however few primers use it, so automatic mode wants a minimum
// number. With the sse2 kernel, 255 seeded primers are scanned and 256 go through the index.
std::uint64_t seed_primer_threshold() {
    switch (best_scan_kernel()) {
    case ScanKernel::sse2: return 256;
    case ScanKernel::wide: return 512;
    default: return 128;
    }
}

namespace {

// Which primers go through the seed index, with their plans; the others are
// scanned and keep empty plans.
struct Routes {
    // Indexed by primer number, not by place in `seeded`.
    std::vector<SeedPlan> plans;
    std::vector<std::uint32_t> seeded;
    std::vector<std::uint32_t> scanned;
    // Keeps its value when route empties `seeded`; run_seeded then returns before reading it.
    std::uint64_t max_length = 0;  // of the seeded primers
};

Routes route(std::span<const Primer> primers, const SearchRules& rules, ThreadPool& pool, const Control& control,
             SearchMethod method) {
    // Primer numbers are 32 bits wide here and in the sites. A larger count would also keep the
    // 32-bit loop below from ever reaching its end.
    if (primers.size() > std::numeric_limits<std::uint32_t>::max()) throw InvalidSequence("too many primers");
    Routes r;
    r.plans.resize(primers.size());
    if (method != SearchMethod::scan) {
        // Workers write separate elements of a vector sized beforehand, so no lock is needed.
        pool.parallel_for(primers.size(), 1024, [&](const Chunk& c) {
            for (std::uint64_t i = c.begin; i < c.end; ++i) r.plans[i] = plan_seeds(primers[i], rules, 1);
        }, control);
    }
    for (std::uint32_t i = 0; i < primers.size(); ++i) {
        const SeedPlan& plan = r.plans[i];
        // Asking for the seed index lifts the cost limit only; a primer whose plan has kind 0 is
        // scanned even then.
        if (plan.kind != 0 && (method == SearchMethod::seed_index || plan.cost <= seed_cost_limit)) {
            r.seeded.push_back(i);
            r.max_length = std::max<std::uint64_t>(r.max_length, primers[i].length);
        } else {
            r.scanned.push_back(i);
            // The whole plan array is later handed to the index, so a plan rejected for its cost
            // must not stay in it.
            r.plans[i] = SeedPlan{};
        }
    }
    if (method == SearchMethod::automatic && r.seeded.size() < seed_primer_threshold()) {
        r.scanned.insert(r.scanned.end(), r.seeded.begin(), r.seeded.end());
        // Restores ascending primer order: {1, 4} followed by {0, 2} becomes {0, 1, 2, 4}.
        std::sort(r.scanned.begin(), r.scanned.end());
        r.seeded.clear();
    }
    return r;
}

// Builds the seed index for the seeded primers and runs body(chunk, index,
// repeats) over them on the pool, after prepare(repeats) on the calling
// thread; nothing when none is seeded or there are no templates.
template <class Prepare, class Body>
void run_seeded(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules, ThreadPool& pool,
                const Control& control, Routes& r, Prepare&& prepare, Body&& body) {
    if (r.seeded.empty() || set.size() == 0) return;
    const Repeats repeats = find_repeats(set, rules);
    prepare(repeats);
    pair_blocks(primers, r.seeded, set, repeats, r.max_length, rules, r.plans, pool, control);
    const SeedIndex index(set, r.plans, r.max_length, rules, pool, control, &repeats);
    const std::uint64_t spread = 64 * pool.size();
    // Aims at about 64 chunks per worker, capped at 256 primers each. With 8 workers, 10,000
    // primers give 10,000 / 512 = 19 per chunk, and fewer than 512 give 1.
    const std::uint64_t chunk = r.seeded.size() >= spread ? std::min<std::uint64_t>(r.seeded.size() / spread, 256) : 1;
    pool.parallel_for(r.seeded.size(), chunk, [&](const Chunk& c) { body(c, index, repeats); }, control);
}

} // namespace

void search(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules, ThreadPool& pool,
            const SiteCallback& callback, const Control& control, SearchMethod method) {
    Routes r = route(primers, rules, pool, control, method);
    PerWorker<std::vector<Match>> found(pool.size());
    PerWorker<std::vector<Match>> shifted(pool.size());
    const auto nothing = [](const Repeats&) {};
    run_seeded(primers, set, rules, pool, control, r, nothing, [&](const Chunk& c, const SeedIndex& index,
                                                                   const Repeats& repeats) {
        std::vector<Match>& sites = found[c.worker];
        std::vector<Match>& copy = shifted[c.worker];
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            if (c.stop->requested()) return;
            const std::uint32_t p = r.seeded[i];
            index.find(primers[p], r.plans[p], p, sites, false);
            // Each callback gets the sites of one template. This relies on find leaving them next
            // to each other; a template split into two runs would be reported twice.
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
                            // Moves the site by the distance between the two regions: start 130
                            // with regions at 100 and 40 becomes 70. Unsigned wrap in the
                            // subtraction is undone by the addition.
                            m.start = m.start - from_begin + to_begin;
                        }
                        callback(c.worker, copy);
                    }
                }
                run = next;
            }
        }
    });
    // The scan visits every template, copies included, so its sites need no carrying over.
    scan_selected(primers, r.scanned, set, rules, pool, callback, control, ScanKernel::automatic);
}

// Row p belongs to primer p of the full list and bit t to template t, so a row needs a bit for
// each template. Only seeded primers are written to `rows`; sites of scanned ones go to `scanned`,
// and the caller has to record them.
void search_coverage(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                     ThreadPool& pool, std::uint64_t* rows, std::uint64_t words_per_row, const SiteCallback& scanned,
                     const Control& control, SearchMethod method) {
    Routes r = route(primers, rules, pool, control, method);
    std::vector<std::uint32_t> originals;  // the templates that have copies
    // Runs before the workers start, which then only read the list.
    const auto list_originals = [&](const Repeats& repeats) {
        for (std::uint32_t t = 0; t < repeats.copies.size(); ++t)
            if (!repeats.copies[t].empty()) originals.push_back(t);
    };
    run_seeded(primers, set, rules, pool, control, r, list_originals, [&](const Chunk& c, const SeedIndex& index,
                                                                          const Repeats& repeats) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            if (c.stop->requested()) return;
            const std::uint32_t p = r.seeded[i];
            // A primer is listed once in `seeded`, so no two workers write to the same row.
            std::uint64_t* row = rows + p * words_per_row;
            index.cover(primers[p], r.plans[p], row, false);
            // A copy is covered where the template it repeats is.
            for (std::uint32_t t : originals)
                if ((row[t >> 6] >> (t & 63)) & 1u)
                    for (std::uint32_t to : repeats.copies[t]) row[to >> 6] |= std::uint64_t{1} << (to & 63);
        }
    });
    scan_selected(primers, r.scanned, set, rules, pool, scanned, control, ScanKernel::automatic);
}

} // namespace keldra
