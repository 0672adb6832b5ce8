/*
 * Checks that PropertyStore computes a property once for a distinct text and its relevant
 * conditions, and gives the value to the rows that share the text. A request goes from rows to
 * distinct texts, fills the slots still empty in the column chosen by property and conditions key,
 * and is answered from that column. The computations counters tell fresh work from reuse, so the
 * tests read them along with the values. The failure test copies the columns before and after,
 * since a request that throws may store nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidates/property_store.hpp"
#include "core/errors.hpp"
#include "message_of.hpp"
#include "property_store_support.hpp"

using namespace keldra;

namespace {

// 310.15 K is 37 degrees Celsius.
const ThermoConditions body = fixtures::pcr_conditions_at(310.15);

// The rows in order, 0 to row_count() - 1, as a list of its own that a test can reorder or cut.
std::vector<std::uint64_t> all_rows(const PropertyStore& store) {
    std::vector<std::uint64_t> rows(store.row_count());
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    return rows;
}

// The values and flags of every column, to show that a failed request
// changed nothing.
std::vector<std::pair<std::vector<double>, std::vector<std::uint8_t>>> snapshot(const PropertyStore& store) {
    // The vectors are copied, so a snapshot stays as it is while the store goes on. Keys are left
    // out; columns are matched by their place in the map's order.
    std::vector<std::pair<std::vector<double>, std::vector<std::uint8_t>>> out;
    for (const auto& [key, c] : store.column_map) out.emplace_back(c.values, c.computed);
    return out;
}

// The parameter type is whatever snapshot returns, taken through decltype without a call. Values
// go through same_value because a plain == would call two NaN entries different, and NaN is a
// regular stored value here.
bool same_snapshot(const decltype(snapshot(std::declval<PropertyStore>()))& a,
                   const decltype(snapshot(std::declval<PropertyStore>()))& b) {
    // A column added by a failed request counts as a change too.
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].second != b[c].second || a[c].first.size() != b[c].first.size()) return false;
        for (std::size_t i = 0; i < a[c].first.size(); ++i)
            if (!fixtures::same_value(a[c].first[i], b[c].first[i])) return false;
    }
    return true;
}

} // namespace

TEST(PropertyStore, NamesAndConditionsKeys) {
    const char* names[] = {"length",  "gc_clamp",        "gc_ratio", "runs",       "repeats",
                           "melting_lowest", "melting_highest", "hairpin", "self_dimer", "melting_enthalpy",
                           "melting_entropy"};
    // The enum order is part of what is tested: value p has to carry names[p], and the conversion
    // has to work in both directions.
    for (std::uint8_t p = 0; p < property_count; ++p) {
        EXPECT_EQ(property_name(static_cast<Property>(p)), names[p]);
        EXPECT_EQ(property_from_name(names[p]), static_cast<Property>(p));
        // Values 0 to 4, length to repeats, follow from the text alone; from 5 on, melting_lowest
        // and later, the conditions matter.
        EXPECT_EQ(depends_on_conditions(static_cast<Property>(p)), p > 4) << names[p];
    }
    for (const char* bad : {"Tm", "GC_RATIO", "gc_ratio ", ""})
        EXPECT_EQ(message_of([&] { property_from_name(bad); }), std::string("unknown property: ") + bad);

    ThermoConditions c;
    c.mono = 50;
    c.div = 1.5;
    c.dntp = 0.6;
    c.oligo = 200;
    c.temperature = 310.15;
    EXPECT_EQ(conditions_key(Property::gc_ratio, c), "");
    // A condition that does not affect the property is written as 0, so that requests differing
    // only there share a column: melting drops the temperature, a hairpin the oligo concentration,
    // and a self-dimer keeps both.
    EXPECT_EQ(conditions_key(Property::melting_entropy, c), "mono=50 div=1.5 dntp=0.6 oligo=200 T=0");
    EXPECT_EQ(conditions_key(Property::hairpin, c), "mono=50 div=1.5 dntp=0.6 oligo=0 T=310.15");
    EXPECT_EQ(conditions_key(Property::self_dimer, c), "mono=50 div=1.5 dntp=0.6 oligo=200 T=310.15");
    c.mono = 50.0000000001;  // agrees to nine significant digits
    c.max_loop = 12;         // not part of the key
    EXPECT_EQ(conditions_key(Property::self_dimer, c), "mono=50 div=1.5 dntp=0.6 oligo=200 T=310.15");
    // Nine significant digits also cut a fraction without an end, giving 0.333333333.
    c.oligo = 1.0 / 3;
    EXPECT_EQ(conditions_key(Property::melting_lowest, c), "mono=50 div=1.5 dntp=0.6 oligo=0.333333333 T=0");
}

TEST(PropertyStore, RowsAndDistinctTexts) {
    // The constructor keeps a row for each text it is given, duplicates included, but stores the
    // text once.
    PropertyStore store({"ACGT", "ACGT"});
    EXPECT_EQ(store.row_count(), 2u);
    EXPECT_EQ(store.distinct(), 1u);
    // Unlike the constructor, add returns the first row of a known text and makes no new one.
    EXPECT_EQ(store.add({"ACGT"}), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(store.row_count(), 2u);
    // Texts are compared by their exact characters, so acgt is not ACGT and gets row 3. The second
    // TTTT finds row 2, made earlier in the same call.
    EXPECT_EQ(store.add({"TTTT", "acgt", "TTTT"}), (std::vector<std::uint64_t>{2, 3, 2}));
    // rows leads from a row to its distinct text, first_rows from a distinct text back to its
    // first row. Rows 0 and 1 share text 0, so text 1 starts at row 2.
    EXPECT_EQ(store.rows, (std::vector<std::uint64_t>{0, 0, 1, 2}));
    EXPECT_EQ(store.first_rows, (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(store.append("TTTT", false), 4u);  // without reuse a new row of the same text
    EXPECT_EQ(store.distinct(), 3u);
    // 8 bytes a row and 126 for each short text.
    EXPECT_EQ(store.memory(), 5 * 8 + 3 * 126u);
}

TEST(PropertyStore, ValuesEqualTheOperationsOnEveryRow) {
    const std::vector<std::string> texts = fixtures::primer_texts(120, 1);
    PropertyStore store(texts);
    ThreadPool pool(3);
    for (std::uint8_t p = 0; p < property_count; ++p) {
        const auto property = static_cast<Property>(p);
        const std::vector<double> got = store.values(property, body, pool, Control{});
        // The reference calls the operations directly on the full list of texts, with no store in
        // between, so duplicates are worked out afresh there.
        const std::vector<double> want = fixtures::direct_values(property, texts, body, pool);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(fixtures::same_value(got[i], want[i])) << property_name(property) << " row " << i;
    }
    // The long text has neither a hairpin nor a self-dimer, and is marked computed.
    EXPECT_TRUE(std::isnan(store.values(Property::hairpin, body, pool, Control{}).at(texts.size() - 2)));
    // Eleven properties were requested one by one, yet each column counts one computation for a
    // distinct text: neither repeated rows nor properties obtained together add to it.
    for (const auto& [key, c] : store.column_map)
        EXPECT_EQ(c.computations, store.distinct()) << property_name(key.first);
    for (const std::uint64_t n : store.computations) EXPECT_EQ(n, store.distinct());
}

TEST(PropertyStore, EachGroupComputedOnceFromOneComputation) {
    // Four rows but three distinct texts, which is why the counts below stop at 3.
    PropertyStore store({"ACGTTGCAGGCTAACGTA", "ACGTTGCAGGCTAACGTA", "GGGCCCAATTGGCCAATG", "TTTTTTTTTTTTTTTTTTTT"});
    ThreadPool pool(2);
    // Row 1 asked twice, and it shares its text with row 0: two values come back from one
    // computation.
    const std::vector<std::uint64_t> twice = {1, 1};
    const std::vector<double> v = store.values(Property::gc_ratio, body, twice, pool, Control{});
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], v[1]);
    // Only gc_ratio was asked for, but the five string properties are computed together and each
    // counts 1.
    for (std::uint8_t p = 0; p <= 4; ++p) EXPECT_EQ(store.computations[p], 1u) << int(p);
    store.values(Property::runs, body, pool, Control{});
    // The request covers all rows, but one text is done already, so the two others bring the count
    // from 1 to 3. The request for length after it finds everything present.
    for (std::uint8_t p = 0; p <= 4; ++p) EXPECT_EQ(store.computations[p], 3u) << int(p);
    store.values(Property::length, body, pool, Control{});
    for (std::uint8_t p = 0; p <= 4; ++p) EXPECT_EQ(store.computations[p], 3u) << int(p);

    // Melting temperatures at two temperatures share their column, and so
    // do hairpins at two primer concentrations.
    store.values(Property::melting_lowest, body, pool, Control{});
    store.values(Property::melting_entropy, fixtures::pcr_conditions_at(330), pool, Control{});
    for (const Property p : {Property::melting_lowest, Property::melting_highest, Property::melting_enthalpy,
                             Property::melting_entropy})
        EXPECT_EQ(store.computations[static_cast<std::uint8_t>(p)], 3u) << property_name(p);
    ThermoConditions other = body;
    other.oligo *= 10;
    store.values(Property::hairpin, body, pool, Control{});
    store.values(Property::hairpin, other, pool, Control{});
    EXPECT_EQ(store.computations[static_cast<std::uint8_t>(Property::hairpin)], 3u);
    store.values(Property::self_dimer, other, pool, Control{});
    store.values(Property::self_dimer, body, pool, Control{});
    // The oligo concentration is in the self-dimer key, so the two conditions make two columns of
    // 3 computations each.
    EXPECT_EQ(store.computations[static_cast<std::uint8_t>(Property::self_dimer)], 6u);

    // String columns first, then by property; keys of one property in byte order.
    const std::vector<ColumnInfo> columns = store.columns();
    // In enum order: five string columns, melting_lowest and melting_highest, one hairpin, two
    // self_dimer, then melting_enthalpy and melting_entropy, 12 in all. The self-dimer columns are
    // therefore at 8 and 9.
    ASSERT_EQ(columns.size(), 5u + 2 + 1 + 2 + 2);
    for (std::size_t c = 0; c < 5; ++c) {
        EXPECT_EQ(columns[c].property, static_cast<Property>(c));
        EXPECT_EQ(columns[c].conditions, "");
    }
    EXPECT_EQ(columns[8].property, Property::self_dimer);
    EXPECT_EQ(columns[9].property, Property::self_dimer);
    EXPECT_LT(columns[8].conditions, columns[9].conditions);
    EXPECT_EQ(columns[8].computations, 3u);
    // A slot takes 9 bytes, 8 for the double and 1 for the flag, and there is one for each
    // distinct text, not for each row.
    for (const ColumnInfo& c : columns) EXPECT_EQ(c.bytes, 3 * 9u);
    // Texts over 15 characters count their own capacity, twice.
    std::uint64_t texts = 0;
    for (const std::string& t : store.sequences) texts += 96 + 2 * t.capacity();
    // Only a lower bound, since a string may reserve more than its length.
    EXPECT_GE(texts, 3 * 96 + 2 * (18 + 18 + 20u));
    EXPECT_EQ(store.memory(), 4 * 8 + texts + 12 * 27u);

    // New texts: columns grow with empty slots, and only the new text is computed.
    store.add({"CAGTCAGTCAGTCAGTCAGT"});
    const std::vector<double> lengths = store.values(Property::length, body, pool, Control{});
    // Rows 0 and 1 both read the length of their shared text; the added text has row 4.
    EXPECT_EQ(lengths, (std::vector<double>{18, 18, 18, 20, 20}));
    EXPECT_EQ(store.computations[0], 4u);
    // Only length was requested, but the other columns have grown to four slots as well.
    for (const auto& [key, c] : store.column_map) EXPECT_EQ(c.values.size(), 4u);
}

TEST(PropertyStore, EmptyRequestsAndRowsOutOfRange) {
    PropertyStore store({"ACGTACGTAC"});
    ThreadPool pool(1);
    EXPECT_TRUE(store.values(Property::hairpin, body, std::vector<std::uint64_t>{}, pool, Control{}).empty());
    ASSERT_EQ(store.columns().size(), 1u);  // the column exists, nothing in it computed
    EXPECT_EQ(store.columns()[0].computations, 0u);
    const std::vector<std::uint64_t> beyond = {0, 1};
    EXPECT_THROW(store.values(Property::gc_ratio, body, beyond, pool, Control{}), std::out_of_range);
    // Row 0 was valid and came first in the list, yet nothing was computed for it: the request is
    // refused as a whole.
    EXPECT_EQ(store.computations[2], 0u);
}

// A computation that fails halfway stores nothing: neither the values
// computed before the failure nor the flags.
TEST(PropertyStore, FailedComputationChangesNothing) {
    // All distinct, so that rows and pending texts count alike.
    std::vector<std::string> texts;
    for (const std::string& t : fixtures::primer_texts(420, 2))
        if (std::find(texts.begin(), texts.end(), t) == texts.end() && texts.size() < 400) texts.push_back(t);
    ASSERT_EQ(texts.size(), 400u);
    PropertyStore store(texts);
    ThreadPool pool(4);
    const std::vector<std::uint64_t> first = {0, 1, 2, 3, 4};
    for (std::uint8_t p = 0; p < property_count; ++p) store.values(static_cast<Property>(p), body, first, pool, Control{});
    // A copy of the counters, to be compared after each kind of failure.
    const auto computed = store.computations;

    // The 300th pending text: rows 0 to 4 are done, so it is row 304.
    std::string bad = texts[304];
    bad[3] = 'U';
    // The bad text becomes row 400, at the end of the store.
    store.append(bad, false);
    std::vector<std::uint64_t> rows = all_rows(store);
    // Puts row 400 at place 304 of the list. Places 5 to 303 hold 299 pending texts before it, so
    // it is the 300th, as the messages below count from 1.
    std::swap(rows[304], rows.back());
    const std::vector<std::uint64_t> listed(rows.begin(), rows.begin() + 305);
    // Adding the text left the columns one slot short. They are grown before the snapshot, because
    // growth during the failing request would otherwise show up as a change.
    store.grow();
    const auto before = snapshot(store);
    EXPECT_EQ(message_of([&] { store.values(Property::runs, body, listed, pool, Control{}); }),
              "sequence '" + bad + "': invalid symbol 'U' at position 4");
    for (const Property p : {Property::melting_highest, Property::hairpin, Property::self_dimer}) {
        const std::string message = message_of([&] { store.values(p, body, listed, pool, Control{}); });
        // rfind with start 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(message.rfind("query 300: ", 0), 0u) << property_name(p) << ": " << message;
    }
    EXPECT_TRUE(same_snapshot(before, snapshot(store)));
    EXPECT_EQ(store.computations, computed);

    Control late;
    late.deadline = SteadyClock::now();
    // The bad row is among the rows asked for here, and the passed deadline still has to be what
    // is reported.
    for (std::uint8_t p = 0; p < property_count; ++p)
        EXPECT_THROW(store.values(static_cast<Property>(p), body, pool, late), TimedOut) << int(p);
    EXPECT_TRUE(same_snapshot(before, snapshot(store)));
    EXPECT_EQ(store.computations, computed);

    // A time limit met while the work is under way: the check passes before
    // the first loop and throws at its next call, when some or all of the
    // values are at hand; none of them may be stored.
    const std::vector<std::uint64_t> valid(rows.begin(), rows.begin() + 304);
    for (std::uint8_t p = 0; p < property_count; ++p) {
        int calls = 0;
        Control halfway;
        halfway.check = [&calls] {
            if (++calls == 2) throw TimedOut();
        };
        EXPECT_THROW(store.values(static_cast<Property>(p), body, valid, pool, halfway), TimedOut) << int(p);
        // No further check is made once one has thrown.
        EXPECT_EQ(calls, 2) << int(p);
    }
    EXPECT_TRUE(same_snapshot(before, snapshot(store)));
    EXPECT_EQ(store.computations, computed);

    // What was computed before stays and is not computed again.
    const std::vector<double> kept = store.values(Property::hairpin, body, first, pool, Control{});
    EXPECT_EQ(store.computations, computed);
    EXPECT_EQ(kept.size(), 5u);
}

TEST(PropertyStoreThreaded, ValuesDoNotDependOnTheThreads) {
    const std::vector<std::string> texts = fixtures::primer_texts(300, 3);
    PropertyStore one(texts), many(texts);
    ThreadPool single(1), pool(6);
    // One property from each group that is computed together: string, melting, hairpin and
    // self-dimer.
    for (const Property p : {Property::gc_ratio, Property::melting_lowest, Property::hairpin, Property::self_dimer}) {
        const std::vector<double> a = one.values(p, body, single, Control{});
        const std::vector<double> b = many.values(p, body, pool, Control{});
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(fixtures::same_value(a[i], b[i])) << i;
    }
    // The counters have to agree as well, so no text is computed twice when several workers share
    // the job.
    EXPECT_EQ(one.computations, many.computations);
}
