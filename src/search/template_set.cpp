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
}

// The template's base planes over its region, 64 positions at a time, each
// window masked to the region: two regions hold the same codes exactly when
// they are as long and these words agree. Comparing words instead of code
// bytes keeps this loop, which runs on the calling thread over every
// template's region before a seeded search, at a few words per 64 bases.
template <class Each>
bool region_words(const Template& t, Each&& each) {
    const std::uint64_t end = t.region.end;
    for (std::uint64_t p = t.region.begin; p < end; p += 64) {
        const std::uint64_t n = std::min<std::uint64_t>(64, end - p);
        const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        for (unsigned b = 0; b < 4; ++b)
            if (!each(Template::extract(t.planes[b], p) & mask)) return false;
    }
    return true;
}

std::uint64_t region_hash(const Template& t) {
    std::uint64_t h = (t.region.end - t.region.begin) * 0x9e3779b97f4a7c15ULL;
    region_words(t, [&](std::uint64_t w) {
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
        return true;
    });
    return h;
}

bool same_region(const Template& a, const Template& b) {
    if (a.region.end - a.region.begin != b.region.end - b.region.begin) return false;
    std::vector<std::uint64_t> words;
    region_words(a, [&](std::uint64_t w) {
        words.push_back(w);
        return true;
    });
    std::size_t i = 0;
    return region_words(b, [&](std::uint64_t w) { return words[i++] == w; });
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
    for (auto& bits : code_bits) bits.assign(words, 0);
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
    // Hash of a region's words to the first templates with it; templates
    // whose different regions share a hash are told apart word by word.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> first;
    first.reserve(set.size());
    for (std::uint32_t t = 0; t < set.size(); ++t) {
        const Template& tmpl = set.templates[t];
        std::vector<std::uint32_t>& same_hash = first[region_hash(tmpl)];
        const auto original = std::find_if(same_hash.begin(), same_hash.end(),
                                           [&](std::uint32_t f) { return same_region(set.templates[f], tmpl); });
        if (original == same_hash.end()) {
            same_hash.push_back(t);
            continue;
        }
        if (repeats.is_copy.empty()) {
            repeats.copies.resize(set.size());
            repeats.is_copy.assign(set.size(), 0);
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
