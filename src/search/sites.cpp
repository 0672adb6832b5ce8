#include "search/sites.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <string>
#include <type_traits>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/per_worker.hpp"
#include "search/search.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

namespace {

[[noreturn]] void too_many_sites(std::uint64_t count, std::uint64_t max_sites) {
    throw ResultTooLarge("there are " + std::to_string(count) + " binding sites, more than the " +
                         std::to_string(max_sites) + " that were allowed");
}

// Counts every accepted site and says whether to store it. Each worker counts
// privately and publishes its count every `publish_every` sites, so that
// workers do not contend for one counter: a site is stored while the count
// seen so far is below the limit, which stores every site of a search that
// stays within it and at most the limit plus a few sites per worker of one
// that does not. The published total is exact once every worker has added
// the rest of its count.
class SiteCounter {
public:
    static constexpr std::uint64_t publish_every = 1024;

    explicit SiteCounter(std::uint64_t limit_) : limit(limit_) {}

    bool admit(std::uint64_t& pending) {
        const bool store = total.load(std::memory_order_relaxed) + pending < limit;
        if (++pending == publish_every) {
            total.fetch_add(pending);
            pending = 0;
        }
        return store;
    }

    // After the search: the exact count, or the too-many-sites error.
    template <class Workers>
    std::uint64_t finish(const Workers& workers) {
        for (const auto& w : workers) total.fetch_add(w.pending);
        const std::uint64_t count = total.load();
        if (count > limit) too_many_sites(count, limit);
        return count;
    }

private:
    std::atomic<std::uint64_t> total{0};
    std::uint64_t limit = 0;
};

// The (primer, template) pair of a site as one number that sorts like the pair.
inline std::uint64_t pair_key(const Match& m) {
    return (std::uint64_t{m.primer_index} << 32) | m.template_index;
}

// A stretch of one worker's kept sites that is already in final order: the
// sites of consecutive callback calls for one primer whose templates ascend
// without skipping a block of 64. A seeded primer's templates all come from
// one worker in ascending order, and a scan job is one primer on one block,
// so a worker's sites fall into few long runs that other workers' runs do
// not interleave.
struct Run {
    std::uint64_t first = 0;  // pair key of its first site
    std::uint64_t last = 0;   // pair key of its last site
    std::uint64_t begin = 0;  // index of its first site in the worker's list
    std::uint64_t count = 0;
    std::uint32_t worker = 0;
};

// One worker's kept records, appended in blocks that never move. A vector
// grown by doubling copied its records at every growth and had the system
// map about twice their pages, on workers that fault concurrently; the first
// blocks are small, so that a query with few sites costs little.
template <class T>
class BlockList {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    static constexpr std::size_t first_block = 1024;
    static constexpr std::size_t largest_block = 4 * huge_buffer_bytes / sizeof(T);

    std::size_t size() const { return count; }

    void push_back(const T& item) {
        if (tail == limit) grow();
        *tail++ = item;
        ++count;
    }

    // Copies the records [from, from + n) to `out`.
    void copy(std::size_t from, std::size_t n, T* out) const {
        std::size_t b = block_of(from);
        while (n > 0) {
            const std::size_t at = from - firsts[b];
            const std::size_t take = std::min(n, filled(b) - at);
            std::copy_n(blocks[b].data() + at, take, out);
            out += take;
            from += take;
            n -= take;
            ++b;
        }
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t b = 0; b < blocks.size(); ++b)
            for (const T* p = blocks[b].data(), *end = p + filled(b); p != end; ++p) f(*p);
    }

    void release() { *this = BlockList(); }

