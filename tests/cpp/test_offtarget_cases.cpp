// The off-target check on small hand-made cases: refused inputs, where a
// site lies on each strand and what it is, the site limit, stretch sites,
// the judgement by energy, and which pairs of sites form products in which order.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/errors.hpp"
#include "memory_use.hpp"
#include "message_of.hpp"
#include "offtarget/offtarget.hpp"
#include "offtarget_support.hpp"

using namespace keldra;
using keldra::testing::primers_of;

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

struct Strands {
    TemplateSet plus;
    TemplateSet minus;
};

// Both strands of `texts`; `regions` on the plus strand, mirrored on the minus.
Strands strands_of(const std::vector<std::string>& texts, const std::vector<Region>& regions) {
    std::vector<Template> plus, minus;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string name = "seq" + std::to_string(t + 1);
        plus.emplace_back(texts[t], name, regions[t]);
        minus.emplace_back(reverse_complement(texts[t], name), name, mirrored(regions[t], texts[t].size()));
    }
    return {TemplateSet(std::move(plus), nullptr, Control{}), TemplateSet(std::move(minus), nullptr, Control{})};
}

// A fixed 100-base sequence without repeats of the primers below.
const std::string hundred = "GGATGAGCCAAGGCGACATCCATCCGGTAGCCAAGGGCAGTAACCTCAATACTGAGCGGGCGATTTACAAGTTTCTAGCACTTACCACCGGCAGTGCAGT";

StrandSite site(Strand strand, std::uint32_t start, std::uint32_t end, bool on_target,
                std::optional<double> energy = std::nullopt, std::uint64_t mask = 0) {
    StrandSite s;
    s.strand = strand;
    s.start = start;
    s.end = end;
    s.on_target = on_target;
    s.binds = true;
    s.free_energy = energy;
    s.mismatch_mask = mask;
    return s;
}

} // namespace

TEST(OffTargetCases, RefusedInputs) {
    const Strands s = strands_of({hundred}, {{0, 100}});
    const std::vector<Primer> primers = primers_of({"ACGTACGTAC", "GGATGAGCCA", "TTTTTCCCCC"});
    const std::vector<Strand> two = {Strand::plus, Strand::minus};
    const std::vector<Strand> three = {Strand::plus, Strand::minus, Strand::plus};
    ThreadPool pool(2);
    const OffTargetRules defaults;
    const auto run = [&](const std::vector<Strand>& strands, const TemplateSet& plus, const TemplateSet& minus,
                         const OffTargetRules& rules) {
        return message_of([&] { check_off_targets(primers, strands, plus, minus, rules, pool, Control{}); });
    };
    EXPECT_EQ(run(two, s.plus, s.minus, defaults), "off-target check: primers or strands do not belong together");
    const Strands pair = strands_of({hundred, hundred}, {{0, 100}, {0, 100}});
    EXPECT_EQ(run(three, s.plus, pair.minus, defaults), "off-target check: primers or strands do not belong together");

    std::vector<Template> shorter;
    shorter.emplace_back(reverse_complement(hundred.substr(1), "x"), "other", Region{0, 99});
    const TemplateSet short_minus(std::move(shorter), nullptr, Control{});
    EXPECT_EQ(run(three, s.plus, short_minus, defaults), "off-target check: the strands of 'seq1' differ in length");

    OffTargetRules frames;
    frames.minus_codings = {Coding{2, 0, 0}, Coding{2, 0, 0}};
    EXPECT_EQ(run(three, s.plus, s.minus, frames),
              "off-target check: the reading frames do not belong to the templates");

    OffTargetRules many;
    many.max_sites = std::uint64_t{1} << 32;
    EXPECT_EQ(run(three, s.plus, s.minus, many), "off-target check: too many sites allowed");
    many.max_sites -= 1;
    EXPECT_EQ(run(three, s.plus, s.minus, many), "(no exception)");
}

