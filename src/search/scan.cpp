#include "search/scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/per_worker.hpp"

namespace keldra {

namespace {

// Candidate starts of one step in one 64-bit word.
struct Lanes64 {
    using V = std::uint64_t;
    static V ones() { return ~V{0}; }
    static V zero() { return 0; }
    static V and_(V a, V b) { return a & b; }
    static V xor_(V a, V b) { return a ^ b; }
    static V or_(V a, V b) { return a | b; }
    static V andnot(V a, V b) { return a & ~b; }  // a without b
    static V not_(V a) { return ~a; }
    static bool any(V a) { return a != 0; }
    static V window(const std::uint64_t* words, std::uint64_t pos) { return bit_window(words, pos); }
};

// Candidate starts of one step in two 64-bit lanes: starts s to s + 63 low,
// s + 64 to s + 127 high.
#if defined(__SSE2__)
struct Lanes128 {
    using V = __m128i;
    static V ones() { return _mm_set1_epi32(-1); }
    static V zero() { return _mm_setzero_si128(); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V andnot(V a, V b) { return _mm_andnot_si128(b, a); }
    static V not_(V a) { return _mm_xor_si128(a, ones()); }
    static bool any(V a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, zero())) != 0xffff; }
    static std::uint64_t low_lane(V a) { return static_cast<std::uint64_t>(_mm_cvtsi128_si64(a)); }
    static std::uint64_t high_lane(V a) { return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a))); }

    // The windows of the primer positions in block after block of 128
    // starts: each block moves a window by two words and keeps its shift,
    // so the addresses and shift counts are worked out once per scan, not
    // once per block. Arrays of plain words, so that a window costs its two
    // loads, two shifts and an OR and no address arithmetic. The windows at
    // pos and pos + 64 come from words w..w+2; a shift by 64 gives 0, so
    // aligned positions need no branch.
    struct Fixed {
        std::array<const std::uint64_t*, 64> words;
        std::array<std::uint64_t, 64> right;
        std::array<std::uint64_t, 64> left;

        void set(std::size_t j, const std::uint64_t* bits, std::uint64_t pos) {
            words[j] = bits + (pos >> 6);
            right[j] = pos & 63;
            left[j] = 64 - right[j];
        }
        V window(std::size_t j, std::uint64_t moved_words) const {
            const std::uint64_t* w = words[j] + moved_words;
            const V low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
            const V high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
            return _mm_or_si128(_mm_srl_epi64(low, _mm_cvtsi64_si128(static_cast<long long>(right[j]))),
                                _mm_sll_epi64(high, _mm_cvtsi64_si128(static_cast<long long>(left[j]))));
        }
    };
};
#else
// Processors without SSE2 run the same steps on a pair of words.
struct Lanes128 {
    struct V {
        std::uint64_t low, high;
    };
    static V ones() { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }
    static V zero() { return {0, 0}; }
    static V and_(V a, V b) { return {a.low & b.low, a.high & b.high}; }
    static V xor_(V a, V b) { return {a.low ^ b.low, a.high ^ b.high}; }
    static V or_(V a, V b) { return {a.low | b.low, a.high | b.high}; }
    static V andnot(V a, V b) { return {a.low & ~b.low, a.high & ~b.high}; }
    static V not_(V a) { return {~a.low, ~a.high}; }
    static bool any(V a) { return (a.low | a.high) != 0; }
    static std::uint64_t low_lane(V a) { return a.low; }
    static std::uint64_t high_lane(V a) { return a.high; }

    struct Fixed {
        std::array<const std::uint64_t*, 64> words;
        std::array<std::uint64_t, 64> shift;

        void set(std::size_t j, const std::uint64_t* bits, std::uint64_t pos) {
            words[j] = bits + (pos >> 6);
            shift[j] = pos & 63;
        }
        V window(std::size_t j, std::uint64_t moved_words) const {
            return {bit_window(words[j] + moved_words, shift[j]), bit_window(words[j] + moved_words, shift[j] + 64)};
        }
    };
};
#endif

// What one kernel call reads: the bitset of each primer position's code at
// the template's offset, in visiting order.
struct Plan {
    std::array<const std::uint64_t*, 64> bits{};
    const std::uint8_t* positions = nullptr;
    unsigned length = 0;
    unsigned required = 0;
    std::uint64_t limit = 0;
};