    // The blocks that hold the records [from, from + n), n > 0: first and last.
    std::pair<std::size_t, std::size_t> blocks_of(std::size_t from, std::size_t n) const {
        return {block_of(from), block_of(from + n - 1)};
    }
    std::size_t block_count() const { return blocks.size(); }
    // Returns one block's memory; its records are not read again. Other
    // threads may copy from the other blocks meanwhile.
    void release_block(std::size_t b) { UnwrittenVector<T>().swap(blocks[b]); }

private:
    void grow() {
        const std::size_t n = blocks.empty() ? first_block : std::min(2 * blocks.back().size(), largest_block);
        firsts.push_back(count);
        blocks.emplace_back();
        blocks.back().resize(n);  // left unwritten
        tail = blocks.back().data();
        limit = tail + n;
    }
    std::size_t filled(std::size_t b) const { return (b + 1 < blocks.size() ? firsts[b + 1] : count) - firsts[b]; }
    std::size_t block_of(std::size_t i) const {
        return static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), i) - firsts.begin()) - 1;
    }

    std::vector<UnwrittenVector<T>> blocks;
    std::vector<std::size_t> firsts;  // index of each block's first record
    T* tail = nullptr;
    T* limit = nullptr;
    std::size_t count = 0;
};

// What one worker keeps, on cache lines of its own.
template <class T>
struct alignas(cache_line_bytes) WorkerSites {
    BlockList<T> kept;
    std::vector<Run> runs;
    std::vector<Match> inside;
    std::vector<Match> outside;
    std::uint64_t pending = 0;

    // After a callback call for `key` appended the sites from `before` on.
    void close_call(std::uint64_t key, std::size_t before) {
        if (kept.size() == before) return;
        const std::uint64_t added = kept.size() - before;
        const auto extends = [key](std::uint64_t last) {
            return key > last && key >> 32 == last >> 32 && (key & 0xffffffffu) / 64 <= (last & 0xffffffffu) / 64 + 1;
        };
        if (!runs.empty() && extends(runs.back().last)) {
            runs.back().last = key;
            runs.back().count += added;
        } else {
            runs.push_back(Run{key, key, before, added, 0});
        }
    }
};

// Where each worker's sites begin in the gathered list, worker after worker.
template <class T>
std::vector<std::uint64_t> worker_offsets(const std::vector<WorkerSites<T>>& workers) {
    std::vector<std::uint64_t> offsets(workers.size() + 1, 0);
    for (std::size_t w = 0; w < workers.size(); ++w) offsets[w + 1] = offsets[w] + workers[w].kept.size();
    return offsets;
}

// A vector of `count` zeroed records whose pages the workers map. Zeroing
// fresh pages on the calling thread alone, a page fault each 4 kB, cost as
// much as gathering the sites on all workers; the pool maps them, 2 MB a
// job and without writing, and the zeroing of resize() is then the one
// sequential pass over the result. On four workers or more one worker
// zeroes while the others map ahead of it, which takes the zeroing off the
// calling thread and hides the mapping behind it, and the result lies on
// huge pages: their faults, each zeroing 2 MB, spread over the workers,
// where 4 kB faults queued on each other; on fewer the system's recently
// freed 4 kB pages map faster. The storage that reserve() allocates is the
// storage resize() fills, since no reallocation happens in between.
template <class T>
std::vector<T> prefaulted(std::uint64_t count, ThreadPool& pool, const Control& control) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
    constexpr std::uintptr_t page = 4096;
    constexpr std::size_t huge_from_workers = 4;
    std::vector<T> out;
    if (count == 0) return out;
    out.reserve(count);
    // Slices of whole pages, from the first page boundary in the storage;
    // the zeroing maps the part before it and any page not yet mapped.
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = begin + count * sizeof(T);
    const std::uint64_t slices = end > first ? (end - first + huge_page_bytes - 1) / huge_page_bytes : 0;
    // Below four workers, on 4 kB pages, the others could not keep ahead of
    // the zeroing and their faults queued on its own: the pages are mapped
    // first, in the loop, and zeroed after it.
    const bool huge = pool.size() >= huge_from_workers;
    const std::uint64_t beside = huge ? 1 : 0;
    if (huge) advise_huge_pages(out.data(), count * sizeof(T));
    pool.parallel_for(slices + beside, 1, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            if (i < beside) {
                out.resize(count);
                continue;
            }
            const std::uintptr_t from = first + (i - beside) * huge_page_bytes;
            prefault_pages(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(huge_page_bytes, end - from));
        }
    }, control);
    if (out.size() != count) out.resize(count);  // few workers, or a stopped loop
    return out;
}

