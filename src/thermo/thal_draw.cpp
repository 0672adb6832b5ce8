// Text drawings of a duplex and of a fold. Lines end with the two characters
// backslash and n, never with a real line break; the front end parses these
// texts, so their layout is part of the interface.
#include "thermo/strict_fp.hpp"
#include <cmath>
#include <cstdio>
#include <cstring>

#include "thermo/thal.hpp"
#include "thermo/thal_detail.hpp"

using keldra::thal_detail::allocate;
using keldra::thal_detail::Owned;

namespace {

// The macro-like constant holds two characters, a backslash and the letter n, because the doubled
// backslash in the literal escapes itself.
constexpr const char* line_end = "\\n";

// A growing text whose every allocation goes through the engine's calls.
class Text {
public:
    // Both pointers are kept only to be passed on to the allocation calls; with a non-null jump a
    // failed allocation throws, and the destructor then frees the accumulator.
    Text(void* jump, char* message) : jump_(jump), message_(message) {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { std::free(data_); }

    // Whenever data_ is set, length_ stays below capacity_ and a zero ends the text. `s` must not
    // point into this text, because growing may move the block before the copy.
    void append(const char* s, std::size_t n) {
        if (data_ == nullptr) {
            capacity_ = 500;
            data_ = static_cast<char*>(safe_malloc(capacity_, jump_, message_));
            data_[0] = 0;
        }
        // The test is >= so that the closing zero has room too. With capacity 500, length 490 and
        // n = 10 the text would fill the block exactly, so it grows to 500 + 40 + 4 = 544 and the
        // zero goes to index 500.
        if (length_ + n >= capacity_) {
            const std::size_t grown = capacity_ + 4 * n + 4;
            data_ = static_cast<char*>(safe_realloc(data_, grown, jump_, message_));
            capacity_ = grown;
        }
        std::memcpy(data_ + length_, s, n);
        length_ += n;
        data_[length_] = 0;
    }
    void append(const char* s) { append(s, std::strlen(s)); }
    void append(char c) { append(&c, 1); }
    void repeat(char c, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) append(c);
    }

    // The text in a block of exactly its size; the accumulator is freed.
    char* release() {
        // The exact copy is allocated before the accumulator is given up, so a throw here leaves
        // data_ to the destructor. A text that was never appended to comes out as an empty string,
        // and its null data_ is not read.
        char* exact = static_cast<char*>(safe_malloc(length_ + 1, jump_, message_));
        if (length_ > 0) std::memcpy(exact, data_, length_);
        exact[length_] = 0;
        std::free(data_);
        data_ = nullptr;
        length_ = capacity_ = 0;
        return exact;
    }

private:
    char* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    void* jump_;
    char* message_;
};

// Reads the numbers from the result, so they must be written there before the call; drawHairpin
// does that itself, while drawDimer takes what its caller stored. Energies are rounded to whole
// cal/mol, and snprintf cuts a heading that would pass 400 bytes.
void append_heading(Text& text, const AlignmentResult* r) {
    char heading[400];
    std::snprintf(heading, sizeof heading, "Tm: %.1f&deg;C  dG: %.0f cal/mol  dH: %.0f cal/mol  dS: %.0f cal/mol*K%s",
                  r->melting_temperature, r->free_energy, r->enthalpy, r->entropy, line_end);
    text.append(heading);
}

// Rows of a duplex drawing, one column at a time.
struct Rows {
    char* row[4];
    int length = 0;

    // There is no bounds check: the caller must size the rows. Row 0 takes unpaired bases of the
    // first strand, rows 1 and 2 the paired bases of both, row 3 unpaired bases of the second.
    void column(char r0, char r1, char r2, char r3) {
        row[0][length] = r0;
        row[1][length] = r1;
        row[2][length] = r2;
        row[3][length] = r3;
        ++length;
    }
};

// Three spaces and the merge of an unpaired row with its paired row, cut
// after its last base and labelled three columns before its first; `line`
// has room for three more columns than the rows.
void merged_line(Text& text, char* line, const Rows& rows, int unpaired, int paired, const char* label) {
    // With the columns "  ACG--" the line is five spaces, ACG and two fillers. The fillers are
    // cut, the first base is at index 5 and the label goes to 2 and 3, which gives "  5' ACG". A
    // strand without bases yields nothing, not even a label.
    const int width = 3 + rows.length;
    std::memset(line, ' ', 3);
    for (int c = 0; c < rows.length; ++c) {
        const char p = rows.row[paired][c];
        line[3 + c] = p != ' ' ? p : rows.row[unpaired][c];
    }
    int end = width;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '-')) --end;
    int first = 0;
    while (first < end && line[first] == ' ') ++first;
    if (first >= 3) {
        line[first - 3] = label[0];
        line[first - 2] = label[1];
    }
    text.append(line, static_cast<std::size_t>(end));
}

} // namespace

