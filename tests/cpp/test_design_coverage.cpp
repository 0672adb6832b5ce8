// Design coverage: confirmed coverage, binding qualities from the gate
// energy of the best passing site, the quality-row cache and the set helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "design/design_coverage.hpp"
#include "design_support.hpp"
#include "message_of.hpp"
#include "shared_data.hpp"

namespace keldra {
namespace {

using testing::FixtureText;

// Sites count only for some (row, start) pairs, so that a filter that saw
// the gate's primer index instead of the design's row would be caught.
bool odd_filter(unsigned, const Match& site) { return (site.primer_index + site.start) % 3 != 0; }

// Test input for one design: the prepared texts, the options and an optional site filter. The
// options stay open to edits, and `make` and `reference_qualities` both read them when called, so
// a test must change them before either call or the two sides follow different settings.
struct DesignFixture : testing::PreparedTexts {
    DesignOptions options;
    SiteFilter filter;

    DesignFixture(const FixtureText& f, std::uint64_t mismatches, SiteFilter site_filter = {})
        : PreparedTexts(f), filter(std::move(site_filter)) {
        options.search.max_mismatches = mismatches;
        // The gate cutoff equals the quality cutoff below, so for a primer without a threshold
        // shift the quality scale starts where the gate does. It spans 8 units from -12 to -20: a
        // best site at -16 scores 4 / 8 = 0.5, or 0.25 when it is inexact.
        options.gate = GateRules{.cutoff = -12.0, .variant_penalty = 0.5, .three_prime_mask = 1};
        options.cutoff = -12.0;
        options.saturation = -20.0;
        options.mismatch_factor = 0.5;
    }
    DesignFixture(std::uint64_t seed, std::uint64_t mismatches, SiteFilter site_filter = {})
        : DesignFixture(testing::related_fixture(seed, {}), mismatches, std::move(site_filter)) {}

    // A fresh coverage per call, so decisions and cached rows of one design cannot reach another
    // one made from the same fixture.
    std::unique_ptr<DesignCoverage> make(ThreadPool& pool) const {
        return std::make_unique<DesignCoverage>(primers, *set, filter, options, pool, Control{});
    }