// A primer read on the minus strand at own-strand positions 10 to 30 of the
// 100 bases, in every role.
TEST(OffTargetCases, WhereAMinusSiteLiesAndWhatItIs) {
    const std::string primer = reverse_complement(hundred.substr(70, 20), "p");
    struct Row {
        std::vector<Strand> strands;
        Region region;
        bool on_target;
        bool wrong_length;
    };
    const std::vector<Row> rows = {
        {{Strand::plus}, {0, 100}, false, false},            // a plus primer found on the minus strand
        {{Strand::minus}, {0, 100}, true, false},
        {{Strand::minus}, {0, 50}, false, true},             // outside the mirrored region {50, 100}, one strand
        {{Strand::minus, Strand::plus}, {0, 50}, false, false},  // primers on both strands
    };
    ThreadPool pool(2);
    for (const Row& row : rows) {
        const Strands s = strands_of({hundred}, {row.region});
        std::vector<std::string> texts(row.strands.size(), primer);
        if (texts.size() == 2) texts[1] = "CCCCCCCCCCCCCCCCCCCC";
        OffTargetRules rules;
        const OffTargetReport r =
            check_off_targets(primers_of(texts), row.strands, s.plus, s.minus, rules, pool, Control{});
        ASSERT_EQ(r.sites.size(), 1u);
        const StrandSite& got = r.sites[0];
        EXPECT_EQ(got.strand, Strand::minus);
        EXPECT_EQ(got.start, 70u);
        EXPECT_EQ(got.end, 90u);
        EXPECT_EQ(got.on_target, row.on_target);
        EXPECT_EQ(got.wrong_length, row.wrong_length);
        EXPECT_TRUE(got.binds);
        EXPECT_TRUE(got.keeps_amino_acids);
        EXPECT_EQ(r.counts[0 * 2 + 1], row.on_target ? 1u : 0u);
        EXPECT_EQ(r.counts[0 * 2 + 0], row.on_target ? 0u : 1u);
    }
}

// Seven exact sites on the plus strand, five allowed.
TEST(OffTargetCases, TooManySitesOnOneStrand) {
    std::string text;
    for (int k = 0; k < 7; ++k) text += "GATTACAGGCCCCCCCCCC";
    const Strands s = strands_of({text}, {{0, text.size()}});
    const std::vector<Primer> primers = primers_of({"GATTACAGG"});
    const std::vector<Strand> strands = {Strand::plus};
    ThreadPool pool(3);
    OffTargetRules rules;
    rules.max_sites = 5;
    EXPECT_EQ(message_of([&] { check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}); }),
              "there are 7 binding sites, more than the 5 that were allowed");

    rules.summarize = true;
    OffTargetReport report;
    report.mismatch_classes = 1;
    report.counts.assign(2, 0);
    const Placement plus{primers, strands, &s.plus, Strand::plus, rules.search.region_rule, &rules.plus_codings};
    EXPECT_FALSE(add_all_sites(primers, plus, s.plus, rules, pool, Control{}, true, report));
    EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{0, 7}));
    EXPECT_TRUE(report.sites.empty());
    // Every one of them can bind, so even the summary does not fit.
    EXPECT_EQ(message_of([&] { check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}); }),
              "even a summary of the binding sites holds more than the 5 that were allowed");
}

// The regular and the stretch sites of one strand each fit the sites left,
// but not together; the minus strand has only what the plus strand left.
TEST(OffTargetCases, RegularAndStretchSitesTogetherOverTheLimit) {
    const std::string primer = "TTTTTTTTTTTTTTTGCTGA";
    const std::string stretch = "AAAAAAAAAAAAAAAGCTGA";  // 15 mismatches, the last five bases paired
    const std::string gap(10, 'G');
    std::string text = std::string(30, 'G');
    for (int k = 0; k < 3; ++k) text += primer + gap;
    text += reverse_complement(primer, "p") + gap + reverse_complement(stretch, "s") + std::string(30, 'G');
    const Strands s = strands_of({text}, {{0, text.size()}});
    const std::vector<Primer> primers = primers_of({primer});
    const std::vector<Strand> strands = {Strand::plus};
    ThreadPool pool(3);
    OffTargetRules rules;
    rules.search.max_mismatches = 2;
    rules.energy = SiteEnergyRules{keldra::testing::site_conditions(), -5.0, 5};
    rules.max_sites = 4;
    const auto run = [&] { check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}); };
    EXPECT_EQ(message_of(run), "there are 2 binding sites on one strand, but only 1 were allowed");

    // With a summary the counts hold all five sites, but the sites that can
    // bind (three on the plus strand, one on the minus) and the stretch site
    // do not fit either.
    rules.summarize = true;
    OffTargetReport report;
    report.mismatch_classes = 65;
    report.counts.assign(2 * 65, 0);
    const Placement plus{primers, strands, &s.plus, Strand::plus, rules.search.region_rule, &rules.plus_codings};
    const Placement minus{primers, strands, &s.minus, Strand::minus, rules.search.region_rule, &rules.minus_codings};
    EXPECT_TRUE(add_all_sites(primers, plus, s.plus, rules, pool, Control{}, true, report));
    EXPECT_FALSE(add_all_sites(primers, minus, s.minus, rules, pool, Control{}, true, report));
    EXPECT_EQ(report.sites.size(), 3u);
    EXPECT_EQ(report.counts[0 * 2 + 1], 3u);   // the plus strand's exact sites, on target
    EXPECT_EQ(report.counts[0 * 2 + 0], 1u);   // the exact site on the minus strand
    EXPECT_EQ(report.counts[15 * 2 + 0], 1u);  // the stretch site on the minus strand
    EXPECT_EQ(message_of(run), "even a summary of the binding sites holds more than the 4 that were allowed");
    rules.max_sites = 5;
    rules.summarize = false;
    EXPECT_EQ(check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}).sites.size(), 5u);
}

