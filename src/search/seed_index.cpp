#include "search/seed_index.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"

namespace keldra {

namespace {

constexpr std::uint16_t no_slot = 65535;

constexpr std::array<std::uint8_t, 256> make_reversed() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned j = 0; j < 8; ++j) r |= ((v >> j) & 1u) << (7 - j);
        table[v] = static_cast<std::uint8_t>(r);
    }
    return table;
}

// Bit i of the byte moved to bit 2i.
constexpr std::array<std::uint16_t, 256> make_spread() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned j = 0; j < 8; ++j) r |= ((v >> j) & 1u) << (2 * j);
        table[v] = static_cast<std::uint16_t>(r);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> reversed_bits = make_reversed();
constexpr std::array<std::uint16_t, 256> spread_bits = make_spread();

// One bucket per concrete key of the shape's length.
std::uint64_t bucket_count(KeyShape shape) { return std::uint64_t{1} << (2 * (shape.first + shape.second)); }

std::uint64_t low_bits(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

struct Windows {
    std::array<std::uint64_t, 4> base;  // A, C, G, T windows at one position
};

inline Windows windows_at(const std::array<const std::uint64_t*, 4>& bits, std::uint64_t pos) {
    return {{bit_window(bits[0], pos), bit_window(bits[1], pos), bit_window(bits[2], pos), bit_window(bits[3], pos)}};
}

// The same four windows from the interleaved words.
inline Windows windows_at(const std::uint64_t* by_word, std::uint64_t pos) {
    const std::uint64_t* w = by_word + 4 * (pos >> 6);
    const unsigned shift = static_cast<unsigned>(pos & 63);
    Windows out;
    for (unsigned b = 0; b < 4; ++b) out.base[b] = (w[b] >> shift) | ((w[4 + b] << 1) << (63 - shift));
    return out;
}

// Lanes whose code admits exactly one base.
inline std::uint64_t single_base(const Windows& w) {
    const auto [a, c, g, t] = w.base;
    const std::uint64_t several = (a & (c | g | t)) | (c & (g | t)) | (g & t);
    return (a | c | g | t) & ~several;
}

inline std::uint64_t site_key(const Match& m) { return (std::uint64_t{m.template_index} << 32) | m.start; }

// Sorts one primer's sites by (template, start). Each bucket or fallback
// list that the look-up reads yields an ascending run, so a natural merge
// sort needs a pass per halving of a handful of runs, and none when there is
// one run; the vector's own tail is the second buffer, so that workers do not
// allocate once their vectors have grown. The keys are unique, so the order
// is that of any sort.
void join_runs(std::vector<Match>& sites) {
    const std::size_t n = sites.size();
    std::size_t first_descent = 1;
    while (first_descent < n && site_key(sites[first_descent - 1]) < site_key(sites[first_descent])) ++first_descent;
    if (first_descent >= n) return;
    const auto less = [](const Match& a, const Match& b) { return site_key(a) < site_key(b); };
    const auto run_end = [&](const Match* v, std::size_t i) {
        for (++i; i < n && site_key(v[i - 1]) < site_key(v[i]);) ++i;
        return i;
    };
    sites.resize(2 * n);
    Match* from = sites.data();
    Match* to = sites.data() + n;
    for (;;) {
        std::size_t runs = 0;
        for (std::size_t i = 0; i < n; ++runs) {
            const std::size_t middle = run_end(from, i);
            const std::size_t end = middle < n ? run_end(from, middle) : n;
            std::merge(from + i, from + middle, from + middle, from + end, to + i, less);
            i = end;
        }
        std::swap(from, to);
        if (runs == 1) break;
    }
    if (from != sites.data()) std::copy(from, from + n, sites.data());
    sites.resize(n);
}

// Buckets whose offsets one item of the second pass lays out.
constexpr std::uint64_t offset_block = 512;

// Parts of all shapes together, each with a count for every bucket of its shape.
constexpr std::uint64_t max_parts = 96;
// A shape needs no more parts than give each worker this many, so that a
// slow core holds up the pass by a small part only, and each part at most
// this many windows, whose positions (4 bytes each) the fill pass sorts in
// a buffer that stays in a core's own cache.
constexpr std::uint64_t parts_per_worker = 4;
constexpr std::uint64_t part_windows = 393216;

struct Part {
    std::uint32_t shape = 0;
    std::uint64_t first_template = 0;
    std::uint64_t end_template = 0;
    std::uint32_t* counts = nullptr;  // per bucket; where its run of each starts after the second pass
    std::vector<std::uint32_t> fallback;
    std::vector<std::uint64_t> block_sums;  // its windows in each block of offset_block buckets
};

// One item of the second pass: a block of one shape's buckets and the number
// of positions that all earlier blocks of the shape hold.
struct OffsetBlock {
    std::uint32_t shape = 0;
    std::uint64_t first_bucket = 0;
    std::uint64_t before = 0;
};

// Bits 0 to 31 of v reversed, each moved to an even place: bit i lands on
// bit 62 - 2i.
inline std::uint64_t spread_reversed(std::uint64_t v) {
    std::uint64_t out = 0;
    for (unsigned byte = 0; byte < 4; ++byte)
        out |= std::uint64_t{spread_bits[reversed_bits[(v >> (8 * byte)) & 0xff]]} << (48 - 16 * byte);
    return out;
}

// The base values (A 0, C 1, G 2, T 3) of positions from `first` on, 32 a
// word with the first position in the two top bits, so that the key of any
// run of up to 8 concrete bases is one shift of two words; two zero words
// follow, for the values read ahead of the last window. What ambiguous
// positions give is never read as a key.
std::uint64_t base_stream_words(std::uint64_t count) { return (count + 31) / 32 + 2; }

void base_stream(const std::array<const std::uint64_t*, 4>& bits, std::uint64_t first, std::uint64_t count,
                 std::uint64_t* out) {
    const std::uint64_t words = (count + 31) / 32;
    for (std::uint64_t w = 0; w < words; ++w) {
        const std::uint64_t g = first + 32 * w;
        const std::uint64_t low = bit_window(bits[1], g) | bit_window(bits[3], g);   // T or C
        const std::uint64_t high = bit_window(bits[2], g) | bit_window(bits[3], g);  // T or G
        out[w] = spread_reversed(low) | (spread_reversed(high) << 1);
    }
    out[words] = 0;
    out[words + 1] = 0;
}

// The 32 base values from stream position r on, the first in the two top bits.
inline std::uint64_t stream_word(const std::uint64_t* stream, std::uint64_t r) {
    const std::uint64_t w = r >> 5;
    const unsigned shift = static_cast<unsigned>(2 * (r & 31));
    return (stream[w] << shift) | ((stream[w + 1] >> 1) >> (63 - shift));
}

// The key of the k bases from stream position r on.
inline std::uint32_t stream_key(const std::uint64_t* stream, std::uint64_t r, unsigned k) {
    return static_cast<std::uint32_t>(stream_word(stream, r) >> (64 - 2 * k));
}

// Calls key(k, r) for the m windows from stream position r0 on, none of
// which has a key position with other than one base: each block's key rolls
// on by the base that enters it, taken from a word of the 32 bases that
// follow the first window's block, instead of being read anew.
template <bool Gapped, class OnKey>
inline void roll_keys(const std::uint64_t* stream, std::uint64_t r0, std::uint64_t m, KeyShape shape,
                      OnKey&& key) {
    const auto mask_of = [](unsigned k) { return static_cast<std::uint32_t>((std::uint64_t{1} << (2 * k)) - 1); };
    const std::uint32_t first_mask = mask_of(shape.first);
    const std::uint32_t second_mask = mask_of(shape.second);
    const unsigned second_shift = 2u * shape.second;
    std::uint32_t first = stream_key(stream, r0, shape.first);
    std::uint64_t first_next = stream_word(stream, r0 + shape.first);
    std::uint32_t second = 0;
    std::uint64_t second_next = 0;
    if constexpr (Gapped) {
        second = stream_key(stream, r0 + shape.gap, shape.second);
        second_next = stream_word(stream, r0 + shape.gap + shape.second);
    }
    for (std::uint64_t j = 0; j < m; ++j) {
        if constexpr (Gapped)
            key((first << second_shift) | second, r0 + j);
        else
            key(first, r0 + j);
        first = ((first << 2) | static_cast<std::uint32_t>(first_next >> 62)) & first_mask;
        first_next <<= 2;
        if constexpr (Gapped) {
            second = ((second << 2) | static_cast<std::uint32_t>(second_next >> 62)) & second_mask;
            second_next <<= 2;
        }
    }
}

// Calls key(k, x) for each concrete key k of each indexed window at global
// position x of template t, and fallback(x) for each window with too many,
// in window order. Windows whose key positions all hold one base take their
// key from the base stream; the few others are decoded one by one.
// `given` is the base stream of the template's indexed range, or null for
// one made in `stream`, the caller's scratch.
template <class OnKey, class OnFallback>
void walk_windows(const TemplateSet& set, const Repeats* repeats, const SearchRules& rules,
                  const std::array<const std::uint64_t*, 4>& bits, std::uint64_t t, KeyShape shape,
                  std::uint64_t max_primer_length, const std::uint64_t* given, std::vector<std::uint64_t>& stream,
                  OnKey&& key, OnFallback&& fallback) {
    if (repeats != nullptr && !repeats->is_copy.empty() && repeats->is_copy[t] != 0) return;
    const Template& tmpl = set.templates[t];
    const PositionRange range = indexed_range(tmpl, max_primer_length, rules.region_rule);
    const unsigned span = key_span(shape);
    if (range.end - range.begin < span) return;
    const std::uint64_t key_mask = low_bits(shape.first) | (low_bits(shape.second) << shape.gap);
    const std::uint64_t base = set.global_position(t, 0);
    const auto ambiguous = [&](std::uint64_t x) {
        const std::uint64_t g = base + x;
        const Windows w = windows_at(bits, g);
        if (tmpl.n_count(x, span) > rules.max_n) return;
        std::uint64_t variants = 1;
        for (std::uint64_t rest = key_mask; rest != 0; rest &= rest - 1) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
            unsigned bases = 0;
            for (unsigned b = 0; b < 4; ++b) bases += static_cast<unsigned>((w.base[b] >> i) & 1u);
            variants *= bases;
        }
        if (variants > 16) {
            fallback(static_cast<std::uint32_t>(g));
            return;
        }
        std::array<std::uint32_t, 16> keys{};
        std::uint64_t count = 1;
        for (std::uint64_t rest = key_mask; rest != 0; rest &= rest - 1) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
            std::uint64_t grown = 0;
            std::array<std::uint32_t, 16> next{};
            for (std::uint64_t j = 0; j < count; ++j)
                for (unsigned b = 0; b < 4; ++b)
                    if ((w.base[b] >> i) & 1u) next[grown++] = (keys[j] << 2) | b;
            keys = next;
            count = grown;
        }
        for (std::uint64_t j = 0; j < count; ++j) key(keys[j], static_cast<std::uint32_t>(g));
    };
    const std::uint64_t windows = range.end - span + 1 - range.begin;
    const std::uint64_t* values = given;
    if (values == nullptr) {
        stream.resize(base_stream_words(windows + span - 1));
        base_stream(bits, base + range.begin, windows + span - 1, stream.data());
        values = stream.data();
    }
    // Range positions from + j (and the 64 after them, in `later`) that hold
    // other than one base: each key position's lanes are a shift of the
    // two, which the next block takes on, instead of four windows read for
    // every key position of every block.
    const std::uint64_t range_length = range.end - range.begin;
    const auto odd_at = [&](std::uint64_t r) {
        return r < range_length ? ~single_base(windows_at(bits, base + range.begin + r)) : 0;
    };
    std::uint64_t later = odd_at(0);
    for (std::uint64_t from = 0; from < windows; from += 64) {
        const std::uint64_t here = later;
        later = odd_at(from + 64);
        // Windows from + j with a key position that holds other than one base.
        std::uint64_t odd = 0;
        for (std::uint64_t rest = key_mask; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(rest));
            odd |= (here >> i) | ((later << 1) << (63 - i));
        }
        const std::uint64_t n = std::min<std::uint64_t>(64, windows - from);
        if ((odd & low_bits(static_cast<unsigned>(n))) == 0) {
            // Most blocks: every window concrete, keys rolled 32 at a time.
            const std::uint32_t at = static_cast<std::uint32_t>(base + range.begin);
            const auto concrete = [&](std::uint32_t k, std::uint64_t r) {
                key(k, at + static_cast<std::uint32_t>(r));
            };
            for (std::uint64_t j = 0; j < n; j += 32) {
                const std::uint64_t m = std::min<std::uint64_t>(32, n - j);
                if (shape.second > 0)
                    roll_keys<true>(values, from + j, m, shape, concrete);
                else
                    roll_keys<false>(values, from + j, m, shape, concrete);
            }
            continue;
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint64_t r = from + j;
            if ((odd >> j) & 1u) {
                ambiguous(range.begin + r);
                continue;
            }
            std::uint32_t k = stream_key(values, r, shape.first);
            if (shape.second > 0) k = (k << (2 * shape.second)) | stream_key(values, r + shape.gap, shape.second);
            key(k, static_cast<std::uint32_t>(base + range.begin + r));
        }
    }
}

} // namespace

