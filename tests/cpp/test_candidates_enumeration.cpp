#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "candidates/enumeration.hpp"
#include "candidates_test_data.hpp"
#include "core/errors.hpp"
#include "core/string_properties.hpp"
#include "core/thread_pool.hpp"
#include "register_state.hpp"

using namespace keldra;

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();

struct Input {
    std::vector<std::string> texts;
    std::vector<Region> regions;

    std::vector<CandidateTemplate> views() const {
        std::vector<CandidateTemplate> out;
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], regions[i]});
        return out;
    }
};

Input whole(std::vector<std::string> texts) {
    Input in{std::move(texts), {}};
    for (const auto& t : in.texts) in.regions.push_back({0, t.size()});
    return in;
}

EnumerationOptions lengths(std::uint64_t lo, std::uint64_t hi, RegionRule rule = RegionRule::anywhere) {
    EnumerationOptions o;
    o.min_length = lo;
    o.max_length = hi;
    o.region_rule = rule;
    return o;
}

CandidateSet run(const Input& in, const EnumerationOptions& o, unsigned threads = 2) {
    ThreadPool pool(threads);
    const Control control;
    return enumerate_candidates(in.views(), o, pool, control);
}

// The rule's meaning, independent of the start table of the code.
bool allowed(std::uint64_t s, std::uint64_t length, Region r, RegionRule rule) {
    switch (rule) {
    case RegionRule::within: return s >= r.begin && s + length <= r.end;
    case RegionRule::overlap: return r.begin < r.end && s < r.end && s + length > r.begin;
    default: return true;
    }
}

bool passes(const std::string& text, const EnumerationOptions& o) {
    const StringProperties p = string_properties(text, text);
    const auto in = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    return in(p.gc_ratio, o.gc_ratio_min, o.gc_ratio_max) &&
           in(static_cast<double>(p.gc_clamp), o.gc_clamp_min, o.gc_clamp_max) &&
           in(static_cast<double>(p.runs), o.runs_min, o.runs_max) &&
           in(static_cast<double>(p.repeats), o.repeats_min, o.repeats_max);
}

std::string text_of(const std::string& codes) {
    std::string t;
    for (char c : codes) t += base_symbol(static_cast<std::uint8_t>(c));
    return t;
}

// Brute force: every window into a map from its codes to where it was seen.
CandidateSet oracle(const Input& in, const EnumerationOptions& o) {
    struct Seen {
        std::uint32_t first, position;
        std::set<std::uint32_t> templates;
    };
    std::map<std::string, Seen> seen;
    CandidateSet out;
    for (std::uint32_t g = 0; g < in.texts.size(); ++g) {
        const std::vector<std::uint8_t> codes = base_masks(in.texts[g], "t");
        const std::string bytes(codes.begin(), codes.end());
        for (std::uint64_t length = o.min_length; length <= o.max_length && length <= codes.size(); ++length)
            for (std::uint64_t s = 0; s + length <= codes.size(); ++s) {
                if (!allowed(s, length, in.regions[g], o.region_rule)) continue;
                ++out.windows;
                long double d = 1;
                for (std::uint64_t k = s; k < s + length; ++k) d *= std::popcount(codes[k]);
                if (o.max_degeneracy != no_limit && d > static_cast<long double>(o.max_degeneracy)) continue;
                auto [it, fresh] = seen.try_emplace(bytes.substr(s, length), Seen{g, static_cast<std::uint32_t>(s), {}});
                it->second.templates.insert(g);
            }
    }
    out.distinct = seen.size();
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t, std::string, std::uint32_t>> rows;
    for (const auto& [codes, where] : seen)
        if (passes(text_of(codes), o))
            rows.emplace_back(where.first, where.position, codes.size(), codes,
                              static_cast<std::uint32_t>(where.templates.size()));
    std::sort(rows.begin(), rows.end());
    for (const auto& [first, position, length, codes, count] : rows) {
        out.codes.insert(out.codes.end(), codes.begin(), codes.end());
        out.offsets.push_back(out.codes.size());
        out.first_template.push_back(first);
        out.position.push_back(position);
        out.template_count.push_back(count);
    }
    return out;
}

