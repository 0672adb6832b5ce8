// Replacing the compiled-in tables from a directory of fourteen parameter
// files. Values are in the tables' own units (cal/mol, cal/(mol K)), one per
// line in the tables' index order with every entry involving N skipped.
#include "thermo/strict_fp.hpp"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "thermo/thal_tables.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Stored with an enthalpy of 0 for the N entries that four_index_table treats as neutral instead
// of forbidden.
constexpr double neutral_entropy = 1e-11;
// Equals the size of AlignmentResult::message. The functions here get only a pointer, so every
// non-null message buffer passed in must have at least this many bytes.
constexpr std::size_t message_size = 255;

// Ties a file name to the member that receives its text, so that loading, clearing and freeing all
// walk the same list and cannot disagree about the members.
struct FileText {
    const char* name;
    char* ParameterTexts::*field;
    bool table;  // sequence labels are stripped from table files
};

// The loops, tetraloop and triloop files are not stripped: their lines are split at blanks later,
// and in the bonus files the letters are the loop sequences themselves.
constexpr FileText files[] = {
    {"dangle.dh", &ParameterTexts::dangle_dh, true},       {"dangle.ds", &ParameterTexts::dangle_ds, true},
    {"loops.dh", &ParameterTexts::loops_dh, false},        {"loops.ds", &ParameterTexts::loops_ds, false},
    {"stack.dh", &ParameterTexts::stack_dh, true},         {"stack.ds", &ParameterTexts::stack_ds, true},
    {"stackmm.dh", &ParameterTexts::stackmm_dh, true},     {"stackmm.ds", &ParameterTexts::stackmm_ds, true},
    {"tetraloop.dh", &ParameterTexts::tetraloop_dh, false}, {"tetraloop.ds", &ParameterTexts::tetraloop_ds, false},
    {"triloop.dh", &ParameterTexts::triloop_dh, false},    {"triloop.ds", &ParameterTexts::triloop_ds, false},
    {"tstack2.dh", &ParameterTexts::tstack2_dh, true},     {"tstack2.ds", &ParameterTexts::tstack2_ds, true},
};

// Writes the message, cut to the message field; -1.
int fail(char* message, const char* text) {
    if (message != nullptr) std::snprintf(message, message_size, "%s", text);
    return -1;
}

template <class Arg>
int fail(char* message, const char* format, Arg arg) {
    if (message != nullptr) std::snprintf(message, message_size, format, arg);
    return -1;
}

// The text of a file without comments, leading blanks and empty lines;
// table files also lose blanks, tabs and the letters of sequence labels.
char* read_text(const std::string& path, bool table, char* message, bool& out_of_memory) {
    out_of_memory = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail(message, "Unable to open file %s", path.c_str());
        return nullptr;
    }
    std::string raw;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) raw.append(chunk, got);
    std::fclose(file);

    std::string out;
    std::size_t start = 0;
    // The <= lets a last line without a line break be handled: its end becomes raw.size() and
    // start then moves one past it, which ends the loop. An empty file passes once and adds
    // nothing.
    while (start <= raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        std::string_view line(raw.data() + start, end - start);
        // Without a '#' find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::string kept;
        // A table line such as "AC_GT -7.9" is reduced to "-7.9". Lower-case letters stay, so
        // "inf" survives. In the other files blanks inside the line are kept, as tokens_of needs
        // them.
        for (char c : line)
            if (!table || std::strchr(" \tACGT_", c) == nullptr) kept += c;
        if (!kept.empty()) {
            out += kept;
            out += '\n';
        }
        start = end + 1;
    }
    // The block comes from malloc because thal_free_parameters releases it with free.
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text == nullptr) {
        out_of_memory = true;
        fail(message, "Out of memory");
        return nullptr;
    }
    std::memcpy(text, out.data(), out.size());
    text[out.size()] = 0;
    return text;
}

