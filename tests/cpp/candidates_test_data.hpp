#pragma once
// Random related templates and hand-made candidate sets for the candidate
// tests.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "candidates/enumeration.hpp"
#include "core/sequence.hpp"

namespace keldra::fixtures {

struct Divergence {
    double substitution = 0.05;  // per base, another concrete base
    double ambiguity = 0.0;      // per base, a two- or three-base code
    double n_run = 0.0;          // per base, the start of a run of 1 to 14 N
};

// Templates that descend from one random ancestor, so that most windows are
// shared; lengths vary by a few bases.
inline std::vector<std::string> related_templates(std::size_t count, std::size_t length, const Divergence& d,
                                                  std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const std::string bases = "ACGT";
    const std::string ambiguous = "MRWSYKVHDB";
    std::string ancestor(length, 'A');
    for (char& c : ancestor) c = bases[rng() % 4];
    std::vector<std::string> out;
    for (std::size_t t = 0; t < count; ++t) {
        std::string s = ancestor.substr(0, length - rng() % 4);
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double x = u(rng);
            if (x < d.n_run) {
                const std::size_t run = 1 + rng() % 14;
                for (std::size_t k = i; k < std::min(s.size(), i + run); ++k) s[k] = 'N';
                i += run - 1;
            } else if (x < d.n_run + d.ambiguity) {
                s[i] = ambiguous[rng() % ambiguous.size()];
            } else if (x < d.n_run + d.ambiguity + d.substitution) {
                s[i] = bases[(bases.find(s[i]) + 1 + rng() % 3) % 4];
            }
        }
        // Lower case must read as upper case.
        if (t % 5 == 4)
            for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), 40); ++i)
                s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        out.push_back(std::move(s));
    }
    return out;
}

// A candidate set of the given texts and template counts, in that order.
inline CandidateSet candidate_set(const std::vector<std::pair<std::string, std::uint32_t>>& candidates) {
    CandidateSet set;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::uint8_t c : base_masks(candidates[i].first, "candidate")) set.codes.push_back(c);
        set.offsets.push_back(set.codes.size());
        set.first_template.push_back(0);
        set.position.push_back(static_cast<std::uint32_t>(i));
        set.template_count.push_back(candidates[i].second);
    }
    set.windows = set.distinct = candidates.size();
    return set;
}

} // namespace keldra::fixtures
