// The off-target check against the brute-force reference: every site on both
// strands with its flags, the counts, the judgement by mismatches and by
// energy, every product and the best ones held; and the summary that replaces
// a site list that does not fit.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "offtarget/offtarget.hpp"
#include "offtarget_support.hpp"
#include "message_of.hpp"
#include "shared_data.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// Builds primers and templates, runs check_off_targets on them and compares its report with one
// worked out by slower reference functions. A Case row and a seed go through rules_of to become
// the rules, while a Shape and a seed go through build to become the fixture and its template
// sets. The reference and the check both start from that same fixture, and expect_report compares
// the two reports where the site list is complete. Several tests repeat the check on pools of
// different sizes against one reference, so the report must not depend on the thread count.
struct Case {
    std::uint64_t mismatches;
    RegionRule rule;
    std::uint64_t binding;
    bool energy;
    std::uint64_t stretch;
    bool codings;
    bool one_strand;
    std::uint64_t max_products;
};

// The reference reads f and sets_text, while the check reads plus and minus, so all of them must
// describe the same texts. Index 0 of sets_text is the plus strand and index 1 the minus strand.
struct Built {
    StrandFixture f;
    std::vector<Primer> primers;
    std::vector<Template> sets_text[2];
    std::unique_ptr<TemplateSet> plus, minus;
};

Built build(std::uint64_t seed, const Shape& shape, bool one_strand) {
    Built b{make_strand_fixture(seed, shape), {}, {}, nullptr, nullptr};
    // Only the values change: the vector keeps its length, so there is still one strand entry for
    // each it had before.
    if (one_strand) b.f.strands.assign(b.f.strands.size(), Strand::plus);
    b.primers = primers_of(b.f.plus.primers);
    b.sets_text[0] = templates_of(b.f.plus);
    b.sets_text[1] = templates_of(b.f.minus);
    b.plus = std::make_unique<TemplateSet>(b.sets_text[0], nullptr, Control{});
    b.minus = std::make_unique<TemplateSet>(b.sets_text[1], nullptr, Control{});
    return b;
}

// Limits that a Case does not name come from the seed, so neighbouring seeds test different ones.
// Seed 44 gives max_n 2, a three-prime mask of 1 and a product length of 194; seed 45 gives 0, 0
// and 195. The templates argument is read only when c.codings is set, so callers without codings
// may pass 0.
OffTargetRules rules_of(const Case& c, std::uint64_t seed, std::size_t templates) {
    OffTargetRules rules;
    rules.search.max_mismatches = c.mismatches;
    rules.search.region_rule = c.rule;
    rules.search.max_n = seed % 3;
    rules.search.three_prime_mask = seed % 4 == 0 ? 1 : 0;
    rules.binding_mismatches = c.binding;
    rules.max_product_length = 150 + seed % 200;
    rules.max_products = c.max_products;
    // c.stretch takes effect only here: a stretch in a row without energy is ignored.
    if (c.energy) rules.energy = SiteEnergyRules{site_conditions(), -9.0, c.stretch};
    if (c.codings) {
        // One generator serves both strands in turn, so swapping the two draws would change the
        // codings that a seed yields.
        std::mt19937_64 rng(seed);
        rules.plus_codings = random_codings(rng, templates);
        rules.minus_codings = random_codings(rng, templates);
    }
    return rules;
}