// The views point into `text`, which must outlive them. A null text gives no lines, so a file that
// was never loaded is reported by the callers as having too few values or lines, except in the
// bonus lists, where it counts as empty.
std::vector<std::string_view> lines_of(const char* text) {
    std::vector<std::string_view> lines;
    if (text == nullptr) return lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// A decimal number, or a value starting with "inf".
bool parse_value(std::string_view token, double& value) {
    // Only the prefix is checked, so "infinity" is accepted too. A negative infinity takes the
    // path below and is refused there.
    if (token.substr(0, 3) == "inf") {
        value = inf;
        return true;
    }
    // strtod needs a closing zero, which a view does not have, hence the copy. The whole token
    // must be used up: "-7.9x" stops before the x and fails, as does a number that overflows to
    // infinity.
    const std::string s(token);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size() && std::isfinite(value);
}

// On failure it returns false and puts -1 in `status`, which is otherwise left alone. Lines beyond
// `count` are ignored, so a file may be longer than needed but not shorter.
bool parse_values(const char* text, std::size_t count, std::vector<double>& values, char* message, int& status) {
    const std::vector<std::string_view> lines = lines_of(text);
    if (lines.size() < count) {
        status = fail(message, "Thermodynamic parameter file has too few values");
        return false;
    }
    values.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        if (!parse_value(lines[k], values[k])) {
            const std::string line(lines[k]);
            // The precision limits the quoted line: 47 characters of message and 200 of the line
            // fit into the 255 bytes.
            status = fail(message, "Illegal value in thermodynamic parameter file: %.200s", line.c_str());
            return false;
        }
    return true;
}

// One infinite value forbids the whole entry, whichever file it came from. With s = -20 and h =
// inf the entry becomes entropy -1 and enthalpy inf, the same pair that marks the forbidden N
// entries.
void set_entry(double& entropy, double& enthalpy, double s, double h) {
    if (std::isinf(s) || std::isinf(h)) {
        entropy = -1;
        enthalpy = inf;
    } else {
        entropy = s;
        enthalpy = h;
    }
}

// A four-index table from 256 values per file; N entries are forbidden, or
// neutral beside the pair where `neutral_n` says so.
int four_index_table(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const char* ds, const char* dh,
                     bool neutral_n, char* message) {
    std::vector<double> s;
    std::vector<double> h;
    int status = 0;
    // Both files are parsed before the first entry is written, so a bad file leaves the output
    // tables as they were. 256 is 4 to the 4th, the entries without N.
    if (!parse_values(ds, 256, s, message, status) || !parse_values(dh, 256, h, message, status)) return status;
    // k counts only entries read from the files and must stand still on N entries. The last index
    // runs fastest: entry (0, 1, 2, 3) takes value 0*64 + 1*16 + 2*4 + 3 = 27, counted from 0.
    std::size_t k = 0;
    for (int x1 = 0; x1 < 5; ++x1)
        for (int x2 = 0; x2 < 5; ++x2)
            for (int y1 = 0; y1 < 5; ++y1)
                for (int y2 = 0; y2 < 5; ++y2) {
                    double& es = entropies[x1][x2][y1][y2];
                    double& eh = enthalpies[x1][x2][y1][y2];
                    if (x1 == 4 || x2 == 4 || y1 == 4 || y2 == 4) {
                        // Only the second and fourth index are asked: with `neutral_n`, entry (0,
                        // 4, 3, 1) is neutral and (4, 0, 3, 1) forbidden, while (4, 4, 3, 1) is
                        // neutral again.
                        const bool neutral = neutral_n && (x2 == 4 || y2 == 4);
                        es = neutral ? neutral_entropy : -1;
                        eh = neutral ? 0 : inf;
                    } else {
                        set_entry(es, eh, s[k], h[k]);
                        ++k;
                    }
                }
    return 0;
}

// Takes 64 values starting at `offset`, with the last index running fastest. The caller must have
// parsed at least offset + 64 values into both vectors, as nothing is checked here; this is why
// the result is 0 in every case.
int three_index_table(double entropies[5][5][5], double enthalpies[5][5][5], const std::vector<double>& s,
                      const std::vector<double>& h, std::size_t offset) {
    std::size_t k = offset;
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            for (int z = 0; z < 5; ++z) {
                if (x == 4 || y == 4 || z == 4) {
                    entropies[x][y][z] = -1;
                    enthalpies[x][y][z] = inf;
                } else {
                    set_entry(entropies[x][y][z], enthalpies[x][y][z], s[k], h[k]);
                    ++k;
                }
            }
    return 0;
}

// Any run of blanks and tabs counts as one separator, and none produces an empty token. The tokens
// are views into the caller's line.
std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        const std::size_t start = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t') ++k;
        if (k > start) tokens.push_back(line.substr(start, k - start));
    }
    return tokens;
}