void expect_same(const CandidateSet& got, const CandidateSet& want, const std::string& what) {
    EXPECT_EQ(got.windows, want.windows) << what;
    EXPECT_EQ(got.distinct, want.distinct) << what;
    ASSERT_EQ(got.offsets, want.offsets) << what;
    EXPECT_EQ(got.codes, want.codes) << what;
    EXPECT_EQ(got.first_template, want.first_template) << what;
    EXPECT_EQ(got.position, want.position) << what;
    EXPECT_EQ(got.template_count, want.template_count) << what;
}

Input random_input(std::uint32_t seed) {
    fixtures::Divergence d;
    d.substitution = 0.08;
    d.ambiguity = 0.01;
    d.n_run = 0.002;
    Input in{fixtures::related_templates(24, 1500, d, seed), {}};
    std::mt19937 rng(seed);
    for (const auto& t : in.texts) {
        const std::uint64_t n = t.size();
        switch (rng() % 6) {
        case 0: in.regions.push_back({n / 2, n / 3}); break;           // end before begin
        case 1: in.regions.push_back({n / 4, n + 5}); break;           // end past the text
        case 2: in.regions.push_back({n / 3, n / 3 + 11}); break;      // shorter than some lengths
        default: in.regions.push_back({rng() % 50, n - rng() % 50}); break;
        }
    }
    return in;
}

} // namespace

TEST(EnumerationOracle, ThreadsAndBlocksGiveTheBruteForceResult) {
    const Input in = random_input(7);

    EnumerationOptions within = lengths(10, 14, RegionRule::within);
    within.max_degeneracy = 16;
    EnumerationOptions overlap = lengths(12, 16, RegionRule::overlap);
    overlap.gc_ratio_min = 0.3;
    overlap.gc_ratio_max = 0.7;
    overlap.runs_max = 4;
    EnumerationOptions anywhere = lengths(9, 11, static_cast<RegionRule>(7));
    anywhere.max_degeneracy = 1;
    anywhere.gc_clamp_min = 1;
    anywhere.gc_clamp_max = 3;
    anywhere.repeats_max = 2;

    for (const EnumerationOptions* o : {&within, &overlap, &anywhere}) {
        const CandidateSet want = oracle(in, *o);
        ASSERT_GT(want.size(), 1000u);
        if (o != &within) {
            ASSERT_LT(want.size(), want.distinct);  // the filter dropped some
        }
        for (unsigned threads : {1u, 2u, 3u, 8u})
            for (std::uint64_t block : {1u, 3u, 256u}) {
                EnumerationOptions with_block = *o;
                with_block.block_templates = block;
                expect_same(run(in, with_block, threads), want,
                            "rule " + std::to_string(static_cast<int>(o->region_rule)) + ", threads " +
                                std::to_string(threads) + ", block " + std::to_string(block));
            }
    }
}

TEST(ThreadedEnumeration, BlocksOfOtherSizesWithAnEmptyOneBetween) {
    // Blocks of 5: five templates with windows, then five too short for any
    // (their counts by shard must not be those of the block before), then a
    // last block of two whose windows partly repeat the first block's, so
    // that entries made two blocks earlier are compared and counted again.
    fixtures::Divergence d;
    d.substitution = 0.05;
    d.ambiguity = 0.01;
    std::vector<std::string> texts = fixtures::related_templates(7, 900, d, 12);
    const std::vector<std::string> last(texts.begin() + 5, texts.end());
    texts.resize(5);
    for (const char* shorter : {"ACGTACG", "", "NNNN", "ACGTTGCA", "G"}) texts.emplace_back(shorter);
    texts.insert(texts.end(), last.begin(), last.end());
    texts.back() += texts[0].substr(200, 300);
    const Input in = whole(texts);
    EnumerationOptions o = lengths(9, 12);
    o.max_degeneracy = 4;
    o.block_templates = 5;
    const CandidateSet want = oracle(in, o);
    ASSERT_GT(want.size(), 1000u);
    ASSERT_TRUE(std::count(want.first_template.begin(), want.first_template.end(), 11u) > 0);
    for (unsigned threads : {1u, 2u, 3u, 8u}) expect_same(run(in, o, threads), want, "threads " + std::to_string(threads));
}

