#pragma once
// The real sequence sets beside the repository (../shared/data), read as FASTA
// for tests and benchmarks. A test that needs one skips when it is absent, so
// the suite still runs from a copy of the package alone.
#include <cctype>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#ifndef KELDRA_SHARED_DATA
#define KELDRA_SHARED_DATA "../shared/data"
#endif

namespace keldra::fixtures {

struct FastaRecord {
    std::string name;
    std::string sequence;
};

inline std::string shared_data_path(const std::string& file) { return std::string(KELDRA_SHARED_DATA) + "/" + file; }

// Records in file order; the name is the header up to its first blank, the
// sequence upper-cased with line breaks and blanks removed. Empty when the
// file cannot be read.
inline std::vector<FastaRecord> read_fasta(const std::string& path) {
    std::vector<FastaRecord> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '>') {
            const std::size_t blank = line.find_first_of(" \t");
            out.push_back({line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1), {}});
        } else if (!out.empty()) {
            for (char c : line)
                if (!std::isspace(static_cast<unsigned char>(c)))
                    out.back().sequence.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

inline std::vector<FastaRecord> shared_fasta(const std::string& file) { return read_fasta(shared_data_path(file)); }

} // namespace keldra::fixtures
