// Melting temperatures over IUPAC variants, one primer and many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "message_of.hpp"
#include "shared_data.hpp"
#include "thermo/melting.hpp"
#include "thermo_strands.hpp"

using keldra::MeltingRange;
using keldra::ThermoConditions;
using thermo_test::perfect_duplex;
using thermo_test::standard_conditions;

namespace {

// Besides the standard set, one without div and dntp and one without mono. Zero is an allowed
// concentration, and only negative ones are refused, so the formulas must hold at these edges.
std::vector<ThermoConditions> some_conditions() {
    std::vector<ThermoConditions> all(3, standard_conditions());
    all[1].div = 0;
    all[1].dntp = 0;
    all[1].oligo = 250;
    all[2].mono = 0;
    all[2].div = 3;
    all[2].dntp = 0.8;
    return all;
}

std::vector<std::optional<MeltingRange>> on_pool(const std::vector<std::string>& texts, unsigned threads,
                                                 const keldra::Control& control = {}) {
    // The views point into texts, which the caller keeps alive until the call has returned.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    keldra::ThreadPool pool(threads);
    return keldra::melting_temperatures(views, standard_conditions(), pool, control);
}

} // namespace

TEST(ThermoMelting, ConcretePrimersMatchTheClosedFormOfTheirPerfectDuplex) {
    std::mt19937 rng(5);
    std::vector<std::string> primers = {"ACGTACGTAGCTAGCTAGGA", "AAAAAAAAAAAAAAAAAAAA", "GCGCGCGCGCGCGCGCGCGC"};
    // The lengths span short primers up to the limit of 60 bases.
    for (int length : {8, 12, 18, 20, 22, 25, 30, 40, 50, 60}) primers.push_back(thermo_test::random_strand(rng, length));
    for (int half : {6, 10, 15}) {  // self-complementary
        const std::string x = thermo_test::random_strand(rng, half);
        // A strand followed by its own reverse complement equals its reverse complement, giving
        // primers of 12, 20 and 30 bases that can pair with themselves.
        primers.push_back(x + thermo_test::reverse_complement(x));
    }
    for (const ThermoConditions& c : some_conditions())
        for (const std::string& p : primers) {
            const std::optional<MeltingRange> got = keldra::melting(p, c);
            ASSERT_TRUE(got.has_value()) << p;
            // The expected values come from the closed form in the test helpers, a separate
            // calculation. That is why the checks below allow a small rounding difference.
            const thermo_test::Energies e = perfect_duplex(p, c);
            EXPECT_NEAR(got->lowest, e.tm, 1e-6) << p;
            // A concrete primer has one variant, so both ends of the range are the same number and
            // are compared exactly.
            EXPECT_EQ(got->highest, got->lowest) << p;
            EXPECT_NEAR(got->enthalpy, e.dh, 1e-9) << p;
            EXPECT_NEAR(got->entropy, e.ds, 1e-9) << p;
        }
    // Lower case is the same primer.
    EXPECT_EQ(keldra::melting("acgtacgtagctagctagga", standard_conditions())->lowest,
              keldra::melting("ACGTACGTAGCTAGCTAGGA", standard_conditions())->lowest);
}

TEST(ThermoMelting, DegeneratePrimersTakeTheirVariantsAtASharedConcentration) {
    struct Case {
        std::string primer;
        std::vector<std::string> variants;
    };
    // RY gives 2 x 2 = 4 variants, V gives A, C and G, and N gives all four bases. The lists are
    // written out so that the expansion itself is tested.
    const std::vector<Case> cases = {
        {"ACGTRYACGTAGCTAGCTAG",
         {"ACGTACACGTAGCTAGCTAG", "ACGTATACGTAGCTAGCTAG", "ACGTGCACGTAGCTAGCTAG", "ACGTGTACGTAGCTAGCTAG"}},
        {"GCTAGCVTAGCTAGGATCCA", {"GCTAGCATAGCTAGGATCCA", "GCTAGCCTAGCTAGGATCCA", "GCTAGCGTAGCTAGGATCCA"}},
        {"TTGACCTAGGCATGCAN", {"TTGACCTAGGCATGCAA", "TTGACCTAGGCATGCAC", "TTGACCTAGGCATGCAG", "TTGACCTAGGCATGCAT"}},
    };
    for (const ThermoConditions& c : some_conditions())
        for (const Case& k : cases) {
            ThermoConditions shared = c;
            // The primer's concentration is split evenly over its variants. In the set with oligo
            // 250, four variants get 62.5 each. Using the full amount for each would give other
            // melting temperatures.
            shared.oligo /= static_cast<double>(k.variants.size());
            std::vector<thermo_test::Energies> each;
            for (const std::string& v : k.variants) each.push_back(perfect_duplex(v, shared));
            // Ordered by melting temperature alone, because the enthalpy and entropy expected
            // below are those of this variant, not minima of their own.
            const auto lowest = std::min_element(each.begin(), each.end(),
                                                 [](const auto& x, const auto& y) { return x.tm < y.tm; });
            const auto highest = std::max_element(each.begin(), each.end(),
                                                  [](const auto& x, const auto& y) { return x.tm < y.tm; });
            const std::optional<MeltingRange> got = keldra::melting(k.primer, c);
            ASSERT_TRUE(got.has_value()) << k.primer;
            EXPECT_NEAR(got->lowest, lowest->tm, 1e-6) << k.primer;
            EXPECT_NEAR(got->highest, highest->tm, 1e-6) << k.primer;
            // The range reports enthalpy and entropy for its lowest end only.
            EXPECT_NEAR(got->enthalpy, lowest->dh, 1e-9) << k.primer;
            EXPECT_NEAR(got->entropy, lowest->ds, 1e-9) << k.primer;
        }
}