// The workers' sites in worker order, copied on the pool.
template <class T>
std::vector<T> concatenate(std::vector<WorkerSites<T>>& workers, ThreadPool& pool, const Control& control) {
    const std::vector<std::uint64_t> offsets = worker_offsets(workers);
    std::vector<T> out = prefaulted<T>(offsets.back(), pool, control);
    pool.parallel_for(workers.size(), 1, [&](const Chunk& c) {
        for (std::uint64_t w = c.begin; w < c.end; ++w) {
            workers[w].kept.copy(0, workers[w].kept.size(), out.data() + offsets[w]);
            workers[w].kept.release();
        }
    }, control);
    return out;
}

// The workers' sites sorted by `less`, whose first keys are the primer and
// the template. The sites are spread on the pool into buckets of (primer,
// template) ranges, and each bucket is sorted on its own; the keys are
// unique, so the order is the one a plain sort of all sites gives.
template <class T, class Less>
std::vector<T> bucket_sorted(std::vector<WorkerSites<T>>& workers, std::uint64_t primers, std::uint64_t templates,
                             Less less, ThreadPool& pool, const Control& control) {
    const std::vector<std::uint64_t> offsets = worker_offsets(workers);
    const std::uint64_t total = offsets.back();
    const std::uint64_t pairs = std::max<std::uint64_t>(primers * templates, 1);
    const std::uint64_t buckets = std::min<std::uint64_t>(std::min(64 * pool.size(), total / 1024 + 1), pairs);
    const std::uint64_t width = (pairs + buckets - 1) / buckets;
    const auto bucket_of = [&](const Match& m) { return (m.primer_index * templates + m.template_index) / width; };
    const auto site_of = [](const T& item) -> const Match& {
        if constexpr (std::is_same_v<T, Match>) return item;
        else return item.site;
    };

    // cursor[w * buckets + b]: where worker w writes its sites of bucket b.
    std::vector<std::uint64_t> cursor(workers.size() * buckets, 0);
    pool.parallel_for(workers.size(), 1, [&](const Chunk& c) {
        for (std::uint64_t w = c.begin; w < c.end; ++w)
            workers[w].kept.for_each([&](const T& item) { ++cursor[w * buckets + bucket_of(site_of(item))]; });
    }, control);
    std::vector<std::uint64_t> bucket_start(buckets + 1, 0);
    std::uint64_t running = 0;
    for (std::uint64_t b = 0; b < buckets; ++b) {
        bucket_start[b] = running;
        for (std::uint64_t w = 0; w < workers.size(); ++w) {
            const std::uint64_t n = cursor[w * buckets + b];
            cursor[w * buckets + b] = running;
            running += n;
        }
    }
    bucket_start[buckets] = running;

    std::vector<T> out = prefaulted<T>(total, pool, control);
    pool.parallel_for(workers.size(), 1, [&](const Chunk& c) {
        for (std::uint64_t w = c.begin; w < c.end; ++w) {
            std::uint64_t* own = cursor.data() + w * buckets;
            workers[w].kept.for_each([&](const T& item) { out[own[bucket_of(site_of(item))]++] = item; });
            workers[w].kept.release();
        }
    }, control);
    pool.parallel_for(buckets, 1, [&](const Chunk& c) {
        for (std::uint64_t b = c.begin; b < c.end; ++b)
            std::sort(out.begin() + static_cast<std::ptrdiff_t>(bucket_start[b]),
                      out.begin() + static_cast<std::ptrdiff_t>(bucket_start[b + 1]), less);
    }, control);
    return out;
}

