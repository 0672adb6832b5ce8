#include "search/template_set.hpp"

#include <algorithm>
#include <limits>
#include <string>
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

// The template's codes at [begin, end) as bytes.
std::string code_text(const Template& t, std::uint64_t begin, std::uint64_t end) {
    // A word of each plane at a time: this runs on the calling thread for
    // every template's region before a seeded search.
    std::string text(end - begin, '\0');
    for (std::uint64_t p = begin; p < end;) {
        const std::uint64_t w = p >> 6;
        const unsigned shift = static_cast<unsigned>(p & 63);
        const std::uint64_t stop = std::min(end, (w + 1) * 64);
        const std::uint64_t a = t.planes[0][w] >> shift, c = t.planes[1][w] >> shift;
        const std::uint64_t g = t.planes[2][w] >> shift, u = t.planes[3][w] >> shift;
        char* out = text.data() + (p - begin);
        for (std::uint64_t k = 0; k < stop - p; ++k)
            out[k] = static_cast<char>(((a >> k) & 1u) | (((c >> k) & 1u) << 1) | (((g >> k) & 1u) << 2) |
                                       (((u >> k) & 1u) << 3));
        p = stop;
    }
    return text;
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
    std::unordered_map<std::string, std::uint32_t> first;
    for (std::uint32_t t = 0; t < set.size(); ++t) {
        const Template& tmpl = set.templates[t];
        auto [it, inserted] = first.try_emplace(code_text(tmpl, tmpl.region.begin, tmpl.region.end), t);
        if (inserted) continue;
        if (repeats.is_copy.empty()) {
            repeats.copies.resize(set.size());
            repeats.is_copy.assign(set.size(), 0);
        }
        repeats.copies[it->second].push_back(t);
        repeats.is_copy[t] = 1;
    }
    return repeats;
}

StartRange start_range(std::uint64_t length, Region region, std::uint64_t n, RegionRule rule) {
    if (n - 1 >= length) return {};
    const std::uint64_t last = length - n + 1;
    const std::uint64_t b = region.begin;
    const std::uint64_t e = region.end;
    StartRange range;
    switch (rule) {
    case RegionRule::within:
        if (e - b < n) return {};
        range = {b, std::min(last, e - n + 1)};
        break;
    case RegionRule::overlap:
        if (b == e) return {};
        range = {b >= n ? b - n + 1 : 0, std::min(last, e)};
        break;
    default:
        range = {0, last};
        break;
    }
    if (range.first >= range.end) return {};
    return range;
}

std::uint64_t required_positions(std::uint64_t mask, std::uint64_t length) {
    const std::uint64_t k = std::min<std::uint64_t>(length, 64);
    std::uint64_t out = 0;
    for (std::uint64_t i = 0; i < k; ++i)
        if ((mask >> i) & 1u) out |= std::uint64_t{1} << (k - 1 - i);
    return out;
}

} // namespace keldra