TEST(Enumeration, HashesSideBySideEqualOneAtATime) {
    // Sets of ascending lengths as the window pass forms them: runs, runs
    // with gaps (lengths over the degeneracy limit left out), fewer than
    // four, and every length from 1 to 64.
    std::mt19937_64 rng(3);
    std::vector<std::uint8_t> codes(64);
    for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(1 + rng() % 15);
    std::vector<std::vector<std::uint32_t>> sets = {{}, {7}, {18, 19, 20}, {18, 19, 20, 21, 22, 23, 24, 25},
                                                   {1, 2, 3, 5, 8, 13, 21, 34, 55}, {4, 9, 10, 11, 12, 64}};
    sets.emplace_back();
    for (std::uint32_t l = 1; l <= 64; ++l) sets.back().push_back(l);
    for (const auto& lengths : sets) {
        std::vector<std::uint64_t> got(lengths.size());
        window_hashes(codes.data(), lengths, got.data());
        for (std::size_t k = 0; k < lengths.size(); ++k)
            EXPECT_EQ(got[k], window_hash(codes.data(), lengths[k])) << "length " << lengths[k] << " of " << lengths.size();
    }
}

TEST(Enumeration, HashesOfFourStartsEqualOneAtATime) {
    // Every range of lengths that starts at 1 to 64 and spans one to five
    // lengths or runs to 64, at starts across a word, with any byte as a
    // code (the hash takes the whole byte). The buffer ends where the last
    // window does, so that a read past it shows under the address checker.
    std::mt19937_64 rng(5);
    for (HashUnit unit : {HashUnit::plain, HashUnit::avx2, HashUnit::avx512}) {
    if (!has_hash_unit(unit)) continue;
    for (std::uint32_t min = 1; min <= 64; ++min)
        for (std::uint32_t max : {min, min + 1, min + 2, min + 3, min + 4, 64u}) {
            if (max > 64) continue;
            for (std::size_t offset = 0; offset < 8; ++offset) {
                std::vector<std::uint8_t> codes(offset + 3 + max);
                for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(rng());
                std::vector<std::uint64_t> got(4 * (max - min + 1));
                four_start_hashes(codes.data() + offset, min, max, got.data(), unit);
                for (std::uint32_t length = min; length <= max; ++length)
                    for (unsigned j = 0; j < 4; ++j)
                        ASSERT_EQ(got[4 * (length - min) + j], window_hash(codes.data() + offset + j, length))
                            << "lengths " << min << " to " << max << ", length " << length << ", start " << j
                            << ", offset " << offset << ", unit " << static_cast<int>(unit);
            }
        }
    }
}

// The vector hashes must leave the registers' upper halves clear: threads
// started afterwards inherit them, and the pool's loops then run markedly
// slower.
TEST(Enumeration, HashesOfFourStartsLeaveTheUpperHalvesClear) {
    if (!test::upper_halves_in_use().has_value()) GTEST_SKIP() << "the processor does not report the registers in use";
    // The 64-bit multiply is written for the sixteen registers that the
    // clearing covers; the library's own copies use the others anyway.
    for (HashUnit unit : {HashUnit::avx2, HashUnit::avx512}) {
        if (!has_hash_unit(unit)) continue;
        std::vector<std::uint8_t> codes(3 + 25, 1);
        std::vector<std::uint64_t> hashes(4 * 8);
        four_start_hashes(codes.data(), 18, 25, hashes.data(), unit);
        EXPECT_EQ(test::upper_halves_in_use(), false) << "unit " << static_cast<int>(unit);
    }
}

