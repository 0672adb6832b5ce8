/*
 * Checks tiered_evaluation, which judges rows against limits tier by tier and reports for each row
 * the index of the limit it failed. The reference function works out the same rule from a full
 * table of values; the main test compares the two results, then reads the store's counters and
 * columns to see how much was computed. The smaller tests pin down order, NaN and empty input with
 * results worked out by hand. A PropertyStore gathers columns and counts while it is evaluated, so
 * the tests that count computations start from a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "candidates/tiered.hpp"
#include "property_store_support.hpp"

using namespace keldra;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// The direct values and the tiered evaluation have to use the same conditions, here 310.15 K or 37
// °C, for their results to be comparable.
const ThermoConditions body = fixtures::pcr_conditions_at(310.15);

// The rule written out: every property computed on every row, limits taken
// by tier (ties in the given order), a row failing the first it violates.
TieredResult reference(const std::vector<std::string>& texts, const std::vector<std::uint64_t>& rows,
                       const std::vector<Limit>& limits, ThreadPool& pool) {
    std::vector<std::vector<double>> values;
    for (const Limit& l : limits) values.push_back(fixtures::direct_values(l.property, texts, body, pool));
    std::vector<std::size_t> order;
    // With tiers outside and limits inside, this is a stable sort by tier: limits of tiers 3, 0, 3
    // are taken in the order 1, 0, 2.
    for (std::int32_t tier = 0; tier <= 3; ++tier)
        for (std::size_t k = 0; k < limits.size(); ++k)
            if (tier_of(limits[k].property) == tier) order.push_back(k);
    TieredResult r;
    // Limit indices start at 0, so -1 is free to mark a row that passes every limit.
    r.failed.assign(rows.size(), -1);
    r.evaluated.assign(limits.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (const std::size_t k : order) {
            // Counted before the check, so the limit that fails a row includes that row in its
            // count, while the limits after it do not.
            ++r.evaluated[k];
            // Values are looked up by row number but results are stored by position, which gives a
            // row listed twice two results from one value.
            const double v = values[k][rows[i]];
            // Both bounds are inclusive. NaN needs its own test because it compares false with
            // either bound and would otherwise pass.
            if (std::isnan(v) || v < limits[k].min || v > limits[k].max) {
                r.failed[i] = static_cast<std::int32_t>(k);
                break;
            }
        }
    return r;
}

std::vector<std::uint64_t> every_row(std::size_t n) {
    std::vector<std::uint64_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    return rows;
}

std::uint64_t computed(const PropertyStore& store, Property p) { return store.computations[static_cast<std::uint8_t>(p)]; }

} // namespace

TEST(TieredEvaluation, TiersOfTheProperties) {
    const std::int32_t want[] = {0, 0, 0, 0, 0, 3, 3, 1, 2, 3, 3};
    for (std::uint8_t p = 0; p < property_count; ++p) EXPECT_EQ(tier_of(static_cast<Property>(p)), want[p]) << int(p);
    // A number that is no property falls in the last tier, so going through tiers 0 to 3 misses no
    // limit.
    EXPECT_EQ(tier_of(static_cast<Property>(200)), 3);
}

TEST(TieredEvaluation, AgreesWithEveryPropertyOnEveryRow) {
    const std::vector<std::string> texts = fixtures::primer_texts(250, 4);
    std::vector<std::uint64_t> rows = every_row(texts.size());
    rows.push_back(3);  // a row given twice is judged twice
    ThreadPool pool(4);
    const std::vector<std::vector<Limit>> cases = {
        {{Property::gc_ratio, 0.4, 0.6}, {Property::runs, -inf, 4}, {Property::hairpin, -3, inf},
         {Property::self_dimer, -6, inf}, {Property::melting_lowest, 55, 65}},
        {{Property::melting_highest, -inf, 60}, {Property::gc_clamp, 1, 3}, {Property::self_dimer, -8, inf},
         {Property::length, 18, 22}, {Property::melting_enthalpy, -inf, -120000}},
        {{Property::hairpin, -1, inf}, {Property::repeats, -inf, 2}, {Property::melting_entropy, -inf, inf}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        // A store shared between cases would carry columns and counts over, and the bound on
        // computations below would then mix several cases.
        PropertyStore store(texts);
        const TieredResult got = tiered_evaluation(store, body, rows, cases[c], pool, Control{});
        const TieredResult want = reference(texts, rows, cases[c], pool);
        EXPECT_EQ(got.failed, want.failed) << "case " << c;
        EXPECT_EQ(got.evaluated, want.evaluated) << "case " << c;
        // Survivors only: a property is computed for no more texts than
        // reached the first limit of its group (here the groups are the tiers).
        for (std::size_t k = 0; k < cases[c].size(); ++k) {
            // Within a tier each limit sees only the survivors of the one before, so the largest
            // count in the tier is that of its first limit.
            std::uint64_t reached = 0;
            for (std::size_t j = 0; j < cases[c].size(); ++j)
                if (tier_of(cases[c][j].property) == tier_of(cases[c][k].property))
                    reached = std::max(reached, got.evaluated[j]);
            // An upper bound rather than an equality: a row given twice is counted twice as
            // evaluated, while the store keeps one value for each distinct text.
            EXPECT_LE(computed(store, cases[c][k].property), reached) << "case " << c << " limit " << k;
        }
        // At least one row has to survive, otherwise the case would not show a row passing through
        // all the limits.
        EXPECT_GT(std::count(got.failed.begin(), got.failed.end(), -1), 0) << "case " << c;
        // And the values it kept are those of the operations.
        for (const Limit& l : cases[c]) {
            const std::vector<double> direct = fixtures::direct_values(l.property, texts, body, pool);
            for (const auto& [key, column] : store.column_map)
                if (key.first == l.property)
                    for (std::size_t s = 0; s < store.distinct(); ++s) {
                        // A column has a place for each distinct text, filled or not, and only the
                        // flagged places can be compared. first_rows leads from that place back to
                        // a row of the direct values.
                        if (column.computed[s]) {
                            EXPECT_TRUE(fixtures::same_value(column.values[s], direct[store.first_rows[s]]));
                        }
                    }
        }
    }
}

TEST(TieredEvaluation, OrderOfEvaluationAndWhatFails) {
    // GC ratios 0.5, 1, 0, 0.25.
    const std::vector<std::string> texts = {"ACGTACGTACGTACGTACGT", "GCGCGCGCGCGCGCGCGCGC", "ATATATATATATATATATAT",
                                            "AACGTTAACGTTAAATTTAA"};
    ThreadPool pool(2);
    const std::vector<std::uint64_t> rows = every_row(texts.size());
    {
        // Given as (melting_lowest, gc_ratio): gc_ratio first, melting only on
        // its survivors; a row failing both reports gc_ratio's index.
        PropertyStore store(texts);
        const std::vector<Limit> limits = {{Property::melting_lowest, 1000, inf}, {Property::gc_ratio, 0.4, 0.6}};
        const TieredResult r = tiered_evaluation(store, body, rows, limits, pool, Control{});
        // Row 0 has ratio 0.5, passes gc_ratio and then fails the melting minimum of 1000, limit
        // 0. The other three lie outside 0.4 to 0.6 and stop at limit 1. Indices and counts follow
        // the given order of the limits, not the order of evaluation.
        EXPECT_EQ(r.failed, (std::vector<std::int32_t>{0, 1, 1, 1}));
        EXPECT_EQ(r.evaluated, (std::vector<std::uint64_t>{1, 4}));
        EXPECT_EQ(computed(store, Property::melting_lowest), 1u);
    }
    {
        // Same tier in the given order (runs 1, 1, 1, 3); a NaN bound fails
        // every row that reaches it.
        PropertyStore store(texts);
        const std::vector<Limit> limits = {{Property::runs, -inf, 1}, {Property::gc_ratio, 0.2, inf},
                                           {Property::length, std::nan(""), inf}};
        const TieredResult r = tiered_evaluation(store, body, rows, limits, pool, Control{});
        // Row 3 has a run of 3 and fails limit 0. Of the three left, row 2 has ratio 0, below 0.2,
        // and fails limit 1. Rows 0 and 1 reach the NaN bound, hence the counts 4, 3, 2.
        EXPECT_EQ(r.failed, (std::vector<std::int32_t>{2, 2, 1, 0}));
        EXPECT_EQ(r.evaluated, (std::vector<std::uint64_t>{4, 3, 2}));
    }
    {
        // Once every row has failed, later limits are neither evaluated nor computed.
        PropertyStore store(texts);
        const std::vector<Limit> limits = {{Property::self_dimer, -inf, inf}, {Property::length, 0, 5}};
        const TieredResult r = tiered_evaluation(store, body, rows, limits, pool, Control{});
        // All texts have 20 bases, over the maximum of 5, and length belongs to an earlier tier
        // than self_dimer although it is given second.
        EXPECT_EQ(r.failed, (std::vector<std::int32_t>{1, 1, 1, 1}));
        EXPECT_EQ(r.evaluated, (std::vector<std::uint64_t>{0, 4}));
        EXPECT_EQ(computed(store, Property::self_dimer), 0u);
    }
    {
        // A value of NaN fails: the long text has no hairpin.
        PropertyStore store({std::string(70, 'A')});
        // These bounds admit every number, so only NaN can make the row fail.
        const std::vector<Limit> limits = {{Property::hairpin, -inf, inf}};
        EXPECT_EQ(tiered_evaluation(store, body, every_row(1), limits, pool, Control{}).failed,
                  (std::vector<std::int32_t>{0}));
    }
}

TEST(TieredEvaluation, NoLimitsOrNoRows) {
    PropertyStore store({"ACGTACGTAC", "GGGGCCCCAA"});
    ThreadPool pool(1);
    // Without limits each row still gets its -1, but the counts, one for each limit, are empty.
    const TieredResult none = tiered_evaluation(store, body, every_row(2), {}, pool, Control{});
    EXPECT_EQ(none.failed, (std::vector<std::int32_t>{-1, -1}));
    EXPECT_TRUE(none.evaluated.empty());

    const std::vector<Limit> limits = {{Property::gc_ratio, 0, 1}, {Property::hairpin, -3, inf}};
    const TieredResult empty = tiered_evaluation(store, body, {}, limits, pool, Control{});
    EXPECT_TRUE(empty.failed.empty());
    // Without rows the counts keep one zero for each limit, and the store does not even create a
    // column.
    EXPECT_EQ(empty.evaluated, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_TRUE(store.columns().empty());
}
