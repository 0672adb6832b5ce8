/*
 * Keeps computed properties of primer texts, each distinct text calculated once per property and
 * set of conditions however many rows repeat it. Rows hold numbers of distinct sequences, and a
 * column holds one value and one computed flag per sequence number. A request for values turns
 * rows into sequence numbers, gathers those whose flag is unset, has them computed as a batch and
 * then reads the answer from the column. Properties that come out of the same calculation are
 * filled together, so asking for one also fills its companions. Adding texts leaves the columns
 * alone; they are lengthened on the next request.
 */
#include "candidates/property_store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/string_properties.hpp"
#include "thermo/dimers.hpp"
#include "thermo/hairpins.hpp"
#include "thermo/melting.hpp"

namespace keldra {

namespace {

// Stands both for a slot not yet computed and for a computed one that has no result, so only the
// computed flag tells the two apart.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The members of each group, in the order their columns are filled.
constexpr Property string_group[] = {Property::length, Property::gc_clamp, Property::gc_ratio, Property::runs,
                                     Property::repeats};
constexpr Property melting_group[] = {Property::melting_lowest, Property::melting_highest, Property::melting_enthalpy,
                                      Property::melting_entropy};
constexpr Property hairpin_group[] = {Property::hairpin};
constexpr Property self_dimer_group[] = {Property::self_dimer};

// The span refers to one of the static arrays above, and compute picks its branch by comparing
// that address, so a copy of an array would not be recognised. A property without a case of its
// own falls to the melting group.
std::span<const Property> group_of(Property property) {
    switch (property) {
    case Property::length:
    case Property::gc_clamp:
    case Property::gc_ratio:
    case Property::runs:
    case Property::repeats: return string_group;
    case Property::hairpin: return hairpin_group;
    case Property::self_dimer: return self_dimer_group;
    default: return melting_group;
    }
}

bool in_melting_group(Property property) {
    const auto g = std::span<const Property>(melting_group);
    return std::find(g.begin(), g.end(), property) != g.end();
}

} // namespace

// The enumerator's value is the index into property_names, so the table has to keep the order of
// the enumeration.
std::string_view property_name(Property property) { return property_names[static_cast<std::uint8_t>(property)]; }

Property property_from_name(std::string_view name) {
    for (std::size_t p = 0; p < property_count; ++p)
        if (property_names[p] == name) return static_cast<Property>(p);
    throw std::invalid_argument("unknown property: " + std::string(name));
}

// Columns are told apart by this text together with the property, so conditions that print alike
// share a column. With nine significant digits, 50 and 50.0000000001 both print as 50. A property
// that does not depend on the conditions gets the empty key and thus a single column.
std::string conditions_key(Property property, const ThermoConditions& conditions) {
    if (!depends_on_conditions(property)) return {};
    // Melting temperatures do not depend on the temperature and hairpins not
    // on the primer concentration, so those fields do not split a column.
    const double oligo = property == Property::hairpin ? 0.0 : conditions.oligo;
    const double temperature = in_melting_group(property) ? 0.0 : conditions.temperature;
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, "mono=%.9g div=%.9g dntp=%.9g oligo=%.9g T=%.9g",
                                conditions.mono, conditions.div, conditions.dntp, oligo, temperature);
    // snprintf returns the length the full text would have had, or a negative number on error; the
    // clamp keeps the length within the 159 characters the buffer can hold beside its terminator.
    return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1)));
}

// Every text gets a row of its own, duplicates included, so row i is the i-th text given.
PropertyStore::PropertyStore(std::vector<std::string> texts) {
    rows.reserve(texts.size());
    for (std::string& text : texts) append(std::move(text), false);
}