extern "C" {

char* drawDimer(const int* p1, const int* p2, int mode, double, const char* first, const char* second, int m, int n,
                void* jump, AlignmentResult* result) {
    if (mode != 4) return nullptr;
    // Each column holds at least one base, so m + n columns are the most there can be. The block
    // holds four such rows and the work line, which needs the three extra bytes.
    const std::size_t width = static_cast<std::size_t>(m) + static_cast<std::size_t>(n) + 1;
    Owned<char> block = allocate<char>(5 * width + 3, jump, result->message);
    Rows rows{{block.get(), block.get() + width, block.get() + 2 * width, block.get() + 3 * width}};
    char* line = block.get() + 4 * width;

    int i0 = 0;
    while (i0 < m && p1[i0] == 0) ++i0;
    int j0 = 0;
    while (j0 < n && p2[j0] == 0) ++j0;
    // The leading unpaired ends are pushed right against the first pair. With i0 = 1 and j0 = 3,
    // columns 0 and 1 show blanks for the first strand and column 2 its base 0, while the second
    // strand fills all three.
    if (i0 < j0) {
        for (int k = 0; k < j0; ++k) {
            const int lead = k - (j0 - i0);
            rows.column(lead < 0 ? ' ' : first[lead], ' ', ' ', second[k]);
        }
    } else {
        for (int k = 0; k < i0; ++k) {
            const int lead = k - (i0 - j0);
            rows.column(first[k], ' ', ' ', lead < 0 ? ' ' : second[lead]);
        }
    }
    int i = i0;
    int j = j0;
    // Each round copies a run of pairs and then the unpaired stretch after it. Only zero or
    // non-zero entries of p1 and p2 are looked at, so the pairs must come in the same order in
    // both.
    while (i < m || j < n) {
        while (i < m && j < n && p1[i] != 0 && p2[j] != 0) rows.column(' ', first[i++], second[j++], ' ');
        int c1 = 0;
        while (i + c1 < m && p1[i + c1] == 0) ++c1;
        int c2 = 0;
        while (j + c2 < n && p2[j + c2] == 0) ++c2;
        if (c1 == 0 && c2 == 0) break;  // only a malformed pair list gets here
        // The shorter side is filled with '-' to keep the next pair in one column: c1 = 2 and c2 =
        // 0 give two bases above two fillers. Fillers behind a strand's last base are cut later by
        // merged_line.
        const int g = c1 > c2 ? c1 : c2;
        for (int k = 0; k < g; ++k)
            rows.column(k < c1 ? first[i + k] : '-', ' ', ' ', k < c2 ? second[j + k] : '-');
        i += c1;
        j += c2;
    }

    Text text(jump, result->message);
    append_heading(text, result);
    merged_line(text, line, rows, 0, 1, "5'");
    text.append(" 3'");
    text.append(line_end);
    int bars = rows.length;
    while (bars > 0 && (rows.row[1][bars - 1] == ' ' || rows.row[1][bars - 1] == '-')) --bars;
    // The three spaces match the width that merged_line puts before column 0, so each bar stands
    // between its two bases.
    text.append("   ");
    for (int c = 0; c < bars; ++c) text.append(rows.row[1][c] != ' ' && rows.row[1][c] != '-' ? '|' : ' ');
    text.append(line_end);
    merged_line(text, line, rows, 3, 2, "3'");
    text.append(" 5'");
    text.append(line_end);
    return text.release();
}

char* drawHairpin(const int* bp, double enthalpy, double entropy, int mode, double temperature, const char* first,
                  const char*, int m, int, void* jump, AlignmentResult* result) {
    // The numbers are stored even in the modes that draw nothing, so a caller in mode 0 or 2 gets
    // them with a null return. Without finite energies those modes report a message, while mode 4
    // still draws but omits the heading.
    const bool finite = std::isfinite(enthalpy) && std::isfinite(entropy);
    if (finite) {
        result->melting_temperature = enthalpy / entropy - 273.15;
        result->free_energy = enthalpy - temperature * entropy;
        result->entropy = entropy;
        result->enthalpy = enthalpy;
        if (mode == 0 || mode == 2) return nullptr;
    } else if (mode == 0 || mode == 2) {
        std::snprintf(result->message, sizeof result->message, "%s", "No predicted sec struc for given seq\n");
        result->melting_temperature = 0;
        return nullptr;
    }
    if (mode != 4) return nullptr;

    Text text(jump, result->message);
    if (finite) append_heading(text, result);

    // A closing position before a later opening one means helices side by
    // side, which the box cannot show.
    int first_close = m;
    int last_open = -1;
    for (int k = 0; k < m; ++k) {
        if (bp[k] == 0) continue;
        if (bp[k] - 1 > k)
            last_open = k;
        else if (first_close == m)
            first_close = k;
    }
    if (first_close < last_open) {
        text.append("5' ");
        text.append(first, static_cast<std::size_t>(m));
        text.append(" 3'");
        text.append(line_end);
        text.append("   ");
        for (int k = 0; k < m; ++k) text.append(bp[k] == 0 ? '.' : bp[k] - 1 > k ? '(' : ')');
        text.append(line_end);
        return text.release();
    }

    int p = 0;
    while (p < m && bp[p] == 0) ++p;
    if (p == m) {
        // The corners are written out as the text of their code points, not as the characters
        // themselves.
        text.append("5' U+2510");
        text.append(line_end);
        text.append("   U+2502");
        text.append(line_end);
        text.append("3' U+2518");
        text.append(line_end);
        return text.release();
    }
    int q = bp[p] - 1;

    // Each row holds at most every base once and one filler per gap base of
    // the other side.
    const std::size_t width = 2 * static_cast<std::size_t>(m) + 1;
    Owned<char> block = allocate<char>(3 * width, jump, result->message);
    char* top = block.get();
    char* middle = block.get() + width;
    char* bottom = block.get() + 2 * width;
    int w = 0;
    int mid = 0;
    int v = 0;
    for (int k = 0; k < p; ++k) {
        top[w++] = first[k];
        middle[mid++] = ' ';
    }
    // The 3' tail runs from the last base back to just after q, because the bottom row reads the
    // strand backwards. The two tails may differ in length, which the indents below even out.
    for (int k = m - 1; k > q; --k) bottom[v++] = first[k];
    for (;;) {
        top[w++] = first[p];
        middle[mid++] = '|';
        bottom[v++] = first[q];
        // As the helices are nested here, the first paired base after p opens the next pair;
        // reaching q means that only the hairpin loop is left.
        int pn = p + 1;
        while (pn < q && bp[pn] == 0) ++pn;
        if (pn >= q) break;
        const int qn = bp[pn] - 1;
        const int g1 = pn - p - 1;
        const int g2 = q - qn - 1;
        // From pair (2, 20) to pair (5, 18), g1 is 2 and g2 is 1: the top gets bases 3 and 4, the
        // bottom base 19 and one '-'.
        const int g = g1 > g2 ? g1 : g2;
        for (int k = 0; k < g; ++k) {
            top[w++] = k < g1 ? first[p + 1 + k] : '-';
            bottom[v++] = k < g2 ? first[q - 1 - k] : '-';
            middle[mid++] = ' ';
        }
        p = pn;
        q = qn;
    }
    // For p = 5 and q = 9 the loop has three bases: 6 goes on top, 8 to the bottom, and 7 is left
    // over as the turn. An even loop leaves none and gets the code point text instead.
    const int loop = q - p - 1;
    const int half = loop / 2;
    for (int k = 0; k < half; ++k) {
        top[w++] = first[p + 1 + k];
        bottom[v++] = first[q - 1 - k];
    }
    const char middle_base[2] = {loop % 2 != 0 ? first[p + 1 + half] : '\0', '\0'};
    const char* turn = loop % 2 != 0 ? middle_base : "U+2502";

    // After the tails both rows grow by equal steps, so w - v is still the difference of the
    // tails. With w = 12 and v = 9 the bottom is indented by 3; the middle row was built along
    // with the top and shares its indent.
    const int top_indent = v > w ? v - w : 0;
    const int bottom_indent = w > v ? w - v : 0;
    text.repeat(' ', static_cast<std::size_t>(top_indent));
    text.append("5' ");
    text.append(top, static_cast<std::size_t>(w));
    text.append("U+2510");
    text.append(line_end);
    text.append("   ");
    text.repeat(' ', static_cast<std::size_t>(top_indent));
    text.append(middle, static_cast<std::size_t>(mid));
    text.append(turn);
    text.append(line_end);
    text.repeat(' ', static_cast<std::size_t>(bottom_indent));
    text.append("3' ");
    text.append(bottom, static_cast<std::size_t>(v));
    text.append("U+2518");
    text.append(line_end);
    return text.release();
}

} // extern "C"
