#include "candidates/merging.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "search/sites.hpp"

namespace keldra {

namespace {

Primer primer_of_text(const std::uint8_t* codes, std::uint64_t length, std::string_view name) {
    std::string text(length, '?');
    for (std::uint64_t i = 0; i < length; ++i) text[i] = base_symbol(codes[i]);
    return Primer(text, name);
}

#if defined(__SSE2__)
// Sixteen codes a step, one per byte of a vector: shifted left by 7 - b,
// bit b of every byte stands at the byte's top bit, which the byte mask
// gathers into sixteen bits of plane b. The last step reads the sixteen
// codes that end at the length, overlapping the one before, so that no byte
// past the primer is read; the overlap sets the same bits twice.
bool sixteen_codes(const std::uint8_t* codes, std::uint64_t at, Primer& primer) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + at));
    // A code is 1 to 15, so code - 1 (0 wraps to 255) is at most 14: what
    // is left of it after subtracting 14 with saturation must be 0.
    const __m128i over = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(14));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xffff) return false;
    primer.planes[0] |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(v, 7))) << at;
    primer.planes[1] |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(v, 6))) << at;
    primer.planes[2] |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(v, 5))) << at;
    primer.planes[3] |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(v, 4))) << at;
    return true;
}
#endif

// Leaders whose codes are fetched while an earlier one is converted; their
// offsets are fetched twice as far ahead.
constexpr std::uint64_t leader_fetch_ahead = 8;

} // namespace

Primer primer_of_codes(const std::uint8_t* codes, std::uint64_t length, std::string_view name) {
    Primer primer;
    if (length == 0 || length > max_primer_length) return primer_of_text(codes, length, name);
#if defined(__SSE2__)
    if (length >= 16) {
        for (std::uint64_t i = 0; i + 16 < length; i += 16)
            if (!sixteen_codes(codes, i, primer)) return primer_of_text(codes, length, name);
        if (!sixteen_codes(codes, length - 16, primer)) return primer_of_text(codes, length, name);
        primer.length = length;
        return primer;
    }
#endif
    // Eight codes a word, one per byte: every byte must be a code from 1 to
    // 15, and bit b of each byte gathers into eight bits of plane b. A short
    // last word is filled with A, whose bits past the length are cut below.
    for (std::uint64_t i = 0; i < length; i += 8) {
        const std::uint64_t n = std::min<std::uint64_t>(8, length - i);
        std::uint64_t word = each_byte;
        std::memcpy(&word, codes + i, n);
        const bool has_zero = ((word - each_byte) & ~word & (each_byte << 7)) != 0;
        if (has_zero || (word & (0xf0 * each_byte)) != 0) return primer_of_text(codes, length, name);
        for (unsigned b = 0; b < 4; ++b) primer.planes[b] |= code_bit_of_bytes(word, b) << i;
    }
    const std::uint64_t kept = length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    for (std::uint64_t& plane : primer.planes) plane &= kept;
    primer.length = length;
    return primer;
}

MergeResult merge_by_coverage(const CandidateSet& set, const ClusterSet& clusters, const TemplateSet& templates,
                              const MergeOptions& options, ThreadPool& pool, const Control& control) {
    if (options.batch == 0) throw std::invalid_argument("The batch has to be at least 1.");
    const std::uint64_t n = clusters.size();
    MergeResult result;
    result.merged.assign(n, 0);
    result.consensus_covered.assign(n, 0);
    result.leader_covered.assign(n, 0);

    std::vector<Primer> primers;
    for (std::uint64_t s = 0; s < n; s += options.batch) {
        const std::uint64_t m = std::min(options.batch, n - s);
        // Consensus primers first, then the leaders in the same order, so
        // row j and row m + j are the two sides of one cluster.
        primers.clear();
        primers.reserve(2 * m);
        for (std::uint64_t j = 0; j < m; ++j)
            primers.push_back(primer_of_codes(clusters.codes.data() + (s + j) * clusters.length, clusters.length,
                                              "consensus"));
        // The leaders lie anywhere in the candidate set, and each costs a
        // miss on its offset and another on its codes; fetched ahead, the
        // misses of several leaders overlap instead of coming one by one.
        const std::uint32_t* leaders = clusters.leader.data() + s;
        for (std::uint64_t j = 0; j < m; ++j) {
            if (j + 2 * leader_fetch_ahead < m) __builtin_prefetch(set.offsets.data() + leaders[j + 2 * leader_fetch_ahead]);
            if (j + leader_fetch_ahead < m) {
                const std::uint8_t* ahead = set.data(leaders[j + leader_fetch_ahead]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + clusters.length - 1);
            }
            const std::uint32_t leader = leaders[j];
            primers.push_back(primer_of_codes(set.data(leader), set.length(leader), "leader"));
        }
        const CoverageMatrix matrix =
            find_coverage(primers, templates, options.rules, pool, options.budget, {}, control, SearchMethod::automatic);
        for (std::uint64_t j = 0; j < m; ++j) {
            const auto consensus = static_cast<std::uint32_t>(matrix.count(j));
            const auto leader = static_cast<std::uint32_t>(matrix.count(m + j));
            result.consensus_covered[s + j] = consensus;
            result.leader_covered[s + j] = leader;
            if (leader < consensus) {
                result.merged[s + j] = 1;
                ++result.merged_count;
            }
        }
    }
    return result;
}

} // namespace keldra
