#include "candidates/enumeration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "candidates/degeneracy.hpp"
#include "core/string_properties.hpp"

namespace keldra {

std::string CandidateSet::sequence(std::uint64_t i) const {
    std::string text(length(i), '?');
    const std::uint8_t* c = data(i);
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = base_symbol(c[k]);
    return text;
}

namespace {

constexpr std::uint64_t hash_start(std::uint64_t length) { return length ^ 0x14650fb0739d0383ULL; }
constexpr std::uint64_t hash_step(std::uint64_t h, std::uint8_t code) { return (h ^ code) * 0x100000001b3ULL; }
constexpr std::uint64_t hash_finish(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

} // namespace

std::uint64_t window_hash(const std::uint8_t* codes, std::uint64_t length) {
    std::uint64_t h = hash_start(length);
    for (std::uint64_t i = 0; i < length; ++i) h = hash_step(h, codes[i]);
    return hash_finish(h);
}

namespace {

constexpr unsigned shard_count = 64;

struct WindowRecord {
    std::uint64_t hash;
    std::uint32_t template_index;
    std::uint32_t start;
    std::uint32_t length;
};

struct ShardEntry {
    std::uint64_t hash;
    std::uint64_t offset;  // into the shard's code buffer
    std::uint32_t first_template;
    std::uint32_t position;
    std::uint32_t template_count;
    std::uint32_t last_template;
    std::uint32_t length;
};

// Windows are short: eight bytes at a time beats a library call.
bool same_codes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length) {
    std::uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    for (; i < length; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

struct Shard {
    std::vector<std::int32_t> slots;  // -1 empty, else an entry index
    std::vector<ShardEntry> entries;
    std::vector<std::uint8_t> codes;

    void grow() {
        const std::size_t size = slots.empty() ? 1024 : slots.size() * 2;
        slots.assign(size, -1);
        const std::size_t mask = size - 1;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            std::size_t i = (entries[e].hash >> 6) & mask;
            while (slots[i] >= 0) i = (i + 1) & mask;
            slots[i] = static_cast<std::int32_t>(e);
        }
    }

    std::size_t home(std::uint64_t hash) const { return (hash >> 6) & (slots.size() - 1); }

    // Starts the load of a later record's slot.
    void prefetch(std::uint64_t hash) const {
        if (!slots.empty()) __builtin_prefetch(&slots[home(hash)]);
    }

    void add(const WindowRecord& r, const std::uint8_t* window) {
        if (slots.size() < 2 * entries.size() + 2) grow();
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = home(r.hash);; i = (i + 1) & mask) {
            const std::int32_t e = slots[i];
            if (e < 0) {
                slots[i] = static_cast<std::int32_t>(entries.size());
                entries.push_back(ShardEntry{r.hash, codes.size(), r.template_index, r.start, 1, r.template_index,
                                             r.length});
                codes.insert(codes.end(), window, window + r.length);
                return;
            }
            ShardEntry& entry = entries[static_cast<std::size_t>(e)];
            if (entry.hash != r.hash || entry.length != r.length || !same_codes(codes.data() + entry.offset, window, r.length))
                continue;
            // A template's records are contiguous in the stream (one chunk
            // makes them all), so comparing with the last one counts it once;
            // the stream need not be in template order, hence the minimum.
            if (r.template_index != entry.last_template) {
                ++entry.template_count;
                entry.last_template = r.template_index;
            }
            if (r.template_index < entry.first_template ||
                (r.template_index == entry.first_template && r.start < entry.position)) {
                entry.first_template = r.template_index;
                entry.position = r.start;
            }
            return;
        }
    }
};

// Padded so that neighbouring workers' counters do not share a cache line.
struct alignas(64) WorkerState {
    std::array<std::vector<WindowRecord>, shard_count> lists;
    std::uint64_t windows = 0;
    std::vector<std::uint32_t> prefix;  // scratch: counts of 2-, 3- and 4-base codes
};

struct StartRange {
    std::uint64_t first = 1, last = 0;  // empty when first > last
};

StartRange allowed_starts(std::uint64_t n, Region region, RegionRule rule, std::uint64_t length) {
    const std::uint64_t b = region.begin, e = region.end;
    switch (rule) {
    case RegionRule::within:
        if (e < length || e - length < b) return {};
        return {b, std::min(e - length, n - length)};
    case RegionRule::overlap:
        if (b >= e) return {};
        return {b < length ? 0 : b - length + 1, std::min(e - 1, n - length)};
    default:
        return {0, n - length};
    }
}

// Stops growing once above the limit: the window is dropped then anyway.
bool within_degeneracy(std::uint32_t twos, std::uint32_t threes, std::uint32_t fours, std::uint64_t limit) {
    std::uint64_t d = 1;
    for (std::uint32_t i = 0; i < twos && d <= limit; ++i) d = saturating_multiply(d, 2);
    for (std::uint32_t i = 0; i < threes && d <= limit; ++i) d = saturating_multiply(d, 3);
    for (std::uint32_t i = 0; i < fours && d <= limit; ++i) d = saturating_multiply(d, 4);
    return d <= limit;
}

void window_pass(const CandidateTemplate& input, std::uint32_t g, const std::vector<std::uint8_t>& codes,
                 const EnumerationOptions& options, WorkerState& worker, const StopSignal& stop) {
    const std::uint64_t n = codes.size();
    const std::uint64_t longest = std::min(options.max_length, n);
    if (options.min_length > longest) return;

    std::array<StartRange, max_primer_length + 1> ranges{};
    std::uint64_t lowest = n, highest = 0;
    for (std::uint64_t length = options.min_length; length <= longest; ++length) {
        const StartRange r = allowed_starts(n, input.region, options.region_rule, length);
        ranges[length] = r;
        if (r.first > r.last) continue;
        worker.windows += r.last - r.first + 1;
        lowest = std::min(lowest, r.first);
        highest = std::max(highest, r.last);
    }
    if (lowest > highest) return;

    std::vector<std::uint32_t>& prefix = worker.prefix;
    prefix.assign(3 * (n + 1), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < 3; ++k) prefix[3 * (i + 1) + k] = prefix[3 * i + k];
        const unsigned bases = base_count(codes[i]);
        if (bases >= 2) ++prefix[3 * (i + 1) + bases - 2];
    }