// The surviving starts of one step: the required positions AND-ed, then the
// others counted in Bits bit planes that start 2^Bits - 1 - limit below the
// wrap, so that a lane's carry out of the top plane means "over the limit".
// `window(j)` reads the window of the j-th position in visiting order. The
// counted positions go in groups of four, each group followed by the test
// for survivors: a step costs the windows and the counter, little more.
template <class L, unsigned Bits, class Window>
[[gnu::always_inline]] inline typename L::V step(const Plan& plan, typename L::V c, Window&& window) {
    using V = typename L::V;
    std::size_t j = 0;
    for (; j < plan.required; ++j) c = L::and_(c, window(j));
    if (!L::any(c) || plan.required == plan.length) return c;
    if constexpr (Bits == 0) {
        for (; j < plan.length; ++j) {
            c = L::and_(c, window(j));
            if ((j & 3) == 3 && !L::any(c)) return c;
        }
        return c;
    } else {
        constexpr std::uint64_t top = (std::uint64_t{1} << Bits) - 1;
        const std::uint64_t begin = top - plan.limit;
        V planes[Bits];
        for (unsigned b = 0; b < Bits; ++b) planes[b] = ((begin >> b) & 1u) ? L::ones() : L::zero();
        V over = L::zero();
        const auto count = [&](std::size_t i) [[gnu::always_inline]] {
            V carry = L::not_(window(i));
            for (unsigned b = 0; b < Bits; ++b) {
                const V t = L::and_(planes[b], carry);
                planes[b] = L::xor_(planes[b], carry);
                carry = t;
            }
            over = L::or_(over, carry);
        };
        // Survivors only shrink, so testing them at the ends of the groups
        // of order indices 4k to 4k + 3 drops nothing.
        for (;;) {
            const std::size_t group_end = std::min<std::size_t>(plan.length, (j | 3u) + 1);
            if (group_end - j == 4) {
                count(j);
                count(j + 1);
                count(j + 2);
                count(j + 3);
                j += 4;
            } else {
                for (; j < group_end; ++j) count(j);
            }
            if (j == plan.length) return L::andnot(c, over);
            if (!L::any(L::andnot(c, over))) return L::zero();
        }
    }
}

// The template's A, C, G and T planes as the set holds them: the set's
// bitset of a single base is that base's plane, and the kernel has just read
// these words, where the template's own planes lie elsewhere in memory and
// cost each site a few cache misses. An N admits all four bases, so the N
// positions are the AND of the four.
struct BasePlanes {
    std::array<const std::uint64_t*, 4> words{};

    BasePlanes(const TemplateSet& set, std::uint64_t t) {
        for (unsigned b = 0; b < 4; ++b) words[b] = set.code_bits[(1u << b) - 1].data() + set.word_offsets[t];
    }
};

// Appends the sites of the starts in `lanes` (bit k: start s + k), lowest first.
void emit(std::uint64_t lanes, std::uint64_t s, const Primer& primer, const BasePlanes& bases,
          const SearchRules& rules, std::uint64_t head, std::vector<Match>& out) {
    const std::uint64_t length_mask = primer.length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << primer.length) - 1;
    const bool count_n = rules.max_n < primer.length;
    for (; lanes != 0; lanes &= lanes - 1) {
        const std::uint64_t p = s + static_cast<unsigned>(std::countr_zero(lanes));
        std::uint64_t pairing = 0;
        std::uint64_t n = ~std::uint64_t{0};
        for (unsigned b = 0; b < 4; ++b) {
            const std::uint64_t w = bit_window(bases.words[b], p);
            pairing |= w & primer.planes[b];
            n &= w;
        }
        n &= length_mask;
        if (count_n && n != 0 && static_cast<std::uint64_t>(std::popcount(n)) > rules.max_n) continue;
        out.push_back(Match{static_cast<std::uint32_t>(head), static_cast<std::uint32_t>(head >> 32),
                            static_cast<std::uint32_t>(p), ~pairing & length_mask});
    }
}

