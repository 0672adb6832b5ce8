/*
 * Checks how arguments arriving from R become the library's own values: timeouts, strings, counts,
 * primers, concentrations, reading frames and templates. The tests pass Rcpp vectors or plain
 * doubles to the r:: functions, then compare the resulting fields or the exact text of the
 * exception, which message_of captures. They need a running R session on the current thread,
 * because Rcpp vectors are allocated by R and the interrupt check polls it. Indices are zero-based
 * in the calls, while the messages count from one.
 */
#include <Rcpp.h>
#include <gtest/gtest.h>

#include "message_of.hpp"

#include <csignal>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "r/conversions.hpp"

using namespace keldra;

namespace {

// Copying an Rcpp vector shares the R object beneath it, so the names also land on the caller's
// vector. A check that needs a vector unnamed has to run before it is passed here.
Rcpp::CharacterVector named(Rcpp::CharacterVector x, Rcpp::CharacterVector names) {
    x.attr("names") = names;
    return x;
}

constexpr double inf = std::numeric_limits<double>::infinity();

} // namespace

TEST(RControl, Deadlines) {
    // The deadline is 1.5 s after some moment within the call.
    const auto before = SteadyClock::now();
    const Control c = r::control(1.5);
    const auto after = SteadyClock::now();
    // The two clock readings bracket the call, so the bounds hold however long the call takes; an
    // exact comparison would not.
    ASSERT_TRUE(c.deadline.has_value());
    EXPECT_GE(*c.deadline, before + std::chrono::milliseconds(1500));
    EXPECT_LE(*c.deadline, after + std::chrono::milliseconds(1500));
    EXPECT_EQ(c.poll_ms, 50);
    EXPECT_TRUE(static_cast<bool>(c.check));
    EXPECT_FALSE(static_cast<bool>(c.progress));
    EXPECT_EQ(c.cancel, nullptr);

    const Control zero = r::control(0);
    ASSERT_TRUE(zero.deadline.has_value());
    EXPECT_LE(*zero.deadline, SteadyClock::now());
    // Very long timeouts yield no deadline instead of a distant one: 1e8 seconds is already
    // treated like infinity, while 9.9e7 still sets one.
    EXPECT_FALSE(r::control(1e8).deadline.has_value());
    EXPECT_FALSE(r::control(inf).deadline.has_value());
    EXPECT_TRUE(r::control(9.9e7).deadline.has_value());

    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), -inf})
        EXPECT_EQ(message_of([&] { r::control(bad); }), "The timeout must be a number of seconds, not negative.");
}

TEST(RControl, InterruptCheckThrowsRcppInterrupt) {
    const Control c = r::control(inf);
    EXPECT_NO_THROW(c.check());
    // R's signal handler only marks an interrupt as pending, so nothing is thrown until check()
    // polls for it.
    std::raise(SIGINT);
    EXPECT_THROW(c.check(), Rcpp::internal::InterruptedException);
    EXPECT_NO_THROW(c.check());  // the interrupt was consumed
}

TEST(RStrings, LabelsAndNa) {
    Rcpp::CharacterVector plain = {"AC", "GT", "TT"};
    EXPECT_EQ(r::label(plain, 2, "template"), "template 3");
    EXPECT_EQ(r::strings(plain, "primer"), (std::vector<std::string>{"AC", "GT", "TT"}));

    Rcpp::CharacterVector with_na = {"AC", "GT"};
    with_na[1] = NA_STRING;
    EXPECT_EQ(message_of([&] { r::strings(with_na, "primer"); }), "primer 2 is NA");
    // This call leaves the names on with_na itself, which is why the unnamed case comes first.
    EXPECT_EQ(message_of([&] { r::strings(named(with_na, {"a", "b"}), "primer"); }), "b is NA");

    Rcpp::CharacterVector names = {"first", "", "x"};
    // A missing name differs from an empty one: it is used as the label "NA" instead of falling
    // back to the position.
    names[2] = NA_STRING;
    const Rcpp::CharacterVector x = named(Rcpp::CharacterVector{"A", "C", "G"}, names);
    EXPECT_EQ(r::label(x, 0, "sequence"), "first");
    EXPECT_EQ(r::label(x, 1, "sequence"), "sequence 2");  // empty names fall back
    EXPECT_EQ(r::label(x, 2, "sequence"), "NA");
}

TEST(RCounts, CountArgument) {
    EXPECT_EQ(r::count_argument(3.9, "max_sites"), 3u);
    EXPECT_EQ(r::count_argument(0, "max_sites"), 0u);
    EXPECT_EQ(r::count_argument(inf, "max_sites"), std::numeric_limits<std::uint64_t>::max());
    // This is 2^64, one more than the largest 64-bit count, so it must saturate; converting such a
    // double directly is undefined in C++.
    EXPECT_EQ(r::count_argument(18446744073709551616.0, "max_sites"), std::numeric_limits<std::uint64_t>::max());
    // 2^53 must come through exactly, without rounding on the way.
    EXPECT_EQ(r::count_argument(9007199254740992.0, "max_sites"), 9007199254740992u);
    // Truncation alone would turn -0.5 into an acceptable 0, so the sign has to be tested on the
    // double.
    EXPECT_EQ(message_of([] { r::count_argument(-0.5, "max_sites"); }),
              "max_sites must be a number that is not negative.");
    EXPECT_EQ(message_of([] { r::count_argument(std::numeric_limits<double>::quiet_NaN(), "max_products"); }),
              "max_products must be a number that is not negative.");
}