// A 3'-paired stretch admits a site with any number of mismatches, counted
// under its own count; without energies there are no stretch sites.
TEST(OffTargetCases, StretchSitesAreCountedUnderTheirOwnMismatches) {
    const std::string primer = "TTTTTTTTTTTTTTTGCTGA";          // 15 bases that miss, then the stretch
    const std::string text = std::string(30, 'G') + "AAAAAAAAAAAAAAAGCTGA" + std::string(30, 'G');
    const Strands s = strands_of({text}, {{0, text.size()}});
    const std::vector<Primer> primers = primers_of({primer});
    const std::vector<Strand> strands = {Strand::plus};
    ThreadPool pool(2);
    OffTargetRules rules;
    rules.search.max_mismatches = 2;
    rules.energy = SiteEnergyRules{keldra::testing::site_conditions(), -5.0, 5};
    const OffTargetReport r = check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{});
    EXPECT_EQ(r.mismatch_classes, 65u);
    ASSERT_EQ(r.sites.size(), 1u);
    EXPECT_EQ(r.sites[0].start, 30u);
    EXPECT_EQ(std::popcount(r.sites[0].mismatch_mask), 15);
    EXPECT_EQ(r.counts[15 * 2 + 1], 1u);
    EXPECT_EQ(std::accumulate(r.counts.begin(), r.counts.end(), std::uint64_t{0}), 1u);
    // Judged through its stretch; five paired bases do not bind at -5 kcal/mol.
    ASSERT_TRUE(r.sites[0].free_energy.has_value());
    EXPECT_EQ(r.sites[0].binds, *r.sites[0].free_energy <= -5.0);

    rules.energy.reset();
    const OffTargetReport plain = check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{});
    EXPECT_TRUE(plain.sites.empty());
    EXPECT_EQ(plain.mismatch_classes, 3u);
}

namespace {

// The growth of the resident size over its value before `f`, at its highest.
// Freed memory is handed back first, so that `f` cannot hide in it.
template <class F>
std::uint64_t peak_growth_kb(F&& f) {
    malloc_trim(0);
    keldra::testing::reset_peak();
    const std::uint64_t before = keldra::testing::status_kb("VmRSS:");
    f();
    const std::uint64_t peak = keldra::testing::status_kb("VmHWM:");
    return peak > before ? peak - before : 0;
}

} // namespace

