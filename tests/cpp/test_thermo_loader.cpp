// Replacing the tables from parameter files, and the loader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "thermo/thal_tables.hpp"
#include "thermo_strands.hpp"

namespace fs = std::filesystem;

namespace {

// Seventeen significant digits are enough for a double to be read back as exactly the same value,
// which the bitwise comparison of the tables relies on. Infinity is written by hand so that its
// spelling does not depend on printf.
std::string number(double v) {
    if (std::isinf(v)) return "inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The position of a letter is its index in the tables: A is 0, C is 1, G is 2 and T is 3.
const char* const bases = "ACGT";

// A parameter directory written from the tables in force, with comments and
// sequence labels the loader must pass over.
class ParameterDirectory {
public:
    // The process number keeps test programs that run at the same time apart. Within one process
    // all objects share the path, so only one may exist at a time. The files reflect the tables at
    // this moment, so a test that wants the compiled values has to restore them first.
    ParameterDirectory() : path_(fs::temp_directory_path() / ("keldra-nn-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
        four_index("stack", stackEnthalpies, stackEntropies);
        four_index("stackmm", stackint2Enthalpies, stackint2Entropies);
        four_index("tstack2", tstack2Enthalpies, tstack2Entropies);
        for (bool enthalpy : {true, false}) {
            std::ostringstream out;
            out << "# 3' dangles, then 5' dangles\n";
            // Both halves carry the same 64 labels, so only the order tells them apart: the first
            // 64 values are the 3' dangles, the next 64 the 5' dangles.
            for (const auto* table : {enthalpy ? dangleEnthalpies3 : dangleEntropies3,
                                      enthalpy ? dangleEnthalpies5 : dangleEntropies5})
                for (int x = 0; x < 4; ++x)
                    for (int y = 0; y < 4; ++y)
                        for (int z = 0; z < 4; ++z)
                            out << bases[x] << bases[y] << "_" << bases[z] << "\t" << number(table[x][y][z]) << "\n";
            write(enthalpy ? "dangle.dh" : "dangle.ds", out.str());
        }
        for (bool enthalpy : {true, false}) {
            std::ostringstream out;
            for (int n = 0; n < 30; ++n) {
                // Only every other line starts with its loop length (1, 3, 5 and so on), so the
                // loader has to accept lines of three values as well as four. The values stand in
                // the order interior, bulge, hairpin.
                if (n % 2 == 0) out << n + 1 << "\t";
                out << number(enthalpy ? interiorLoopEnthalpies[n] : interiorLoopEntropies[n]) << " "
                    << number(enthalpy ? bulgeLoopEnthalpies[n] : bulgeLoopEntropies[n]) << "  "
                    << number(enthalpy ? hairpinLoopEnthalpies[n] : hairpinLoopEntropies[n]) << "   # n\n";
            }
            write(enthalpy ? "loops.dh" : "loops.ds", out.str());
        }
        // The sizes count the closing pair: three loop bases plus two, and four plus two.
        bonus("triloop.dh", triloopEnthalpies, numTriloops, 5);
        bonus("triloop.ds", triloopEntropies, numTriloops, 5);
        bonus("tetraloop.dh", tetraloopEnthalpies, numTetraloops, 6);
        bonus("tetraloop.ds", tetraloopEntropies, numTetraloops, 6);
    }
    ~ParameterDirectory() {
        // The error code overload is used so that a failed removal does not throw from the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

    std::string path() const { return path_.string(); }
    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // when write returns.
    void write(const std::string& file, const std::string& text) const { std::ofstream(path_ / file) << text; }
    std::string read(const std::string& file) const {
        std::ifstream in(path_ / file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Only the indices 0 to 3 are written, 256 values for each table. The entries with index 4 are
    // in no file, yet Snapshot compares them, so loading must leave them with the same values.
    void four_index(const std::string& name, const double (&h)[5][5][5][5], const double (&s)[5][5][5][5]) const {
        for (bool enthalpy : {true, false}) {
            std::ostringstream out;
            out << "  # " << name << "\n\n";
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    for (int c = 0; c < 4; ++c)
                        for (int d = 0; d < 4; ++d)
                            out << bases[a] << bases[b] << "_" << bases[c] << bases[d] << "  "
                                << number(enthalpy ? h[a][b][c][d] : s[a][b][c][d]) << "\n";
            write(name + (enthalpy ? ".dh" : ".ds"), out.str());
        }
    }
    void bonus(const std::string& file, const LoopBonus* list, int count, int size) const {
        std::ostringstream out;
        // The lists are later compared entry by entry, so a match requires the loader to put the
        // entries back into table order.
        for (int k = count - 1; k >= 0; --k) {  // unsorted on purpose
            for (int c = 0; c < size; ++c) out << "ACGTN"[static_cast<int>(list[k].loop[c])];
            out << "\t" << number(list[k].value) << "\n";
        }
        write(file, out.str());
    }

    fs::path path_;
};

// Holds copies of the tables, so that a state from before a load can be compared with the one
// after it.
struct Snapshot {
    std::vector<double> values;
    std::vector<LoopBonus> lists;

    static Snapshot take() {
        Snapshot s;
        // Each table is copied as one flat run from its first element: 625 is 5 to the fourth
        // power and 125 is 5 to the third.
        const auto add = [&s](const double* t, std::size_t n) { s.values.insert(s.values.end(), t, t + n); };
        add(&stackEnthalpies[0][0][0][0], 625);
        add(&stackEntropies[0][0][0][0], 625);
        add(&stackint2Enthalpies[0][0][0][0], 625);
        add(&stackint2Entropies[0][0][0][0], 625);
        add(&tstack2Enthalpies[0][0][0][0], 625);
        add(&tstack2Entropies[0][0][0][0], 625);
        add(&dangleEnthalpies3[0][0][0], 125);
        add(&dangleEntropies3[0][0][0], 125);
        add(&dangleEnthalpies5[0][0][0], 125);
        add(&dangleEntropies5[0][0][0], 125);
        for (const double* t : {hairpinLoopEnthalpies, hairpinLoopEntropies, bulgeLoopEnthalpies, bulgeLoopEntropies,
                                interiorLoopEnthalpies, interiorLoopEntropies})
            add(t, 30);
        // The terminal penalties are in none of the parameter files; they are recorded to show
        // that loading does not disturb them.
        add(&atpH[0][0], 25);
        add(&atpS[0][0], 25);
        // The contents are copied, not the pointers, so a loaded list with the same entries counts
        // as equal to the compiled one.
        for (const LoopBonus* l : {triloopEnthalpies, triloopEntropies})
            s.lists.insert(s.lists.end(), l, l + numTriloops);
        for (const LoopBonus* l : {tetraloopEnthalpies, tetraloopEntropies})
            s.lists.insert(s.lists.end(), l, l + numTetraloops);
        return s;
    }
    // The sizes are compared before the bytes; without that order memcmp could read past the
    // shorter vector.
    bool operator==(const Snapshot& o) const {
        return values.size() == o.values.size() &&
               std::memcmp(values.data(), o.values.data(), values.size() * sizeof(double)) == 0 &&
               lists.size() == o.lists.size() &&
               std::memcmp(lists.data(), o.lists.data(), lists.size() * sizeof(LoopBonus)) == 0;
    }
};

// Loads and parses the directory; the message of the first failure, or "".
std::string load(const std::string& directory) {
    // Loading has two stages: the files are first read into texts, then the texts are parsed into
    // the global tables. When reading fails, the pointers are expected to be null already and
    // nothing is left to free.
    ParameterTexts texts;
    // The message field holds 254 characters and the terminating zero.
    char message[255] = "";
    if (thal_load_parameters(directory.c_str(), &texts, message) != 0) {
        EXPECT_EQ(texts.stack_dh, nullptr);
        return message;
    }
    const int parsed = get_thermodynamic_values(&texts, message);
    // The texts are released whether or not parsing succeeded, so the tables and the message must
    // not point into them.
    thal_free_parameters(&texts);
    EXPECT_EQ(texts.tstack2_ds, nullptr);
    return parsed == 0 ? "" : message;
}

} // namespace

TEST(ThermoLoader, FilesOfTheCompiledTablesLoadTheSameTables) {
    const Snapshot compiled = Snapshot::take();
    ParameterDirectory dir;
    EXPECT_EQ(load(dir.path()), "");
    EXPECT_TRUE(Snapshot::take() == compiled);
    EXPECT_NE(triloopEnthalpies, defaultTriloopEnthalpies);  // loaded lists are in force
    // A directory name that already ends in a slash must work too, and so must a second load on
    // top of loaded lists.
    EXPECT_EQ(load(dir.path() + "/"), "");
    EXPECT_TRUE(Snapshot::take() == compiled);
    thal_restore_default_values();
    EXPECT_EQ(triloopEnthalpies, defaultTriloopEnthalpies);
    EXPECT_TRUE(Snapshot::take() == compiled);
}

TEST(ThermoLoader, LoadedValuesAreUsed) {
    const AlignmentArgs args = thermo_test::arguments(1);
    const double before = thermo_test::run("GGCC", "GGCC", args).record.enthalpy;
    ParameterDirectory dir;
    // GC/CG (and, read from the other strand, the same entry) set to -9000.
    std::string stack = dir.read("stack.dh");
    // This must match what number and four_index write to the character, including the two spaces.
    // The assertion below stops the test if it does not, before replace is called with an invalid
    // position.
    const std::string entry = "GC_CG  -9800\n";
    ASSERT_NE(stack.find(entry), std::string::npos);
    stack.replace(stack.find(entry), entry.size(), "GC_CG  -9000\n");
    dir.write("stack.dh", stack);
    ASSERT_EQ(load(dir.path()), "");
    EXPECT_EQ(stackEnthalpies[2][1][1][2], -9000);
    // GGCC pairs with itself in three stacks, and GC/CG is the middle one. It counts once, so
    // going from -9800 to -9000 adds 800.
    EXPECT_EQ(thermo_test::run("GGCC", "GGCC", args).record.enthalpy, before + 800);
    thal_restore_default_values();
    // Restoring must bring back the numeric tables as well, not just the bonus lists.
    EXPECT_EQ(thermo_test::run("GGCC", "GGCC", args).record.enthalpy, before);
}

TEST(ThermoLoader, Refusals) {
    const Snapshot compiled = Snapshot::take();
    struct Case {
        const char* file;
        // Takes the whole text of the intact file and returns the damaged one.
        std::function<std::string(const std::string&)> change;
        std::string message;  // after the directory's path where it starts with '/'
    };
    const auto replace_line = [](int line, const std::string& with) {
        return [line, with](const std::string& text) {
            std::istringstream in(text);
            std::string out, l;
            for (int k = 0; std::getline(in, l); ++k) out += (k == line ? with : l) + "\n";
            return out;
        };
    };
    const auto cut = [](std::size_t lines) {
        return [lines](const std::string& text) {
            std::istringstream in(text);
            std::string out, l;
            for (std::size_t k = 0; k < lines && std::getline(in, l); ++k) out += l + "\n";
            return out;
        };
    };
    // The first cut leaves 198 of 256 values, since two of the 200 lines are the heading and a
    // blank line. The slash in AA/TT is not passed over like the underscore, so it ends up in the
    // reported value. The last case has no bad line at all: one entry more in triloop.ds only
    // shows when the two files are compared.
    const Case cases[] = {
        {"stack.ds", cut(200), "Thermodynamic parameter file has too few values"},
        {"dangle.dh", replace_line(5, "AA_C  -1.2x"), "Illegal value in thermodynamic parameter file: -1.2x"},
        {"tstack2.dh", replace_line(9, "AA/TT  -1"), "Illegal value in thermodynamic parameter file: /-1"},
        {"loops.ds", cut(29), "Thermodynamic loop parameter file has too few lines"},
        {"loops.dh", replace_line(3, "4 0"), "Thermodynamic loop parameter line has too few values"},
        {"loops.dh", replace_line(3, "4 0 zero 0"), "Illegal value in thermodynamic loop parameter file: 4 0 zero 0"},
        {"triloop.dh", replace_line(0, "AGAAT"), "Illegal line in triloop/tetraloop parameter file: AGAAT"},
        {"triloop.dh", replace_line(0, "AGAT -1500"), "Illegal loop length in triloop/tetraloop parameter file: AGAT -1500"},
        {"tetraloop.ds", replace_line(2, "AGAAAT x"), "Illegal value in triloop/tetraloop parameter file: AGAAAT x"},
        {"tetraloop.dh", replace_line(1, "AAAAAT 3"), "Duplicate entry AAAAAT in tetraloop.dh"},
        {"triloop.ds", [](const std::string& t) { return t + "ACCCT 0\n"; },
         "triloop.ds and triloop.dh differ in the number of entries"},
    };
    // Every case starts from a fresh directory, so exactly one file is damaged.
    for (const Case& c : cases) {
        ParameterDirectory dir;
        dir.write(c.file, c.change(dir.read(c.file)));
        EXPECT_EQ(load(dir.path()), c.message) << c.file;
        // The numeric tables stay as they were and the default lists are in force.
        EXPECT_TRUE(Snapshot::take() == compiled) << c.file;
        EXPECT_EQ(tetraloopEnthalpies, defaultTetraloopEnthalpies);
        // The next directory is written from the tables in force, so they have to be the compiled
        // ones again.
        thal_restore_default_values();
    }

    ParameterDirectory dir;
    fs::remove(fs::path(dir.path()) / "loops.ds");
    EXPECT_EQ(load(dir.path()), "Unable to open file " + dir.path() + "/loops.ds");
    // A long name is cut to the message field.
    const std::string long_name(400, 'x');
    const std::string message = load(long_name);
    // The prefix takes 20 characters, which leaves room for 234 of the 400 letters.
    EXPECT_EQ(message.size(), 254u);
    EXPECT_EQ(message.substr(0, 20), "Unable to open file ");

    ParameterTexts texts;
    // Filling the struct with nonzero bytes makes sure that the null pointers below come from the
    // call and not from memory that happened to be zero.
    std::memset(&texts, 1, sizeof texts);
    thal_set_null_parameters(&texts);
    EXPECT_EQ(texts.dangle_dh, nullptr);
    EXPECT_EQ(texts.tstack2_ds, nullptr);
    thal_free_parameters(&texts);
}