bool seed_look_up_has_bmi2() { return cpu_has_bmi2() && cpu_has_popcnt(); }

SeedIndex::SeedIndex(const TemplateSet& set_, std::span<const SeedPlan> plans, std::uint64_t max_primer_length,
                     const SearchRules& rules_, ThreadPool& pool, const Control& control, const Repeats* repeats_)
    : set(&set_), repeats(repeats_), rules(rules_) {
    const std::uint64_t words = set_.word_count();
    if (words > max_index_words) throw InvalidSequence("the templates are too long for the index");
    base_bits = {set_.code_bits[0].data(), set_.code_bits[1].data(), set_.code_bits[3].data(),
                 set_.code_bits[7].data()};
    const bool narrow = set_.size() <= std::uint64_t{std::numeric_limits<std::uint16_t>::max()} + 1;
    if (narrow)
        narrow_template_of_word.resize(words);
    else
        wide_template_of_word.resize(words);
    placements.resize(set_.size());
    for (std::uint64_t t = 0; t < set_.size(); ++t) {
        const Template& tmpl = set_.templates[t];
        const auto offset = static_cast<std::ptrdiff_t>(set_.word_offsets[t]);
        const auto count = static_cast<std::ptrdiff_t>(template_words(tmpl.length));
        if (narrow)
            std::fill_n(narrow_template_of_word.begin() + offset, count, static_cast<std::uint16_t>(t));
        else
            std::fill_n(wide_template_of_word.begin() + offset, count, static_cast<std::uint32_t>(t));
        placements[t] = Placement{set_.global_position(t, 0),
                                  static_cast<std::uint32_t>(tmpl.length),
                                  static_cast<std::uint32_t>(tmpl.region.begin),
                                  static_cast<std::uint32_t>(tmpl.region.end)};
    }
    // Written by the counting pass, each template's words by one part.
    bases_by_word.resize(4 * words);
    cover_in_batches = 32 * words > cover_batch_bytes;
    shape_slot.assign(shape_id_count, no_slot);
    std::vector<KeyShape> shapes;
    for (const SeedPlan& plan : plans) {
        if (plan.kind == 0) continue;
        if (plan.kind > 2 || plan.length > 64) throw std::out_of_range("seed plan kind or length");
        if (planned[plan.kind][plan.length]) continue;
        planned[plan.kind][plan.length] = true;
        const SeedLayout layout = seed_layout(plan.length, rules.max_mismatches, plan.kind);
        for (std::uint64_t e = 0; e < layout.count; ++e) {
            const KeyShape shape = shape_of(layout.entries[e]);
            std::uint16_t& slot = shape_slot[shape_id(shape)];
            if (slot != no_slot) continue;
            slot = static_cast<std::uint16_t>(shapes.size());
            shapes.push_back(shape);
        }
    }
    tables.resize(shapes.size());
    build(shapes, max_primer_length, pool, control);
}