// An ASSERT that fails in here leaves only this helper, and the calling test carries on with its
// next pool or case.
void expect_report(const OffTargetReport& got, const ReferenceCheck& ref, const OffTargetRules& rules,
                   const std::string& where) {
    // The sizes must agree before the loop, which indexes both lists by k. The comparison is by
    // position, so the order of the sites is checked as well.
    ASSERT_EQ(got.sites.size(), ref.sites.size()) << where;
    for (std::size_t k = 0; k < ref.sites.size(); ++k) {
        const StrandSite& a = got.sites[k];
        const StrandSite& e = ref.sites[k];
        ASSERT_EQ(a, e) << where << ", site " << k << ": primer " << e.primer << " template " << e.template_index
                        << " strand " << static_cast<int>(e.strand) << " start " << e.start;
    }
    EXPECT_EQ(got.mismatch_classes, ref.mismatch_classes) << where;
    EXPECT_EQ(got.counts, ref.counts) << where;
    EXPECT_FALSE(got.summarized) << where;
    // The count covers every product, even those cut from the list below. With 12 products and
    // max_products 5 the report must say 12 and hold the best 5; with max_products 0 it must still
    // say 12 and hold none.
    EXPECT_EQ(got.product_count, ref.products.size()) << where;
    std::vector<Product> best = ref.products;
    std::sort(best.begin(), best.end(), reference_better);
    if (best.size() > rules.max_products) best.resize(rules.max_products);
    EXPECT_EQ(got.products, best) << where;
}

std::vector<std::unique_ptr<ThreadPool>> pools() {
    std::vector<std::unique_ptr<ThreadPool>> out;
    // Tests index this list, so its order matters: ps[0] has one thread and ps[1] has three.
    for (unsigned n : {1u, 3u, 8u}) out.push_back(std::make_unique<ThreadPool>(n));
    return out;
}

} // namespace