TEST(ThermoMelting, PrimersWithoutResult) {
    const ThermoConditions c = standard_conditions();
    const std::string sixty = "ACGTACGTAGCTAGCTAGGAACGTACGTAGCTAGCTAGGAACGTACGTAGCTAGCTAGGA";
    // The cases below build on this length, so a slip in the literal stops the test here.
    ASSERT_EQ(sixty.size(), 60u);
    struct Case {
        std::string primer;
        bool result;
    };
    // The limits are tried from both sides: 4^5 = 1024 variants pass and 4^6 = 4096 do not, 60
    // bases pass and 61 do not. The 64 N break both limits at once.
    const std::vector<Case> cases = {
        {"", false},
        {"ACGTACGTANNNNN", true},     // 1024 variants
        {"ACGTACGTNNNNNN", false},    // 4096
        {sixty, true},
        {sixty + "A", false},
        {sixty + "AC", false},        // the oligo formula would stop at 36 bases too
        {std::string(64, 'N'), false},
    };
    // A primer over a limit has no result but throws nothing, because its letters are valid.
    for (const Case& k : cases) EXPECT_EQ(keldra::melting(k.primer, c).has_value(), k.result) << k.primer;
}

TEST(ThermoMelting, InvalidLettersNameThePrimerEvenBeyondTheLengthLimit) {
    const ThermoConditions c = standard_conditions();
    EXPECT_EQ(message_of([&] { keldra::melting("ACUG", c); }), "sequence 'primer': invalid symbol 'U' at position 3");
    const std::string long_text = std::string(70, 'N') + "X";
    // The X is letter 71, behind a text that is already too long and has too many variants.
    // Throwing instead of returning nothing shows that the letters are checked before the limits.
    EXPECT_THROW(keldra::melting(long_text, c), keldra::InvalidSequence);
}

TEST(ThermoMelting, EachDistinctTextOnceAndResultsInQueryOrder) {
    // Two texts appear twice, at places 0 and 3 and at 2 and 5. Between them stand two without a
    // result, the empty text and eleven N with 4^11 variants, so a shifted result would be
    // noticed.
    const std::vector<std::string> texts = {"ACGTACGTAGCTAGCTAGGA", "", "ACGTRYACGTAGCTAGCTAG", "ACGTACGTAGCTAGCTAGGA",
                                            "NNNNNNNNNNN", "ACGTRYACGTAGCTAGCTAG"};
    const auto got = on_pool(texts, 3);
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::optional<MeltingRange> one = keldra::melting(texts[k], standard_conditions());
        // Presence must match before the values are read, and only queries with a result are
        // compared further.
        ASSERT_EQ(got[k].has_value(), one.has_value()) << k;
        if (one) {
            EXPECT_EQ(got[k]->lowest, one->lowest) << k;
        }
    }
    // Equal texts agree in the other fields too.
    EXPECT_EQ(got[3]->enthalpy, got[0]->enthalpy);
    EXPECT_TRUE(on_pool({}, 2).empty());
}

TEST(ThermoMelting, AnInvalidTextNamesItsFirstQueryWhateverTheThreadCount) {
    EXPECT_EQ(message_of([] { on_pool({"ACGT", "ACGTT", "ACXT"}, 1); }),
              "query 3: sequence 'primer': invalid symbol 'X' at position 3");
    // Many valid queries around invalid ones: the lowest one is reported,
    // and a repeated text is named by its first occurrence.
    std::vector<std::string> texts;
    std::mt19937 rng(2);
    for (int k = 0; k < 600; ++k) texts.push_back(thermo_test::random_strand(rng, 10));
    texts[77] = "ACGTZ";
    texts[300] = "ACGTZ";
    // Index 40 is query 41 and precedes the first ACGTZ at index 77. The repeat at index 500 must
    // not change the number.
    texts[40] = texts[500] = "ACU";
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_EQ(message_of([&] { on_pool(texts, threads); }),
                  "query 41: sequence 'primer': invalid symbol 'U' at position 3")
            << threads;
    // Conditions that the engine refuses are an invalid argument of the query too.
    ThermoConditions bad = standard_conditions();
    // A negative concentration is refused, unlike the zeros in some_conditions.
    bad.mono = -1;
    keldra::ThreadPool pool(2);
    // The empty text has no result before the conditions are looked at, so the error falls to
    // query 2.
    const std::vector<std::string_view> views = {"", "ACGTACGT"};
    EXPECT_EQ(message_of([&] { keldra::melting_temperatures(views, bad, pool, {}); }),
              "query 2: concentrations must not be negative, the oligonucleotide concentration and the temperature "
              "must be positive");
}