TEST(RPrimers, NamesInMessages) {
    const auto ps = r::primers(Rcpp::CharacterVector{"ACGT", "nnn"});
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[1].length, 3u);
    EXPECT_EQ(message_of([] { r::primers(Rcpp::CharacterVector{"ACGT", "AUG"}); }),
              "sequence 'primer 2': invalid symbol 'U' at position 2");
    EXPECT_EQ(message_of([] { r::primers(named(Rcpp::CharacterVector{"ACGT", ""}, {"fw", "rev"})); }),
              "primer 'rev' has 0 positions; 1 to 64 are supported");
}

TEST(RPcrConditions, SevenConcentrations) {
    // Seven different values make any swapped pair of fields show up.
    const PcrConditions p = r::pcr_conditions(Rcpp::NumericVector{1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(p.monovalent, 1);
    EXPECT_EQ(p.magnesium, 2);
    EXPECT_EQ(p.monovalent_other, 3);
    EXPECT_EQ(p.buffer, 4);
    EXPECT_EQ(p.dntp, 5);
    EXPECT_EQ(p.primer, 6);
    EXPECT_EQ(p.extra, 7);
    for (int n : {0, 6, 8})
        EXPECT_EQ(message_of([&] { r::pcr_conditions(Rcpp::NumericVector(n)); }), "seven concentrations are needed");
}

TEST(RCodings, ValidationAndOrder) {
    using IV = Rcpp::IntegerVector;
    // An empty mode vector means no codings at all, even though the start vector here has two
    // entries.
    EXPECT_TRUE(r::codings(IV{}, IV{1, 2}, IV{}, 2).empty());
    const auto c = r::codings(IV{0, 2}, IV{5, 0}, IV{1, 2}, 2);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].mode, 0);
    EXPECT_EQ(c[0].start, 5u);
    EXPECT_EQ(c[0].frame, 1);
    EXPECT_EQ(c[1].mode, 2);
    EXPECT_EQ(c[1].frame, 2);

    EXPECT_EQ(message_of([] { r::codings(IV{1}, IV{0, 0}, IV{0, 0}, 2); }),
              "the coding has to be given for every template");
    EXPECT_EQ(message_of([] { r::codings(IV{1, 1}, IV{0, 0}, IV{0}, 2); }),
              "the coding has to be given for every template");
    struct Bad {
        int mode, start, frame;
    };
    // The first row is valid in each case, so the message must pick out the second. R stores
    // NA_INTEGER as the smallest int, hence it must not pass as a real value.
    for (const Bad& b : {Bad{3, 0, 0}, Bad{-1, 0, 0}, Bad{1, -1, 0}, Bad{1, 0, 3}, Bad{NA_INTEGER, 0, 0},
                         Bad{1, NA_INTEGER, 0}, Bad{1, 0, NA_INTEGER}})
        EXPECT_EQ(message_of([&] { r::codings(IV{1, b.mode}, IV{0, b.start}, IV{0, b.frame}, 2); }),
                  "invalid coding of template 2");
}

TEST(RTemplates, RegionsAreClampedAndBuiltInParallel) {
    using IV = Rcpp::IntegerVector;
    ThreadPool pool(3);
    const std::string hundred(100, 'A');
    // In order, the regions cover both ends clamped to the 100 bases, an end before its start (50
    // to 20 becomes the empty 50 to 50), a missing start, a missing end, and an ordinary range
    // kept as given.
    const auto t = r::templates(Rcpp::CharacterVector::create(hundred, hundred, hundred, hundred, "ACGTT"),
                                IV{-5, 50, NA_INTEGER, 10, 1}, IV{1000000, 20, 30, NA_INTEGER, 3}, pool, false);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].region, (Region{0, 100}));
    EXPECT_EQ(t[1].region, (Region{50, 50}));
    EXPECT_EQ(t[2].region, (Region{0, 0}));
    EXPECT_EQ(t[3].region, (Region{0, 0}));
    EXPECT_EQ(t[4].region, (Region{1, 3}));
    EXPECT_EQ(t[4].name, "template 5");

    const auto rc = r::templates(named(Rcpp::CharacterVector{"AACGTM"}, {"t1"}), IV{1}, IV{3}, pool, true);
    EXPECT_EQ(rc[0].name, "t1");
    // The region applies to the reversed text as it stands; mirroring it over six bases would have
    // given 3 to 5.
    EXPECT_EQ(rc[0].region, (Region{1, 3}));  // not mirrored
    std::string text;
    for (std::uint64_t i = 0; i < rc[0].length; ++i) text += base_symbol(rc[0].at(i));
    // Ambiguity codes are complemented too: the final M (A or C) becomes the leading K (T or G).
    EXPECT_EQ(text, "KACGTT");

    EXPECT_EQ(message_of([&] { r::templates(Rcpp::CharacterVector{"A", "C"}, IV{0}, IV{0, 0}, pool, false); }),
              "each template needs one allowed region");
}

TEST(RTemplates, LowestInvalidTemplateIsReported) {
    ThreadPool pool(4);
    std::vector<std::string> texts(100, "ACGT");
    // Two templates are invalid, and the one reported must be the lower, whichever thread meets
    // its error first. The rounds repeat the call because thread timing varies.
    texts[40] = "ACGU";
    texts[90] = "X";
    Rcpp::CharacterVector x(texts.begin(), texts.end());
    const Rcpp::IntegerVector zeros(100);
    for (int round = 0; round < 5; ++round)
        EXPECT_EQ(message_of([&] { r::templates(x, zeros, zeros, pool, false); }),
                  "sequence 'template 41': invalid symbol 'U' at position 4");
}
