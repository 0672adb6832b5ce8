#pragma once
// The input and settings of the initial candidates' benchmarks: related
// templates of 2 kb and the R entry point's settings (lengths 18 to 25, 2
// mismatches). One home, so that the benchmark of the whole steps and the
// benchmark of the merging alone time the same work.
#include <cstddef>
#include <string>
#include <vector>

#include "../tests/cpp/candidates_test_data.hpp"
#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "candidates/merging.hpp"

namespace keldra::bench {

inline std::vector<std::string> initial_templates(std::size_t count, double substitution_percent) {
    fixtures::Divergence d;
    d.substitution = substitution_percent / 100;
    d.ambiguity = 0.001;
    return fixtures::related_templates(count, 2000, d, 4);
}

struct InitialSettings {
    EnumerationOptions enumeration;
    ClusterOptions clustering;
    MergeOptions merging;
};

inline InitialSettings initial_settings() {
    InitialSettings s;
    s.enumeration.min_length = 18;
    s.enumeration.max_length = 25;
    s.enumeration.region_rule = RegionRule::overlap;
    s.enumeration.max_degeneracy = 64;
    s.clustering.mismatches = 2;
    s.clustering.base_share = 0.1;
    s.clustering.max_degeneracy = s.enumeration.max_degeneracy;
    s.clustering.fixed_3prime = 3;
    s.merging.rules = {2, 1, 2, s.enumeration.region_rule};
    return s;
}

} // namespace keldra::bench