TEST(Enumeration, TablesGrowPastTheirFirstSlots) {
    // Unrelated random templates, whose windows of 20 bases and more do not
    // repeat, so that each of the 2,048 tables (the hash's low 11 bits) gets
    // more entries than its first 1,024 slots hold; and a piece of one of
    // them, whose windows are all seen before.
    std::mt19937_64 rng(11);
    std::vector<std::string> texts(40);
    for (std::string& t : texts) {
        t.resize(5000);
        for (char& c : t) c = "ACGT"[rng() % 4];
    }
    texts.push_back(texts[3].substr(100, 2000));
    const Input in = whole(texts);
    CandidateSet want;
    for (std::uint32_t g = 0; g < 40; ++g) {
        const std::vector<std::uint8_t> codes = base_masks(texts[g], "t");
        for (std::uint64_t s = 0; s < codes.size(); ++s)
            for (std::uint64_t length = 20; length <= 26 && s + length <= codes.size(); ++length) {
                want.codes.insert(want.codes.end(), codes.begin() + s, codes.begin() + s + length);
                want.offsets.push_back(want.codes.size());
                want.first_template.push_back(g);
                want.position.push_back(static_cast<std::uint32_t>(s));
                want.template_count.push_back(g == 3 && s >= 100 && s + length <= 2100 ? 2 : 1);
            }
    }
    want.distinct = want.size();
    want.windows = want.size() + 7 * (2000 - 26 + 1) + (6 + 5 + 4 + 3 + 2 + 1);
    std::vector<std::uint64_t> per_table(2048);
    for (std::uint64_t i = 0; i < want.size(); ++i) ++per_table[window_hash(want.data(i), want.length(i)) & 2047];
    ASSERT_GT(*std::min_element(per_table.begin(), per_table.end()), 520u);
    EnumerationOptions o = lengths(20, 26);
    o.block_templates = 16;
    for (unsigned threads : {1u, 3u}) expect_same(run(in, o, threads), want, "threads " + std::to_string(threads));
}

TEST(Enumeration, TemplatesTooLongForTheSlotTableAreSorted) {
    // A template with more (start, length) pairs than the ordering table
    // holds, and a copy of it: random windows of 40 bases and more do not
    // repeat, so each is new in the first and seen again in the copy.
    std::mt19937_64 rng(5);
    std::string text(45000, 'A');
    for (char& c : text) c = "ACGT"[rng() % 4];
    const Input in = whole({text, text});
    const std::vector<std::uint8_t> codes = base_masks(text, "t");
    CandidateSet want;
    for (std::uint64_t s = 0; s < codes.size(); ++s)
        for (std::uint64_t length = 40; length <= 64 && s + length <= codes.size(); ++length) {
            want.codes.insert(want.codes.end(), codes.begin() + s, codes.begin() + s + length);
            want.offsets.push_back(want.codes.size());
            want.first_template.push_back(0);
            want.position.push_back(static_cast<std::uint32_t>(s));
            want.template_count.push_back(2);
        }
    want.windows = 2 * want.size();
    want.distinct = want.size();
    for (unsigned threads : {1u, 4u}) expect_same(run(in, lengths(40, 64), threads), want, std::to_string(threads));
}

