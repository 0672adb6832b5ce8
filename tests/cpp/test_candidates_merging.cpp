/*
 * Checks merge_by_coverage, which counts the templates reached by a cluster's consensus and by its
 * leader, and marks the cluster merged when the consensus reaches more. Related templates become
 * candidates, then a window index, then clusters, and the merge result is compared with counts
 * from a brute-force site search under the same rules. Other tests fill a ClusterSet by hand to
 * fix the outcome or to vary the batch, the budget and the run control. The last test holds
 * primer_of_codes to the planes and the error messages of a Primer built from text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "candidates/clustering.hpp"
#include "candidates/merging.hpp"
#include "candidates/window_index.hpp"
#include "candidates_test_data.hpp"
#include "core/errors.hpp"
#include "message_of.hpp"
#include "search_support.hpp"

using namespace keldra;

namespace {

// texts and regions run in parallel: regions[t] belongs to texts[t], and template_set and
// reference_counts both rely on that order.
struct Fixture {
    std::vector<std::string> texts;
    std::vector<Region> regions;
    CandidateSet set;
};

Fixture related(std::size_t count, std::size_t length, double substitution, std::uint32_t seed,
                std::uint64_t primer_length, ThreadPool& pool) {
    fixtures::Divergence d;
    d.substitution = substitution;
    d.ambiguity = 0.002;
    d.n_run = 0.001;
    Fixture f;
    f.texts = fixtures::related_templates(count, length, d, seed);
    std::vector<CandidateTemplate> views;
    for (std::size_t t = 0; t < f.texts.size(); ++t) {
        // Some templates allow only a part, so the region rule matters.
        const std::uint64_t n = f.texts[t].size();
        // Templates 1, 4, 7 and so on get the narrower region; for a text of 300 bases that is
        // Region{75, 150}.
        f.regions.push_back(t % 3 == 1 ? Region{n / 4, n / 2} : Region{0, n});
        views.push_back({f.texts[t], f.regions.back()});
    }
    EnumerationOptions e;
    // One fixed length, because a ClusterSet has a single length for its clusters and the window
    // index is built for that same length.
    e.min_length = e.max_length = primer_length;
    e.region_rule = RegionRule::overlap;
    e.max_degeneracy = 64;
    f.set = enumerate_candidates(views, e, pool, Control{});
    return f;
}

// Builds the searchable templates in the order of f.texts, so that template t here is template t
// in the reference and the two counts can be compared.
TemplateSet template_set(const Fixture& f, ThreadPool& pool) {
    std::vector<Template> templates;
    for (std::size_t t = 0; t < f.texts.size(); ++t)
        templates.emplace_back(f.texts[t], "template " + std::to_string(t + 1), f.regions[t]);
    return TemplateSet(std::move(templates), &pool, Control{});
}

// The tests hand the rules of these options to reference_counts as well, so the search and the
// brute-force reference judge a site alike. Changing a rule here changes both sides together.
MergeOptions merge_options(std::uint64_t mismatches, std::uint64_t batch) {
    MergeOptions o;
    o.rules.max_mismatches = mismatches;
    o.rules.three_prime_mask = 1;
    o.rules.max_n = 2;
    o.rules.region_rule = RegionRule::overlap;
    o.batch = batch;
    return o;
}

// Templates each primer covers, counted from the brute-force sites.
std::vector<std::uint32_t> reference_counts(const Fixture& f, const std::vector<std::string>& primers,
                                            const SearchRules& rules) {
    // FixtureText holds its own copy of the templates, so the upper-casing below leaves the
    // fixture as it was.
    keldra::testing::FixtureText text{f.texts, f.regions, primers};
    for (std::string& t : text.templates)
        std::transform(t.begin(), t.end(), t.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // A set for each primer, because a template with several sites counts once: sites on templates
    // 4, 4 and 7 give 2. A primer without a site keeps its empty set and so gets a count of 0
    // instead of dropping out of the result.
    std::vector<std::set<std::uint32_t>> covered(primers.size());
    for (const Match& m : keldra::testing::reference_sites(text, rules)) covered[m.primer_index].insert(m.template_index);
    std::vector<std::uint32_t> out;
    for (const auto& s : covered) out.push_back(static_cast<std::uint32_t>(s.size()));
    return out;
}

// The consensus texts and then the leader texts of the clusters [from, to).
std::vector<std::string> both_sides(const CandidateSet& set, const ClusterSet& clusters, std::uint64_t from,
                                    std::uint64_t to) {
    // With m = to - from clusters the result has 2m texts: the consensus of cluster k is at k -
    // from and its leader at m + k - from. expect_counts reads the reference by the same layout.
    std::vector<std::string> out;
    for (std::uint64_t k = from; k < to; ++k) out.push_back(clusters.sequence(k));
    for (std::uint64_t k = from; k < to; ++k) out.push_back(set.sequence(clusters.leader[k]));
    return out;
}

// r is indexed by the cluster's own number, reference by its place in the range. For the range
// 3947 to 4097, m is 150, and cluster 4000 finds its consensus count at 53 and its leader count at
// 203.
void expect_counts(const MergeResult& r, const std::vector<std::uint32_t>& reference, std::uint64_t from,
                   std::uint64_t to) {
    const std::uint64_t m = to - from;
    for (std::uint64_t k = from; k < to; ++k) {
        EXPECT_EQ(r.consensus_covered[k], reference[k - from]) << "cluster " << k;
        EXPECT_EQ(r.leader_covered[k], reference[m + k - from]) << "cluster " << k;
        // The comparison is strict: on equal counts the cluster is not merged.
        EXPECT_EQ(r.merged[k], r.leader_covered[k] < r.consensus_covered[k] ? 1 : 0) << "cluster " << k;
    }
}

} // namespace

TEST(MergeByCoverage, CountsAgreeWithTheSiteReference) {
    ThreadPool pool(3);
    std::uint64_t merged_total = 0, unmerged_total = 0;
    // The same number of mismatches goes to the window index, the clustering and the search rules,
    // and each round draws its templates from another seed (11, 12, 13).
    for (const std::uint64_t mismatches : {0u, 1u, 2u}) {
        const Fixture f = related(24, 300, 0.04, 11 + static_cast<std::uint32_t>(mismatches), 16, pool);
        const TemplateSet templates = template_set(f, pool);
        const WindowIndex index(f.set, 16, mismatches, pool, Control{});
        ClusterOptions c;
        c.mismatches = mismatches;
        c.base_share = 0.1;
        c.max_degeneracy = 64;
        c.fixed_3prime = 2;
        const ClusterSet clusters = cluster_windows(f.set, index, c, pool, Control{});
        // Guards against an empty pass: with no clusters the comparisons below would succeed
        // without comparing a count.
        ASSERT_GT(clusters.size(), 10u);
        const MergeOptions o = merge_options(mismatches, 4096);
        const MergeResult r = merge_by_coverage(f.set, clusters, templates, o, pool, Control{});

        ASSERT_EQ(r.merged.size(), clusters.size());
        expect_counts(r, reference_counts(f, both_sides(f.set, clusters, 0, clusters.size()), o.rules), 0,
                      clusters.size());
        // merged holds 0 or 1 for each cluster, so counting the ones gives the number that
        // merged_count has to report.
        const auto merged = static_cast<std::uint64_t>(std::count(r.merged.begin(), r.merged.end(), 1));
        EXPECT_EQ(r.merged_count, merged);
        merged_total += merged;
        unmerged_total += clusters.size() - merged;
    }
    // The fixture is meant to show both outcomes.
    EXPECT_GT(merged_total, 0u);
    EXPECT_GT(unmerged_total, 0u);
}

// Primers made eight codes at a time, a short last word included, and the
// search on 1 to 8 workers: the counts are the site reference's at every
// length and thread count.
TEST(MergeByCoverage, CountsAgreeAtEveryLengthAndThreadCount) {
    // At eight codes a word, 13 is one full word and 5 codes, 21 is two and 5, and 64 is eight
    // full words with no remainder.
    for (const std::uint64_t length : {13u, 21u, 64u}) {
        // The fixture, index and clusters are made once on this pool; only the merge below runs on
        // the pools of varying size, so a difference between thread counts comes from the merge.
        ThreadPool setup(3);
        const Fixture f = related(24, 300, 0.03, 29 + static_cast<std::uint32_t>(length), length, setup);
        const TemplateSet templates = template_set(f, setup);
        const WindowIndex index(f.set, length, 1, setup, Control{});
        ClusterOptions c;
        c.mismatches = 1;
        c.base_share = 0.1;
        c.max_degeneracy = 64;
        c.fixed_3prime = 2;
        const ClusterSet clusters = cluster_windows(f.set, index, c, setup, Control{});
        ASSERT_GT(clusters.size(), 2u) << length;
        const MergeOptions o = merge_options(1, 4096);
        // Worked out once for each length, outside the thread loop, since the expected counts may
        // not depend on the number of workers.
        const std::vector<std::uint32_t> reference =
            reference_counts(f, both_sides(f.set, clusters, 0, clusters.size()), o.rules);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const MergeResult r = merge_by_coverage(f.set, clusters, templates, o, pool, Control{});
            ASSERT_EQ(r.merged.size(), clusters.size());
            SCOPED_TRACE("length " + std::to_string(length) + ", threads " + std::to_string(threads));
            expect_counts(r, reference, 0, clusters.size());
        }
    }
}

// Hand-made clusters on three templates that differ at one position only:
// a consensus that covers more, as many, and fewer templates than its leader.
TEST(MergeByCoverage, MergedOnlyWhenTheConsensusCoversMore) {
    std::mt19937_64 rng(5);
    std::string base(60, 'A');
    for (char& ch : base) ch = "ACGT"[rng() % 4];
    std::vector<std::string> texts(3, base);
    // Whatever the base at 15 is, the three templates end up with three different bases there: A
    // gives A, C, G; G gives G, A, T; C and T are joined by A and G.
    texts[1][15] = base[15] == 'A' ? 'C' : 'A';
    texts[2][15] = base[15] == 'G' ? 'T' : 'G';
    Fixture f;
    f.texts = texts;
    f.regions.assign(3, Region{0, 60});
    // leader_a spans positions 10 to 21, so the differing position 15 is its index 5 and it fits
    // template 0 alone. leader_b spans 30 to 41, where the three templates agree, and fits them
    // all.
    const std::string leader_a = base.substr(10, 12), leader_b = base.substr(30, 12);
    f.set = fixtures::candidate_set({{leader_a, 1}, {leader_b, 3}});

    std::string wider = leader_a;
    wider[5] = 'N';  // admits the bases of templates 1 and 2
    std::string same = leader_b;
    // Moves to the next base in ACGT, with T going round to A, so the new base differs from the
    // leader's.
    same[3] = "ACGT"[(std::string("ACGT").find(same[3]) + 1) % 4];
    // The copy has to be taken before the next line widens same: changed keeps only the wrong
    // base, while same admits both the wrong and the right one.
    std::string changed = same;
    same[3] = base_symbol(static_cast<std::uint8_t>(base_mask(same[3]) | base_mask(leader_b[3])));

    // codes holds the clusters one after another, 12 codes each and 36 in all. leader indexes the
    // candidate set, so clusters 1 and 2 share candidate 1.
    ClusterSet clusters;
    clusters.length = 12;
    for (const std::string& consensus : {wider, same, changed})
        for (const std::uint8_t code : base_masks(consensus, "consensus")) clusters.codes.push_back(code);
    clusters.leader = {0, 1, 1};
    clusters.members = {2, 2, 2};
    clusters.template_total = {4, 6, 6};
    clusters.added_variants = {3, 1, 1};
    clusters.clusters = 3;

    ThreadPool pool(2);
    const TemplateSet templates = template_set(f, pool);
    // No mismatch is allowed, so the single wrong base in changed is enough to lose every
    // template. A batch of 2 splits the three clusters into 2 and 1.
    const MergeResult r = merge_by_coverage(f.set, clusters, templates, merge_options(0, 2), pool, Control{});
    EXPECT_EQ(r.consensus_covered, (std::vector<std::uint32_t>{3, 3, 0}));
    EXPECT_EQ(r.leader_covered, (std::vector<std::uint32_t>{1, 3, 3}));
    EXPECT_EQ(r.merged, (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(r.merged_count, 1u);
}

// 4,097 clusters: one full batch of 4,096 and one of a single cluster, and
// the same result with batches of 7 and of 1.
TEST(MergeByCoverage, ResultDoesNotDependOnTheBatch) {
    ThreadPool pool(4);
    const Fixture f = related(10, 160, 0.05, 3, 14, pool);
    const TemplateSet templates = template_set(f, pool);
    ASSERT_GT(f.set.size(), 50u);

    // Leaders drawn from the candidates; each consensus widens or changes a
    // position or two of its leader, so coverage goes up, stays or drops.
    std::mt19937_64 rng(17);
    ClusterSet clusters;
    clusters.length = 14;
    const std::uint64_t n = 4097;
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto leader = static_cast<std::uint32_t>(rng() % f.set.size());
        // A copy of the leader's 14 codes, so the edits below leave the candidate set alone.
        std::vector<std::uint8_t> codes(f.set.data(leader), f.set.data(leader) + 14);
        for (unsigned e = 0, edits = 1 + static_cast<unsigned>(rng() % 2); e < edits; ++e) {
            const std::uint64_t p = rng() % 13;  // the 3' base keeps its leader's code
            // One edit in four puts a single base in place of the code, which can lose templates.
            // The others add a base to it, which can only widen it, or leave it as it was if the
            // base was already admitted.
            codes[p] = rng() % 4 == 0 ? static_cast<std::uint8_t>(1u << (rng() % 4))
                                      : static_cast<std::uint8_t>(codes[p] | (1u << (rng() % 4)));
        }
        clusters.codes.insert(clusters.codes.end(), codes.begin(), codes.end());
        clusters.leader.push_back(leader);
        clusters.members.push_back(2);
        clusters.template_total.push_back(2);
        clusters.added_variants.push_back(0);
    }
    clusters.clusters = n;

    const MergeResult whole = merge_by_coverage(f.set, clusters, templates, merge_options(1, 4096), pool, Control{});
    ASSERT_EQ(whole.merged.size(), n);
    // Both outcomes have to occur, or equal results across batches would say little.
    EXPECT_GT(whole.merged_count, 0u);
    EXPECT_LT(whole.merged_count, n);
    // 4,097 clusters in batches of 7 are 585 full batches and a last one of 2.
    for (const std::uint64_t batch : {7u, 1u}) {
        const MergeResult r = merge_by_coverage(f.set, clusters, templates, merge_options(1, batch), pool, Control{});
        EXPECT_EQ(r.merged, whole.merged) << batch;
        EXPECT_EQ(r.consensus_covered, whole.consensus_covered) << batch;
        EXPECT_EQ(r.leader_covered, whole.leader_covered) << batch;
        EXPECT_EQ(r.merged_count, whole.merged_count) << batch;
    }
    // The reference on both ends, the lone cluster of the second batch among them.
    for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 150}, {n - 150, n}})
        expect_counts(whole, reference_counts(f, both_sides(f.set, clusters, from, to), merge_options(1, 1).rules),
                      from, to);
}

TEST(MergeByCoverage, EmptySetsBatchAndBudget) {
    ThreadPool pool(2);
    Fixture f;
    f.texts = {"ACGTACGTACGTAAAC", "ACGTACGTACGTAAAG"};
    f.regions = {{0, 16}, {0, 16}};
    f.set = fixtures::candidate_set({{"ACGTACGTAC", 2}});
    const TemplateSet templates = template_set(f, pool);

    // No cluster, no search: a run control whose check throws is never asked.
    Control refusing;
    refusing.check = [] { throw std::runtime_error("searched"); };
    const MergeResult empty = merge_by_coverage(f.set, ClusterSet{}, templates, merge_options(0, 4096), pool, refusing);
    EXPECT_TRUE(empty.merged.empty());
    EXPECT_TRUE(empty.consensus_covered.empty());
    EXPECT_TRUE(empty.leader_covered.empty());
    EXPECT_EQ(empty.merged_count, 0u);

    ClusterSet one;
    one.length = 10;
    // The consensus equals the leader, and both templates begin with these ten bases, hence the
    // coverage of 2 expected below.
    one.codes = base_masks("ACGTACGTAC", "c");
    one.leader = {0};
    one.members = {2};
    one.template_total = {2};
    one.added_variants = {0};
    EXPECT_EQ(message_of([&] { merge_by_coverage(f.set, one, templates, merge_options(0, 0), pool, Control{}); }),
              "The batch has to be at least 1.");
    MergeOptions small = merge_options(0, 1);
    small.budget = 15;  // two rows of one word need 16 bytes
    EXPECT_THROW(merge_by_coverage(f.set, one, templates, small, pool, Control{}), ResultTooLarge);
    // The limit is inclusive: a budget of exactly the needed 16 bytes goes through.
    small.budget = 16;
    EXPECT_EQ(merge_by_coverage(f.set, one, templates, small, pool, Control{}).consensus_covered[0], 2u);

    Control late;
    // The deadline is already reached when the merge starts, so the call has to end in TimedOut.
    late.deadline = SteadyClock::now();
    EXPECT_THROW(merge_by_coverage(f.set, one, templates, merge_options(0, 1), pool, late), TimedOut);
}

// Primers made from codes against Primer of the codes' symbols, at every
// length (below sixteen, sixteen at a time with an overlapping last step,
// and the whole 64), and the same refusal for any code Primer refuses, in
// the first, the middle and the last step.
TEST(MergeByCoverage, PrimerOfCodesAgreesWithPrimerOfText) {
    std::mt19937_64 rng(23);
    const auto text_of = [](const std::vector<std::uint8_t>& codes) {
        std::string text(codes.size(), '?');
        for (std::size_t i = 0; i < codes.size(); ++i) text[i] = base_symbol(codes[i]);
        return text;
    };
    for (std::uint64_t length = 1; length <= max_primer_length; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint8_t> codes(length);
            // Even rounds use single bases only (1, 2, 4 or 8), odd rounds any valid code from 1
            // to 15, ambiguity codes included.
            for (auto& c : codes) c = static_cast<std::uint8_t>(round % 2 == 0 ? 1u << (rng() % 4) : 1 + rng() % 15);
            const Primer fast = primer_of_codes(codes.data(), length, "p");
            const Primer plain(text_of(codes), "p");
            ASSERT_EQ(fast.length, plain.length) << length;
            ASSERT_EQ(fast.planes, plain.planes) << "length " << length << ", round " << round;
        }
        // Zero admits no base, and the other three have bits above the lower four. 0x81 would look
        // like the valid code 1 if those upper bits were dropped.
        for (const std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{16}, std::uint8_t{0x81}, std::uint8_t{255}}) {
            // For length 20 these are positions 0, 10 and 19; for length 1 all three are position
            // 0.
            for (const std::uint64_t at : {std::uint64_t{0}, length / 2, length - 1}) {
                std::vector<std::uint8_t> codes(length, 4);
                codes[at] = bad;
                // The expected message is taken from Primer itself, with the same name, so the two
                // refusals have to agree word for word without the text being repeated here.
                const std::string expected = message_of([&] { Primer(text_of(codes), "leader"); });
                ASSERT_NE(expected, "(no exception)");
                EXPECT_EQ(message_of([&] { primer_of_codes(codes.data(), length, "leader"); }), expected)
                    << "length " << length << ", code " << int{bad} << " at " << at;
            }
        }
    }
    EXPECT_EQ(message_of([] { primer_of_codes(nullptr, 0, "consensus"); }), message_of([] { Primer("", "consensus"); }));
}