TEST(ThermoMelting, ADeadlineOrCancellationEndsALargeCallPromptly) {
    std::vector<std::string> texts;
    std::mt19937 rng(4);
    // The call must be long enough that a deadline can fall inside it, hence many texts at the
    // longest length allowed.
    for (int k = 0; k < 40000; ++k) texts.push_back(thermo_test::random_strand(rng, 60));

    keldra::Control past;
    // Already over when the call begins, so this covers a call that should not run its work at
    // all.
    past.deadline = keldra::SteadyClock::now();
    EXPECT_THROW(on_pool(texts, 2, past), keldra::TimedOut);

    keldra::Control soon;
    // With a poll interval well below the 20 ms deadline, the call can notice its end soon after
    // it passes.
    soon.poll_ms = 5;
    const auto start = std::chrono::steady_clock::now();
    soon.deadline = start + std::chrono::milliseconds(20);
    // The whole call takes several seconds: the deadline passes inside it.
    EXPECT_THROW(on_pool(texts, 2, soon), keldra::TimedOut);

    // Set before the call starts, so the test needs no second thread and no timing.
    const std::atomic<bool> cancelled{true};
    keldra::Control cancel;
    // The control keeps only a pointer, so the flag must outlive the call. No deadline is set
    // here, and the exception type tells cancellation from a timeout.
    cancel.cancel = &cancelled;
    EXPECT_THROW(on_pool(texts, 2, cancel), keldra::Cancelled);
}

namespace {

// Stricter than ==, which takes 0.0 and -0.0 as equal. It also accepts a NaN against the same NaN.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

} // namespace

// Windows of related real genes repeat from gene to gene, and beside them
// degenerate, empty and over-long texts: on every number of threads each
// query gets, bit for bit, the result of its own text.
TEST(ThermoMeltingThreaded, EveryQueryGetsTheResultOfItsTextOnAnyNumberOfThreads) {
    const auto records = keldra::fixtures::shared_fasta("woodmouse-cytb.fa");
    // The data may be absent, and then the test is skipped rather than failed.
    if (records.empty()) GTEST_SKIP() << "no woodmouse-cytb.fa";
    std::vector<std::string> texts;
    // Windows start every 9 bases and hold 18 + at % 7 bases, from 18 to 24: 20 at position 9, 24
    // at position 27. Requiring at + 24 inside the sequence keeps the longest of them whole. The
    // length depends only on the position, so equal stretches at the same place give equal texts.
    for (const auto& r : records)
        for (std::size_t at = 0; at + 24 <= r.sequence.size(); at += 9)
            texts.push_back(r.sequence.substr(at, 18 + at % 7));
    std::mt19937 rng(23);
    for (int k = 0; k < 300; ++k) {
        std::string s = thermo_test::random_strand(rng, 20);
        // One letter becomes degenerate, so the primer has two variants, or four with N.
        s[rng() % s.size()] = "RYSWN"[rng() % 5];
        // Scattering these texts among the windows puts slow and fast queries side by side. The
        // modulo keeps the offset below the size, and the cast gives the signed type that
        // iterators take.
        texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(rng() % texts.size()), s);
    }
    // The loop above has added 300 texts, so places 100 and 200 exist whatever the genes
    // contribute.
    texts.insert(texts.begin() + 100, "");
    texts.insert(texts.begin() + 200, std::string(61, 'A'));
    std::vector<std::optional<MeltingRange>> want;
    // Single calls without a pool give the reference, computed once for all thread counts.
    for (const std::string& t : texts) want.push_back(keldra::melting(t, standard_conditions()));
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        const auto got = on_pool(texts, threads);
        ASSERT_EQ(got.size(), texts.size());
        for (std::size_t k = 0; k < texts.size(); ++k) {
            ASSERT_EQ(got[k].has_value(), want[k].has_value()) << threads << " threads, query " << k;
            // Without a result there is nothing to read, and the check above has already shown
            // that both sides agree on that.
            if (!want[k]) continue;
            EXPECT_TRUE(same_bits(got[k]->lowest, want[k]->lowest) && same_bits(got[k]->highest, want[k]->highest) &&
                        same_bits(got[k]->enthalpy, want[k]->enthalpy) &&
                        same_bits(got[k]->entropy, want[k]->entropy))
                << threads << " threads, query " << k;
        }
    }
}