// Returns the row that stands for the text. With reuse, a known text gives back its first row and
// adds nothing; without it, a new row points at the known sequence. From A, C, A the constructor
// makes rows 0, 1, 0; adding A and G afterwards returns rows 0 and 3.
std::uint64_t PropertyStore::append(std::string text, bool reuse) {
    const auto found = sequence_numbers.find(text);
    std::uint64_t number = 0;
    if (found != sequence_numbers.end()) {
        number = found->second;
        if (reuse) return first_rows[number];
    } else {
        number = sequences.size();
        // The map copies the text as its key, so this must come before the text is moved into the
        // list.
        sequence_numbers.emplace(text, number);
        sequences.push_back(std::move(text));
        // The row itself is pushed below, so the current size is the number it will get.
        first_rows.push_back(rows.size());
    }
    rows.push_back(number);
    return rows.size() - 1;
}

std::vector<std::uint64_t> PropertyStore::add(std::vector<std::string> texts) {
    std::vector<std::uint64_t> out;
    out.reserve(texts.size());
    for (std::string& text : texts) out.push_back(append(std::move(text), true));
    return out;
}

// Lengthens every column to the number of distinct sequences; the values already there keep their
// place, as sequence numbers are only ever appended.
void PropertyStore::grow() {
    const std::size_t n = sequences.size();
    for (auto& [key, c] : column_map) {
        c.values.resize(n, not_a_number);
        c.computed.resize(n, 0);
    }
}

// Finds the column or creates it with all slots uncomputed. An existing column is returned at its
// old length, so callers run grow first.
PropertyStore::Column& PropertyStore::column(Property property, const std::string& key) {
    auto [at, added] = column_map.try_emplace({property, key});
    if (added) {
        at->second.values.assign(sequences.size(), not_a_number);
        at->second.computed.assign(sequences.size(), 0);
    }
    return at->second;
}

// Computes the whole group of the property for the listed sequence numbers. Results are collected
// by position in the list, one row per group member, and copied into the columns at the end.
void PropertyStore::compute(Property property, const ThermoConditions& conditions,
                            std::span<const std::uint64_t> sequence_numbers, ThreadPool& pool,
                            const Control& control) {
    grow();  // so that every column has a slot for every listed sequence
    const std::span<const Property> group = group_of(property);
    std::vector<Column*> targets;
    for (const Property member : group) targets.push_back(&column(member, conditions_key(member, conditions)));
    const std::size_t n = sequence_numbers.size();
    std::vector<std::vector<double>> results(group.size(), std::vector<double>(n, not_a_number));
    std::vector<std::string_view> texts(n);
    // These are views into the stored sequences, which must not change until the calculation is
    // over; at() throws for a number that does not exist.
    for (std::size_t i = 0; i < n; ++i) texts[i] = sequences.at(sequence_numbers[i]);

    if (group.data() == string_group) {
        pool.parallel_for(n, 256, [&](const Chunk& chunk) {
            if (chunk.stop->requested()) return;
            for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
                const StringProperties p = string_properties(texts[i], texts[i]);
                // The row indices here and in the branches below follow the order of the group
                // arrays, so a change there has to be repeated here. Each chunk writes only its
                // own positions, so the threads need no lock.
                results[0][i] = static_cast<double>(p.length);
                results[1][i] = static_cast<double>(p.gc_clamp);
                results[2][i] = p.gc_ratio;
                results[3][i] = static_cast<double>(p.runs);
                results[4][i] = static_cast<double>(p.repeats);
            }
        }, control);
    } else if (group.data() == melting_group) {
        const std::vector<std::optional<MeltingRange>> ranges = melting_temperatures(texts, conditions, pool, control);
        for (std::size_t i = 0; i < n; ++i) {
            // A text without a melting range keeps the NaN from the initialisation and is still
            // marked as computed below, so it is not tried again.
            if (!ranges[i]) continue;
            results[0][i] = ranges[i]->lowest;
            results[1][i] = ranges[i]->highest;
            results[2][i] = ranges[i]->enthalpy;
            results[3][i] = ranges[i]->entropy;
        }
    } else if (property == Property::hairpin) {
        std::vector<HairpinQuery> queries(n);
        for (std::size_t i = 0; i < n; ++i) queries[i] = {texts[i], conditions.temperature};
        const std::vector<std::optional<PrimerHairpin>> found = primer_hairpins(queries, conditions, false, pool, control);
        for (std::size_t i = 0; i < n; ++i)
            if (found[i]) results[0][i] = found[i]->free_energy;
    } else {
        std::vector<DimerQuery> queries(n);
        // A self dimer is the text paired with itself.
        for (std::size_t i = 0; i < n; ++i) queries[i] = {texts[i], texts[i]};
        const std::vector<std::optional<Dimer>> found = dimers(queries, conditions, false, pool, control, false);
        for (std::size_t i = 0; i < n; ++i)
            if (found[i]) results[0][i] = found[i]->free_energy;
    }

    // Only now, with every value at hand, is the store written: a failure
    // above leaves it as it was.
    for (std::size_t g = 0; g < group.size(); ++g) {
        Column& c = *targets[g];
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t s = sequence_numbers[i];
            // Keeps a value that is already there, and makes a sequence listed twice be stored and
            // counted once.
            if (c.computed[s]) continue;
            c.values[s] = results[g][i];
            c.computed[s] = 1;
            ++count;
        }
        c.computations += count;
        computations[static_cast<std::uint8_t>(group[g])] += count;
    }
}