TEST(OffTargetOracle, SitesCountsJudgementAndProductsOnBothStrands) {
    // The binding limit lies above, at or below the search limit. In the first row no site can
    // exceed it, since the search allows 0 mismatches and binding 3; in the third, sites with 2
    // mismatches are listed though binding stops at 1.
    const std::vector<Case> cases = {
        {0, RegionRule::within, 3, false, 0, false, false, 10'000},
        {1, RegionRule::overlap, 3, false, 0, false, false, 10'000},
        {2, RegionRule::within, 1, false, 0, true, false, 5},
        {3, RegionRule::overlap, 2, false, 0, true, true, 1},
        {3, RegionRule::within, 3, false, 0, false, true, 0},
        {2, RegionRule::within, 1, true, 0, false, false, 10'000},
        {1, RegionRule::overlap, 1, true, 7, true, false, 3},
        {2, RegionRule::within, 0, true, 6, false, true, 10'000},
    };
    auto ps = pools();
    std::uint64_t seed = 40;
    for (const Case& c : cases) {
        // Raised before use, so the rows run with seeds 41 to 48. The three-prime mask is
        // therefore set only for the fourth and eighth rows, seeds 44 and 48.
        ++seed;
        Shape shape;
        // Includes an empty template, one of a single base, and lengths just below, at and above
        // 64 and 128.
        shape.lengths = {0, 1, 20, 63, 64, 65, 127, 128, 129, 200, 256, 300, 64, 180};
        shape.primers = c.energy ? 14 : 40;
        shape.min_primer = 8;
        shape.max_primer = c.energy ? 30 : 64;
        shape.primer_ambiguity = c.energy ? 0.01 : 0.05;
        shape.repeat_regions = false;
        const Built b = build(seed, shape, c.one_strand);
        const OffTargetRules rules = rules_of(c, seed, b.f.plus.templates.size());
        const std::vector<Match> matches[2] = {reference_strand_matches(b.f.plus, rules, c.mismatches),
                                              reference_strand_matches(b.f.minus, rules, c.mismatches)};
        // Computed once per case, outside the pool loop, so each pool is held to the same expected
        // report.
        const ReferenceCheck ref = reference_report(b.f, rules, matches, b.sets_text, b.primers, *ps[1]);
        // Two empty reports would compare equal, so a fixture without sites must fail here.
        ASSERT_GT(ref.sites.size(), 0u);
        for (auto& pool : ps) {
            const std::string where = "case seed " + std::to_string(seed) + ", threads " + std::to_string(pool->size());
            const OffTargetReport got =
                check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, *pool, Control{});
            expect_report(got, ref, rules, where);
        }
    }
}

// Each distinct primer and site text gets one energy, equal to the batch
// energy of the texts.
TEST(OffTargetOracle, OneEnergyPerDistinctPrimerAndSite) {
    Shape shape;
    // The first two lengths are equal, so copying template 0 over template 1 changes no length and
    // the region recorded for template 1 still fits.
    shape.lengths = {150, 150, 90, 200};
    shape.primers = 10;
    shape.min_primer = 10;
    shape.max_primer = 24;
    shape.primer_ambiguity = 0.0;
    shape.repeat_regions = false;
    Built b = build(77, shape, false);
    // Repeat a template so that equal site texts occur on different templates.
    b.f.plus.templates[1] = b.f.plus.templates[0];
    // The minus strand needs the same copy, or template 1 would hold unrelated texts on its two
    // strands.
    b.f.minus.templates[1] = b.f.minus.templates[0];
    // build made these from the old texts. The texts come first and then the sets made from them;
    // otherwise the check would search templates that differ from those in the fixture.
    b.sets_text[0] = templates_of(b.f.plus);
    b.sets_text[1] = templates_of(b.f.minus);
    b.plus = std::make_unique<TemplateSet>(b.sets_text[0], nullptr, Control{});
    b.minus = std::make_unique<TemplateSet>(b.sets_text[1], nullptr, Control{});
    const OffTargetRules rules = rules_of({2, RegionRule::within, 2, true, 5, false, false, 10'000}, 77, 0);
    ThreadPool pool(4);
    OffTargetReport got = check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, pool, Control{});
    const std::vector<Match> matches[2] = {reference_strand_matches(b.f.plus, rules, 2),
                                          reference_strand_matches(b.f.minus, rules, 2)};
    const ReferenceCheck ref = reference_report(b.f, rules, matches, b.sets_text, b.primers, pool);
    expect_report(got, ref, rules, "energies");
    ASSERT_GT(ref.distinct_pairs, 0u);
    std::uint64_t judged = 0;
    // Adds 1 for each site that carries an energy, which gives the number of sites judged rather
    // than of distinct texts.
    for (const StrandSite& s : ref.sites) judged += s.free_energy.has_value();
    EXPECT_LT(ref.distinct_pairs, judged);  // the fixture shares texts between sites
    // Judging the reported sites again must return the number of distinct pairs, not the number of
    // sites.
    EXPECT_EQ(judge_sites(b.primers, *b.plus, *b.minus, rules, pool, Control{}, got.sites), ref.distinct_pairs);
}

TEST(OffTargetOracle, SummaryOfTooManySitesKeepsCompleteCounts) {
    auto ps = pools();
    std::uint64_t seed = 300;
    for (const Case& c : {Case{3, RegionRule::within, 0, false, 0, false, false, 100},
                          Case{2, RegionRule::overlap, 1, true, 6, false, false, 100}}) {
        ++seed;
        Shape shape;
        shape.lengths = {300, 257, 64, 400, 129, 90};
        shape.primers = c.energy ? 8 : 20;
        shape.min_primer = 8;
        shape.max_primer = 20;
        shape.primer_ambiguity = c.energy ? 0.0 : 0.05;
        shape.repeat_regions = false;
        const Built b = build(seed, shape, false);
        OffTargetRules rules = rules_of(c, seed, 0);

        // The summary from the rules: sites that can bind, and the best site
        // inside and outside the allowed range of each primer on each template.
        const std::uint64_t binding = std::min(rules.search.max_mismatches, rules.binding_mismatches);
        std::vector<Match> summary[2];
        std::vector<Match> all[2];
        for (int s = 0; s < 2; ++s) {
            const FixtureText& text = s == 0 ? b.f.plus : b.f.minus;
            // Both lists come from the same function and differ only in the mismatch limit: all
            // goes up to the search limit, summary only up to the binding limit.
            all[s] = reference_strand_matches(text, rules, c.mismatches);
            summary[s] = reference_strand_matches(text, rules, binding);
            std::map<std::tuple<std::uint32_t, std::uint32_t, bool>, Match> best;
            // Searches with RegionRule::anywhere because sites outside the allowed range are
            // needed too; the rule of the case is applied afterwards, through reference_range.
            for (const Match& m : reference_sites(text, {c.mismatches, rules.search.three_prime_mask,
                                                         rules.search.max_n, RegionRule::anywhere})) {
                const StartRange r = reference_range(text, m.template_index, text.primers[m.primer_index].size(),
                                                     rules.search.region_rule);
                // The range is half open: a start equal to r.end counts as outside. The flag in
                // the key lets one primer keep up to two best sites on a template.
                const auto key = std::make_tuple(m.primer_index, m.template_index, m.start >= r.first && m.start < r.end);
                const auto it = best.find(key);
                // The strict comparison keeps the first of equals: with 2, 1 and 1 mismatches in
                // turn, the second site is held.
                if (it == best.end() || ones(m.mismatch_mask) < ones(it->second.mismatch_mask)) best[key] = m;
            }
            for (const auto& [key, m] : best)
                if (ones(m.mismatch_mask) > binding) summary[s].push_back(m);
            // A best site may also be a stretch site: one copy of each.
            sort_sites(summary[s]);
            // std::unique drops only neighbouring duplicates, so the sort has to come first.
            summary[s].erase(std::unique(summary[s].begin(), summary[s].end()), summary[s].end());
        }
        // full is what the check would report with room for every site. It supplies the expected
        // counts, while ref supplies the expected sites and products.
        const ReferenceCheck full = reference_report(b.f, rules, all, b.sets_text, b.primers, *ps[0]);
        ReferenceCheck ref = reference_report(b.f, rules, summary, b.sets_text, b.primers, *ps[0]);
        // The tightest limit that the summary still meets. The assertion below makes sure the
        // complete list exceeds it, so the check has to summarize.
        rules.max_sites = ref.sites.size();
        rules.summarize = true;
        ASSERT_LT(rules.max_sites, full.sites.size());
        for (auto& pool : ps) {
            const std::string where = "summary seed " + std::to_string(seed) + ", threads " + std::to_string(pool->size());
            const OffTargetReport got =
                check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, *pool, Control{});
            EXPECT_TRUE(got.summarized) << where;
            ASSERT_EQ(got.sites, ref.sites) << where;
            // The counts must match the complete list although most detail is gone, whereas the
            // products are those formed by the sites kept.
            EXPECT_EQ(got.counts, full.counts) << where;
            EXPECT_EQ(got.product_count, ref.products.size()) << where;
        }
        // One site fewer and even the summary does not fit.
        rules.max_sites -= 1;
        // The message must name the limit in force, which is the one just lowered.
        EXPECT_EQ(message_of([&] { check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, *ps[1], Control{}); }),
                  "even a summary of the binding sites holds more than the " + std::to_string(rules.max_sites) +
                      " that were allowed");
        // Without a summary the site list's own limit ends the check.
        rules.summarize = false;
        const std::string refused =
            message_of([&] { check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, *ps[1], Control{}); });
        // rfind with position 0 tests for a prefix. Only the start and one phrase are compared, so
        // the number of sites in the message stays open.
        EXPECT_TRUE(refused.rfind("there are ", 0) == 0 && refused.find("were allowed") != std::string::npos) << refused;
    }
}

// The phiX174 genomes on both strands, primers copied from either strand.
TEST(OffTargetOracle, RealGenomes) {
    const std::vector<fixtures::FastaRecord> genomes = fixtures::shared_fasta("phix174-genomes.fa");
    if (genomes.empty()) GTEST_SKIP() << "no phix174-genomes.fa";
    StrandFixture f;
    std::mt19937_64 rng(5);
    for (std::size_t g = 0; g < 3 && g < genomes.size(); ++g) {
        // substr returns a temporary, which the const reference keeps alive until the end of the
        // loop body. A genome shorter than 2500 is taken whole.
        const std::string& text = genomes[g].sequence.substr(0, 2500);
        f.plus.templates.push_back(text);
        f.plus.regions.push_back({200, 1500});
        f.minus.templates.push_back(reverse_complement(text, "g"));
        // The region is mirrored by the length of the cut text, so it covers the same stretch when
        // read from the other strand.
        f.minus.regions.push_back(mirrored({200, 1500}, text.size()));
    }
    for (int p = 0; p < 12; ++p) {
        const std::string& text = f.plus.templates[0];
        // The start is at most the text size minus 21 and the length 18 to 21, so the longest
        // primer ends exactly at the end of the text: 2479 + 21 = 2500.
        std::string primer = text.substr(rng() % (text.size() - 20), 18 + rng() % 4);
        if (p % 2 == 1) primer = reverse_complement(primer, "p");
        f.plus.primers.push_back(primer);
        f.strands.push_back(p % 2 == 1 ? Strand::minus : Strand::plus);
    }
    // Both strands are searched with the same primers in the same order, so a primer index means
    // the same in either match list.
    f.minus.primers = f.plus.primers;
    const std::vector<Primer> primers = primers_of(f.plus.primers);
    const std::vector<Template> sets_text[2] = {templates_of(f.plus), templates_of(f.minus)};
    const TemplateSet plus(sets_text[0], nullptr, Control{}), minus(sets_text[1], nullptr, Control{});
    OffTargetRules rules;
    rules.search.max_mismatches = 3;
    rules.binding_mismatches = 2;
    rules.max_product_length = 1500;
    ThreadPool pool(4);
    // The last argument must equal max_mismatches above, or the reference would list other sites
    // than the check.
    const std::vector<Match> matches[2] = {reference_strand_matches(f.plus, rules, 3),
                                          reference_strand_matches(f.minus, rules, 3)};
    const ReferenceCheck ref = reference_report(f, rules, matches, sets_text, primers, pool);
    const OffTargetReport got = check_off_targets(primers, f.strands, plus, minus, rules, pool, Control{});
    expect_report(got, ref, rules, "phiX174");
    // Equal counts of zero would also pass the comparison, so at least one product is required.
    EXPECT_GT(got.product_count, 0u);
}

// Many short templates spread every loop of the check over the workers: the
// searches with their per-worker counts, the ordering per template and the
// energies. Small enough to run under ThreadSanitizer.
TEST(OffTargetThreaded, SameReportOnAnyPool) {
    Shape shape;
    // Lengths run from 40 to 129 in scattered order: 40, 77, 114, 61 and so on. As 37 and 90 share
    // no factor, 90 templates pass before a length repeats.
    for (int t = 0; t < 150; ++t) shape.lengths.push_back(40 + (t * 37) % 90);
    shape.primers = 24;
    shape.min_primer = 12;
    shape.max_primer = 24;
    shape.primer_ambiguity = 0.01;
    // Few ambiguous template codes: each multiplies the variants an energy takes.
    shape.ambiguity = 0.005;
    shape.n_runs = 0.002;
    shape.repeat_regions = false;
    const Built b = build(901, shape, false);
    auto ps = pools();
    for (const Case& c : {Case{2, RegionRule::overlap, 1, true, 6, true, false, 20},
                          Case{3, RegionRule::within, 2, false, 0, false, false, 50}}) {
        // Both cases share seed 901 and thus the seeded limits: max_n 1, no three-prime mask and a
        // product length of 251.
        const OffTargetRules rules = rules_of(c, 901, b.f.plus.templates.size());
        const std::vector<Match> matches[2] = {reference_strand_matches(b.f.plus, rules, c.mismatches),
                                              reference_strand_matches(b.f.minus, rules, c.mismatches)};
        // The expected report is computed on the pool of one thread, then compared with the check
        // on all the pools, that one included.
        const ReferenceCheck ref = reference_report(b.f, rules, matches, b.sets_text, b.primers, *ps[0]);
        ASSERT_GT(ref.products.size(), 0u);
        for (auto& pool : ps) {
            const OffTargetReport got =
                check_off_targets(b.primers, b.f.strands, *b.plus, *b.minus, rules, *pool, Control{});
            expect_report(got, ref, rules, "threads " + std::to_string(pool->size()));
        }
    }
}