// The workers' runs ordered by their first pair, when no two of them
// interleave; empty otherwise, or when runs are so short that ordering them
// would cost more than sorting the sites.
template <class T>
std::vector<Run> ordered_runs(const std::vector<WorkerSites<T>>& workers, std::uint64_t total) {
    std::vector<Run> runs;
    std::uint64_t count = 0;
    for (const auto& w : workers) count += w.runs.size();
    if (count > total / 16 + workers.size()) return {};
    runs.reserve(count);
    for (std::size_t w = 0; w < workers.size(); ++w)
        for (Run run : workers[w].runs) {
            run.worker = static_cast<std::uint32_t>(w);
            runs.push_back(run);
        }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i - 1].last >= runs[i].first) return {};
    return runs;
}

// The workers' sites in the order of `less`. Each run is in that order and
// the runs cover disjoint ranges of pairs, so laying them out by their first
// pair is the sorted list, copied on the pool without comparing sites; runs
// that interleave (copies of repeated templates replayed after their
// original) fall back to sorting.
template <class T, class Less>
std::vector<T> gather_sorted(std::vector<WorkerSites<T>>& workers, std::uint64_t primers, std::uint64_t templates,
                             Less less, ThreadPool& pool, const Control& control) {
    const std::uint64_t total = worker_offsets(workers).back();
    const std::vector<Run> runs = ordered_runs(workers, total);
    if (runs.empty() && total > 0) return bucket_sorted(workers, primers, templates, less, pool, control);
    std::vector<std::uint64_t> at(runs.size() + 1, 0);
    for (std::size_t i = 0; i < runs.size(); ++i) at[i + 1] = at[i] + runs[i].count;
    // Each block is returned by the worker that copies the last of the runs
    // it holds, while the other workers still copy: the returns queue on
    // each other in the system, and in a loop of their own they ran after
    // the copying at about one core's speed.
    std::vector<std::vector<std::atomic<std::uint32_t>>> unread(workers.size());
    for (std::size_t w = 0; w < workers.size(); ++w)
        unread[w] = std::vector<std::atomic<std::uint32_t>>(workers[w].kept.block_count());
    for (const Run& run : runs) {
        const auto [first, last] = workers[run.worker].kept.blocks_of(run.begin, run.count);
        for (std::size_t b = first; b <= last; ++b) unread[run.worker][b].fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<T> out = prefaulted<T>(total, pool, control);
    pool.parallel_for(runs.size(), 16, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            const Run& run = runs[i];
            BlockList<T>& kept = workers[run.worker].kept;
            kept.copy(run.begin, run.count, out.data() + at[i]);
            const auto [first, last] = kept.blocks_of(run.begin, run.count);
            for (std::size_t b = first; b <= last; ++b)
                if (unread[run.worker][b].fetch_sub(1, std::memory_order_acq_rel) == 1) kept.release_block(b);
        }
    }, control);
    for (auto& w : workers) w.kept.release();
    return out;
}

} // namespace

CoverageMatrix::CoverageMatrix(std::uint64_t rows_, std::uint64_t columns_, std::uint64_t budget)
    : rows(rows_), columns(columns_), words_per_row((columns_ + 63) / 64) {
    if (words_per_row > 0 && (budget / 8) / words_per_row < rows)
        throw ResultTooLarge("the coverage of " + std::to_string(rows) + " primers on " + std::to_string(columns) +
                             " templates needs more than " + std::to_string(budget) + " bytes");
    words.assign(rows * words_per_row, 0);
}

namespace {

using RowCount = std::uint64_t (*)(const std::uint64_t*, std::uint64_t);

std::uint64_t count_row_portable(const std::uint64_t* words, std::uint64_t n) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(std::popcount(words[i]));
    return total;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Built for x86-64 as a whole, the count of a word is a library call of a
// dozen shifts and masks; the merging counts every row of each batch's
// matrix on the calling thread, so this build of the same loop uses the
// instruction where the processor reports it.
__attribute__((target("popcnt"))) std::uint64_t count_row_popcnt(const std::uint64_t* words, std::uint64_t n) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(words[i]));
    return total;
}