    // Quality of every pair from the rule: the best passing site (fewest
    // mismatches, then lowest start), its gate energy on a scale shifted by
    // the primer's threshold, times the mismatch factor for an inexact site.
    std::vector<std::vector<double>> reference_qualities() const {
        // This vector has to stay alive and unchanged to the end of the function, because `best`
        // keeps pointers into it.
        const auto passing = testing::passing_sites(text, primers, options.search, options.gate,
                                                    options.conditions, filter);
        std::vector<std::vector<double>> q(primers.size(), std::vector<double>(set->size(), 0.0));
        std::vector<std::vector<const Match*>> best(primers.size(), std::vector<const Match*>(set->size(), nullptr));
        for (const Match& s : passing) {
            const Match*& b = best[s.primer_index][s.template_index];
            // The strict comparison keeps the earlier site when mismatch counts are equal, so the
            // lowest-start rule rests on the order in which `passing` lists the sites of a pair.
            if (b == nullptr || std::popcount(s.mismatch_mask) < std::popcount(b->mismatch_mask)) b = &s;
        }
        for (std::size_t c = 0; c < primers.size(); ++c) {
            // Both ends of the scale move by the same offset, so its span is kept. With a cutoff
            // of -12, a threshold of -11.5 gives an offset of 0.5 and a scale from -11.5 to -19.5;
            // a site at -15.5 then scores 0.5.
            const double offset = testing::threshold_of(primers[c], options.gate) - options.gate.cutoff;
            const double low = options.cutoff + offset, high = options.saturation + offset;
            for (std::size_t t = 0; t < set->size(); ++t) {
                const Match* b = best[c][t];
                // A pair without a passing site keeps the quality 0 set at the start.
                if (b == nullptr) continue;
                const double e = testing::site_energy(text, *b, options.conditions);
                // Lower energies bind better: anything at or above `low` gives 0, anything at or
                // below `high` gives 1, and a NaN energy counts as 0.
                double v = std::isnan(e) ? 0.0 : std::min(1.0, std::max(0.0, (low - e) / (low - high)));
                // The factor comes after the clamp, so an inexact site cannot exceed 0.5 however
                // low its energy is.
                if (b->mismatch_mask != 0) v *= options.mismatch_factor;
                q[c][t] = v;
            }
        }
        return q;
    }
};

TEST(DesignCoverageThreaded, QualitiesFollowTheGateEnergyOfTheBestSite) {
    for (const std::uint64_t mismatches : {0u, 2u}) {
        SCOPED_TRACE("mismatches " + std::to_string(mismatches));
        const DesignFixture f(21 + mismatches, mismatches, odd_filter);
        const auto expected = f.reference_qualities();
        const auto gated = testing::gated_coverage(
            testing::passing_sites(f.text, f.primers, f.options.search, f.options.gate, f.options.conditions,
                                   f.filter),
            f.primers.size(), f.set->size());
        // Guards the comparison below: if the reference held nothing but zeros and ones, a wrong
        // slope of the scale could go unnoticed.
        std::uint64_t between = 0;
        for (const auto& row : expected)
            for (const double v : row) between += v > 0.0 && v < 1.0;
        ASSERT_GT(between, 0u) << "the fixture should have qualities strictly inside (0, 1)";

        // A new design for every pool size, so no thread count profits from rows prepared under
        // another. The qualities are asked first, while nothing has been decided by `decide_all`.
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            const auto design = f.make(pool);
            for (std::size_t c = 0; c < f.primers.size(); ++c)
                for (std::size_t t = 0; t < f.set->size(); ++t)
                    EXPECT_NEAR(design->quality(c, t, pool, Control{}), expected[c][t], 1e-6) << c << " " << t;
            // `covers` reads the matrix as it stands, so the pairs have to be decided before they
            // can be compared with the gated reference.
            design->decide_all(pool, Control{});
            for (std::size_t c = 0; c < f.primers.size(); ++c)
                for (std::size_t t = 0; t < f.set->size(); ++t)
                    EXPECT_EQ(design->lazy.coverage.covers(c, t), gated[c][t]) << c << " " << t;
        }
    }
}

// The baseline asks in plain order on one thread. The second design gets the same questions under
// as much disturbance as possible and has to give identical answers.
TEST(DesignCoverageThreaded, AnswersDoNotDependOnTheCacheTheOrderOrThePool) {
    const DesignFixture f(31, 1);
    ThreadPool one(1), four(4);
    const auto plain = f.make(one);
    std::vector<std::vector<double>> expected(f.primers.size());
    for (std::size_t c = 0; c < f.primers.size(); ++c)
        for (std::size_t t = 0; t < f.set->size(); ++t) expected[c].push_back(plain->quality(c, t, one, Control{}));

    // A cache of one byte is emptied by every preparation; the questions come
    // in a shuffled order, partly prepared, on pools that change size.
    DesignFixture tiny(f.text, 1);
    // Must be set before `make`, which hands the options to the design. It is the one setting in
    // which `tiny` differs from `f`.
    tiny.options.row_memory = 1;
    const auto design = tiny.make(four);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    for (std::size_t c = 0; c < f.primers.size(); ++c)
        for (std::size_t t = 0; t < f.set->size(); ++t) asked.emplace_back(c, t);
    std::mt19937_64 rng(2);
    std::shuffle(asked.begin(), asked.end(), rng);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const auto [c, t] = asked[k];
        // The steps 2, 5 and 7 share no factor, so pool, preparation and deciding meet in changing
        // combinations: at k = 35 both extra steps run on the pool of four, at k = 70 both run on
        // the pool of one.
        ThreadPool& pool = k % 2 == 0 ? one : four;
        if (k % 5 == 0) {
            const std::vector<std::uint32_t> some{static_cast<std::uint32_t>(t)};
            design->prepare_qualities(c, some, pool, Control{});
            // Any row is larger than the limit of one byte, so a row left from an earlier
            // preparation must be gone by now.
            EXPECT_LE(design->rows.size(), 1u);
        }
        // Deciding the candidate can remove pairs from its coverage row after qualities were
        // cached for it. The next answer must not change because of that.
        if (k % 7 == 0) design->lazy.decide(std::vector<std::uint64_t>{c}, {}, pool, Control{});
        // Exact equality, unlike the tolerance used against the reference: the same pair must give
        // the same double on any path.
        EXPECT_EQ(design->quality(c, t, pool, Control{}), expected[c][t]) << c << " " << t;
    }
}