// Four million sites with two mismatches each, spread over 2,000 sequences,
// and room for 5,000: the counts are complete, the summary holds the best
// site of each primer on each sequence, and memory stays far below what the
// sites would take even as bare search matches. (The search hands over the
// sites of one primer on one sequence at once, so those are held whatever
// the limit.)
TEST(OffTargetCases, MillionsOfSitesStayWithinTheSiteLimit) {
    std::string text;
    for (int k = 0; k < 200; ++k) text += "AAAAC";  // every 10-base window holds two C
    const std::uint64_t sequences = 2000;
    const Strands s = strands_of(std::vector<std::string>(sequences, text),
                                 std::vector<Region>(sequences, Region{0, text.size()}));
    const std::vector<Primer> primers = primers_of({"AAAAAAAAAA", "TTTTTTTTTT"});
    const std::vector<Strand> strands = {Strand::plus, Strand::minus};
    const std::uint64_t per_strand = sequences * (text.size() - 10 + 1);
    ThreadPool pool(4);
    OffTargetRules rules;
    rules.search.max_mismatches = 2;
    rules.binding_mismatches = 0;
    rules.max_sites = 5000;
    rules.summarize = true;
    OffTargetReport r;
    const std::uint64_t grown_kb =
        peak_growth_kb([&] { r = check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}); });
    EXPECT_TRUE(r.summarized);
    EXPECT_EQ(r.mismatch_classes, 3u);
    std::vector<std::uint64_t> counts(2 * 3 * 2, 0);
    counts[(0 * 3 + 2) * 2 + 1] = per_strand;  // the plus primer on the plus strand
    counts[(1 * 3 + 2) * 2 + 1] = per_strand;  // the minus primer on the minus strand
    EXPECT_EQ(r.counts, counts);
    // Nothing binds: the summary is the first site of each primer on each sequence.
    ASSERT_EQ(r.sites.size(), 2 * sequences);
    for (std::uint64_t t = 0; t < sequences; ++t) {
        const StrandSite& plus = r.sites[2 * t];
        const StrandSite& minus = r.sites[2 * t + 1];
        ASSERT_EQ(std::tie(plus.template_index, plus.start, plus.strand, plus.binds),
                  std::make_tuple(static_cast<std::uint32_t>(t), 0u, Strand::plus, false));
        ASSERT_EQ(std::tie(minus.template_index, minus.end, minus.strand, minus.binds),
                  std::make_tuple(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(text.size()),
                                  Strand::minus, false));
    }
    EXPECT_EQ(r.product_count, 0u);

    rules.summarize = false;
    std::string refused;
    const std::uint64_t refused_kb = peak_growth_kb([&] {
        refused = message_of([&] { check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{}); });
    });
    EXPECT_EQ(refused,
              "there are " + std::to_string(per_strand) + " binding sites, more than the 5000 that were allowed");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)grown_kb;
    (void)refused_kb;
#else
    // The sanitizers keep freed memory and shadow it, so only plain builds
    // measure; all sites as matches would take 2 x per_strand x 24 bytes.
    const std::uint64_t all_matches_kb = 2 * per_strand * sizeof(Match) / 1024;
    EXPECT_LT(grown_kb, all_matches_kb / 4) << "all sites as matches: " << all_matches_kb << " kB";
    EXPECT_LT(refused_kb, all_matches_kb / 4) << "all sites as matches: " << all_matches_kb << " kB";
#endif
}

TEST(OffTargetCases, JudgementByEnergy) {
    // 62 bases: too long for an energy, so the judged site binds without one.
    const std::string long_text = hundred.substr(10, 62);
    std::string end_missed = hundred.substr(20, 20);
    end_missed.back() = end_missed.back() == 'A' ? 'C' : 'A';
    const Strands s = strands_of({hundred}, {{0, 100}});
    const std::vector<Primer> primers = primers_of({long_text, end_missed, hundred.substr(50, 20)});
    const std::vector<Strand> strands = {Strand::plus, Strand::plus, Strand::plus};
    ThreadPool pool(2);
    OffTargetRules rules;
    rules.search.max_mismatches = 1;
    rules.energy = SiteEnergyRules{keldra::testing::site_conditions(), -10.0, 0};
    const OffTargetReport r = check_off_targets(primers, strands, s.plus, s.minus, rules, pool, Control{});
    ASSERT_EQ(r.sites.size(), 3u);
    for (const StrandSite& site : r.sites) {
        SCOPED_TRACE(site.primer);
        switch (site.primer) {
        case 0: EXPECT_FALSE(site.free_energy.has_value()); EXPECT_TRUE(site.binds); break;
        case 1: EXPECT_FALSE(site.free_energy.has_value()); EXPECT_FALSE(site.binds); break;
        default: ASSERT_TRUE(site.free_energy.has_value()); EXPECT_LT(*site.free_energy, -10.0); EXPECT_TRUE(site.binds);
        }
    }
}

