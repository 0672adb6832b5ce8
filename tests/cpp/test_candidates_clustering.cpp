/*
 * Checks the consensus of a cluster of windows, and the clustering itself, against hand-worked
 * answers and a slow reference. The reference picks seeds by template count, gathers neighbours by
 * comparing each pair of windows, and works out every consensus in exact integer arithmetic. The
 * tests pass the same candidate set to the reference and to the indexed, threaded clustering, then
 * compare the two results field by field. Varying the batch size and thread count shows that
 * neither changes the outcome. A window index has to be built from the final template counts and
 * for at least as many mismatches as the clustering asks for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "candidates/clustering.hpp"
#include "candidates_test_data.hpp"
#include "core/thread_pool.hpp"

using namespace keldra;

namespace {

using Candidates = std::vector<std::pair<std::string, std::uint32_t>>;

// Leaves the mismatch limit and the batch size at their defaults; tests that depend on either set
// it on the returned value.
ClusterOptions options(double share, std::uint64_t max_degeneracy = 1000, std::uint64_t fixed = 0) {
    ClusterOptions o;
    o.base_share = share;
    o.max_degeneracy = max_degeneracy;
    o.fixed_3prime = fixed;
    return o;
}

std::string text(const std::vector<std::uint8_t>& codes) {
    std::string t;
    for (std::uint8_t c : codes) t += base_symbol(c);
    return t;
}

// Builds the index for exactly the mismatch limit in the options, so the check that the index
// covers that limit cannot fail here. Errors from either step pass through to the caller, which
// the look-up test relies on.
ClusterSet cluster(const CandidateSet& set, std::uint64_t length, ClusterOptions o, unsigned threads = 2) {
    ThreadPool pool(threads);
    const WindowIndex index(set, length, o.mismatches, pool, Control{});
    return cluster_windows(set, index, o, pool, Control{});
}

// Expectations rather than assertions, so one run reports every field that differs. The cluster
// count is compared as well because it includes clusters that leave no entry in the vectors:
// single windows and repeated consensuses.
void expect_same(const ClusterSet& a, const ClusterSet& b, const std::string& what) {
    EXPECT_EQ(a.length, b.length) << what;
    EXPECT_EQ(a.codes, b.codes) << what;
    EXPECT_EQ(a.leader, b.leader) << what;
    EXPECT_EQ(a.members, b.members) << what;
    EXPECT_EQ(a.template_total, b.template_total) << what;
    EXPECT_EQ(a.added_variants, b.added_variants) << what;
    EXPECT_EQ(a.clusters, b.clusters) << what;
}

// The consensus rules written out directly. Weights are counted in twelfths
// of a template (exact for one to four bases), and the share test compares
// exactly: share = m * 2^(e - 53) with m a whole number.
bool reaches_share(std::uint64_t twelfths, std::uint64_t total, double share) {
    // At share 0 every base qualifies, even one of weight zero, so the caller has to test for a
    // positive weight first.
    if (share == 0) return true;
    int e = 0;
    // Scaling the fraction by 2^53 loses nothing, as a double has 53 significant bits. For share
    // 0.5, e is 0, m is 2^52 and the shift is 53: 12 twelfths of 2 templates give 12 * 2^53 on
    // both sides, so exactly half passes. The next double above 0.5 has m one larger and fails.
    const auto m = static_cast<__int128>(std::ldexp(std::frexp(share, &e), 53));
    const int shift = 53 - e;
    // Also keeps the shift below the width of the 128-bit type, which a very small share would
    // otherwise exceed.
    if (shift > 70) return twelfths > 0;  // the share of a few templates is far below one twelfth
    return (static_cast<__int128>(twelfths) << shift) >= 12 * static_cast<__int128>(total) * m;
}

// The number of plain sequences the codes stand for, capped at 2^64 - 1: MMAA gives 2 * 2 = 4, and
// forty N would give 2^80 and so saturate. Capping after each factor keeps the 128-bit product
// from overflowing.
std::uint64_t variants_of(const std::vector<std::uint8_t>& codes) {
    unsigned __int128 d = 1;
    for (std::uint8_t c : codes) d = std::min<unsigned __int128>(d * std::popcount(c), ~std::uint64_t{0});
    return static_cast<std::uint64_t>(d);
}

// Works in four steps: weigh the bases at each position, admit those that reach the share, remove
// the lightest until the degeneracy limit holds, then count the variants that the members do not
// account for. The sums do not depend on the order of the members.
Consensus reference_consensus(const CandidateSet& set, const std::vector<std::uint32_t>& members, std::uint64_t length,
                              const ClusterOptions& o) {
    std::vector<std::vector<std::uint8_t>> codes;
    for (std::uint32_t m : members) codes.emplace_back(set.data(m), set.data(m) + length);
    Consensus out;
    std::vector<std::array<std::uint64_t, 4>> weight(length, {0, 0, 0, 0});
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint64_t t = set.template_count[members[i]];
        out.template_total += t;
        // A window's templates are split evenly among the bases of its code: V in 2 templates
        // gives 24 / 3 = 8 twelfths each to A, C and G. Twelve divides by 1, 2, 3 and 4, so
        // nothing is rounded.
        for (std::uint64_t p = 0; p < length; ++p)
            for (unsigned b = 0; b < 4; ++b)
                if (codes[i][p] >> b & 1) weight[p][b] += t * 12 / std::popcount(codes[i][p]);
    }
    // Positions from here on belong to the fixed 3' stretch. The minimum keeps a stretch longer
    // than the window from wrapping the unsigned difference; no position is open then.
    const std::uint64_t open = length - std::min(o.fixed_3prime, length);
    out.codes.assign(length, 0);
    for (std::uint64_t p = 0; p < length; ++p) {
        // max_element returns the first of equal values, so a tie goes to the lowest bit. This
        // base is set whatever the share, so no position is left without a code.
        const auto largest = std::max_element(weight[p].begin(), weight[p].end()) - weight[p].begin();
        out.codes[p] = static_cast<std::uint8_t>(1u << largest);
        // The bound on p sits in the loop condition, so inside the 3' stretch no second base is
        // added and the position keeps its largest one.
        for (unsigned b = 0; b < 4 && p < open; ++b)
            if (weight[p][b] > 0 && reaches_share(weight[p][b], out.template_total, o.base_share))
                out.codes[p] |= static_cast<std::uint8_t>(1u << b);
    }
    // Each pass removes one base. The capped count cannot exceed a limit of 2^64 - 1, so with that
    // limit nothing is removed.
    while (variants_of(out.codes) > o.max_degeneracy) {
        std::uint64_t at = length, lightest = ~std::uint64_t{0};
        unsigned base = 0;
        // The strict comparison keeps the first of equal weights, by position and then by base.
        // The largest base is not spared: with A and C both at 12 twelfths and a limit of 1, A
        // goes and C stays. Requiring two bases keeps a position from being emptied.
        for (std::uint64_t p = 0; p < open; ++p)
            for (unsigned b = 0; b < 4; ++b)
                if (std::popcount(out.codes[p]) >= 2 && (out.codes[p] >> b & 1) && weight[p][b] < lightest) {
                    at = p;
                    base = b;
                    lightest = weight[p][b];
                }
        // Nothing is left to remove, as every open position is down to one base. Without this exit
        // a limit that cannot be met would loop forever.
        if (at == length) break;
        out.codes[at] &= static_cast<std::uint8_t>(~(1u << base));
    }
    // Members that overlap are counted in full each time, so this sum can exceed the number of
    // variants in the consensus. It is capped like the counts it adds up.
    unsigned __int128 accounted = 0;
    for (const auto& c : codes) {
        bool inside = true;
        // A member lies inside only if each of its codes is a subset of the consensus code;
        // sharing a base is not enough. N against A is therefore outside, although the two would
        // match as windows.
        for (std::uint64_t p = 0; p < length; ++p) inside = inside && (c[p] & ~out.codes[p]) == 0;
        if (inside) accounted = std::min<unsigned __int128>(accounted + variants_of(c), ~std::uint64_t{0});
    }
    const std::uint64_t d = variants_of(out.codes);
    // The comparison stops the unsigned difference from wrapping. MMAA made from AAAA and CCAA has
    // 4 variants, 2 of them accounted for, so 2 are added; N made from A and N has 4 against 1 +
    // 4, so none are.
    out.added_variants = accounted >= d ? 0 : d - static_cast<std::uint64_t>(accounted);
    return out;
}

// Seeds one at a time with neighbours from a linear scan.
ClusterSet one_at_a_time(const CandidateSet& set, std::uint64_t length, const ClusterOptions& o) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t c = 0; c < set.size(); ++c)
        if (set.length(c) == length) order.push_back(c);
    // Stability leaves equal counts in index order, so the lower index becomes the seed.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return set.template_count[a] > set.template_count[b]; });
    // Sized for the whole set, not just the windows of this length, because it is indexed by
    // candidate number.
    std::vector<bool> taken(set.size());
    ClusterSet out;
    out.length = length;
    std::set<std::vector<std::uint8_t>> seen;
    for (std::uint32_t seed : order) {
        if (taken[seed]) continue;
        // Counted before the checks below, so single windows and clusters with a repeated
        // consensus are included in the total.
        ++out.clusters;
        std::vector<std::uint32_t> members{seed};
        taken[seed] = true;
        for (std::uint32_t c : order) {
            if (taken[c]) continue;
            std::uint64_t mismatches = 0;
            // Two codes mismatch only when they have no base in common, so M matches A. Windows
            // are compared with the seed alone, and two members may differ from each other by more
            // than the limit.
            for (std::uint64_t p = 0; p < length; ++p) mismatches += (set.data(c)[p] & set.data(seed)[p]) == 0;
            if (mismatches <= o.mismatches) members.push_back(c);
        }
        std::sort(members.begin() + 1, members.end());
        for (std::uint32_t c : members) taken[c] = true;
        // A window on its own counts as a cluster but gets no consensus and no entry in the
        // vectors.
        if (members.size() < 2) continue;
        const Consensus made = reference_consensus(set, members, length, o);
        // Only the first cluster with a given consensus is kept. The members of a later one stay
        // taken, so they cannot seed or join another cluster.
        if (!seen.insert(made.codes).second) continue;
        out.codes.insert(out.codes.end(), made.codes.begin(), made.codes.end());
        out.leader.push_back(seed);
        out.members.push_back(static_cast<std::uint32_t>(members.size()));
        out.template_total.push_back(made.template_total);
        out.added_variants.push_back(made.added_variants);
    }
    return out;
}

// Every window is 18 long, so clustering at that length uses the whole set. The substitution rate
// controls how far the templates drift apart, and with it how windows group.
CandidateSet related_set(std::uint32_t seed, std::size_t templates, double substitution) {
    fixtures::Divergence d;
    d.substitution = substitution;
    d.ambiguity = 0.005;
    const std::vector<std::string> texts = fixtures::related_templates(templates, 300, d, seed);
    std::vector<CandidateTemplate> views;
    for (const auto& t : texts) views.push_back({t, {0, t.size()}});
    EnumerationOptions e;
    e.min_length = e.max_length = 18;
    e.max_degeneracy = 64;
    ThreadPool pool(2);
    return enumerate_candidates(views, e, pool, Control{});
}

} // namespace

// Each case runs twice: through the consensus function on its own, and through the full
// clustering.
TEST(Consensus, Rules) {
    struct Case {
        const char* what;
        Candidates members;  // the seed first
        ClusterOptions options;
        const char* want;
        std::uint64_t added;
    };
    // The nearest double lies just under a third: its m satisfies 3m = 2^54 - 1. Twelve twelfths
    // out of 3 templates therefore pass, while the next double up gives 3m = 2^54 + 2 and they
    // fail.
    const double third = 1.0 / 3;
    const std::vector<Case> cases = {
        {"a tie of largest weights goes to A", {{"AAAA", 1}, {"CAAA", 1}}, options(1), "AAAA", 0},
        {"a weight of exactly half the total enters", {{"AAAA", 1}, {"CAAA", 1}}, options(0.5), "MAAA", 0},
        {"just above half it does not", {{"AAAA", 1}, {"CAAA", 1}}, options(std::nextafter(0.5, 1.0)), "AAAA", 0},
        {"a third of the total, in thirds of templates", {{"VAAA", 2}, {"VAAC", 1}}, options(third), "VAAM", 0},
        {"just above a third", {{"VAAA", 2}, {"VAAC", 1}}, options(std::nextafter(third, 1.0)), "AAAA", 1},
        {"share 1: two halves of R give A", {{"RAAA", 1}, {"RAAC", 1}}, options(1), "AAAA", 1},
        {"share 1: a base every member has", {{"AAAG", 2}, {"CAAG", 1}}, options(1), "AAAG", 0},
        {"share 0 takes every weighed base", {{"AAAA", 3}, {"CAAT", 1}}, options(0), "MAAW", 2},
        {"the 3' stretch keeps its largest base; C before G", {{"AAAC", 1}, {"AAAG", 1}}, options(0, 1000, 1), "AAAC", 0},
        {"without the stretch", {{"AAAC", 1}, {"AAAG", 1}}, options(0), "AAAS", 0},
        {"a stretch longer than the window", {{"MAAC", 1}, {"AAAG", 1}}, options(0, 1000, 10), "AAAC", 1},
        // V M A W (12) drops G at 0 (tied with T at 3, earlier), then T at 3.
        {"removals: smallest weight, earliest position", {{"AAAA", 4}, {"CCAA", 2}, {"GAAT", 1}}, options(0, 4), "MMAA", 2},
        {"limit 1 on two equal weights keeps the later base", {{"AAAA", 1}, {"CAAA", 1}}, options(0, 1), "CAAA", 0},
        {"removals skip the 3' stretch", {{"AAAA", 1}, {"CAAC", 1}}, options(0, 1, 1), "CAAA", 1},
        {"a degenerate member outside the consensus adds nothing", {{"AAAA", 3}, {"NAAA", 1}}, options(0.5), "AAAA", 0},
        {"contained members may account for more than the consensus", {{"AAAA", 3}, {"NAAA", 1}}, options(0), "NAAA", 0},
        {"variants no member accounts for", {{"AAAA", 1}, {"CCAA", 1}}, options(0.5), "MMAA", 2},
    };
    for (const Case& c : cases) {
        const CandidateSet set = fixtures::candidate_set(c.members);
        std::vector<std::uint32_t> members(set.size());
        std::iota(members.begin(), members.end(), 0);
        const Consensus got = consensus(set, members.data(), members.size(), 4, c.options);
        EXPECT_EQ(text(got.codes), c.want) << c.what;
        EXPECT_EQ(got.added_variants, c.added) << c.what;
        std::uint64_t total = 0;
        for (const auto& m : c.members) total += m.second;
        EXPECT_EQ(got.template_total, total) << c.what;

        // Clustered, the members form one cluster, whose consensus is made
        // from the index's packed windows instead.
        ClusterOptions all = c.options;
        // The members of each case differ from the first in at most two of the four positions, so
        // all of them join. The first also has the highest count or ties for it, which makes it
        // the seed.
        all.mismatches = 3;
        const ClusterSet clustered = cluster(set, 4, all);
        // An assertion, because the lines below read entry 0.
        ASSERT_EQ(clustered.size(), 1u) << c.what;
        EXPECT_EQ(clustered.sequence(0), c.want) << c.what;
        EXPECT_EQ(clustered.added_variants[0], c.added) << c.what;
        EXPECT_EQ(clustered.template_total[0], total) << c.what;
    }
}

// Lengths at and past a packed word's sixteen positions, degenerate members
// inside and outside the consensus, and degeneracies that saturate.
TEST(Consensus, PackedWindowsAtWordEdgesAndSaturation) {
    struct Case {
        std::uint64_t length;
        Candidates members;
        ClusterOptions options;
    };
    // Exactly sixteen positions fill one packed word; the cases of length 17 add a base that falls
    // into a second one.
    const std::string a16 = "ACGTTGCAACGTTGCA";
    const std::string n40(40, 'N');
    const auto times = [](const std::string& t, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += t;
        return out;
    };
    // Six N stand for 4^6 = 4096 sequences, just at the limit for a segment. Four copies make a
    // window of 40 positions with 4^24 = 2^48 variants, while forty N exceed 64 bits.
    const std::string six_n = "NNNNNNACGT";
    const std::vector<Case> cases = {
        {16, {{a16, 5}, {"CCGTTGCAACGTTGCA", 2}, {"ACGTTGCAACGTTGCR", 1}, {"ACGTTGCAACGTTGNA", 1}}, options(0.1, 64)},
        {16, {{a16, 1}, {"ACGTTGCAACGTTGCC", 1}, {"MCGTTGCAACGTTGCA", 1}}, options(0, 1000, 2)},
        {17, {{a16 + "T", 4}, {a16 + "K", 1}, {"ACGTTGCAACGTTGCAG", 2}, {"ACGTYGCAACGTTGCAT", 1}}, options(0.2, 8)},
        {17, {{a16 + "A", 1}, {"N" + a16.substr(1) + "A", 1}}, options(0)},
        // Members counted at the seed's codes and moved where they differ:
        // counts near the top of their range, an ambiguous seed, and members
        // that differ from it at both ends of a word.
        {17, {{"RCGTTGCAACGTTGCAT", 4000000000u}, {"GCGTTGCAACGTTGCAT", 3000000000u},
              {"ACGTTGCAACGTTGCCG", 4000000000u}, {"RCGTTGCAACGTTGCAN", 7}}, options(0.3, 8)},
        // A seed's segments may stand for at most 4096 sequences each; its
        // members need not.
        {40, {{times(six_n, 4), 5}, {n40, 1}, {n40.substr(1) + "A", 1}}, options(0, ~std::uint64_t{0})},
        {40, {{times(six_n, 4), 3}, {times(six_n, 3) + "NNNNNNACGA", 1}, {"A" + n40.substr(1), 1}}, options(0.5, ~std::uint64_t{0})},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        ClusterOptions o = c.options;
        o.mismatches = 3;
        const CandidateSet set = fixtures::candidate_set(c.members);
        // The reference uses no threads, so one result serves all the thread counts below.
        const ClusterSet want = one_at_a_time(set, c.length, o);
        ASSERT_EQ(want.size(), 1u) << k;
        for (unsigned threads : {1u, 2u, 3u, 8u})
            expect_same(cluster(set, c.length, o, threads), want, "case " + std::to_string(k));
    }
}

TEST(Clustering, SeedsSinglesAndRepeatedConsensus) {
    // TTTT leads (most templates) and stays alone; AAAA and AAAC form the
    // only cluster of two; GGGG stays alone.
    const CandidateSet set = fixtures::candidate_set({{"AAAA", 1}, {"TTTT", 2}, {"AAAC", 1}, {"GGGG", 1}});
    ClusterOptions o = options(1);
    o.mismatches = 1;
    const ClusterSet got = cluster(set, 4, o);
    // TTTT, the pair AAAA with AAAC, and GGGG make three clusters, though only the pair leaves an
    // entry.
    EXPECT_EQ(got.clusters, 3u);
    EXPECT_EQ(got.leader, std::vector<std::uint32_t>{0});
    EXPECT_EQ(got.members, std::vector<std::uint32_t>{2});
    EXPECT_EQ(got.sequence(0), "AAAA");

    // Equal counts: the lower index seeds.
    const ClusterSet tie = cluster(fixtures::candidate_set({{"AAAC", 1}, {"AAAA", 1}}), 4, o);
    EXPECT_EQ(tie.leader, std::vector<std::uint32_t>{0});

    // Both clusters come to MM: {AA, MM} and {CC, MC, CM}; the later is dropped.
    const CandidateSet twice =
        fixtures::candidate_set({{"AA", 3}, {"CC", 3}, {"MM", 1}, {"MC", 1}, {"CM", 1}});
    // The mismatch limit stays at its default, and the expected counts hold only if that allows
    // none. MM shares a base with AA at both positions and joins it, whereas MC and CM each clash
    // with AA once and go to CC. MM has 4 variants, which meets the limit of 4, so no base is
    // removed.
    const ClusterSet once = cluster(twice, 2, options(0, 4));
    EXPECT_EQ(once.clusters, 2u);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once.sequence(0), "MM");
    EXPECT_EQ(once.leader[0], 0u);
    EXPECT_EQ(once.members[0], 2u);
    // Three templates from AA and one from MM; nothing from the dropped cluster is added.
    EXPECT_EQ(once.template_total[0], 4u);
}

TEST(Clustering, Errors) {
    const CandidateSet set = fixtures::candidate_set({{"ACGT", 1}, {"ACGA", 1}});
    ThreadPool pool(1);
    const WindowIndex index(set, 4, 1, pool, Control{});
    struct Case {
        std::uint64_t mismatches;
        double share;
        std::uint64_t degeneracy, batch;
        const char* message;
    };
    const char* share = "The base share is between 0 and 1.";
    const char* limits = "The degeneracy and the batch have to be at least 1.";
    // Early cases break later rules too, so the expected messages also fix the order of the
    // checks: mismatches, then share, then degeneracy and batch. NaN gets its own case because it
    // compares false with both bounds.
    for (const Case& c : {Case{2, -1, 0, 0, "More mismatches than the index was made for."},
                          Case{1, -0.01, 0, 0, share}, Case{1, 1.01, 1, 1, share},
                          Case{1, std::numeric_limits<double>::quiet_NaN(), 1, 1, share},
                          Case{1, 0.5, 0, 1, limits}, Case{1, 0.5, 1, 0, limits}}) {
        ClusterOptions o = options(c.share, c.degeneracy);
        o.mismatches = c.mismatches;
        o.batch = c.batch;
        try {
            cluster_windows(set, index, o, pool, Control{});
            // Reached only if no exception was thrown; otherwise a missing error would pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Clustering, AFailedLookUpCountsOnlyForASeedThatOpensACluster) {
    // The second window has thirteen N in its one segment: too many variants
    // to look up. As a member of the first seed's cluster it is never looked
    // up one seed at a time, so no batch may fail on it.
    const std::string wide = "AAAA" + std::string(13, 'N') + "AAA";
    // N and A share a base, so the wide window has no mismatch with the first seed and is
    // absorbed.
    const CandidateSet absorbed = fixtures::candidate_set({{std::string(20, 'A'), 5}, {wide, 1}});
    // Here the seven A of the wide window clash with C, so it has to open a cluster itself, and
    // its 4^13 = 67,108,864 variants make the look-up fail.
    const CandidateSet alone = fixtures::candidate_set({{std::string(20, 'C'), 5}, {wide, 1}});
    // A batch larger than the windows takes them all at once.
    for (std::uint64_t batch : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{256}, ~std::uint64_t{0}}) {
        ClusterOptions o = options(0.5);
        o.batch = batch;
        const ClusterSet got = cluster(absorbed, 20, o);
        EXPECT_EQ(got.clusters, 1u) << batch;
        EXPECT_EQ(got.members, std::vector<std::uint32_t>{2}) << batch;
        try {
            // The error has to reach the caller for every batch size, including those where both
            // windows are looked up together.
            cluster(alone, 20, o);
            ADD_FAILURE() << batch;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "A segment of the query has too many variants.");
        }
    }
}

TEST(Clustering, EqualsSeedsOneAtATime) {
    // Shares of a fifth and a third are not exact in binary; a quarter is.
    const std::vector<ClusterOptions> settings = {options(0.2, 32, 3), options(1.0 / 3, 6, 0), options(0.25, 1, 2)};
    for (double substitution : {0.01, 0.05})
        for (std::size_t k = 0; k < settings.size(); ++k) {
            const CandidateSet set = related_set(21, 40, substitution);
            ClusterOptions o = settings[k];
            o.mismatches = 2;
            o.batch = 7;
            const ClusterSet want = one_at_a_time(set, 18, o);
            // Guards against an empty comparison: with few clusters, equal results would prove
            // little. It also means the run spans several batches of seven.
            ASSERT_GT(want.size(), 20u);
            for (unsigned threads : {1u, 2u, 3u, 8u})
                expect_same(cluster(set, 18, o, threads), want,
                            "substitution " + std::to_string(substitution) + ", setting " + std::to_string(k) +
                                ", threads " + std::to_string(threads));
        }
}

// The baseline is the same clustering with one thread and one seed per batch, so this checks that
// results do not depend on scheduling, not that they are right.
TEST(ThreadedClustering, BatchesAndThreadsGiveTheSameClusters) {
    const CandidateSet set = related_set(8, 25, 0.03);
    ClusterOptions o = options(0.3, 16, 2);
    o.mismatches = 3;
    o.batch = 1;
    const ClusterSet want = cluster(set, 18, o, 1);
    ASSERT_GT(want.size(), 10u);
    // A batch larger than the windows takes them all at once.
    for (std::uint64_t batch : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{256}, ~std::uint64_t{0}})
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            o.batch = batch;
            expect_same(cluster(set, 18, o, threads), want,
                        "batch " + std::to_string(batch) + ", threads " + std::to_string(threads));
        }
}

// The seed order against a plain stable sort, with counts of few values (many
// ties), counts that just stay below 4096 and just reach it (tallied as read,
// or after a pass for the largest), and counts spread too far for buckets.
TEST(Clustering, SeedOrderIsMostTemplatesFirstThenIndex) {
    CandidateSet set = related_set(5, 30, 0.03);
    ThreadPool pool(2);
    std::mt19937_64 rng(3);
    // Each pair is the lowest count and the number of different values, so {1, 4095} draws from 1
    // to 4095 and {4000, 200} from 4000 to 4199, on both sides of 4096. The largest possible
    // count, 2^31, still fits in 32 bits.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 6}, {1, 4095}, {4000, 200}, {1, std::uint64_t{1} << 31}};
    for (const auto& [low, spread] : cases) {
        // Overwrites the counts of the shared set, so the index is built anew afterwards in each
        // round.
        for (std::uint32_t& t : set.template_count) t = static_cast<std::uint32_t>(low + rng() % spread);
        const WindowIndex index(set, 18, 2, pool, Control{});
        // Starts from the index's own list of windows, so the stable sort leaves equal counts in
        // the order they have there.
        std::vector<std::uint32_t> expected = index.windows;
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            return set.template_count[a] > set.template_count[b];
        });
        ASSERT_GT(expected.size(), 100u);
        EXPECT_EQ(cluster_order(set, index), expected) << "counts from " << low << ", " << spread << " values";
    }
}