// Returns one value per requested row, in the order asked and with repeats kept; NaN means that
// the calculation gave no result.
std::vector<double> PropertyStore::values(Property property, const ThermoConditions& conditions,
                                          std::span<const std::uint64_t> row_numbers, ThreadPool& pool,
                                          const Control& control) {
    grow();
    // This reference is read again after compute, which may insert columns for the rest of the
    // group, so column_map must be a container whose elements stay in place on insertion.
    const Column& c = column(property, conditions_key(property, conditions));
    std::vector<std::uint8_t> taken(sequences.size(), 0);
    std::vector<std::uint64_t> pending;
    for (const std::uint64_t r : row_numbers) {
        // Thrown while the rows are still being gathered, so one bad row stops the request before
        // anything is computed.
        if (r >= rows.size()) throw std::out_of_range("a row of the property store does not exist");
        const std::uint64_t s = rows[r];
        if (c.computed[s] || taken[s]) continue;
        // Rows that share a text share its sequence number: if rows 0 and 2 both hold sequence 0,
        // it is queued once.
        taken[s] = 1;
        pending.push_back(s);
    }
    if (!pending.empty()) compute(property, conditions, pending, pool, control);

    std::vector<double> out;
    out.reserve(row_numbers.size());
    for (const std::uint64_t r : row_numbers) out.push_back(c.values[rows[r]]);
    return out;
}

std::vector<double> PropertyStore::values(Property property, const ThermoConditions& conditions, ThreadPool& pool,
                                          const Control& control) {
    std::vector<std::uint64_t> all(rows.size());
    for (std::size_t r = 0; r < all.size(); ++r) all[r] = r;
    return values(property, conditions, all, pool, control);
}

std::vector<ColumnInfo> PropertyStore::columns() const {
    std::vector<ColumnInfo> out;
    out.reserve(column_map.size());
    // The size counts eight bytes per value and one per flag, so 100 sequences make 900 bytes.
    for (const auto& [key, c] : column_map)
        out.push_back({key.first, key.second, c.computations, 8 * c.values.size() + c.computed.size()});
    return out;
}

std::uint64_t PropertyStore::memory() const {
    // Per distinct text: its entries in the list, map and bookkeeping (96
    // bytes) and two copies of its characters, one in the list and one as
    // the map's key; short texts live inside the string object.
    std::uint64_t bytes = 8 * rows.size();
    // A text with capacity 20 counts 96 + 40 = 136 bytes, and one of capacity 15 or less 96 + 30 =
    // 126.
    for (const std::string& text : sequences) bytes += 96 + 2 * std::max<std::uint64_t>(text.capacity(), 15);
    for (const auto& [key, c] : column_map) bytes += 8 * c.values.size() + c.computed.size();
    return bytes;
}

} // namespace keldra