// The factor limits 0 and 1 are themselves accepted, while a saturation equal to the cutoff is
// not, since the scale divides by their difference. The NaN rows matter because ordered
// comparisons with NaN are false: a check written as "saturation >= cutoff" would let them
// through.
TEST(DesignCoverage, SettingsAreChecked) {
    struct Case {
        double cutoff, saturation, factor;
        const char* message;  // empty: accepted
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {-11, -15, 0.0, ""},
        {-11, -15, 1.0, ""},
        {-11, -11, 0.5, "the saturation level must be below the cutoff"},
        {-11, -10, 0.5, "the saturation level must be below the cutoff"},
        {nan, -15, 0.5, "the saturation level must be below the cutoff"},
        {-11, -15, 1.0000001, "the mismatch factor must be between 0 and 1"},
        {-11, -15, -0.1, "the mismatch factor must be between 0 and 1"},
        {-11, -15, nan, "the mismatch factor must be between 0 and 1"},
    };
    DesignFixture f(41, 0);
    ThreadPool pool(2);
    for (const Case& c : cases) {
        // The gate cutoff stays at -12 here, so the accepted cases also show that the two cutoffs
        // may differ.
        f.options.cutoff = c.cutoff;
        f.options.saturation = c.saturation;
        f.options.mismatch_factor = c.factor;
        // `message_of` yields "(no exception)" when nothing is thrown, which is what an empty
        // expected message is turned into.
        EXPECT_EQ(message_of([&] { f.make(pool); }), std::string(*c.message ? c.message : "(no exception)"))
            << c.cutoff << " " << c.saturation << " " << c.factor;
    }
}

// Pins the defaults one by one, so that a changed default fails here and has to be changed on
// purpose.
TEST(DesignCoverage, DefaultsAreTheDocumentedOnes) {
    const DesignOptions o;
    EXPECT_EQ(o.search.max_mismatches, 0u);
    EXPECT_EQ(o.search.max_n, 2u);
    EXPECT_EQ(o.search.region_rule, RegionRule::within);
    EXPECT_EQ(o.gate.cutoff, -9.0);
    EXPECT_EQ(o.gate.three_prime_mask, 1u);
    EXPECT_EQ(o.conditions.mono, 50.0);
    EXPECT_EQ(o.conditions.div, 1.5);
    EXPECT_EQ(o.conditions.dntp, 0.6);
    EXPECT_EQ(o.conditions.oligo, 50.0);
    EXPECT_EQ(o.conditions.temperature, 310.15);
    // Stricter than the default gate cutoff of -9, so a pair can be covered and still have quality
    // 0: without a threshold shift, -10 gives (-11 + 10) / 4 = -0.25, which is clamped to 0. An
    // energy of -13 gives 0.5.
    EXPECT_EQ(o.cutoff, -11.0);
    EXPECT_EQ(o.saturation, -15.0);
    EXPECT_EQ(o.mismatch_factor, 0.5);
    EXPECT_EQ(o.conditions.max_loop, 30);
    EXPECT_EQ(o.search.three_prime_mask, 0u);
    EXPECT_EQ(o.gate.variant_penalty, 0.0);
    EXPECT_EQ(o.quality_weight, 0.0);
    EXPECT_EQ(o.share, 1.0);
    EXPECT_EQ(o.max_primers, 0u);
    EXPECT_EQ(o.local.seed, 1u);
    EXPECT_EQ(o.local.iterations, 100u);
    EXPECT_EQ(o.local.remove_share, 0.3);
    EXPECT_EQ(o.local.noise, 0.2);
    EXPECT_EQ(o.local.quality_weight, 0.0);
    // The hooks of the local search are unset by default.
    EXPECT_FALSE(o.local.prepare);
    EXPECT_FALSE(o.local.decide);
    EXPECT_EQ(o.subsets.exact_limit, 20u);
    EXPECT_EQ(o.budget, 2147483648u);
    // 2^29 bytes, or 512 MiB, for cached quality rows.
    EXPECT_EQ(o.row_memory, 536870912u);
    EXPECT_TRUE(o.universe.empty());
    EXPECT_FALSE(o.best_only);
}