TEST(OffTargetCases, WhichPairsFormProducts) {
    struct Row {
        const char* what;
        StrandSite plus;
        StrandSite minus;
        bool product;
    };
    const std::vector<Row> rows = {
        {"both on target", site(Strand::plus, 100, 120, true), site(Strand::minus, 200, 220, true), false},
        {"one on target", site(Strand::plus, 100, 120, true), site(Strand::minus, 200, 220, false), true},
        {"overlapping", site(Strand::plus, 100, 120, false), site(Strand::minus, 119, 139, false), false},
        {"adjacent", site(Strand::plus, 100, 120, false), site(Strand::minus, 120, 140, false), true},
        {"ending at the limit", site(Strand::plus, 100, 120, false), site(Strand::minus, 200, 300, false), true},
        {"ending past the limit", site(Strand::plus, 100, 120, false), site(Strand::minus, 201, 301, false), false},
    };
    OffTargetRules rules;
    rules.max_product_length = 200;
    for (const Row& row : rows) {
        OffTargetReport r;
        r.sites = {row.plus, row.minus};
        form_products(rules, Control{}, r);
        EXPECT_EQ(r.product_count, row.product ? 1u : 0u) << row.what;
        EXPECT_EQ(r.sites[0].in_product, row.product) << row.what;
        EXPECT_EQ(r.sites[1].in_product, row.product) << row.what;
        if (row.product) {
            ASSERT_EQ(r.products.size(), 1u);
            EXPECT_EQ(r.products[0].length, row.minus.end - row.plus.start) << row.what;
        }
    }
    // A site that does not bind, or sites on one strand, form nothing.
    OffTargetReport r;
    r.sites = {site(Strand::plus, 0, 20, false), site(Strand::plus, 50, 70, false), site(Strand::minus, 80, 100, false)};
    r.sites[2].binds = false;
    form_products(rules, Control{}, r);
    EXPECT_EQ(r.product_count, 0u);
}

TEST(OffTargetCases, ProductEnergiesAndTheBestHeld) {
    OffTargetRules rules;
    rules.max_products = 1;
    OffTargetReport r;
    r.sites = {site(Strand::plus, 0, 20, false, -12.0, 1), site(Strand::minus, 100, 120, false, -8.0),
               site(Strand::minus, 110, 130, false, -13.0), site(Strand::minus, 150, 170, false)};
    form_products(rules, Control{}, r);
    EXPECT_EQ(r.product_count, 3u);
    ASSERT_EQ(r.products.size(), 1u);
    EXPECT_EQ(r.products[0].minus_site, 2u);
    EXPECT_EQ(r.products[0].free_energy, -12.0);  // the weaker of -12 and -13
    EXPECT_EQ(r.products[0].mismatches, 1u);
    rules.max_products = 10;
    form_products(rules, Control{}, r);
    ASSERT_EQ(r.products.size(), 3u);
    EXPECT_EQ(r.products[1].free_energy, -8.0);   // -12 and -8
    EXPECT_FALSE(r.products[2].free_energy.has_value());
    rules.max_products = 0;
    form_products(rules, Control{}, r);
    EXPECT_EQ(r.product_count, 3u);
    EXPECT_TRUE(r.products.empty());
}

TEST(OffTargetCases, OrderOfProducts) {
    const auto product = [](std::optional<double> e, std::uint32_t mm, std::uint32_t length, std::uint32_t plus,
                            std::uint32_t minus) { return Product{plus, minus, length, mm, e}; };
    struct Row {
        const char* what;
        Product first;
        Product second;
    };
    const std::vector<Row> rows = {
        {"lower energy", product(-10, 3, 900, 5, 6), product(-9, 0, 100, 0, 1)},
        {"an energy before none", product(-10, 3, 900, 5, 6), product(std::nullopt, 0, 100, 0, 1)},
        {"a finite energy before infinity", product(-1, 3, 900, 5, 6), product(infinity, 0, 100, 0, 1)},
        {"fewer mismatches without energies", product(std::nullopt, 1, 900, 5, 6), product(std::nullopt, 2, 100, 0, 1)},
        {"infinity counts as none", product(infinity, 1, 900, 5, 6), product(std::nullopt, 2, 100, 0, 1)},
        {"equal energies: fewer mismatches", product(-5, 1, 900, 5, 6), product(-5, 2, 100, 0, 1)},
        {"then the shorter product", product(-5, 1, 100, 5, 6), product(-5, 1, 101, 0, 1)},
        {"then the lower plus site", product(-5, 1, 100, 4, 6), product(-5, 1, 100, 5, 1)},
        {"then the lower minus site", product(-5, 1, 100, 4, 6), product(-5, 1, 100, 4, 7)},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(better_product(row.first, row.second)) << row.what;
        EXPECT_FALSE(better_product(row.second, row.first)) << row.what;
    }
    EXPECT_FALSE(better_product(rows[0].first, rows[0].first));
}