void SeedIndex::build(std::span<const KeyShape> shapes, std::uint64_t max_primer_length, ThreadPool& pool,
                      const Control& control) {
    const std::uint64_t S = shapes.size();
    const std::uint64_t T = set->size();
    const std::uint64_t words = set->word_count();
    // A part's work is its windows, not its templates: copies have none and
    // lengths differ, so that runs of equal template counts left a few
    // workers with most of the windows while the others waited. Each part
    // takes a run of templates in index order up to its share of the
    // windows; every template still lies in one part of each shape.
    std::vector<std::uint64_t> work_before(T + 1, 0);
    // Each indexed template's base stream, made by the first shape's parts
    // of the counting pass for the fill pass: every shape of it walks the
    // same stream, and making it again cost a sixteenth of a build's
    // instructions at 0 mismatches.
    std::vector<std::uint64_t> stream_before(T + 1, 0);
    for (std::uint64_t t = 0; t < T; ++t) {
        std::uint64_t work = 1;
        std::uint64_t stream_words = 0;
        if (repeats == nullptr || repeats->is_copy.empty() || repeats->is_copy[t] == 0) {
            const PositionRange range = indexed_range(set->templates[t], max_primer_length, rules.region_rule);
            work += range.end - range.begin;
            if (range.end > range.begin) stream_words = base_stream_words(range.end - range.begin);
        }
        work_before[t + 1] = work_before[t] + work;
        stream_before[t + 1] = stream_before[t] + stream_words;
    }
    UnwrittenVector<std::uint64_t> streams(stream_before[T]);
    const auto stream_of = [&](std::uint64_t t) -> std::uint64_t* {
        return stream_before[t + 1] > stream_before[t] ? streams.data() + stream_before[t] : nullptr;
    };
    // Every part costs each pass a walk over all buckets of its shape, and
    // its counts are zeroed, summed and read back: 96 parts of 65,536
    // buckets cost a sixth of a build on one thread, and parts beyond what
    // the workers and the cache need gain nothing for it. A bucket's
    // positions are in template order however the templates are split.
    const std::uint64_t needed =
        std::max(parts_per_worker * std::max<std::uint64_t>(1, pool.size()),
                 (work_before[T] + part_windows - 1) / part_windows);
    std::vector<Part> parts;
    std::vector<std::uint64_t> first_part(S + 1, 0);
    for (std::uint64_t s = 0; s < S; ++s) {
        first_part[s] = parts.size();
        const std::uint64_t buckets = bucket_count(shapes[s]);
        const std::uint64_t share = S > max_parts ? 1 : max_parts / S;
        const std::uint64_t count =
            std::min({share, std::max<std::uint64_t>(1, (64 * words) / buckets), needed});
        std::uint64_t first = 0;
        for (std::uint64_t p = 0; p < count; ++p) {
            // The first template whose windows begin at or past this part's end share.
            const std::uint64_t goal = (work_before[T] * (p + 1) + count - 1) / count;
            const std::uint64_t end =
                p + 1 == count ? T
                               : static_cast<std::uint64_t>(
                                     std::lower_bound(work_before.begin() + static_cast<std::ptrdiff_t>(first),
                                                      work_before.end() - 1, goal) -
                                     work_before.begin());
            Part part;
            part.shape = static_cast<std::uint32_t>(s);
            part.first_template = first;
            part.end_template = std::max(first, end);
            first = part.end_template;
            parts.push_back(std::move(part));
        }
    }
    first_part[S] = parts.size();
    // Every part's counts in one buffer, which each part zeroes and so maps
    // on its own worker: a buffer of its own for each of up to 96 parts cost
    // as many mappings, and as many returns of pages at the end that each
    // stopped every worker of the process.
    std::uint64_t all_counts = 0;
    for (const Part& part : parts) all_counts += bucket_count(shapes[part.shape]);
    UnwrittenVector<std::uint32_t> count_buffer(all_counts);
    all_counts = 0;
    for (Part& part : parts) {
        part.counts = count_buffer.data() + all_counts;
        all_counts += bucket_count(shapes[part.shape]);
    }

    pool.parallel_for(parts.size(), 1, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            Part& part = parts[i];
            const KeyShape shape = shapes[part.shape];
            const std::uint64_t buckets = bucket_count(shape);
            std::uint32_t* const counts = part.counts;
            std::fill_n(counts, buckets, 0);
            std::vector<std::uint64_t> stream;
            for (std::uint64_t t = part.first_template; t < part.end_template; ++t) {
                if (c.stop->requested()) return;
                // The first shape's parts cover every template once.
                std::uint64_t* given = nullptr;
                if (part.shape == 0) {
                    interleave_bases(t);
                    given = stream_of(t);
                    if (given != nullptr) {
                        const PositionRange range =
                            indexed_range(set->templates[t], max_primer_length, rules.region_rule);
                        base_stream(base_bits, set->global_position(t, range.begin), range.end - range.begin, given);
                    }
                }
                walk_windows(*set, repeats, rules, base_bits, t, shape, max_primer_length, given, stream,
                             [counts](std::uint32_t key, std::uint32_t) { ++counts[key]; },
                             [&](std::uint32_t x) { part.fallback.push_back(x); });
            }
            // While the counts are in cache: what the second pass needs to
            // lay out each block of buckets without waiting for the blocks
            // before it.
            part.block_sums.assign((buckets + offset_block - 1) / offset_block, 0);
            for (std::uint64_t from = 0, j = 0; from < buckets; from += offset_block, ++j) {
                const std::uint32_t* counts = part.counts + from;
                std::uint64_t sum = 0;
                // Whole blocks with a fixed count, which the compiler vectorises.
                if (buckets - from >= offset_block)
                    for (std::uint64_t b = 0; b < offset_block; ++b) sum += counts[b];
                else
                    for (std::uint64_t b = 0; b < buckets - from; ++b) sum += counts[b];
                part.block_sums[j] = sum;
            }
        }
    }, control);

    // Bucket b starts where the buckets before it end; within it, part p
    // writes after the parts before it. The block totals turn that into
    // independent blocks, so that even one shape's offsets are laid out on
    // every worker; the tables' sizes are known here.
    std::vector<OffsetBlock> blocks;
    std::vector<std::uint64_t> totals(S, 0);
    for (std::uint64_t s = 0; s < S; ++s) {
        const std::uint64_t count = (bucket_count(shapes[s]) + offset_block - 1) / offset_block;
        for (std::uint64_t j = 0; j < count; ++j) {
            blocks.push_back(OffsetBlock{static_cast<std::uint32_t>(s), j * offset_block, totals[s]});
            for (std::uint64_t p = first_part[s]; p < first_part[s + 1]; ++p) totals[s] += parts[p].block_sums[j];
        }
        // A table too large for its entries is refused in the pass below,
        // before anything is allocated for it.
        if (totals[s] > std::numeric_limits<std::uint32_t>::max()) continue;
        tables[s].starts.resize(bucket_count(shapes[s]) + 1);
        tables[s].starts.back() = static_cast<std::uint32_t>(totals[s]);
        // Left unwritten: the fill pass writes every entry, and maps the
        // pages on the workers.
        tables[s].positions.resize(totals[s]);
    }
    // The 2 MB spans of the tables' memory, numbered table by table, each
    // the part of an aligned 2 MB stretch that a table holds; item i of the
    // pass maps spans i, i + items, and so on, whole. A span's pages have
    // one page table, whose lock every fault in it takes: mapped a block's
    // run at a time, a small table had all workers fault in the same span
    // at once and queue on that lock, and on huge pages a span is one page.
    const auto span_range = [&](std::uint64_t s) {
        const auto at = reinterpret_cast<std::uintptr_t>(tables[s].positions.data());
        const std::uintptr_t bytes = tables[s].positions.size() * sizeof(std::uint32_t);
        return std::pair{at, at + bytes};
    };
    std::vector<std::uint64_t> spans_before(S + 1, 0);
    for (std::uint64_t s = 0; s < S; ++s) {
        const auto [from, to] = span_range(s);
        spans_before[s + 1] = spans_before[s] + (to == from ? 0 : (to - 1) / huge_page_bytes - from / huge_page_bytes + 1);
    }

    pool.parallel_for(blocks.size(), 1, [&](const Chunk& c) {
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            const OffsetBlock& block = blocks[i];
            const std::uint64_t s = block.shape;
            if (totals[s] > std::numeric_limits<std::uint32_t>::max())
                throw ResultTooLarge("the seed index needs more than 4294967295 positions in one table");
            Table& table = tables[s];
            const std::uint64_t n = std::min(offset_block, bucket_count(shapes[s]) - block.first_bucket);
            // The fill pass writes each part's windows all over the table,
            // so that its workers would fault on the same pages at once;
            // the pages are mapped here, a span by one worker. A table of
            // short keys has a block or two, so spans go round all items.
            for (std::uint64_t span = i; span < spans_before[S]; span += blocks.size()) {
                const auto owner = static_cast<std::uint64_t>(
                    std::upper_bound(spans_before.begin(), spans_before.end(), span) - spans_before.begin() - 1);
                const auto [from, to] = span_range(owner);
                const std::uintptr_t first = (from / huge_page_bytes + (span - spans_before[owner])) * huge_page_bytes;
                const std::uintptr_t begin = std::max(from, first);
                const std::uintptr_t end = std::min(to, first + huge_page_bytes);
                prefault_pages(reinterpret_cast<void*>(begin), end - begin);
            }
            // A strip of buckets at a time, whose counts in every part (96
            // runs of 256 bytes at most) stay in the first-level cache
            // between summing them and turning them into cursors.
            constexpr std::uint64_t strip = 64;
            std::uint64_t total = block.before;
            for (std::uint64_t from = block.first_bucket; from < block.first_bucket + n; from += strip) {
                const std::uint64_t m = std::min(strip, block.first_bucket + n - from);
                std::array<std::uint64_t, strip> sizes{};
                for (std::uint64_t p = first_part[s]; p < first_part[s + 1]; ++p) {
                    const std::uint32_t* counts = parts[p].counts + from;
                    // Fetched for writing: the loop below turns them into
                    // cursors, and a line read as shared costs a second round
                    // to the core that counted it.
                    for (std::uint64_t b = 0; b < m; b += 16) __builtin_prefetch(counts + b, 1);
                    for (std::uint64_t b = 0; b < m; ++b) sizes[b] += counts[b];
                }
                for (std::uint64_t b = 0; b < m; ++b) {
                    const std::uint64_t size = sizes[b];
                    sizes[b] = total;
                    table.starts[from + b] = static_cast<std::uint32_t>(total);
                    total += size;
                }
                for (std::uint64_t p = first_part[s]; p < first_part[s + 1]; ++p) {
                    std::uint32_t* counts = parts[p].counts + from;
                    for (std::uint64_t b = 0; b < m; ++b) {
                        const std::uint64_t c = counts[b];
                        counts[b] = static_cast<std::uint32_t>(sizes[b]);
                        sizes[b] += c;
                    }
                }
            }
            if (block.first_bucket != 0) continue;
            // The shape's first block also gathers its fallback windows.
            for (std::uint64_t p = first_part[s]; p < first_part[s + 1]; ++p)
                table.fallback.insert(table.fallback.end(), parts[p].fallback.begin(), parts[p].fallback.end());
            // Tables without fallback windows keep no bits: no look-up asks them.
            if (table.fallback.empty()) continue;
            table.fallback_bits.assign(words, 0);
            for (std::uint32_t x : table.fallback) table.fallback_bits[x >> 6] |= std::uint64_t{1} << (x & 63);
        }
    }, control);

    // Each part sorts its windows by key in a buffer of its worker's, which
    // stays in cache, and then copies its runs to the table in address
    // order: written straight to their cursors, every window was a miss on a
    // line that other parts' runs share. Each worker's cursors and buffer
    // are a region of one scratch buffer, sized once for the largest part:
    // grown part by part, each worker's own vectors took fresh pages a few
    // times per build, 4 kB at a time.
    std::uint64_t most_windows = 0;
    std::uint64_t most_buckets = 0;
    for (const Part& part : parts) {
        std::uint64_t windows = 0;
        for (const std::uint64_t sum : part.block_sums) windows += sum;
        most_windows = std::max(most_windows, windows);
        most_buckets = std::max(most_buckets, bucket_count(shapes[part.shape]));
    }
    const std::uint64_t region = most_buckets + most_windows;
    UnwrittenVector<std::uint32_t> scratch(std::max<std::size_t>(1, pool.size()) * region);
    pool.parallel_for(parts.size(), 1, [&](const Chunk& c) {
        std::uint32_t* const at = scratch.data() + c.worker * region;
        std::uint32_t* const into = at + most_buckets;
        for (std::uint64_t p = c.begin; p < c.end; ++p) {
            const Part& part = parts[p];
            const std::uint64_t buckets = bucket_count(shapes[part.shape]);
            // The part's share of a bucket ends where the next part's starts.
            const std::uint32_t* next =
                p + 1 < first_part[part.shape + 1] ? parts[p + 1].counts : tables[part.shape].starts.data() + 1;
            std::uint32_t n = 0;
            for (std::uint64_t b = 0; b < buckets; ++b) {
                at[b] = n;
                n += next[b] - part.counts[b];
            }
            std::vector<std::uint64_t> stream;
            for (std::uint64_t t = part.first_template; t < part.end_template; ++t) {
                if (c.stop->requested()) return;
                walk_windows(*set, repeats, rules, base_bits, t, shapes[part.shape], max_primer_length,
                             stream_of(t), stream,
                             [into, at](std::uint32_t key, std::uint32_t x) { into[at[key]++] = x; },
                             [](std::uint32_t) {});
            }
            std::uint32_t* positions = tables[part.shape].positions.data();
            for (std::uint64_t b = 0, from = 0; b < buckets; ++b)
                for (std::uint32_t* to = positions + part.counts[b]; from < at[b]; ++from) *to++ = into[from];
        }
    }, control);
}

