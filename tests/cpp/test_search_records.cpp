// The template set, start ranges, required positions and repeated regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>

#include "core/errors.hpp"
#include "search/template_set.hpp"

using namespace keldra;

namespace {

TemplateSet make_set(const std::vector<std::pair<std::string, Region>>& texts) {
    std::vector<Template> templates;
    for (std::size_t i = 0; i < texts.size(); ++i)
        templates.emplace_back(texts[i].first, std::string("t").append(std::to_string(i)), texts[i].second);
    return TemplateSet(std::move(templates), nullptr, Control{});
}

} // namespace

TEST(SearchRecords, StartRange) {
    struct Row {
        std::uint64_t length;
        Region region;
        std::uint64_t primer;
        RegionRule rule;
        StartRange expected;
    };
    const Row rows[] = {
        {100, {0, 100}, 20, RegionRule::anywhere, {0, 81}},
        {100, {10, 40}, 20, RegionRule::within, {10, 21}},
        {100, {10, 25}, 20, RegionRule::within, {0, 0}},
        {100, {10, 30}, 20, RegionRule::within, {10, 11}},
        {100, {10, 40}, 20, RegionRule::overlap, {0, 40}},
        {100, {30, 30}, 20, RegionRule::overlap, {0, 0}},
        {100, {30, 31}, 20, RegionRule::overlap, {11, 31}},
        {100, {90, 100}, 20, RegionRule::overlap, {71, 81}},
        {100, {0, 100}, 101, RegionRule::anywhere, {0, 0}},
        {100, {0, 100}, 100, RegionRule::within, {0, 1}},
        {100, {0, 100}, 0, RegionRule::anywhere, {0, 0}},
        {0, {0, 0}, 1, RegionRule::anywhere, {0, 0}},
        {100, {5, 50}, 20, static_cast<RegionRule>(7), {0, 81}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(start_range(r.length, r.region, r.primer, r.rule), r.expected)
            << r.length << " " << r.region.begin << "-" << r.region.end << " " << r.primer << " "
            << static_cast<int>(r.rule);
}

TEST(SearchRecords, RequiredPositions) {
    EXPECT_EQ(required_positions(0b11, 20), (std::uint64_t{1} << 19) | (std::uint64_t{1} << 18));
    EXPECT_EQ(required_positions(~std::uint64_t{0}, 0), 0u);
    EXPECT_EQ(required_positions(1, 1), 1u);
    EXPECT_EQ(required_positions(0b100, 5), 0b100u);
    EXPECT_EQ(required_positions(~std::uint64_t{0} << 5, 5), 0u);  // bits at and above the length are ignored
    EXPECT_EQ(required_positions(1, 64), std::uint64_t{1} << 63);
    EXPECT_EQ(required_positions(std::uint64_t{1} << 63, 100), 1u);
    EXPECT_EQ(required_positions(~std::uint64_t{0}, 64), ~std::uint64_t{0});
}

TEST(SearchRecords, CodeBitsetsPerTemplate) {
    const std::string long_text = std::string(64, 'A') + "CGTNRY";
    const TemplateSet set = make_set({{"", {0, 0}}, {"ACGTN", {0, 5}}, {long_text, {0, 70}}});
    EXPECT_EQ(set.word_offsets, (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(set.word_count(), 7u);
    const auto bits = [&](char code) { return set.code_bits[base_mask(code) - 1]; };
    // The empty template owns two zero words.
    for (const auto& b : set.code_bits) EXPECT_EQ(b[0] | b[1], 0u);
    EXPECT_EQ(bits('A')[2], 0b10001u);  // A and N
    EXPECT_EQ(bits('N')[2], 0b11111u);
    EXPECT_EQ(bits('R')[2], 0b10101u);  // A, G and N pair with R
    EXPECT_EQ(bits('A')[3], 0u);        // the last word of every template stays zero
    EXPECT_EQ(bits('A')[4], ~std::uint64_t{0});
    EXPECT_EQ(bits('A')[5], 0b011000u);  // C G T N R Y from position 64: only N and R admit A
    EXPECT_EQ(bits('Y')[5], 0b101101u);  // C, T, N and Y share a base with Y; G and R do not
    EXPECT_EQ(bits('A')[6], 0u);
    EXPECT_EQ(set.global_position(2, 5), 64u * 4 + 5);
}

TEST(SearchRecords, ParallelFillMatchesSequential) {
    std::vector<Template> a;
    std::vector<Template> b;
    for (int i = 0; i < 50; ++i) {
        std::string text;
        for (int k = 0; k < 37 * i; ++k) text.push_back("ACGTNRYKMSWBDHV"[(k * 7 + i) % 15]);
        a.emplace_back(text, "a", Region{0, text.size()});
        b.emplace_back(text, "b", Region{0, text.size()});
    }
    ThreadPool pool(3);
    const TemplateSet sequential(std::move(a), nullptr, Control{});
    const TemplateSet parallel(std::move(b), &pool, Control{});
    EXPECT_EQ(sequential.code_bits, parallel.code_bits);
}

// Every word of every template against the rule, on memory that held other
// bits just before: the set's bitsets are not zeroed when allocated, so the
// fill alone must write each template's words, its last zero word included.
TEST(SearchRecords, EveryWordWrittenAtEveryThreadCount) {
    std::vector<std::string> texts;
    for (int i = 0; i < 70; ++i) {
        std::string text;
        for (int k = 0; k < 29 * i + (i % 3 == 0 ? 64 - 29 * i % 64 : 0); ++k)
            text.push_back("ACGTNRYKMSWBDHV"[(k * 11 + i) % 15]);
        texts.push_back(text);
    }
    for (const unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
        std::vector<Template> templates;
        std::uint64_t words = 0;
        for (const std::string& text : texts) {
            templates.emplace_back(text, "t", Region{0, text.size()});
            words += text.size() / 64 + 2;
        }
        {
            // Freed just before the set takes blocks of the same size.
            std::vector<std::vector<std::uint64_t>> dirty(15, std::vector<std::uint64_t>(words, ~std::uint64_t{0}));
            for (auto& d : dirty) asm volatile("" : : "g"(d.data()) : "memory");
        }
        std::optional<ThreadPool> pool;
        if (threads > 0) pool.emplace(threads);
        const TemplateSet set(std::move(templates), pool ? &*pool : nullptr, Control{});
        ASSERT_EQ(set.word_count(), words);
        for (std::size_t t = 0; t < texts.size(); ++t)
            for (std::uint64_t w = 0; w < texts[t].size() / 64 + 2; ++w)
                for (unsigned c = 1; c <= 15; ++c) {
                    std::uint64_t expected = 0;
                    for (std::uint64_t p = 64 * w; p < std::min<std::uint64_t>(64 * w + 64, texts[t].size()); ++p)
                        if ((base_mask(texts[t][p]) & c) != 0) expected |= std::uint64_t{1} << (p - 64 * w);
                    ASSERT_EQ(set.code_bits[c - 1][set.word_offsets[t] + w], expected)
                        << threads << " threads, template " << t << ", word " << w << ", code " << c;
                }
    }
}

TEST(SearchRecords, StoppedFillThrows) {
    std::vector<Template> templates(40, Template("ACGT", "t", Region{0, 4}));
    ThreadPool pool(2);
    std::atomic<bool> cancel{true};
    Control control;
    control.cancel = &cancel;
    EXPECT_THROW(TemplateSet(std::move(templates), &pool, control), Cancelled);
}

TEST(SearchRecords, RepeatsOnlyUnderWithin) {
    const TemplateSet set = make_set({{"GGACGTAC", {2, 6}},
                                      {"TACGTTTT", {1, 5}},
                                      {"ACGA", {0, 4}},
                                      {"CCCCACGT", {4, 8}},
                                      {"AAAA", {2, 2}},
                                      {"", {0, 0}}});
    SearchRules rules;
    rules.region_rule = RegionRule::within;
    const Repeats r = find_repeats(set, rules);
    ASSERT_EQ(r.is_copy, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(r.copies[0], (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(r.copies[4], (std::vector<std::uint32_t>{5}));  // two empty regions
    EXPECT_TRUE(r.copies[2].empty());
    for (RegionRule rule : {RegionRule::overlap, RegionRule::anywhere}) {
        rules.region_rule = rule;
        const Repeats none = find_repeats(set, rules);
        EXPECT_TRUE(none.copies.empty());
        EXPECT_TRUE(none.is_copy.empty());
    }
    rules.region_rule = RegionRule::within;
    EXPECT_TRUE(find_repeats(make_set({{"ACGT", {0, 4}}, {"ACGA", {0, 4}}}), rules).is_copy.empty());
}

// Regions that agree over their first 200 codes and differ only after them:
// each must be matched with the one whose region it repeats, not with the
// first template that shares its beginning.
TEST(SearchRecords, RepeatsThatShareALongBeginningAreToldApartToTheEnd) {
    std::mt19937_64 rng(41);
    std::string shared(200, 'A');
    for (char& c : shared) c = "ACGT"[rng() % 4];
    const std::string a = shared + "ACGTACGT", b = shared + "ACGTACGA", c = shared + "TTGTACGT";
    const TemplateSet set = make_set({{a, {0, a.size()}},
                                      {"G" + b, {1, b.size() + 1}},
                                      {c, {0, c.size()}},
                                      {b + "CC", {0, b.size()}},
                                      {"TT" + c, {2, c.size() + 2}},
                                      {a, {0, a.size() - 1}}});
    SearchRules rules;
    rules.region_rule = RegionRule::within;
    const Repeats r = find_repeats(set, rules);
    ASSERT_EQ(r.is_copy, (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 0}));
    EXPECT_TRUE(r.copies[0].empty());
    EXPECT_EQ(r.copies[1], (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(r.copies[2], (std::vector<std::uint32_t>{4}));
}

// Regions of a few hundred codes at every alignment to the 64-bit words,
// copied whole, changed in one code at either end, or cut one code short;
// the repeats must be those a comparison of the region texts gives.
TEST(SearchRecords, RepeatsAtAnyWordAlignmentEqualTheRegionTexts) {
    std::mt19937_64 rng(23);
    const auto random_codes = [&](std::size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGTACGTACGTRYN"[rng() % 15];
        return s;
    };
    std::vector<std::string> cores = {random_codes(300), random_codes(129), random_codes(64)};
    std::vector<std::pair<std::string, Region>> texts;
    for (int t = 0; t < 60; ++t) {
        std::string core = cores[rng() % cores.size()];
        switch (rng() % 4) {
        case 0: core.back() = core.back() == 'A' ? 'C' : 'A'; break;
        case 1: core.front() = core.front() == 'A' ? 'C' : 'A'; break;
        case 2: core.pop_back(); break;
        default: break;
        }
        const std::string head = random_codes(rng() % 130), tail = random_codes(rng() % 70);
        texts.push_back({head + core + tail, Region{head.size(), head.size() + core.size()}});
    }
    std::vector<std::uint8_t> is_copy(texts.size(), 0);
    std::vector<std::vector<std::uint32_t>> copies(texts.size());
    for (std::uint32_t t = 0; t < texts.size(); ++t) {
        const auto region = [&](std::uint32_t i) {
            return texts[i].first.substr(texts[i].second.begin, texts[i].second.end - texts[i].second.begin);
        };
        for (std::uint32_t first = 0; first < t; ++first)
            if (!is_copy[first] && region(first) == region(t)) {
                is_copy[t] = 1;
                copies[first].push_back(t);
                break;
            }
    }
    SearchRules rules;
    rules.region_rule = RegionRule::within;
    const Repeats r = find_repeats(make_set(texts), rules);
    ASSERT_GT(std::count(is_copy.begin(), is_copy.end(), 1), 10);
    EXPECT_EQ(r.is_copy, is_copy);
    EXPECT_EQ(r.copies, copies);
}
