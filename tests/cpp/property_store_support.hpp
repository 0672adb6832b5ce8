#pragma once
// Primer texts and conditions for the property store and tiered evaluation
// tests, and the values of every property computed directly, row by row,
// without a store.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "candidates/property_store.hpp"
#include "core/string_properties.hpp"
#include "shared_data.hpp"
#include "thermo/conditions.hpp"
#include "thermo/dimers.hpp"
#include "thermo/hairpins.hpp"
#include "thermo/melting.hpp"

namespace keldra::fixtures {

// 50 mM Na+, 1.5 mM Mg2+, 0.6 mM dNTP, 200 nM primer.
inline ThermoConditions pcr_conditions_at(double temperature) {
    return thermo_conditions(PcrConditions{0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0}, temperature);
}

// Windows of the woodmouse sequences when they are at hand, random texts
// (some degenerate, some repeated, one too long for the engine) besides.
inline std::vector<std::string> primer_texts(std::size_t random_count, std::uint32_t seed) {
    std::vector<std::string> out;
    const std::vector<FastaRecord> records = shared_fasta("woodmouse-cytb.fa");
    for (std::size_t r = 0; r < records.size() && r < 6; ++r)
        for (std::size_t at = 0; at + 24 < records[r].sequence.size() && at < 600; at += 37) {
            const std::string w = records[r].sequence.substr(at, 18 + at % 7);
            if (w.find_first_not_of("ACGT") == std::string::npos) out.push_back(w);
        }
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < random_count; ++i) {
        std::string t(16 + rng() % 10, 'A');
        for (char& c : t) c = rng() % 25 == 0 ? "RYSWKMN"[rng() % 7] : "ACGT"[rng() % 4];
        out.push_back(t);
        if (i % 9 == 0) out.push_back(t);
    }
    out.push_back(std::string(61, 'A') + "CGT");  // no hairpin, dimer or engine temperature
    out.push_back("GGGGCCCCAAAAGGGGCCCC");
    return out;
}

// Every property of every text, computed straight from the operations.
inline std::vector<double> direct_values(Property property, const std::vector<std::string>& texts,
                                         const ThermoConditions& conditions, ThreadPool& pool) {
    const Control control;
    std::vector<double> out(texts.size(), std::nan(""));
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const auto p = static_cast<std::uint8_t>(property);
    if (p <= 4) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const StringProperties s = string_properties(texts[i], texts[i]);
            const double all[] = {static_cast<double>(s.length), static_cast<double>(s.gc_clamp), s.gc_ratio,
                                  static_cast<double>(s.runs), static_cast<double>(s.repeats)};
            out[i] = all[p];
        }
    } else if (property == Property::hairpin) {
        std::vector<HairpinQuery> q;
        for (const std::string_view v : views) q.push_back({v, conditions.temperature});
        const auto r = primer_hairpins(q, conditions, false, pool, control);
        for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i]) out[i] = r[i]->free_energy;
    } else if (property == Property::self_dimer) {
        std::vector<DimerQuery> q;
        for (const std::string_view v : views) q.push_back({v, v});
        const auto r = dimers(q, conditions, false, pool, control, false);
        for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i]) out[i] = r[i]->free_energy;
    } else {
        const auto r = melting_temperatures(views, conditions, pool, control);
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (!r[i]) continue;
            out[i] = property == Property::melting_lowest    ? r[i]->lowest
                     : property == Property::melting_highest ? r[i]->highest
                     : property == Property::melting_enthalpy ? r[i]->enthalpy
                                                              : r[i]->entropy;
        }
    }
    return out;
}

// Equal bit for bit, any NaN equal to any NaN.
inline bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace keldra::fixtures
