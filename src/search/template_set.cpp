#include "search/template_set.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>
#include <unordered_map>
#include <utility>

#include "core/errors.hpp"

namespace keldra {

namespace {

constexpr std::uint64_t max_count = std::numeric_limits<std::uint32_t>::max();

// Writes all of template t's words, its last, zero word included.
void fill_words(TemplateSet& set, std::uint64_t t) {
    const Template& tmpl = set.templates[t];
    const std::uint64_t offset = set.word_offsets[t];
    for (std::uint64_t w = 0; w <= tmpl.length / 64; ++w) {
        std::array<std::uint64_t, 4> base{};
        for (unsigned b = 0; b < 4; ++b) base[b] = tmpl.window(b, 64 * w);
        for (unsigned c = 1; c <= 15; ++c) {
            std::uint64_t bits = 0;
            for (unsigned b = 0; b < 4; ++b)
                if (c & (1u << b)) bits |= base[b];
            set.code_bits[c - 1][offset + w] = bits;
        }
    }
    for (auto& bits : set.code_bits) bits[offset + tmpl.length / 64 + 1] = 0;
}

// The base planes of template t over its region, 64 positions at a time,
// each window masked to the region: two regions hold the same codes exactly
// when they are as long and these words agree. They are read from the set's
// own A, C, G and T bitsets, which lie in template order in four buffers,
// rather than from each template's planes: this runs on the calling thread
// over every template's region before a seeded search, and the templates'
// own planes, scattered over the heap, cost it a cache miss or more each.
template <class Each>
bool region_words(const TemplateSet& set, std::uint64_t t, Each&& each) {
    const Region region = set.templates[t].region;
    const std::uint64_t base = set.global_position(t, 0);
    for (std::uint64_t p = region.begin; p < region.end; p += 64) {
        const std::uint64_t n = std::min<std::uint64_t>(64, region.end - p);
        const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        for (const unsigned code : {1u, 2u, 4u, 8u})
            if (!each(bit_window(set.code_bits[code - 1].data(), base + p) & mask)) return false;
    }
    return true;
}

// A hash of the region's length and of its words up to `limit` of them.
std::uint64_t region_hash(const TemplateSet& set, std::uint64_t t, std::uint64_t limit) {
    const Region region = set.templates[t].region;
    std::uint64_t h = (region.end - region.begin) * 0x9e3779b97f4a7c15ULL;
    std::uint64_t n = 0;
    region_words(set, t, [&](std::uint64_t w) {
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
        return ++n < limit;
    });
    return h;
}

// The region's first 128 positions (two words of each base plane): related
// templates mostly differ there already, so that only those whose heads
// agree with an earlier one's are hashed whole.
constexpr std::uint64_t head_words = 8;

bool same_region(const TemplateSet& set, std::uint64_t a, std::uint64_t b) {
    const Region ra = set.templates[a].region;
    const Region rb = set.templates[b].region;
    if (ra.end - ra.begin != rb.end - rb.begin) return false;
    const std::uint64_t from_a = set.global_position(a, ra.begin);
    const std::uint64_t from_b = set.global_position(b, rb.begin);
    for (std::uint64_t i = 0; i < ra.end - ra.begin; i += 64) {
        const std::uint64_t n = std::min<std::uint64_t>(64, ra.end - ra.begin - i);
        const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        for (const unsigned code : {1u, 2u, 4u, 8u}) {
            const std::uint64_t* bits = set.code_bits[code - 1].data();
            if (((bit_window(bits, from_a + i) ^ bit_window(bits, from_b + i)) & mask) != 0) return false;
        }
    }
    return true;
}

} // namespace

TemplateSet::TemplateSet(std::vector<Template> templates_, ThreadPool* pool, const Control& control)
    : templates(std::move(templates_)) {
    if (templates.size() > max_count) throw InvalidSequence("too many templates");
    word_offsets.reserve(templates.size());
    std::uint64_t words = 0;
    for (const Template& t : templates) {
        if (t.length > max_count) throw InvalidSequence("sequence '" + t.name + "' is too long to be searched");
        word_offsets.push_back(words);
        words += template_words(t.length);
    }
    for (auto& bits : code_bits) bits.resize(words);
    if (pool == nullptr) {
        for (std::uint64_t t = 0; t < templates.size(); ++t) fill_words(*this, t);
        return;
    }
    pool->parallel_for(templates.size(), 16, [this](const Chunk& c) {
        for (std::uint64_t t = c.begin; t < c.end; ++t) {
            if (c.stop->requested()) return;
            fill_words(*this, t);
        }
    }, control);
}

Repeats find_repeats(const TemplateSet& set, const SearchRules& rules) {
    Repeats repeats;
    if (rules.region_rule != RegionRule::within) return repeats;
    // Equal regions have equal heads and equal whole hashes; templates whose
    // different regions share them are told apart word by word. This runs
    // on the calling thread before every seeded search, and hashing every
    // region whole took it 2 to 5 ms on 5,000 templates of 2 kb.
    const std::uint64_t n = set.size();
    // The first template of each head, then of each whole hash among the
    // templates whose head an earlier one has; the first of a head is
    // hashed whole once a second template shares its head.
    std::unordered_map<std::uint64_t, std::uint32_t> by_head;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_whole;
    std::vector<std::uint8_t> hashed(n, 0);
    const auto same_whole_of = [&](std::uint32_t t) -> std::vector<std::uint32_t>& {
        hashed[t] = 1;
        return by_whole[region_hash(set, t, ~std::uint64_t{0})];
    };
    by_head.reserve(n);
    for (std::uint32_t t = 0; t < n; ++t) {
        const auto [head, first_of_head] = by_head.try_emplace(region_hash(set, t, head_words), t);
        if (first_of_head) continue;
        if (hashed[head->second] == 0) same_whole_of(head->second).push_back(head->second);
        std::vector<std::uint32_t>& same_whole = same_whole_of(t);
        const auto original = std::find_if(same_whole.begin(), same_whole.end(),
                                           [&](std::uint32_t f) { return same_region(set, f, t); });
        if (original == same_whole.end()) {
            same_whole.push_back(t);
            continue;
        }
        if (repeats.is_copy.empty()) {
            repeats.copies.resize(n);
            repeats.is_copy.assign(n, 0);
        }
        repeats.copies[*original].push_back(t);
        repeats.is_copy[t] = 1;
    }
    return repeats;
}

std::uint64_t required_positions(std::uint64_t mask, std::uint64_t length) {
    const std::uint64_t k = std::min<std::uint64_t>(length, 64);
    std::uint64_t out = 0;
    for (std::uint64_t i = 0; i < k; ++i)
        if ((mask >> i) & 1u) out |= std::uint64_t{1} << (k - 1 - i);
    return out;
}

} // namespace keldra