template <bool Wide, unsigned Bits>
void kernel(const Primer& primer, const ScanPrimer& sp, const TemplateSet& set, std::uint64_t t,
            const SearchRules& rules, std::uint64_t head, std::vector<Match>& out) {
    const Template& tmpl = set.templates.at(t);
    const StartRange range = start_range(tmpl.length, tmpl.region, sp.length, rules.region_rule);
    if (range.first >= range.end) return;
    Plan plan;
    plan.positions = sp.order.data();
    plan.length = static_cast<unsigned>(sp.length);
    plan.required = static_cast<unsigned>(sp.required);
    plan.limit = sp.limit;
    const std::uint64_t offset = set.word_offsets[t];
    const BasePlanes bases(set, t);
    for (unsigned j = 0; j < plan.length; ++j) {
        const std::uint8_t code = sp.codes[sp.order[j]];
        if (code == 0 || code > 15) throw std::out_of_range("primer base code");
        plan.bits[j] = set.code_bits[code - 1].data() + offset;
    }
    std::uint64_t s = range.first;
    if constexpr (Wide) {
        Lanes128::Fixed at;
        for (unsigned j = 0; j < plan.length; ++j) at.set(j, plan.bits[j], s + plan.positions[j]);
        for (std::uint64_t moved = 0; s + 128 <= range.end; s += 128, moved += 2) {
            const Lanes128::V c = step<Lanes128, Bits>(
                plan, Lanes128::ones(), [&](std::size_t j) [[gnu::always_inline]] { return at.window(j, moved); });
            if (!Lanes128::any(c)) continue;
            emit(Lanes128::low_lane(c), s, primer, bases, rules, head, out);
            emit(Lanes128::high_lane(c), s + 64, primer, bases, rules, head, out);
        }
    }
    for (; s < range.end; s += 64) {
        const std::uint64_t left = range.end - s;
        const std::uint64_t first = left < 64 ? (std::uint64_t{1} << left) - 1 : ~std::uint64_t{0};
        const std::uint64_t c = step<Lanes64, Bits>(plan, first, [&](std::size_t j) [[gnu::always_inline]] {
            return Lanes64::window(plan.bits[j], s + plan.positions[j]);
        });
        if (c != 0) emit(c, s, primer, bases, rules, head, out);
    }
}

template <bool Wide>
constexpr std::array<ScanKernelFn, 8> kernel_table = {&kernel<Wide, 0>, &kernel<Wide, 1>, &kernel<Wide, 2>,
                                                      &kernel<Wide, 3>, &kernel<Wide, 4>, &kernel<Wide, 5>,
                                                      &kernel<Wide, 6>, &kernel<Wide, 7>};

std::uint64_t site_head(std::uint32_t primer, std::uint32_t tmpl) {
    return std::uint64_t{primer} | (std::uint64_t{tmpl} << 32);
}

} // namespace

bool scan_kernel_available(ScanKernel kernel) { return kernel != ScanKernel::wide; }

ScanKernel best_scan_kernel() { return ScanKernel::sse2; }

ScanKernel resolve_kernel(ScanKernel kernel) {
    if (kernel == ScanKernel::automatic || kernel == ScanKernel::sse2) return ScanKernel::sse2;
    if (kernel == ScanKernel::wide) throw std::invalid_argument("this processor cannot run the scan kernel");
    return kernel;
}

unsigned counter_width(std::uint64_t limit) {
    // Limits never exceed 64 (the longest primer); wider ones share the 7-bit counter.
    return std::min(static_cast<unsigned>(std::bit_width(limit)), 7u);
}

ScanKernelFn pick_kernel(ScanKernel resolved, std::uint64_t limit) {
    const unsigned w = counter_width(limit);
    return resolved == ScanKernel::sse2 ? kernel_table<true>[w] : kernel_table<false>[w];
}

ScanPrimer prepare_scan_primer(const Primer& primer, const SearchRules& rules) {
    ScanPrimer sp;
    sp.length = primer.length;
    sp.limit = std::min(primer.length, rules.max_mismatches);
    const std::uint64_t required = required_positions(rules.three_prime_mask, primer.length);
    std::uint64_t n = 0;
    for (const bool want : {true, false})
        for (std::uint64_t p = primer.length; p-- > 0;)
            if ((((required >> p) & 1u) != 0) == want) sp.order[n++] = static_cast<std::uint8_t>(p);
    sp.required = static_cast<std::uint64_t>(std::popcount(required));
    for (std::uint64_t i = 0; i < primer.length; ++i) sp.codes[i] = primer.at(i);
    return sp;
}