void SeedIndex::interleave_bases(std::uint64_t t) {
    const std::uint64_t first = set->word_offsets[t];
    const std::uint64_t end = first + template_words(set->templates[t].length);
    std::uint64_t* out = bases_by_word.data();
    for (std::uint64_t w = first; w < end; ++w)
        for (unsigned b = 0; b < 4; ++b) out[4 * w + b] = base_bits[b][w];
}

SeedIndex::Sought SeedIndex::sought_of(const Primer& primer, const SeedPlan& plan) const {
    // A plan made for another length than the primer's would ask for tables
    // the index never built.
    if (plan.kind == 0 || plan.kind > 2 || plan.length > 64 || !planned[plan.kind][plan.length] ||
        primer.length != plan.length)
        throw std::invalid_argument("seed index: the plan was not given to the index");
    Sought sought;
    sought.primer = &primer;
    sought.planes = primer.planes;
    sought.length_mask = low_bits(static_cast<unsigned>(primer.length));
    sought.required = required_positions(rules.three_prime_mask, primer.length);
    return sought;
}

void SeedIndex::find(const Primer& primer, const SeedPlan& plan, std::uint32_t primer_index, std::vector<Match>& out,
                     bool force_portable) const {
    out.clear();
    const Sought sought = sought_of(primer, plan);
    const SeedLayout layout = seed_layout(primer.length, rules.max_mismatches, plan.kind);
    if (!force_portable && seed_look_up_has_bmi2())
        look_up_bmi2(sought, layout, primer_index, out);
    else
        look_up(sought, layout, primer_index, out);
    join_runs(out);
}

