/*
 * Checks strands and conditions, runs the thal engine on them and turns its result into energy
 * records and compact structures. Each duplex or hairpin call first copies its strands through
 * checked_strand, then tests their lengths and goes through run_thal. The drawn forms hand the
 * engine's text to three_lines or dot_bracket. Bad input throws before the engine is called, a
 * missing structure comes back as nullopt, and an engine failure throws.
 */
#include "thermo/strict_fp.hpp"
#include "thermo/duplex.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"
#include "thermo/drawing_text.hpp"
#include "thermo/thal.hpp"

namespace keldra {
namespace {

constexpr std::size_t longest_strand = 10000;
// Also the size of the in-object buffer of CheckedStrand, so raising it enlarges every such
// object.
constexpr std::size_t longest_short_strand = 60;

// The numbers go to the engine unchanged as alignment_type, so they must not be renumbered.
enum EngineType : std::int32_t { any_duplex = 1, first_end_duplex = 2, second_end_duplex = 3, fold = 4 };

// A checked copy of a strand, terminated for the engine; a strand of a
// primer's length stays in the object itself.
class CheckedStrand {
public:
    // A string_view need not end in a zero, hence the copy. The strand must not be empty, which
    // checked_strand ensures.
    explicit CheckedStrand(std::string_view strand) : size_(strand.size()) {
        if (size_ <= longest_short_strand) {
            std::memcpy(short_, strand.data(), size_);
            short_[size_] = 0;
        } else {
            long_.assign(strand);
        }
    }
    // checked_strand can still return one by value, because the returned temporary is built
    // directly in the caller's variable.
    CheckedStrand(const CheckedStrand&) = delete;
    CheckedStrand& operator=(const CheckedStrand&) = delete;
    // Must use the same size test as the constructor: for a long strand short_ is never written.
    const char* c_str() const { return size_ <= longest_short_strand ? short_ : long_.c_str(); }
    std::size_t size() const { return size_; }
    // Points into this object, so it must not outlive it.
    std::string_view view() const { return {c_str(), size_}; }

private:
    std::size_t size_;
    // One byte more than the longest short strand, for the closing zero.
    char short_[longest_short_strand + 1];
    std::string long_;
};

// Which bytes a strand may hold: A, C, G and T in either case.
constexpr std::array<bool, 256> make_strand_letters() {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("ACGTacgt")) table[c] = true;
    return table;
}
constexpr std::array<bool, 256> strand_letters = make_strand_letters();

CheckedStrand checked_strand(std::string_view strand) {
    if (strand.empty() || strand.size() > longest_strand) throw std::invalid_argument("a strand has 1 to 10000 bases");
    bool valid = true;
    // Runs over the whole strand without an early exit. The cast matters: a negative char would
    // index before the table.
    for (char c : strand) valid &= strand_letters[static_cast<unsigned char>(c)];
    if (!valid) throw std::invalid_argument("strands consist of A, C, G and T: " + std::string(strand));
    return CheckedStrand(strand);
}

void check_duplex_lengths(const CheckedStrand& first, const CheckedStrand& second) {
    // One long strand is allowed: 60 against 10000 bases passes, 61 against 61 throws.
    if (first.size() > longest_short_strand && second.size() > longest_short_strand)
        throw std::invalid_argument("one of two strands may have at most 60 bases");
}

void check_fold_length(const CheckedStrand& strand) {
    if (strand.size() > longest_short_strand) throw std::invalid_argument("a folded strand may have at most 60 bases");
}

// isfinite turns away NaN and infinity; 0 is a valid concentration here, unlike in positive().
bool concentration(double c) { return std::isfinite(c) && c >= 0; }
bool positive(double c) { return std::isfinite(c) && c > 0; }

// Owns the drawing the engine hands back.
struct Drawing {
    char* text = nullptr;
    // Freeing null does nothing, so a call that returned no drawing needs no special case.
    ~Drawing() { std::free(text); }
};

// Returns nullopt when the engine ran but found no structure and throws when it failed. `drawing`
// may be null; otherwise it receives the text, or stays as it was if the engine gave none.
std::optional<EnergyRecord> run_thal(const CheckedStrand& first, const CheckedStrand& second,
                                     const ThermoConditions& conditions, EngineType type, std::string* drawing) {
    if (!concentration(conditions.mono) || !concentration(conditions.div) || !concentration(conditions.dntp) ||
        !positive(conditions.oligo) || !positive(conditions.temperature))
        throw std::invalid_argument(
            "concentrations must not be negative, the oligonucleotide concentration and the temperature must be "
            "positive");
    if (conditions.max_loop < 2 || conditions.max_loop > 30)
        throw std::invalid_argument("the longest loop must be 2 to 30 bases");
    // Equality is refused: without monovalent cations, 1.5 mM divalent against 1.5 mM dNTP throws
    // and 2 against 1.5 passes.
    if (conditions.mono == 0 && !(conditions.div > conditions.dntp))
        throw std::invalid_argument("there must be monovalent cations, or more divalent cations than dNTPs");

    AlignmentArgs args;
    set_thal_default_args(&args);
    args.alignment_type = type;
    args.max_loop = conditions.max_loop;
    args.monovalent = conditions.mono;
    args.divalent = conditions.div;
    args.dntp = conditions.dntp;
    args.oligo_concentration = conditions.oligo;
    args.temperature = conditions.temperature;
    AlignmentResult result{};
    // A marker: if it is still NaN after a call that did not fail, there is no structure.
    result.free_energy = std::numeric_limits<double>::quiet_NaN();

    thal(first.c_str(), second.c_str(), &args, drawing != nullptr ? 4 : 0, &result);
    // Read at once, since the string copy below may change errno.
    const int error = errno;
    // Takes ownership before anything can throw, so that the text is freed on every way out.
    Drawing owned{result.drawing};
    if (drawing != nullptr && owned.text != nullptr) *drawing = owned.text;

    // A melting temperature of minus infinity is the sign of failure, so it is tested before the
    // free energy is looked at.
    if (result.melting_temperature != -std::numeric_limits<double>::infinity()) {
        if (std::isnan(result.free_energy)) return std::nullopt;
        return EnergyRecord{result.free_energy, result.enthalpy, result.entropy, result.melting_temperature};
    }
    if (error == ENOMEM) throw std::bad_alloc();
    throw ThermoError(std::string("thal failed: ") + result.message);
}

// Lines of an engine drawing: a real line break or a backslash and n ends a
// line; the text after the last break is a last line.
std::vector<std::string_view> drawing_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. There is always at least one line:
    // "ab" followed by a break gives "ab" and an empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t k = 0; k < text.size();) {
        // The bound on k + 1 keeps a backslash at the very end as ordinary text.
        if (text[k] == '\n' || (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == 'n')) {
            lines.push_back(text.substr(start, k - start));
            k += text[k] == '\n' ? 1 : 2;
            start = k;
        } else {
            ++k;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Blanks of the same width keep the later columns where they were, in step with the other lines.
void replace_first(std::string& line, std::string_view what) {
    const std::size_t at = line.find(what);
    if (at != std::string::npos) line.replace(at, what.size(), std::string(what.size(), ' '));
}

void drop_suffix(std::string& line, std::string_view suffix) {
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        line.resize(line.size() - suffix.size());
}

} // namespace

namespace drawing_text {

std::string three_lines(std::string_view text) {
    const std::vector<std::string_view> lines = drawing_lines(text);
    if (lines.size() < 4) return std::string();
    std::string top(lines[1]);
    std::string bars(lines[2]);
    std::string bottom(lines[3]);
    replace_first(top, "5' ");
    replace_first(bottom, "3' ");
    drop_suffix(top, " 3'");
    drop_suffix(bottom, " 5'");
    // Cutting the same three columns from each line keeps the bars under their bases: "5' ACGT 3'"
    // has become "   ACGT" by now and ends as "ACGT".
    for (std::string* line : {&top, &bars, &bottom}) line->erase(0, std::min<std::size_t>(3, line->size()));
    return top + '\n' + bars + '\n' + bottom;
}

} // namespace drawing_text

namespace {

// Columns of the bases of a drawing line from `start` on; spaces and '-'
// are passed over, anything else ends the list.
std::vector<std::size_t> base_columns(std::string_view line, std::size_t start) {
    // For "5' AC-GT" from column 3 the result is 3, 4, 6, 7: the gap takes a column but no place
    // in the list. A lower-case letter ends the list.
    std::vector<std::size_t> columns;
    for (std::size_t c = start; c < line.size(); ++c) {
        const char x = line[c];
        if (x == 'A' || x == 'C' || x == 'G' || x == 'T')
            columns.push_back(c);
        else if (x != ' ' && x != '-')
            break;
    }
    return columns;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool bases_pair(char x, char y) {
    // The strand keeps its caller's case, so both letters are raised before comparing.
    x = upper(x);
    y = upper(y);
    return (x == 'A' && y == 'T') || (x == 'T' && y == 'A') || (x == 'C' && y == 'G') || (x == 'G' && y == 'C');
}

} // namespace

namespace drawing_text {

// Bases are matched by column. The k-th base of the 5' line is strand position k, while the k-th
// of the 3' line counts back from the strand's end. Whatever does not fit gives all dots, never a
// partial structure.
std::string dot_bracket(std::string_view text, std::string_view strand) {
    std::vector<std::size_t> five;
    std::vector<std::size_t> three;
    bool have_five = false;
    bool have_three = false;
    std::string_view bars;
    bool have_bars = false;
    for (std::string_view line : drawing_lines(text)) {
        bool listed = false;
        if (line.size() > 2) {
            const std::size_t at5 = line.find("5' ");
            const std::size_t at3 = line.find("3' ");
            // The first line with each label wins, and one line never serves as both.
            if (at5 != std::string_view::npos && !have_five) {
                five = base_columns(line, at5 + 3);
                have_five = listed = true;
            } else if (at3 != std::string_view::npos && !have_three) {
                three = base_columns(line, at3 + 3);
                have_three = listed = true;
            }
        }
        // A labelled line just read as a strand cannot also be the bars.
        if (!listed && !have_bars && line.find('|') != std::string_view::npos) {
            bars = line;
            have_bars = true;
        }
    }
    const std::size_t n = strand.size();
    const std::string dots(n, '.');
    // Keeps the two halves from overlapping: with 10 bases and lists of 4 and 4, the 5' side
    // reaches index 3 at most and the 3' side goes down to 6.
    if (five.empty() || three.empty() || n < five.size() + three.size()) return dots;
    std::string structure = dots;
    const auto index_of = [](const std::vector<std::size_t>& list, std::size_t column) -> std::ptrdiff_t {
        for (std::size_t k = 0; k < list.size(); ++k)
            if (list[k] == column) return static_cast<std::ptrdiff_t>(k);
        return -1;
    };
    for (std::size_t c = 0; c < bars.size(); ++c) {
        if (bars[c] != '|') continue;
        const std::ptrdiff_t g = index_of(five, c);
        const std::ptrdiff_t h = index_of(three, c);
        // A bar must stand over a base in both lines.
        if (g < 0 || h < 0) return dots;
        // With n = 10 and a bar at the second base of both lists, g = 1 and h = 1, so p = 8:
        // positions 1 and 8 pair.
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(n) - 1 - h;
        // Checks the letters of the strand itself, so a drawing that does not belong to it is
        // rejected.
        if (g >= p || !bases_pair(strand[static_cast<std::size_t>(g)], strand[static_cast<std::size_t>(p)])) return dots;
        structure[static_cast<std::size_t>(g)] = '(';
        structure[static_cast<std::size_t>(p)] = ')';
    }
    return structure;
}

} // namespace drawing_text

namespace {

EngineType engine_type(Alignment alignment) {
    switch (alignment) {
    case Alignment::first_end: return first_end_duplex;
    case Alignment::second_end: return second_end_duplex;
    default: return any_duplex;
    }
}

} // namespace

std::optional<EnergyRecord> duplex(std::string_view first, std::string_view second, const ThermoConditions& conditions,
                                   Alignment alignment) {
    const CheckedStrand a = checked_strand(first);
    const CheckedStrand b = checked_strand(second);
    check_duplex_lengths(a, b);
    return run_thal(a, b, conditions, engine_type(alignment), nullptr);
}

std::optional<EnergyRecord> hairpin(std::string_view strand, const ThermoConditions& conditions) {
    const CheckedStrand s = checked_strand(strand);
    check_fold_length(s);
    // A fold takes the same strand as both arguments; the type tells the engine that it is one
    // molecule.
    return run_thal(s, s, conditions, fold, nullptr);
}

std::optional<DrawnStructure> duplex_drawn(std::string_view first, std::string_view second,
                                           const ThermoConditions& conditions) {
    const CheckedStrand a = checked_strand(first);
    const CheckedStrand b = checked_strand(second);
    check_duplex_lengths(a, b);
    std::string text;
    // The type is fixed to any_duplex, which is why dimer refuses to draw with a fixed end.
    const std::optional<EnergyRecord> record = run_thal(a, b, conditions, any_duplex, &text);
    if (!record) return std::nullopt;
    return DrawnStructure{*record, drawing_text::three_lines(text)};
}

std::optional<DrawnStructure> hairpin_drawn(std::string_view strand, const ThermoConditions& conditions) {
    const CheckedStrand s = checked_strand(strand);
    check_fold_length(s);
    std::string text;
    const std::optional<EnergyRecord> record = run_thal(s, s, conditions, fold, &text);
    if (!record) return std::nullopt;
    // The text has one character per base. If the drawing cannot be read it is all dots, and the
    // energies are still returned.
    return DrawnStructure{*record, drawing_text::dot_bracket(text, s.view())};
}

} // namespace keldra