    // Starts outermost: a template's records then come in (start, length)
    // order, which keeps the shard tables' first occurrences cheap to find.
    for (std::uint64_t s = lowest; s <= highest; ++s) {
        if ((s & 0xFFFF) == 0 && stop.requested()) return;
        for (std::uint64_t length = options.min_length; length <= longest; ++length) {
            const StartRange& r = ranges[length];
            if (s < r.first || s > r.last) continue;
            const std::uint32_t* a = &prefix[3 * s];
            const std::uint32_t* b = &prefix[3 * (s + length)];
            if (!within_degeneracy(b[0] - a[0], b[1] - a[1], b[2] - a[2], options.max_degeneracy)) continue;
            const std::uint64_t h = window_hash(codes.data() + s, length);
            worker.lists[h & (shard_count - 1)].push_back(
                WindowRecord{h, g, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(length)});
        }
    }
}

struct Reference {
    std::uint32_t first_template;
    std::uint32_t position;
    std::uint32_t length;
    std::uint32_t entry;
    std::uint32_t shard;
};

bool before(const Reference& a, const Reference& b) {
    if (a.first_template != b.first_template) return a.first_template < b.first_template;
    if (a.position != b.position) return a.position < b.position;
    return a.length < b.length;
}

// Splits the keys of the sorted runs of all shards into parts of similar
// size by samples of the runs. Part p holds, from each run k, the entries
// from bounds[p * runs + k] up to bounds[(p + 1) * runs + k].
struct Parts {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> bounds;
};

Parts split_runs(const std::vector<std::vector<Reference>>& runs, ThreadPool& pool, const Control& control) {
    constexpr std::uint64_t samples_per_run = 64;
    std::vector<Reference> splitters;
    for (const auto& run : runs)
        for (std::uint64_t i = 1; i < samples_per_run && !run.empty(); ++i)
            splitters.push_back(run[i * run.size() / samples_per_run]);
    std::sort(splitters.begin(), splitters.end(), before);

    Parts parts;
    parts.count = splitters.size() + 1;
    const std::size_t n_runs = runs.size();
    parts.bounds.resize((parts.count + 1) * n_runs);
    for (std::size_t k = 0; k < n_runs; ++k) parts.bounds[parts.count * n_runs + k] = runs[k].size();
    pool.parallel_for(parts.count, 64, [&](const Chunk& chunk) {
        for (std::uint64_t p = chunk.begin; p < chunk.end; ++p)
            for (std::size_t k = 0; k < n_runs; ++k)
                parts.bounds[p * n_runs + k] =
                    p == 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::lower_bound(runs[k].begin(), runs[k].end(), splitters[p - 1], before) -
                                 runs[k].begin());
    }, control);
    return parts;
}