TEST(DesignCoverage, SetHelpers) {
    const DesignFixture f(51, 1);
    ThreadPool pool(2);
    const auto d = f.make(pool);
    const std::uint64_t n = f.primers.size();
    // A valid member comes first, so the check has to look past it; n is the first index beyond
    // the candidates.
    const std::vector<std::uint64_t> bad{0, n};
    EXPECT_EQ(message_of([&] { d->check_set(bad); }), "the set has an unknown candidate");
    // The two copies cover the same templates, so neither covers anything alone and the mask is
    // all zero.
    const std::vector<std::uint64_t> twice{3, 3};
    EXPECT_EQ(d->covered_alone(twice, 0), std::vector<std::uint64_t>(d->lazy.coverage.words_per_row, 0));
    // The second argument is a position in the set, not a candidate: with two members, position 2
    // is one past the end.
    EXPECT_EQ(message_of([&] { d->covered_alone(twice, 2); }), "the set has no such primer");
    // The template list is empty here, so the candidate has to be checked before an empty list
    // ends the call.
    EXPECT_EQ(message_of([&] { d->prepare_qualities(n, {}, pool, Control{}); }), "an unknown candidate");

    // Alone = own row minus the other members' rows, from the rule.
    const std::vector<std::uint64_t> trio{1, 4, 9};
    for (std::uint64_t p = 0; p < trio.size(); ++p) {
        const auto alone = d->covered_alone(trio, p);
        for (std::uint64_t t = 0; t < f.set->size(); ++t) {
            bool others = false;
            // Members are told apart by position, as `covered_alone` must do, so that a repeated
            // candidate would count as another member.
            for (std::uint64_t q = 0; q < trio.size(); ++q) others |= q != p && d->lazy.coverage.covers(trio[q], t);
            EXPECT_EQ(((alone[t / 64] >> (t % 64)) & 1u) != 0, d->lazy.coverage.covers(trio[p], t) && !others);
        }
    }
}

// With a limit of one byte, preparing row 1 drops row 0, yet row 1 stays although it exceeds the
// limit itself: the row just asked for must survive for its caller.
TEST(DesignCoverage, TheRowCacheIsEmptiedWholeOverItsLimit) {
    DesignFixture f(61, 1);
    f.options.row_memory = 1;
    ThreadPool pool(2);
    const auto d = f.make(pool);
    const std::vector<std::uint32_t> first{0, 1, 2};
    d->prepare_qualities(0, first, pool, Control{});
    d->prepare_qualities(1, first, pool, Control{});
    EXPECT_EQ(d->rows.size(), 1u);
    EXPECT_EQ(d->rows.count(1), 1u);
    // An empty list neither trims nor computes.
    d->prepare_qualities(2, {}, pool, Control{});
    EXPECT_EQ(d->rows.count(1), 1u);
    // A row records the coverage of its moment; its byte size is counted.
    const auto& row = d->rows.at(1);
    // Eight bytes per word of the covered mask, four per rank and five per quality. A row with one
    // word, one rank and ten qualities would count as 8 + 4 + 50 = 62 bytes.
    EXPECT_EQ(d->row_bytes, 8 * row.covered.size() + 4 * row.ranks.size() + 5 * row.qualities.size());
    // Qualities are stored for covered templates only. The counts agree because nothing was
    // decided between preparing the row and this line.
    EXPECT_EQ(row.qualities.size(), d->lazy.coverage.count(1));
}

TEST(DesignCoverage, RealTemplatesGiveQualitiesOfTheRule) {
    const auto records = fixtures::shared_fasta("woodmouse-cytb.fa");
    if (records.empty()) GTEST_SKIP() << "woodmouse-cytb.fa is not there";
    FixtureText text;
    for (const auto& r : records) {
        text.templates.push_back(r.sequence);
        text.regions.push_back(Region{0, r.sequence.size()});
    }
    // Candidates cut from a few of the real sequences.
    std::mt19937_64 rng(7);
    for (int k = 0; k < 12; ++k) {
        const std::string& s = text.templates[rng() % text.templates.size()];
        // Lengths run from 16 to 21, and the last possible start is 41 before the end, so a piece
        // never runs past its sequence. The modulus needs sequences longer than 60 bases.
        std::string p = s.substr(20 + rng() % (s.size() - 60), 16 + rng() % 6);
        // A piece with another letter is dropped and not drawn again, so there may be fewer than
        // 12 primers.
        if (p.find_first_not_of("ACGT") != std::string::npos) continue;
        text.primers.push_back(p);
    }
    const DesignFixture f(text, 2);
    const auto expected = f.reference_qualities();
    std::uint64_t bound = 0;
    for (const auto& row : expected)
        for (const double v : row) bound += v > 0.0;
    // Without one positive quality the loop below would compare zeros with zeros.
    ASSERT_GT(bound, 0u);
    ThreadPool pool(2);
    const auto d = f.make(pool);
    for (std::size_t c = 0; c < f.primers.size(); ++c)
        for (std::size_t t = 0; t < f.set->size(); ++t)
            EXPECT_NEAR(d->quality(c, t, pool, Control{}), expected[c][t], 1e-6) << c << " " << t;
}

} // namespace
} // namespace keldra