void SeedIndex::cover(const Primer& primer, const SeedPlan& plan, std::uint64_t* row, bool force_portable) const {
    const Sought sought = sought_of(primer, plan);
    const SeedLayout layout = seed_layout(primer.length, rules.max_mismatches, plan.kind);
    if (!force_portable && seed_look_up_has_bmi2())
        cover_bmi2(sought, layout, row);
    else
        cover_portable(sought, layout, row);
}

// The look-up body is inlined into both entry points, so that the BMI2 one
// compiles the same source for its processor.
template <bool Fast, bool Cover, typename Owner>
[[gnu::always_inline]] inline void SeedIndex::look_up_keys(const Sought& sought, const SeedLayout& layout,
                                                           std::uint32_t primer_index, std::vector<Match>* out,
                                                           std::uint64_t* row, const Owner* const owner) const {
    const Primer& primer = *sought.primer;
    const std::uint64_t length = primer.length;
    const std::uint64_t* const interleaved = bases_by_word.data();

    // Over large templates coverage takes candidates in two steps. The
    // first drops those whose template is already covered, without a
    // branch: a third to two thirds of them stop there at 1 to 3
    // mismatches, too mixed a stream for a branch to predict. The second
    // verifies the rest, also without a branch (about half of them pair at 0
    // mismatches), fetching the bases of a few candidates ahead, as each of
    // them needs its bases. A row is the OR of its templates' valid sites,
    // so neither the order nor the candidates that a covered bit would have
    // dropped sooner change a bit of it. A candidate waits as its site
    // start, which no longer depends on the entry, and its template. Bases
    // that stay in a core's cache have nothing to fetch ahead, and there the
    // two steps' extra work cost more than the branches they save: each
    // candidate is verified in place, as a site list's is.
    constexpr unsigned sift_batch = 64;
    constexpr unsigned settle_ahead = 8;
    std::array<std::uint32_t, 2 * sift_batch> pending_start;
    std::array<std::uint32_t, 2 * sift_batch> pending_template;
    unsigned pending = 0;
    // In locals: a store to the row could otherwise change them, for all
    // the compiler knows, and each candidate would read them again.
    const std::array<std::uint64_t, 4> planes = sought.planes;
    const std::uint64_t length_mask = sought.length_mask;
    const std::uint64_t required = sought.required;
    const std::uint64_t max_mismatches = rules.max_mismatches;
    const std::uint64_t max_n = rules.max_n;
    const RegionRule region_rule = rules.region_rule;
    const Placement* const places = placements.data();
    const auto settle = [&] __attribute__((always_inline)) {
        const bool n_limited = max_n < length;
        for (unsigned j = 0; j < pending; ++j) {
            if (j + settle_ahead < pending) {
                // The eight words that windows_at reads, on one or two lines.
                const std::uint64_t* w = interleaved + 4 * (pending_start[j + settle_ahead] >> 6);
                __builtin_prefetch(w);
                __builtin_prefetch(w + 7);
            }
            const std::uint64_t g = pending_start[j];
            const std::uint32_t t = pending_template[j];
            const Windows w = windows_at(interleaved, g);
            std::uint64_t pairing = 0;
            for (unsigned b = 0; b < 4; ++b) pairing |= w.base[b] & planes[b];
            const std::uint64_t mismatches = length_mask & ~pairing;
            const Placement& place = places[t];
            // A site that would begin before the template's position 0 has g
            // below its origin: s then wraps past every start range.
            const std::uint64_t s = g - place.origin;
            const StartRange range =
                start_range(place.length, Region{place.region_begin, place.region_end}, length, region_rule);
            const std::uint64_t n = w.base[0] & w.base[1] & w.base[2] & w.base[3] & length_mask;
            const bool valid = (static_cast<std::uint64_t>(std::popcount(mismatches)) <= max_mismatches) &
                               ((mismatches & required) == 0) & (s >= range.first) & (s < range.end) &
                               (!n_limited | (static_cast<std::uint64_t>(std::popcount(n)) <= max_n));
            row[t >> 6] |= std::uint64_t{valid} << (t & 63);
        }
        pending = 0;
    };
    // Keeps the candidates at xs whose template is not covered yet.
    const auto sift = [&](const std::uint32_t* xs, std::uint32_t count, std::uint64_t start)
                          __attribute__((always_inline)) {
        for (std::uint32_t j = 0; j < count;) {
            const std::uint32_t m = std::min(count - j, sift_batch);
            for (std::uint32_t i = 0; i < m; ++i) {
                const std::uint32_t x = xs[j + i];
                const std::uint32_t t = owner[x >> 6];
                pending_start[pending] = static_cast<std::uint32_t>(x - start);
                pending_template[pending] = t;
                pending += static_cast<unsigned>((x >= start) & (((row[t >> 6] >> (t & 63)) & 1u) == 0));
            }
            j += m;
            if (pending >= sift_batch) settle();
        }
    };

    std::array<const Table*, 64> entry_tables{};
    for (std::uint64_t e = 0; e < layout.count; ++e) {
        const KeyPlacement& key = layout.entries[e];
        const Table& table = tables[shape_slot[shape_id(shape_of(key))]];
        entry_tables[e] = &table;
        const std::uint64_t start = key.start;

        // The key's codes and their concrete bases, first block then second.
        std::array<std::uint8_t, max_key_bases> codes{};
        unsigned n = 0;
        std::uint64_t variants = 1;
        for (std::uint64_t rest = key.mask; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(rest));
            std::uint8_t code = 0;
            for (unsigned b = 0; b < 4; ++b) code |= static_cast<std::uint8_t>(((sought.planes[b] >> i) & 1u) << b);
            codes[n++] = code;
            variants *= static_cast<std::uint64_t>(std::popcount(code));
        }
        const bool degenerate = variants > 1;

        // Whether an earlier entry, or another bucket of this one, reports
        // the site at g.
        auto reported_elsewhere = [&](std::uint64_t g, std::uint64_t mismatches,
                                      const std::array<std::uint64_t, 4>& shared, bool bucket,
                                      std::uint32_t sought_key) __attribute__((always_inline)) {
            for (std::uint64_t j = 0; j < e; ++j) {
                const KeyPlacement& earlier = layout.entries[j];
                if ((mismatches & earlier.mask) == 0) return true;
                const auto& bits = entry_tables[j]->fallback_bits;
                if (bits.empty()) continue;
                const std::uint64_t y = g + earlier.start;
                if ((bits[y >> 6] >> (y & 63)) & 1u) return true;
            }
            if (bucket && degenerate) {
                std::uint32_t own = 0;
                for (std::uint64_t rest = key.mask; rest != 0; rest &= rest - 1) {
                    const auto i = static_cast<unsigned>(std::countr_zero(rest));
                    unsigned b = 0;
                    while (((shared[b] >> i) & 1u) == 0) ++b;
                    own = (own << 2) | b;
                }
                if (own != sought_key) return true;
            }
            return false;
        };

        // Verifies the site a candidate window points to and reports it when
        // this entry is the first to find it, or marks its template.
        auto verify = [&](std::uint32_t x, bool bucket, std::uint32_t sought_key) __attribute__((always_inline)) {
            if (x < start) return;
            // A covered template needs no further site: its check comes
            // before the window read, the candidate's costly load.
            std::uint32_t t = 0;
            if constexpr (Cover) {
                t = owner[x >> 6];
                if ((row[t >> 6] >> (t & 63)) & 1u) return;
            }
            const std::uint64_t g = x - start;
            const Windows w = windows_at(bases_by_word.data(), g);
            std::array<std::uint64_t, 4> shared{};
            std::uint64_t pairing = 0;
            for (unsigned b = 0; b < 4; ++b) {
                shared[b] = w.base[b] & sought.planes[b];
                pairing |= shared[b];
            }
            const std::uint64_t mismatches = sought.length_mask & ~pairing;
            if (static_cast<std::uint64_t>(std::popcount(mismatches)) > rules.max_mismatches) return;
            if ((mismatches & sought.required) != 0) return;
            if constexpr (!Cover) t = owner[x >> 6];
            const Placement& place = placements[t];
            const std::uint64_t local = x - place.origin;
            if (local < start) return;
            const std::uint64_t s = local - start;
            const StartRange range = start_range(place.length, Region{place.region_begin, place.region_end}, length,
                                                 rules.region_rule);
            if (s < range.first || s >= range.end) return;
            // Only the site list needs each site once: these tests leave out
            // repeats of a valid site, never its first report.
            if constexpr (!Cover)
                if (reported_elsewhere(g, mismatches, shared, bucket, sought_key)) return;
            // An N admits all four bases: its lanes are set in every window
            // already read, so the site's N count needs no read of its own.
            if (rules.max_n < length) {
                const std::uint64_t n = w.base[0] & w.base[1] & w.base[2] & w.base[3] & sought.length_mask;
                if (static_cast<std::uint64_t>(std::popcount(n)) > rules.max_n) return;
            }
            if constexpr (Cover)
                row[t >> 6] |= std::uint64_t{1} << (t & 63);
            else
                out->push_back(Match{primer_index, t, static_cast<std::uint32_t>(s), mismatches});
        };

        // Site lists wait on scattered reads: each key's bucket boundaries
        // and first positions, then each candidate's template and bases.
        // Keys are taken a batch at a time so that the buckets a few keys
        // ahead, and the template and bases of candidates a few places
        // ahead, are fetched while this one is verified. Only what is fetched
        // changes, never what is verified or in what order. Coverage
        // fetches only in its batches: in place, most of its candidates stop
        // at their template's bit, and fetching for them cost more than it
        // saved.
        constexpr bool fetch = !Cover;
        constexpr std::uint32_t near = 8;
        constexpr std::uint32_t far = 16;
        const std::uint64_t* const by_word = bases_by_word.data();
        auto verify_run = [&](const std::uint32_t* xs, std::uint32_t count, bool bucket, std::uint32_t sought_key)
                              __attribute__((always_inline)) {
            if constexpr (Cover) {
                if (cover_in_batches) {
                    sift(xs, count, start);
                    return;
                }
            }
            for (std::uint32_t j = 0; j < count; ++j) {
                if constexpr (fetch) {
                    if (j + far < count) __builtin_prefetch(owner + (xs[j + far] >> 6));
                    // The eight words that windows_at reads, on one or two lines.
                    if (j + near < count && xs[j + near] >= start) {
                        const std::uint64_t* w = by_word + 4 * ((xs[j + near] - start) >> 6);
                        __builtin_prefetch(w);
                        __builtin_prefetch(w + 7);
                    }
                }
                verify(xs[j], bucket, sought_key);
            }
        };

        // Concrete keys in ascending order: an odometer over the codes' bases.
        std::array<std::uint8_t, max_key_bases> digit{};
        for (unsigned i = 0; i < n; ++i) digit[i] = static_cast<std::uint8_t>(std::countr_zero(codes[i]));
        auto key_now = [&] {
            std::uint32_t k = 0;
            for (unsigned i = 0; i < n; ++i) k = (k << 2) | digit[i];
            return k;
        };
        // Whether there is a next key.
        auto advance = [&] {
            for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
                unsigned next = digit[i] + 1u;
                while (next < 4 && ((codes[i] >> next) & 1u) == 0) ++next;
                if (next < 4) {
                    digit[i] = static_cast<std::uint8_t>(next);
                    return true;
                }
                digit[i] = static_cast<std::uint8_t>(std::countr_zero(codes[i]));
            }
            return false;
        };
        const std::uint32_t* const starts = table.starts.data();
        const std::uint32_t* const positions = table.positions.data();
        auto verify_bucket = [&](std::uint32_t k) __attribute__((always_inline)) {
            verify_run(positions + starts[k], starts[k + 1] - starts[k], true, k);
        };
        if constexpr (fetch) {
            constexpr unsigned batch_keys = 32;
            constexpr unsigned bucket_near = 2;
            constexpr unsigned bucket_far = 4;
            std::array<std::uint32_t, batch_keys> keys{};
            for (bool more = true; more;) {
                unsigned count = 0;
                while (more && count < batch_keys) {
                    keys[count++] = key_now();
                    more = advance();
                }
                for (unsigned j = 0; j < count; ++j) {
                    if (j + bucket_far < count) __builtin_prefetch(starts + keys[j + bucket_far]);
                    if (j + bucket_near < count) __builtin_prefetch(positions + starts[keys[j + bucket_near]]);
                    verify_bucket(keys[j]);
                }
            }
        } else {
            do verify_bucket(key_now());
            while (advance());
        }
        verify_run(table.fallback.data(), static_cast<std::uint32_t>(table.fallback.size()), false, 0);
        // Each entry's waiting candidates are settled before the next
        // entry's are taken: the next entry's keys mostly point to the
        // templates this one covers.
        if constexpr (Cover) settle();
    }
}