bool properties_open(const EnumerationOptions& o) {
    const double lows[] = {o.gc_ratio_min, o.gc_clamp_min, o.runs_min, o.repeats_min};
    const double highs[] = {o.gc_ratio_max, o.gc_clamp_max, o.runs_max, o.repeats_max};
    for (double v : lows)
        if (v != EnumerationOptions::open_low) return false;
    for (double v : highs)
        if (v != EnumerationOptions::open_high) return false;
    return true;
}

bool in_range(double value, double low, double high) { return value >= low && value <= high; }

bool passes_properties(const std::string& text, const EnumerationOptions& o) {
    const StringProperties p = string_properties(text, text);
    return in_range(p.gc_ratio, o.gc_ratio_min, o.gc_ratio_max) &&
           in_range(static_cast<double>(p.gc_clamp), o.gc_clamp_min, o.gc_clamp_max) &&
           in_range(static_cast<double>(p.runs), o.runs_min, o.runs_max) &&
           in_range(static_cast<double>(p.repeats), o.repeats_min, o.repeats_max);
}

} // namespace

CandidateSet enumerate_candidates(std::span<const CandidateTemplate> templates, const EnumerationOptions& options,
                                  ThreadPool& pool, const Control& control) {
    if (options.min_length == 0 || options.max_length > max_primer_length || options.max_length < options.min_length)
        throw std::invalid_argument("primer lengths must be from 1 to 64, smallest first");
    if (options.block_templates == 0) throw std::invalid_argument("block_templates must be positive");

    std::vector<Shard> shards(shard_count);
    std::vector<WorkerState> workers(pool.size());

    for (std::uint64_t block_begin = 0; block_begin < templates.size(); block_begin += options.block_templates) {
        const std::uint64_t block_size = std::min<std::uint64_t>(options.block_templates, templates.size() - block_begin);
        std::vector<std::vector<std::uint8_t>> block_codes(block_size);

        pool.parallel_for(block_size, 4, [&](const Chunk& chunk) {
            WorkerState& worker = workers[chunk.worker];
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
                if (chunk.stop->requested()) return;
                const std::uint64_t g = block_begin + i;
                block_codes[i] = base_masks(templates[g].sequence, "template " + std::to_string(g + 1));
                window_pass(templates[g], static_cast<std::uint32_t>(g), block_codes[i], options, worker, *chunk.stop);
            }
        }, control);

        pool.parallel_for(shard_count, 1, [&](const Chunk& chunk) {
            for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) {
                Shard& shard = shards[k];
                std::uint64_t seen = 0;
                for (WorkerState& worker : workers) {
                    std::vector<WindowRecord>& list = worker.lists[k];
                    constexpr std::size_t ahead = 8;
                    for (std::size_t i = 0; i < list.size(); ++i) {
                        if ((++seen & 0xFFF) == 0 && chunk.stop->requested()) return;
                        if (i + ahead < list.size()) shard.prefetch(list[i + ahead].hash);
                        const WindowRecord& r = list[i];
                        shard.add(r, block_codes[r.template_index - block_begin].data() + r.start);
                    }
                    list.clear();
                }
            }
        }, control);
    }

    CandidateSet result;
    for (const WorkerState& worker : workers) result.windows += worker.windows;
    for (const Shard& shard : shards) result.distinct += shard.entries.size();
    if (result.distinct == 0) return result;
    // Large buffers are freed and zeroed inside loops, so that the calling
    // thread, which does no chunk work, does not do that work either.
    pool.parallel_for(workers.size(), 1, [&](const Chunk& chunk) {
        for (std::uint64_t w = chunk.begin; w < chunk.end; ++w)
            for (auto& list : workers[w].lists) std::vector<WindowRecord>().swap(list);
    }, control);

    std::vector<std::vector<Reference>> runs(shard_count);
    pool.parallel_for(shard_count, 1, [&](const Chunk& chunk) {
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) {
            std::vector<std::int32_t>().swap(shards[k].slots);
            const auto& entries = shards[k].entries;
            std::vector<Reference>& run = runs[k];
            run.resize(entries.size());
            for (std::uint32_t e = 0; e < entries.size(); ++e)
                run[e] = Reference{entries[e].first_template, entries[e].position, entries[e].length, e,
                                   static_cast<std::uint32_t>(k)};
            std::sort(run.begin(), run.end(), before);
        }
    }, control);

    const auto window_codes = [&](const Reference& r) {
        const Shard& shard = shards[r.shard];
        return shard.codes.data() + shard.entries[r.entry].offset;
    };

    // Each part in key order, filtered by the properties; then the parts'
    // candidates are written at the places their sizes give.
    const Parts parts = split_runs(runs, pool, control);
    const bool filter = !properties_open(options);
    std::vector<std::vector<Reference>> kept(parts.count);
    std::vector<std::uint64_t> firsts(parts.count + 1, 0), code_bytes(parts.count + 1, 0);
    pool.parallel_for(parts.count, 1, [&](const Chunk& chunk) {
        std::string text;
        for (std::uint64_t p = chunk.begin; p < chunk.end; ++p) {
            std::vector<Reference>& part = kept[p];
            for (std::size_t k = 0; k < runs.size(); ++k)
                part.insert(part.end(), runs[k].begin() + static_cast<std::ptrdiff_t>(parts.bounds[p * runs.size() + k]),
                            runs[k].begin() + static_cast<std::ptrdiff_t>(parts.bounds[(p + 1) * runs.size() + k]));
            std::sort(part.begin(), part.end(), before);
            if (filter)
                std::erase_if(part, [&](const Reference& r) {
                    const std::uint8_t* c = window_codes(r);
                    text.resize(r.length);
                    for (std::size_t i = 0; i < text.size(); ++i) text[i] = base_symbol(c[i]);
                    return !passes_properties(text, options);
                });
            firsts[p + 1] = part.size();
            for (const Reference& r : part) code_bytes[p + 1] += r.length;
        }
    }, control);
    pool.parallel_for(shard_count, 1, [&](const Chunk& chunk) {
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) std::vector<Reference>().swap(runs[k]);
    }, control);
    for (std::uint64_t p = 0; p < parts.count; ++p) {
        firsts[p + 1] += firsts[p];
        code_bytes[p + 1] += code_bytes[p];
    }

    const std::uint64_t candidates = firsts[parts.count];
    pool.parallel_for(5, 1, [&](const Chunk& chunk) {
        for (std::uint64_t v = chunk.begin; v < chunk.end; ++v) switch (v) {
            case 0: result.codes.resize(code_bytes[parts.count]); break;
            case 1: result.offsets.resize(candidates + 1); break;
            case 2: result.first_template.resize(candidates); break;
            case 3: result.position.resize(candidates); break;
            default: result.template_count.resize(candidates); break;
            }
    }, control);
    pool.parallel_for(parts.count, 1, [&](const Chunk& chunk) {
        for (std::uint64_t p = chunk.begin; p < chunk.end; ++p) {
            std::uint64_t j = firsts[p], at = code_bytes[p];
            for (const Reference& r : kept[p]) {
                const std::uint8_t* c = window_codes(r);
                std::copy(c, c + r.length, result.codes.begin() + static_cast<std::ptrdiff_t>(at));
                at += r.length;
                result.offsets[j + 1] = at;
                result.first_template[j] = r.first_template;
                result.position[j] = r.position;
                result.template_count[j] = shards[r.shard].entries[r.entry].template_count;
                ++j;
            }
            std::vector<Reference>().swap(kept[p]);
        }
    }, control);
    pool.parallel_for(shard_count, 1, [&](const Chunk& chunk) {
        for (std::uint64_t k = chunk.begin; k < chunk.end; ++k) shards[k] = Shard{};
    }, control);
    return result;
}

} // namespace keldra
