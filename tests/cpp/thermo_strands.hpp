#pragma once
// Strands, conditions and reference energies shared by the engine's tests.
#include <cmath>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "thermo/conditions.hpp"
#include "thermo/thal.hpp"
#include "thermo/thal_tables.hpp"

namespace thermo_test {

inline int code(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
    }
}

inline char complement(char c) {
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
    }
}

inline std::string reverse_complement(const std::string& s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = complement(c);
    return r;
}

inline std::string random_strand(std::mt19937& rng, int length) {
    std::string s(static_cast<std::size_t>(length), 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Distinct random primers of 20 to 25 bases, as the operations' benchmarks
// time them.
inline std::vector<std::string> distinct_primers(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string s(20 + rng() % 6, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        if (seen.insert(s).second) out.push_back(std::move(s));
    }
    return out;
}

// The engine benchmark's strands: 64 pairs of one length, random partners or
// the strands' reverse complements.
inline std::vector<std::pair<std::string, std::string>> benchmark_pairs(int length, bool complementary) {
    std::mt19937 rng(static_cast<unsigned>(length * 2 + (complementary ? 1 : 0)));
    std::vector<std::pair<std::string, std::string>> p;
    for (int k = 0; k < 64; ++k) {
        std::string s = random_strand(rng, length);
        std::string t = complementary ? reverse_complement(s) : random_strand(rng, length);
        p.emplace_back(std::move(s), std::move(t));
    }
    return p;
}

// And its folds: random, or a half and its reverse complement.
inline std::vector<std::string> benchmark_folds(int length, bool complementary) {
    std::mt19937 rng(static_cast<unsigned>(length * 3 + (complementary ? 1 : 0)));
    std::vector<std::string> folds;
    for (int k = 0; k < 64; ++k) {
        if (complementary) {
            const std::string half = random_strand(rng, length / 2);
            std::string s = half + reverse_complement(half);
            if (static_cast<int>(s.size()) < length) s.insert(s.size() / 2, 1, 'A');
            folds.push_back(s);
        } else {
            folds.push_back(random_strand(rng, length));
        }
    }
    return folds;
}

// The reverse complement of `s` with some bases changed, inserted or
// dropped, so that the duplex has loops of every kind.
inline std::string damaged_partner(std::mt19937& rng, const std::string& s, int edits) {
    std::string r = reverse_complement(s);
    for (int e = 0; e < edits && !r.empty(); ++e) {
        const std::size_t at = rng() % r.size();
        switch (rng() % 3) {
        case 0: r[at] = "ACGT"[rng() % 4]; break;
        case 1: r.insert(at, std::string(1 + rng() % 3, "ACGT"[rng() % 4])); break;
        default: r.erase(at, 1 + rng() % 2); break;
        }
    }
    return r;
}

inline keldra::ThermoConditions standard_conditions() {
    keldra::ThermoConditions c;
    c.mono = 50;
    c.div = 1.5;
    c.dntp = 0.6;
    c.oligo = 50;
    c.temperature = 310.15;
    c.max_loop = 30;
    return c;
}

inline AlignmentArgs arguments(int type, const keldra::ThermoConditions& c = standard_conditions()) {
    AlignmentArgs a;
    set_thal_default_args(&a);
    a.alignment_type = type;
    a.max_loop = c.max_loop;
    a.monovalent = c.mono;
    a.divalent = c.div;
    a.dntp = c.dntp;
    a.oligo_concentration = c.oligo;
    a.temperature = c.temperature;
    return a;
}

// A result record after one engine call, with the drawing taken over.
struct Outcome {
    AlignmentResult record{};
    std::string drawing;
    bool drawn = false;
};

inline Outcome run(const std::string& first, const std::string& second, const AlignmentArgs& args, int mode = 0) {
    Outcome o;
    o.record.free_energy = std::nan("");
    thal(first.c_str(), second.c_str(), &args, mode, &o.record);
    if (o.record.drawing != nullptr) {
        o.drawing = o.record.drawing;
        o.drawn = true;
        std::free(o.record.drawing);
        o.record.drawing = nullptr;
    }
    return o;
}

inline double salt_term(const keldra::ThermoConditions& c) {
    double eq = c.mono;
    if (c.div > 0) eq += 120 * std::sqrt(std::max(c.div - c.dntp, 0.0));
    return 0.368 * std::log(eq / 1000);
}

struct Energies {
    double dh;
    double ds;
    double dg;
    double tm;
};

// The duplex of `s` with its reverse complement, term by term: initiation,
// one stack and one salt term per neighbour pair, the terminal A-T
// penalties, the neutral terms of the strand ends and the symmetry terms.
inline Energies perfect_duplex(const std::string& s, const keldra::ThermoConditions& c) {
    const std::size_t n = s.size();
    const double salt = salt_term(c);
    bool symmetric = n % 2 == 0;
    for (std::size_t i = 0; i < n / 2; ++i) symmetric = symmetric && complement(s[i]) == s[n - 1 - i];
    double dh = 200;
    double ds = -5.6;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const int x1 = code(s[i]), x2 = code(s[i + 1]);
        const int y1 = code(complement(s[i])), y2 = code(complement(s[i + 1]));
        dh += stackEnthalpies[x1][x2][y1][y2];
        ds += stackEntropies[x1][x2][y1][y2] + salt;
    }
    for (char end : {s.front(), s.back()}) {
        const bool at = end == 'A' || end == 'T';
        dh += at ? 2200 : 0;
        ds += (at ? 6.9 : 1e-11) + 1e-11;
    }
    if (symmetric) ds += -1.4;
    const double rc = 1.987 * std::log(c.oligo / (symmetric ? 1e9 : 4e9));
    return {dh, ds, dh - c.temperature * ds, dh / (ds + rc) - 273.15};
}

} // namespace thermo_test