// 30 lines of interior, bulge and hairpin values, each maybe led by the
// loop length.
int loop_values(const char* text, double interior[30], double bulge[30], double hairpin[30], char* message) {
    const std::vector<std::string_view> lines = lines_of(text);
    if (lines.size() < 30) return fail(message, "Thermodynamic loop parameter file has too few lines");
    for (std::size_t n = 0; n < 30; ++n) {
        std::vector<std::string_view> t = tokens_of(lines[n]);
        if (t.size() < 3) return fail(message, "Thermodynamic loop parameter line has too few values");
        // More than three tokens means that the line starts with its length: "5 -10 -11 -12" gives
        // interior -10, bulge -11 and hairpin -12. The length itself is not read; the position of
        // the line decides the index.
        if (t.size() > 3) t.erase(t.begin());
        double* out[3] = {&interior[n], &bulge[n], &hairpin[n]};
        for (int v = 0; v < 3; ++v)
            if (!parse_value(t[static_cast<std::size_t>(v)], *out[v])) {
                const std::string line(lines[n]);
                return fail(message, "Illegal value in thermodynamic loop parameter file: %.200s", line.c_str());
            }
    }
    return 0;
}

// The codes are the table indexes, with 4 for N. Every other character, lower-case letters
// included, also becomes 4.
char code_of(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
    }
}

// Frees the list on every early return, until release() hands it to the caller. The lists are
// malloc'ed because they are grown with realloc and freed with free.
struct ListOwner {
    LoopBonus* list = nullptr;
    ~ListOwner() { std::free(list); }
    LoopBonus* release() {
        LoopBonus* l = list;
        list = nullptr;
        return l;
    }
};

// A sorted loop-bonus list of loops of `size` bases, grown from 16 entries
// by doubling.
int bonus_list(const char* text, std::size_t size, const char* file, ListOwner& owner, int& count, char* message) {
    int capacity = 16;
    count = 0;
    // Allocated before the first line is read, so that an empty file gives a valid list with a
    // count of 0 instead of a null pointer.
    owner.list = static_cast<LoopBonus*>(std::malloc(sizeof(LoopBonus) * static_cast<std::size_t>(capacity)));
    if (owner.list == nullptr) return fail(message, "Out of memory");
    for (std::string_view line : lines_of(text)) {
        const std::string whole(line);
        const std::vector<std::string_view> t = tokens_of(line);
        if (t.size() < 2) return fail(message, "Illegal line in triloop/tetraloop parameter file: %.200s", whole.c_str());
        // The sequence must have exactly `size` letters, since the copy and the comparisons below
        // use that many bytes. Tokens after the value are ignored.
        if (t[0].size() != size)
            return fail(message, "Illegal loop length in triloop/tetraloop parameter file: %.190s", whole.c_str());
        double value;
        if (!parse_value(t[1], value))
            return fail(message, "Illegal value in triloop/tetraloop parameter file: %.200s", whole.c_str());
        if (count == capacity) {
            capacity *= 2;
            // The result goes to a separate pointer first: when realloc fails the old block stays
            // valid and the owner still frees it. The 17th entry raises the capacity from 16 to
            // 32.
            void* grown = std::realloc(owner.list, sizeof(LoopBonus) * static_cast<std::size_t>(capacity));
            if (grown == nullptr) return fail(message, "Out of memory");
            owner.list = static_cast<LoopBonus*>(grown);
        }
        LoopBonus& entry = owner.list[count++];
        std::memset(&entry, 0, sizeof entry);
        for (std::size_t k = 0; k < size; ++k) entry.loop[k] = code_of(t[0][k]);
        entry.value = value;
    }
    // The codes run from 0 to 4, so comparing bytes sorts in the order A, C, G, T, N. Equal loops
    // end up side by side, which the duplicate check below relies on.
    std::sort(owner.list, owner.list + count, [size](const LoopBonus& x, const LoopBonus& y) {
        return std::memcmp(x.loop, y.loop, size) < 0;
    });
    for (int k = 1; k < count; ++k)
        if (std::memcmp(owner.list[k - 1].loop, owner.list[k].loop, size) == 0) {
            // Room for eight letters and the closing zero; the callers use sizes 5 and 6. The
            // letters are rebuilt from the codes, so an unknown character shows as N.
            char letters[9] = {};
            for (std::size_t c = 0; c < size; ++c) letters[c] = "ACGTN"[static_cast<int>(owner.list[k].loop[c])];
            char text[message_size];
            std::snprintf(text, sizeof text, "Duplicate entry %s in %s", letters, file);
            return fail(message, text);
        }
    return 0;
}