// Sites in runs as the searches hand them over (each primer's sites on a
// strand together, ascending on the plus strand, descending on the minus),
// in runs cut short, and in no order at all: ordered by template, start,
// strand and primer on any pool.
TEST(OffTargetCases, OrderOfSitesOnAnyPool) {
    std::mt19937_64 rng(5);
    const auto runs_of = [&](std::uint32_t templates, std::uint32_t primers, std::uint32_t per_run) {
        std::vector<StrandSite> out;
        for (std::uint32_t p = 0; p < primers; ++p)
            for (Strand strand : {Strand::plus, Strand::minus})
                for (std::uint32_t t = 0; t < templates; ++t) {
                    std::vector<std::uint32_t> starts;
                    for (std::uint32_t i = 0; i < per_run; ++i) starts.push_back(static_cast<std::uint32_t>(rng() % 5000));
                    std::sort(starts.begin(), starts.end());
                    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
                    if (strand == Strand::minus) std::reverse(starts.begin(), starts.end());
                    for (std::uint32_t start : starts) {
                        StrandSite s = site(strand, start, start + 20, false);
                        s.primer = p;
                        s.template_index = t;
                        out.push_back(s);
                    }
                }
        return out;
    };
    std::vector<StrandSite> shuffled = runs_of(3, 9, 40);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<StrandSite> cut = runs_of(1, 7, 300);
    for (std::size_t i = 0; i + 5 < cut.size(); i += 97) std::swap(cut[i], cut[i + 5]);
    const std::vector<std::pair<const char*, std::vector<StrandSite>>> inputs = {
        {"one template in runs", runs_of(1, 25, 200)}, {"two runs", runs_of(1, 1, 500)},
        {"templates in runs", runs_of(5, 4, 60)},      {"runs cut short", cut},
        {"no order", shuffled},                         {"one site", runs_of(1, 1, 1)},
        {"none", {}}};
    for (const auto& [what, input] : inputs) {
        std::vector<StrandSite> expected = input;
        std::sort(expected.begin(), expected.end(), [](const StrandSite& a, const StrandSite& b) {
            return std::tie(a.template_index, a.start, a.strand, a.primer) <
                   std::tie(b.template_index, b.start, b.strand, b.primer);
        });
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            std::vector<StrandSite> got = input;
            order_sites(5, pool, Control{}, got);
            EXPECT_EQ(got, expected) << what << ", threads " << threads;
        }
    }
}

// The product pass as the rule reads: every binding plus site walks the sites
// after it while they share its template and start before its limit, and
// the best max_products of all products are held.
struct PlainProducts {
    std::vector<Product> all;
    std::vector<bool> in_product;
    std::uint64_t steps = 0;
};

// Products as numbers, so that NaN energies compare equal to themselves.
std::vector<std::array<std::uint64_t, 6>> bits_of(const std::vector<Product>& products) {
    std::vector<std::array<std::uint64_t, 6>> out;
    for (const Product& p : products)
        out.push_back({p.plus_site, p.minus_site, p.length, p.mismatches, p.free_energy.has_value(),
                       std::bit_cast<std::uint64_t>(p.free_energy.value_or(0))});
    return out;
}

PlainProducts plain_products(const std::vector<StrandSite>& sites, std::uint64_t max_length) {
    PlainProducts out;
    out.in_product.assign(sites.size(), false);
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const StrandSite& a = sites[k];
        if (a.strand != Strand::plus || !a.binds) continue;
        const std::uint64_t limit = a.start + max_length;
        for (std::size_t l = k + 1; l < sites.size() && sites[l].template_index == a.template_index &&
                                    sites[l].start < limit; ++l) {
            ++out.steps;
            const StrandSite& b = sites[l];
            if (b.strand != Strand::minus || !b.binds || b.start < a.end || b.end > limit) continue;
            if (a.on_target && b.on_target) continue;
            out.in_product[k] = out.in_product[l] = true;
            Product p{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(l), b.end - a.start,
                      static_cast<std::uint32_t>(std::popcount(a.mismatch_mask) + std::popcount(b.mismatch_mask)),
                      std::nullopt};
            if (a.free_energy && b.free_energy) p.free_energy = std::max(*a.free_energy, *b.free_energy);
            out.all.push_back(p);
        }
    }
    return out;
}