void scan_templates(const Primer& primer, std::span<const std::uint32_t> templates, const TemplateSet& set,
                    const SearchRules& rules, ThreadPool& pool, const SiteCallback& callback, const Control& control,
                    ScanKernel kernel) {
    const ScanPrimer sp = prepare_scan_primer(primer, rules);
    const ScanKernelFn run = pick_kernel(resolve_kernel(kernel), sp.limit);
    PerWorker<std::vector<Match>> found(pool.size());
    pool.parallel_for(templates.size(), 16, [&](const Chunk& c) {
        std::vector<Match>& sites = found[c.worker];
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            if (c.stop->requested()) return;
            sites.clear();
            run(primer, sp, set, templates[i], rules, site_head(0, templates[i]), sites);
            if (!sites.empty()) callback(c.worker, sites);
        }
    }, control);
}

void scan_pairs(std::span<const Primer> primers, std::span<const PrimerTemplate> pairs, const TemplateSet& set,
                const SearchRules& rules, ThreadPool& pool, const PairCallback& callback, const Control& control,
                ScanKernel kernel) {
    const ScanKernel k = resolve_kernel(kernel);
    struct Cached {
        ScanPrimer primer;
        std::uint32_t index = 4294967295u;
    };
    PerWorker<std::vector<Match>> found(pool.size());
    PerWorker<Cached> cache(pool.size());
    pool.parallel_for(pairs.size(), 16, [&](const Chunk& c) {
        std::vector<Match>& sites = found[c.worker];
        Cached& cached = cache[c.worker];
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            if (c.stop->requested()) return;
            const PrimerTemplate pair = pairs[i];
            if (cached.index != pair.primer_index) {
                cached.primer = prepare_scan_primer(primers[pair.primer_index], rules);
                cached.index = pair.primer_index;
            }
            sites.clear();
            pick_kernel(k, cached.primer.limit)(primers[pair.primer_index], cached.primer, set, pair.template_index,
                                                rules, site_head(pair.primer_index, pair.template_index), sites);
            if (!sites.empty()) callback(c.worker, i, sites);
        }
    }, control);
}

void scan_selected(std::span<const Primer> primers, std::span<const std::uint32_t> selected, const TemplateSet& set,
                   const SearchRules& rules, ThreadPool& pool, const SiteCallback& callback, const Control& control,
                   ScanKernel kernel) {
    const ScanKernel k = resolve_kernel(kernel);
    std::vector<ScanPrimer> prepared;
    prepared.reserve(selected.size());
    for (std::uint32_t p : selected) prepared.push_back(prepare_scan_primer(primers[p], rules));
    const std::uint64_t T = set.size();
    const std::uint64_t blocks = (T + 63) / 64;
    const std::uint64_t jobs = selected.size() * blocks;
    const std::uint64_t spread = 64 * pool.size();
    const std::uint64_t chunk = jobs >= spread ? std::min<std::uint64_t>(jobs / spread, 16) : 1;
    PerWorker<std::vector<Match>> found(pool.size());
    pool.parallel_for(jobs, chunk, [&](const Chunk& c) {
        std::vector<Match>& sites = found[c.worker];
        for (std::uint64_t j = c.begin; j < c.end; ++j) {
            const std::uint64_t listed = j / blocks;
            const std::uint32_t p = selected[listed];
            const ScanPrimer& sp = prepared[listed];
            const ScanKernelFn run = pick_kernel(k, sp.limit);
            const std::uint64_t first = 64 * (j % blocks);
            const std::uint64_t end = std::min(first + 64, T);
            for (std::uint64_t t = first; t < end; ++t) {
                if (c.stop->requested()) return;
                sites.clear();
                run(primers[p], sp, set, t, rules, site_head(p, static_cast<std::uint32_t>(t)), sites);
                if (!sites.empty()) callback(c.worker, sites);
            }
        }
    }, control);
}

} // namespace keldra