int bonus_lists(const char* ds, const char* dh, std::size_t size, const char* ds_name, const char* dh_name,
                const char* mismatch, LoopBonus** entropies, LoopBonus** enthalpies, int* count, char* message) {
    // Both lists stay with their owners until the counts agree, as one count serves both. On any
    // failure the owners free them and the caller's pointers and count are not written.
    ListOwner s;
    ListOwner h;
    int ns = 0;
    int nh = 0;
    if (bonus_list(ds, size, ds_name, s, ns, message) != 0) return -1;
    if (bonus_list(dh, size, dh_name, h, nh, message) != 0) return -1;
    if (ns != nh) return fail(message, mismatch);
    *entropies = s.release();
    *enthalpies = h.release();
    *count = ns;
    return 0;
}

} // namespace

extern "C" {

// Clears the pointers without freeing, so it suits a fresh structure; texts still held in it would
// be lost.
void thal_set_null_parameters(ParameterTexts* texts) {
    for (const FileText& f : files) texts->*f.field = nullptr;
}

// The pointers are reset after freeing, so a second call does nothing.
void thal_free_parameters(ParameterTexts* texts) {
    for (const FileText& f : files) {
        std::free(texts->*f.field);
        texts->*f.field = nullptr;
    }
}

// Starts by clearing `texts`, so texts loaded earlier must be freed before. On failure everything
// read so far is freed and all members are null again; on success the caller owns the texts until
// thal_free_parameters.
int thal_load_parameters(const char* directory, ParameterTexts* texts, char* message) {
    thal_set_null_parameters(texts);
    try {
        std::string base(directory == nullptr ? "" : directory);
        // "params" becomes "params/", to which the file names are appended. An empty base gets no
        // slash and leaves the names relative to the current directory.
        if (!base.empty() && base.back() != '/') base += '/';
        for (const FileText& f : files) {
            bool out_of_memory = false;
            char* text = read_text(base + f.name, f.table, message, out_of_memory);
            if (text == nullptr) {
                thal_free_parameters(texts);
                return -1;
            }
            texts->*f.field = text;
        }
    } catch (...) {
        thal_free_parameters(texts);
        return fail(message, "Out of memory");
    }
    return 0;
}

// With `neutral_n` false, every entry involving N is forbidden; getStackint2 does the same with
// its own files, and only getTstack2 asks for neutral entries.
int getStack(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
             char* message) {
    return four_index_table(entropies, enthalpies, texts->stack_ds, texts->stack_dh, false, message);
}

int getStackint2(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
                 char* message) {
    return four_index_table(entropies, enthalpies, texts->stackmm_ds, texts->stackmm_dh, false, message);
}

int getTstack2(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
               char* message) {
    return four_index_table(entropies, enthalpies, texts->tstack2_ds, texts->tstack2_dh, true, message);
}

int getDangle(double entropies3[5][5][5], double enthalpies3[5][5][5], double entropies5[5][5][5],
              double enthalpies5[5][5][5], const ParameterTexts* texts, char* message) {
    std::vector<double> s;
    std::vector<double> h;
    int status = 0;
    // Each file holds the 3' table in its first 64 values and the 5' table in the next 64, hence
    // the 128 here and the offsets 0 and 64 below.
    if (!parse_values(texts->dangle_ds, 128, s, message, status) ||
        !parse_values(texts->dangle_dh, 128, h, message, status))
        return status;
    three_index_table(entropies3, enthalpies3, s, h, 0);
    three_index_table(entropies5, enthalpies5, s, h, 64);
    return 0;
}

int getLoop(double hairpin_entropies[32], double hairpin_enthalpies[32], double bulge_entropies[32],
            double bulge_enthalpies[32], double interior_entropies[32], double interior_enthalpies[32],
            const ParameterTexts* texts, char* message) {
    // Local arrays keep the outputs untouched until both files have been read. They also let
    // set_entry see the entropy and enthalpy of an entry together, which come from different
    // files.
    double is[30], bs[30], hs[30], ih[30], bh[30], hh[30];
    if (loop_values(texts->loops_ds, is, bs, hs, message) != 0) return -1;
    if (loop_values(texts->loops_dh, ih, bh, hh, message) != 0) return -1;
    // Only indexes 0 to 29 are written. The last two of the 32 entries keep what the caller had in
    // them.
    for (int n = 0; n < 30; ++n) {
        set_entry(interior_entropies[n], interior_enthalpies[n], is[n], ih[n]);
        set_entry(bulge_entropies[n], bulge_enthalpies[n], bs[n], bh[n]);
        set_entry(hairpin_entropies[n], hairpin_enthalpies[n], hs[n], hh[n]);
    }
    return 0;
}

// The size of 5 is three loop bases and the closing pair; getTetraloop passes 6 for the same
// reason. On success the caller owns both lists and must release them with free.
int getTriloop(LoopBonus** entropies, LoopBonus** enthalpies, int* count, const ParameterTexts* texts,
               char* message) {
    return bonus_lists(texts->triloop_ds, texts->triloop_dh, 5, "triloop.ds", "triloop.dh",
                       "triloop.ds and triloop.dh differ in the number of entries", entropies, enthalpies, count,
                       message);
}

int getTetraloop(LoopBonus** entropies, LoopBonus** enthalpies, int* count, const ParameterTexts* texts,
                 char* message) {
    return bonus_lists(texts->tetraloop_ds, texts->tetraloop_dh, 6, "tetraloop.ds", "tetraloop.dh",
                       "tetraloop.ds and tetraloop.dh differ in the number of entries", entropies, enthalpies, count,
                       message);
}

int get_thermodynamic_values(const ParameterTexts* texts, char* message) {
    // Everything is parsed into copies first, so that a file that fails
    // leaves the numeric tables in force untouched.
    struct Staged {
        double stack_s[5][5][5][5], stack_h[5][5][5][5];
        double mismatch_s[5][5][5][5], mismatch_h[5][5][5][5];
        double dangle3_s[5][5][5], dangle3_h[5][5][5], dangle5_s[5][5][5], dangle5_h[5][5][5];
        double hairpin_s[32], hairpin_h[32], bulge_s[32], bulge_h[32], interior_s[32], interior_h[32];
        double terminal_s[5][5][5][5], terminal_h[5][5][5][5];
    };
    try {
        // The staged tables take 4442 doubles, about 35 kB, so they live on the heap, and a failed
        // allocation ends in the handler below.
        std::vector<Staged> holder(1);
        Staged& t = holder[0];
        // getLoop fills 30 of the 32 entries. Starting from the tables in force keeps the last two
        // as they are when the copies are written back; without this they would turn to zero.
        std::memcpy(t.hairpin_s, hairpinLoopEntropies, sizeof t.hairpin_s);
        std::memcpy(t.hairpin_h, hairpinLoopEnthalpies, sizeof t.hairpin_h);
        std::memcpy(t.bulge_s, bulgeLoopEntropies, sizeof t.bulge_s);
        std::memcpy(t.bulge_h, bulgeLoopEnthalpies, sizeof t.bulge_h);
        std::memcpy(t.interior_s, interiorLoopEntropies, sizeof t.interior_s);
        std::memcpy(t.interior_h, interiorLoopEnthalpies, sizeof t.interior_h);
        LoopBonus* tri_s = nullptr;
        LoopBonus* tri_h = nullptr;
        LoopBonus* tetra_s = nullptr;
        LoopBonus* tetra_h = nullptr;
        int tri_count = 0;
        int tetra_count = 0;
        // The chain stops at the first failure, so the message of that file stands and no later
        // one overwrites it.
        const bool parsed =
            getStack(t.stack_s, t.stack_h, texts, message) == 0 &&
            getStackint2(t.mismatch_s, t.mismatch_h, texts, message) == 0 &&
            getDangle(t.dangle3_s, t.dangle3_h, t.dangle5_s, t.dangle5_h, texts, message) == 0 &&
            getLoop(t.hairpin_s, t.hairpin_h, t.bulge_s, t.bulge_h, t.interior_s, t.interior_h, texts, message) == 0 &&
            getTstack2(t.terminal_s, t.terminal_h, texts, message) == 0 &&
            getTriloop(&tri_s, &tri_h, &tri_count, texts, message) == 0 &&
            getTetraloop(&tetra_s, &tetra_h, &tetra_count, texts, message) == 0;
        if (!parsed) {
            // Only the triloop lists can be held here: the tetraloop step is the last one, and it
            // hands out its lists only when it succeeds. If the triloop step was not reached, both
            // pointers are null and free does nothing.
            std::free(tri_s);
            std::free(tri_h);
            destroy_thal_structures();
            return -1;
        }
        // Parsing is over, so the copies can no longer stop halfway on a bad value. The sizes are
        // those of the destinations, so the staged arrays must keep the same dimensions.
        std::memcpy(stackEntropies, t.stack_s, sizeof stackEntropies);
        std::memcpy(stackEnthalpies, t.stack_h, sizeof stackEnthalpies);
        std::memcpy(stackint2Entropies, t.mismatch_s, sizeof stackint2Entropies);
        std::memcpy(stackint2Enthalpies, t.mismatch_h, sizeof stackint2Enthalpies);
        std::memcpy(dangleEntropies3, t.dangle3_s, sizeof dangleEntropies3);
        std::memcpy(dangleEnthalpies3, t.dangle3_h, sizeof dangleEnthalpies3);
        std::memcpy(dangleEntropies5, t.dangle5_s, sizeof dangleEntropies5);
        std::memcpy(dangleEnthalpies5, t.dangle5_h, sizeof dangleEnthalpies5);
        std::memcpy(hairpinLoopEntropies, t.hairpin_s, sizeof hairpinLoopEntropies);
        std::memcpy(hairpinLoopEnthalpies, t.hairpin_h, sizeof hairpinLoopEnthalpies);
        std::memcpy(bulgeLoopEntropies, t.bulge_s, sizeof bulgeLoopEntropies);
        std::memcpy(bulgeLoopEnthalpies, t.bulge_h, sizeof bulgeLoopEnthalpies);
        std::memcpy(interiorLoopEntropies, t.interior_s, sizeof interiorLoopEntropies);
        std::memcpy(interiorLoopEnthalpies, t.interior_h, sizeof interiorLoopEnthalpies);
        std::memcpy(tstack2Entropies, t.terminal_s, sizeof tstack2Entropies);
        std::memcpy(tstack2Enthalpies, t.terminal_h, sizeof tstack2Enthalpies);
        // These two tables are not read from any of the files; they are filled from fixed
        // arguments after every successful load.
        tableStartATS(6.9, atpS);
        tableStartATH(2200, atpH);
        // Comes before the new pointers are stored, so that it meets the old lists and not the
        // ones just parsed. From here the global pointers own the new lists, and the counts must
        // change together with them.
        destroy_thal_structures();
        triloopEntropies = tri_s;
        triloopEnthalpies = tri_h;
        tetraloopEntropies = tetra_s;
        tetraloopEnthalpies = tetra_h;
        numTriloops = tri_count;
        numTetraloops = tetra_count;
        return 0;
    } catch (...) {
        destroy_thal_structures();
        return fail(message, "Out of memory");
    }
}

} // extern "C"