RowCount row_count_fn() { return cpu_has_popcnt() ? count_row_popcnt : count_row_portable; }
#else
RowCount row_count_fn() { return count_row_portable; }
#endif

} // namespace

std::uint64_t CoverageMatrix::count(std::uint64_t r) const {
    return row_count_fn()(words.data() + r * words_per_row, words_per_row);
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
    std::vector<WorkerSites<Match>> workers(pool.size());
    SiteCounter counter(max_sites);
    const SiteCallback collect = [&](unsigned worker, std::span<const Match> sites) {
        WorkerSites<Match>& own = workers[worker];
        const std::size_t before = own.kept.size();
        if (mode == Sites::best) {
            const Match* s = best_site(worker, sites, filter);
            if (s != nullptr && counter.admit(own.pending)) own.kept.push_back(*s);
        } else {
            for (const Match& site : sites)
                if ((!filter || filter(worker, site)) && counter.admit(own.pending)) own.kept.push_back(site);
        }
        own.close_call(pair_key(sites[0]), before);
    };
    search(primers, set, rules, pool, collect, control, method);
    counter.finish(workers);
    if (!sorted) return concatenate(workers, pool, control);
    return gather_sorted(workers, primers.size(), set.size(), [](const Match& a, const Match& b) {
        if (a.primer_index != b.primer_index) return a.primer_index < b.primer_index;
        if (a.template_index != b.template_index) return a.template_index < b.template_index;
        return a.start < b.start;
    }, pool, control);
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
    // Without a filter any site covers: the seed path then marks templates
    // without listing their sites.
    if (filter)
        search(primers, set, rules, pool, mark, control, method);
    else
        search_coverage(primers, set, rules, pool, matrix.words.data(), matrix.words_per_row, mark, control, method);
    return matrix;
}

std::vector<RegionSite> find_best_by_region(std::span<const Primer> primers, const TemplateSet& set, SearchRules rules,
                                            RegionRule region_rule, ThreadPool& pool, std::uint64_t max_sites,
                                            const SiteFilter& filter, const Control& control, SearchMethod method) {
    rules.region_rule = RegionRule::anywhere;
    std::vector<WorkerSites<RegionSite>> workers(pool.size());
    SiteCounter counter(max_sites);
    const SiteCallback collect = [&](unsigned worker, std::span<const Match> sites) {
        WorkerSites<RegionSite>& own = workers[worker];
        const Template& tmpl = set.templates.at(sites[0].template_index);
        const Primer& primer = primers[sites[0].primer_index];
        const StartRange range = start_range(tmpl.length, tmpl.region, primer.length, region_rule);
        const std::size_t before = own.kept.size();
        own.inside.clear();
        own.outside.clear();
        for (const Match& site : sites)
            (site.start >= range.first && site.start < range.end ? own.inside : own.outside).push_back(site);
        for (const bool in : {true, false}) {
            const Match* s = best_site(worker, in ? own.inside : own.outside, filter);
            if (s != nullptr && counter.admit(own.pending))
                own.kept.push_back(RegionSite{*s, static_cast<std::uint8_t>(in)});
        }
        own.close_call(pair_key(sites[0]), before);
    };
    search(primers, set, rules, pool, collect, control, method);
    counter.finish(workers);
    return gather_sorted(workers, primers.size(), set.size(), [](const RegionSite& a, const RegionSite& b) {
        if (a.site.primer_index != b.site.primer_index) return a.site.primer_index < b.site.primer_index;
        if (a.site.template_index != b.site.template_index) return a.site.template_index < b.site.template_index;
        return a.in_region > b.in_region;
    }, pool, control);
}

} // namespace keldra