// Dense sites on three templates with many equal energies, NaN and infinity
// among them: the products held, their order, the count, the marks and the
// number of polls agree with the rule, for sites in report order and for
// sites in any order, at held limits that trim the products many times.
TEST(OffTargetCases, ProductPassFollowsTheRule) {
    std::mt19937_64 rng(77);
    const std::vector<std::optional<double>> energies = {std::nullopt, -12.0, -10.0, -10.0, -8.0, -8.0, -0.0, 0.0,
                                                         std::numeric_limits<double>::quiet_NaN(), infinity};
    std::vector<StrandSite> sites;
    for (int i = 0; i < 4000; ++i) {
        StrandSite s = site(rng() % 2 ? Strand::plus : Strand::minus, 0, 0, rng() % 10 == 0,
                            energies[rng() % energies.size()], (std::uint64_t{1} << (rng() % 20)) * (rng() % 2));
        s.template_index = static_cast<std::uint32_t>(rng() % 3);
        s.start = static_cast<std::uint32_t>(rng() % 6000);
        s.end = s.start + 18 + static_cast<std::uint32_t>(rng() % 8);
        s.primer = static_cast<std::uint32_t>(i);
        s.binds = rng() % 5 != 0;
        sites.push_back(s);
    }
    std::sort(sites.begin(), sites.end(), [](const StrandSite& a, const StrandSite& b) {
        return std::tie(a.template_index, a.start, a.strand, a.primer) <
               std::tie(b.template_index, b.start, b.strand, b.primer);
    });
    // Out of order here and there: a walk may end early, before sites that
    // would still be in reach.
    std::vector<StrandSite> shuffled = sites;
    for (std::size_t i = 0; i + 1 < shuffled.size(); i += 40) std::swap(shuffled[i], shuffled[i + 30]);

    for (const std::vector<StrandSite>* input : {&sites, &shuffled}) {
        OffTargetRules rules;
        rules.max_product_length = 600;
        const PlainProducts expected = plain_products(*input, rules.max_product_length);
        ASSERT_GT(expected.all.size(), 5000u);
        ASSERT_GT(expected.steps, 2 * check_interval);
        std::vector<Product> best = expected.all;
        std::sort(best.begin(), best.end(), better_product);
        for (std::uint64_t held : {0u, 1u, 7u, 600u, 100'000u}) {
            const std::string where = (input == &sites ? "ordered" : "shuffled") + std::string(", held ") +
                                      std::to_string(held);
            rules.max_products = held;
            OffTargetReport r;
            r.sites = *input;
            int polls = 0;
            Control control;
            control.check = [&] { ++polls; };
            form_products(rules, control, r);
            EXPECT_EQ(r.product_count, expected.all.size()) << where;
            const std::vector<Product> kept(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min<std::uint64_t>(held, best.size())));
            EXPECT_EQ(bits_of(r.products), bits_of(kept)) << where;
            EXPECT_EQ(polls, static_cast<int>(expected.steps / check_interval)) << where;
            for (std::size_t k = 0; k < r.sites.size(); ++k)
                ASSERT_EQ(r.sites[k].in_product, expected.in_product[k]) << where << ", site " << k;
        }
    }
}

// The product pass polls the run control as it walks; a cancelled check ends.
TEST(OffTargetCases, ProductPassHonoursCancel) {
    OffTargetRules rules;
    rules.max_product_length = 1'000'000;
    OffTargetReport r;
    r.sites.push_back(site(Strand::plus, 0, 10, false));
    for (std::uint32_t k = 0; k < 70'000; ++k) r.sites.push_back(site(Strand::minus, 10 + k, 30 + k, false));
    std::atomic<bool> cancel{true};
    Control control;
    control.cancel = &cancel;
    EXPECT_THROW(form_products(rules, control, r), Cancelled);
    Control checked;
    int checks = 0;
    checked.check = [&] { if (++checks == 1) throw std::runtime_error("interrupted"); };
    EXPECT_EQ(message_of([&] { form_products(rules, checked, r); }), "interrupted");
    form_products(rules, Control{}, r);
    EXPECT_EQ(r.product_count, 70'000u);
    EXPECT_EQ(r.products.size(), 10'000u);
}
