#pragma once
// Distinct candidate primers of a set of templates: every window of the
// allowed lengths and starts, within a degeneracy limit, merged across
// templates, optionally filtered by four string properties.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"

namespace keldra {

struct CandidateTemplate {
    std::string_view sequence;  // kept alive by the caller for the call
    Region region;
};

struct EnumerationOptions {
    static constexpr double open_low = -std::numeric_limits<double>::infinity();
    static constexpr double open_high = std::numeric_limits<double>::infinity();

    std::uint64_t min_length = 0;
    std::uint64_t max_length = 0;
    RegionRule region_rule = RegionRule::anywhere;
    std::uint64_t max_degeneracy = std::numeric_limits<std::uint64_t>::max();
    double gc_ratio_min = open_low, gc_ratio_max = open_high;
    double gc_clamp_min = open_low, gc_clamp_max = open_high;
    double runs_min = open_low, runs_max = open_high;
    double repeats_min = open_low, repeats_max = open_high;
    std::uint64_t block_templates = 256;
};

struct CandidateSet {
    std::vector<std::uint8_t> codes;                 // all candidates, concatenated
    std::vector<std::uint64_t> offsets{0};           // one more than candidates
    std::vector<std::uint32_t> first_template;
    std::vector<std::uint32_t> position;
    std::vector<std::uint32_t> template_count;
    std::uint64_t windows = 0;                       // looked at, before the degeneracy limit
    std::uint64_t distinct = 0;                      // within the limit, before the property filter

    std::uint64_t size() const { return offsets.size() - 1; }
    std::uint64_t length(std::uint64_t i) const { return offsets[i + 1] - offsets[i]; }
    const std::uint8_t* data(std::uint64_t i) const { return codes.data() + offsets[i]; }
    std::string sequence(std::uint64_t i) const;
};

// Where a window's record and entry go; the result does not depend on it.
std::uint64_t window_hash(const std::uint8_t* codes, std::uint64_t length);
// The hashes of the windows of ascending `lengths` at `codes`, each equal to
// window_hash's, into `hashes`.
void window_hashes(const std::uint8_t* codes, std::span<const std::uint32_t> lengths, std::uint64_t* hashes);
// How `four_start_hashes` computes: one window at a time, on the 256-bit
// unit with AVX2, or there with AVX-512's 64-bit multiply.
enum class HashUnit : std::uint8_t { plain, avx2, avx512 };
bool has_hash_unit(HashUnit unit);  // whether this processor has it
HashUnit hash_unit();               // the fastest that it has
// The hashes of the windows of every length from `min_length` to
// `max_length` at each of the four starts `codes` to `codes` + 3: the hash
// of length L at start j into `hashes`[4 (L - `min_length`) + j], on a unit
// that the processor has. The codes up to `codes` + 3 + `max_length` must
// be readable.
void four_start_hashes(const std::uint8_t* codes, std::uint32_t min_length, std::uint32_t max_length,
                       std::uint64_t* hashes, HashUnit unit);

// A template's codes at two bits a base, four to a byte (A, C, G, T as 0
// to 3, any other code as 0), with room after them for a word read at any
// base; and whether two windows of such texts hold the same bases, for
// windows of plain bases only.
std::vector<std::uint8_t> packed_bases(const std::vector<std::uint8_t>& codes);
bool same_packed(const std::uint8_t* a, std::uint64_t a_start, const std::uint8_t* b, std::uint64_t b_start,
                 std::uint32_t length);

CandidateSet enumerate_candidates(std::span<const CandidateTemplate> templates, const EnumerationOptions& options,
                                  ThreadPool& pool, const Control& control);

} // namespace keldra