TEST(ThreadedEnumeration, SlottedAndSortedPartsWithoutAFilterTwiceOnOnePool) {
    // Without a filter each part writes its candidates straight into the
    // result: a part ordered by slots (two templates), one sorted (a
    // template with more (start, length) pairs than the slots hold) and
    // another by slots after it, whose template repeats a piece of each of
    // the first and the long one. Random windows of 40 bases and more do not
    // repeat otherwise. A second call on the same pool gives the same.
    std::mt19937_64 rng(9);
    const auto random_text = [&](std::size_t n) {
        std::string t(n, 'A');
        for (char& c : t) c = "ACGT"[rng() % 4];
        return t;
    };
    std::vector<std::string> texts = {random_text(1200), random_text(1200), random_text(42000)};
    texts.push_back(texts[2].substr(30000, 500) + texts[0].substr(100, 300));
    const Input in = whole(texts);
    CandidateSet want;
    for (std::uint32_t g = 0; g < texts.size(); ++g) {
        const std::vector<std::uint8_t> codes = base_masks(texts[g], "t");
        for (std::uint64_t s = 0; s < codes.size(); ++s)
            for (std::uint64_t length = 40; length <= 64 && s + length <= codes.size(); ++length) {
                ++want.windows;
                if (g == 3 && (s + length <= 500 || s >= 500)) continue;  // seen in template 2 or 0
                const bool again = (g == 0 && s >= 100 && s + length <= 400) || (g == 2 && s >= 30000 && s + length <= 30500);
                want.codes.insert(want.codes.end(), codes.begin() + s, codes.begin() + s + length);
                want.offsets.push_back(want.codes.size());
                want.first_template.push_back(g);
                want.position.push_back(static_cast<std::uint32_t>(s));
                want.template_count.push_back(again ? 2 : 1);
            }
    }
    want.distinct = want.size();
    EnumerationOptions o = lengths(40, 64);
    o.block_templates = 3;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        ThreadPool pool(threads);
        const Control control;
        for (int call = 1; call <= (threads == 8 ? 2 : 1); ++call)
            expect_same(enumerate_candidates(in.views(), o, pool, control), want,
                        "threads " + std::to_string(threads) + ", call " + std::to_string(call));
    }
}

TEST(ThreadedEnumeration, SmallSetMatchesTheOracle) {
    fixtures::Divergence d;
    d.ambiguity = 0.02;
    const Input in = whole(fixtures::related_templates(9, 200, d, 3));
    EnumerationOptions o = lengths(6, 9);
    o.max_degeneracy = 8;
    o.gc_ratio_max = 0.6;
    const CandidateSet want = oracle(in, o);
    for (std::uint64_t block : {1u, 4u}) {
        o.block_templates = block;
        expect_same(run(in, o, 5), want, "block " + std::to_string(block));
    }
}

TEST(ThreadedEnumeration, ManyPartsAndTablesMatchOneThread) {
    // Enough windows for the result to be ordered in several parts while its
    // vectors are sized alongside (no filter), and to be filtered in parts.
    fixtures::Divergence d;
    d.substitution = 0.03;
    d.ambiguity = 0.005;
    const Input in = whole(fixtures::related_templates(30, 3000, d, 8));
    EnumerationOptions open = lengths(10, 13);
    open.max_degeneracy = 4;
    open.block_templates = 7;
    EnumerationOptions filtered = open;
    filtered.gc_ratio_min = 0.4;
    for (const EnumerationOptions* o : {&open, &filtered}) {
        const CandidateSet want = run(in, *o, 1);
        ASSERT_GT(want.size(), 10000u);
        for (unsigned threads : {2u, 3u, 8u}) expect_same(run(in, *o, threads), want, std::to_string(threads));
    }
}

