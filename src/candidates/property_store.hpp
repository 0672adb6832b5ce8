#pragma once
// Primer texts as numbered rows, with their properties memoised: each
// property is computed at most once per distinct text and reaction
// conditions, and the properties one operation yields together are stored
// together.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

enum class Property : std::uint8_t {
    length = 0,
    gc_clamp = 1,
    gc_ratio = 2,
    runs = 3,
    repeats = 4,
    melting_lowest = 5,
    melting_highest = 6,
    hairpin = 7,
    self_dimer = 8,
    melting_enthalpy = 9,
    melting_entropy = 10,
};

inline constexpr std::size_t property_count = 11;

// The words R uses for the properties, by enumerator.
inline constexpr std::array<std::string_view, property_count> property_names = {
    "length", "gc_clamp", "gc_ratio", "runs", "repeats", "melting_lowest", "melting_highest", "hairpin",
    "self_dimer", "melting_enthalpy", "melting_entropy"};

std::string_view property_name(Property property);
Property property_from_name(std::string_view name);
constexpr bool depends_on_conditions(Property property) { return static_cast<std::uint8_t>(property) > 4; }

// The conditions a column was computed under, with the fields its property
// does not depend on set to 0; empty for the string properties.
std::string conditions_key(Property property, const ThermoConditions& conditions);

struct ColumnInfo {
    Property property;
    std::string conditions;
    std::uint64_t computations = 0;
    std::uint64_t bytes = 0;
};

class PropertyStore {
public:
    struct Column {
        std::vector<double> values;          // per distinct sequence; NaN until computed or without a value
        std::vector<std::uint8_t> computed;  // 1 once computed, value or not
        std::uint64_t computations = 0;
    };

    // One row per text, repeats included; texts are checked only when a
    // property is computed.
    explicit PropertyStore(std::vector<std::string> texts);

    // With `reuse` a known text returns its first row and adds nothing.
    std::uint64_t append(std::string text, bool reuse);
    std::vector<std::uint64_t> add(std::vector<std::string> texts);

    void grow();
    Column& column(Property property, const std::string& key);

    // The whole group of `property` for the listed sequence numbers; nothing
    // is stored unless the whole computation succeeds.
    void compute(Property property, const ThermoConditions& conditions, std::span<const std::uint64_t> sequence_numbers,
                 ThreadPool& pool, const Control& control);

    // One value per listed row, computing what is missing first; the second
    // form lists every row.
    std::vector<double> values(Property property, const ThermoConditions& conditions,
                               std::span<const std::uint64_t> row_numbers, ThreadPool& pool, const Control& control);
    std::vector<double> values(Property property, const ThermoConditions& conditions, ThreadPool& pool,
                               const Control& control);

    std::vector<ColumnInfo> columns() const;
    // An estimate in bytes.
    std::uint64_t memory() const;

    std::uint64_t row_count() const { return rows.size(); }
    std::uint64_t distinct() const { return sequences.size(); }

    std::vector<std::string> sequences;  // distinct texts, by sequence number
    std::vector<std::uint64_t> rows;     // sequence number of each row
    std::vector<std::uint64_t> first_rows;
    std::unordered_map<std::string, std::uint64_t> sequence_numbers;
    std::map<std::pair<Property, std::string>, Column> column_map;
    std::array<std::uint64_t, property_count> computations{};
};

} // namespace keldra