template <bool Fast, bool Cover>
[[gnu::always_inline]] inline void SeedIndex::look_up_either(const Sought& sought, const SeedLayout& layout,
                                                             std::uint32_t primer_index, std::vector<Match>* out,
                                                             std::uint64_t* row) const {
    if (wide_template_of_word.empty())
        look_up_keys<Fast, Cover>(sought, layout, primer_index, out, row, narrow_template_of_word.data());
    else
        look_up_keys<Fast, Cover>(sought, layout, primer_index, out, row, wide_template_of_word.data());
}

void SeedIndex::look_up(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                        std::vector<Match>& out) const {
    look_up_either<false, false>(sought, layout, primer_index, &out, nullptr);
}

void SeedIndex::cover_portable(const Sought& sought, const SeedLayout& layout, std::uint64_t* row) const {
    look_up_either<false, true>(sought, layout, 0, nullptr, row);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("bmi2,popcnt")))
#endif
void SeedIndex::look_up_bmi2(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                             std::vector<Match>& out) const {
    look_up_either<true, false>(sought, layout, primer_index, &out, nullptr);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("bmi2,popcnt")))
#endif
void SeedIndex::cover_bmi2(const Sought& sought, const SeedLayout& layout, std::uint64_t* row) const {
    look_up_either<true, true>(sought, layout, 0, nullptr, row);
}

} // namespace keldra