TEST(Enumeration, SmallCases) {
    struct Case {
        const char* what;
        Input in;
        EnumerationOptions options;
        std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>> want;  // text, template, start, count
        std::uint64_t windows, distinct;
    };
    EnumerationOptions no_degeneracy = lengths(2, 3);
    no_degeneracy.max_degeneracy = 0;
    EnumerationOptions single_bases = lengths(3, 3);
    single_bases.max_degeneracy = 1;
    EnumerationOptions clamp = lengths(3, 3);
    clamp.gc_clamp_min = 1;
    const std::vector<Case> cases = {
        {"no templates", whole({}), lengths(1, 4), {}, 0, 0},
        {"shorter than the shortest length", whole({"ACG"}), lengths(4, 6), {}, 0, 0},
        {"limit 0 drops every window", whole({"ACGT"}), no_degeneracy, {}, 5, 0},
        {"limit 1 keeps single bases only", whole({"ACGTNA"}), single_bases, {{"ACG", 0, 0, 1}, {"CGT", 0, 1, 1}}, 4, 2},
        {"twice in one template, once in a later one",
         whole({"ACGAACG", "TTACG"}),
         lengths(3, 3),
         {{"ACG", 0, 0, 2}, {"CGA", 0, 1, 1}, {"GAA", 0, 2, 1}, {"AAC", 0, 3, 1}, {"TTA", 1, 0, 1}, {"TAC", 1, 1, 1}},
         8, 6},
        {"lengths are never merged; shorter first at one start",
         whole({"AAAA", "aaa"}),
         lengths(2, 3),
         {{"AA", 0, 0, 2}, {"AAA", 0, 0, 2}},
         8, 2},
        {"overlap with an empty region", Input{{"ACGTACGT"}, {{3, 3}}}, lengths(2, 2, RegionRule::overlap), {}, 0, 0},
        {"within a region shorter than the length",
         Input{{"ACGTACGT"}, {{2, 5}}},
         lengths(3, 4, RegionRule::within),
         {{"GTA", 0, 2, 1}},
         1, 1},
        {"overlap reaches back from the region",
         Input{{"ACGTACGT"}, {{4, 5}}},
         lengths(3, 3, RegionRule::overlap),
         {{"GTA", 0, 2, 1}, {"TAC", 0, 3, 1}, {"ACG", 0, 4, 1}},
         3, 3},
        {"property filter after distinct", whole({"AAAGC"}), clamp, {{"AAG", 0, 1, 1}, {"AGC", 0, 2, 1}}, 3, 3},
    };
    for (const Case& c : cases) {
        const CandidateSet got = run(c.in, c.options);
        std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>> rows;
        for (std::uint64_t i = 0; i < got.size(); ++i)
            rows.emplace_back(got.sequence(i), got.first_template[i], got.position[i], got.template_count[i]);
        EXPECT_EQ(rows, c.want) << c.what;
        EXPECT_EQ(got.windows, c.windows) << c.what;
        EXPECT_EQ(got.distinct, c.distinct) << c.what;
        EXPECT_EQ(got.offsets.front(), 0u) << c.what;
    }
}

TEST(Enumeration, NoLimitKeepsWindowsOfMoreThan31N) {
    const Input in = whole({std::string(40, 'N')});
    EnumerationOptions o = lengths(32, 33);
    const CandidateSet kept = run(in, o);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.sequence(1), std::string(33, 'N'));
    EXPECT_EQ(kept.template_count[0], 1u);
    EXPECT_EQ(kept.windows, 9u + 8u);
    o.max_degeneracy = no_limit - 1;
    EXPECT_EQ(run(in, o).distinct, 0u);
    // 4^31 fits: one length kept under a limit just at it.
    o.min_length = o.max_length = 31;
    o.max_degeneracy = std::uint64_t{1} << 62;
    EXPECT_EQ(run(in, o).size(), 1u);
    o.max_degeneracy -= 1;
    EXPECT_EQ(run(in, o).size(), 0u);
}

TEST(Enumeration, Errors) {
    const Input in = whole({"ACGT", "ACUT"});
    struct Case {
        std::uint64_t lo, hi, block;
        const char* message;
    };
    const char* lengths_message = "primer lengths must be from 1 to 64, smallest first";
    for (const Case& c : {Case{0, 4, 1, lengths_message}, Case{1, 65, 1, lengths_message},
                          Case{5, 4, 1, lengths_message}, Case{0, 4, 0, lengths_message},
                          Case{1, 4, 0, "block_templates must be positive"}}) {
        EnumerationOptions o = lengths(c.lo, c.hi);
        o.block_templates = c.block;
        try {
            run(in, o);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    try {
        run(in, lengths(2, 3));
        ADD_FAILURE();
    } catch (const InvalidSequence& e) {
        EXPECT_STREQ(e.what(), "sequence 'template 2': invalid symbol 'U' at position 3");
    }
}

TEST(Enumeration, CancelledAndTimedOut) {
    const Input in = whole({"ACGTACGTAC"});
    ThreadPool pool(2);
    const std::atomic<bool> cancel{true};
    Control cancelled;
    cancelled.cancel = &cancel;
    EXPECT_THROW(enumerate_candidates(in.views(), lengths(2, 3), pool, cancelled), Cancelled);
    Control late;
    late.deadline = SteadyClock::now();
    EXPECT_THROW(enumerate_candidates(in.views(), lengths(2, 3), pool, late), TimedOut);
    // Nothing to enumerate: no loop runs, so the passed deadline is not met.
    EXPECT_EQ(enumerate_candidates({}, lengths(2, 3), pool, late).offsets, std::vector<std::uint64_t>{0});
}

TEST(Enumeration, PackedBasesCompareAsTheCodes) {
    // Windows of plain bases at every start within a word of packed bases
    // and every length from 1 to 64 (one to three packed words), against a
    // comparison of their codes: equal windows at other starts, and windows
    // one base apart at each place, the last one past the packed words
    // before it included. Texts end at each of the four places in a byte.
    std::mt19937_64 rng(17);
    for (std::size_t n : {200u, 201u, 202u, 203u}) {
        std::string text(n, 'A');
        for (char& c : text) c = "ACGT"[rng() % 4];
        const std::vector<std::uint8_t> codes = base_masks(text, "t");
        for (std::uint64_t length = 1; length <= 64; ++length) {
            for (std::uint64_t a = 0; a < 8; ++a) {
                std::string other = text.substr(0, n / 2) + text.substr(a, length);
                const std::uint64_t b = n / 2;
                for (std::uint64_t place = 0; place <= length; ++place) {
                    // place == length: the same window
                    std::string changed = other;
                    if (place < length) changed[b + place] = changed[b + place] == 'G' ? 'T' : 'G';
                    const std::vector<std::uint8_t> changed_codes = base_masks(changed, "t");
                    const std::vector<std::uint8_t> pa = packed_bases(codes), pb = packed_bases(changed_codes);
                    const bool want = std::equal(codes.begin() + a, codes.begin() + a + length, changed_codes.begin() + b);
                    EXPECT_EQ(same_packed(pa.data(), a, pb.data(), b, static_cast<std::uint32_t>(length)), want)
                        << n << " " << a << " " << length << " " << place;
                    // The last window of the text reads no further than its packed bytes.
                    const std::uint64_t last = n - length;
                    EXPECT_TRUE(same_packed(pa.data(), last, pa.data(), last, static_cast<std::uint32_t>(length)));
                    EXPECT_LE((last >> 2) + 8, pa.size());
                }
            }
        }
    }
}

TEST(ThreadedEnumeration, LongWindowsOfPlainAndAmbiguousBases) {
    // Windows of 26 to 64 bases, one to three packed words, in related
    // templates with ambiguity codes and runs of N; a copy of one with every
    // ambiguity code written as A, whose windows there have the same packed
    // bases as the original's but are other windows; against the brute-force
    // reference at several thread counts and blocks.
    fixtures::Divergence d;
    d.substitution = 0.03;
    d.ambiguity = 0.02;
    d.n_run = 0.002;
    std::vector<std::string> texts = fixtures::related_templates(10, 800, d, 21);
    std::string as_a = texts[1];
    for (char& c : as_a)
        if (std::string_view("ACGT").find(c) == std::string_view::npos) c = 'A';
    ASSERT_NE(as_a, texts[1]);
    texts.push_back(as_a);
    texts.push_back(texts[1]);
    const Input in = whole(texts);
    EnumerationOptions o = lengths(26, 64);
    o.max_degeneracy = 64;
    const CandidateSet want = oracle(in, o);
    ASSERT_GT(want.size(), 1000u);
    for (unsigned threads : {1u, 2u, 3u, 8u})
        for (std::uint64_t block : {1u, 4u, 256u}) {
            EnumerationOptions with_block = o;
            with_block.block_templates = block;
            expect_same(run(in, with_block, threads), want,
                        "threads " + std::to_string(threads) + ", block " + std::to_string(block));
        }
}
