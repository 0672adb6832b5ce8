#pragma once
// Greedy clustering of the candidates of one length into degenerate
// consensus primers: seeds found in the most templates first, each taking
// the unclustered candidates within a mismatch bound.
#include <cstdint>
#include <string>
#include <vector>

#include "candidates/enumeration.hpp"
#include "candidates/window_index.hpp"
#include "core/control.hpp"
#include "core/thread_pool.hpp"

namespace keldra {

struct ClusterOptions {
    std::uint64_t mismatches = 0;      // at most the index's
    double base_share = 0.5;           // of the members' template total, 0 to 1
    std::uint64_t max_degeneracy = 1;  // of a consensus, at least 1
    std::uint64_t fixed_3prime = 0;    // 3' positions that keep a single base
    std::uint64_t batch = 256;         // seeds looked up together
};

struct ClusterSet {
    std::uint64_t length = 0;
    std::vector<std::uint8_t> codes;             // `length` codes a cluster
    std::vector<std::uint32_t> leader;           // the seed's candidate index
    std::vector<std::uint32_t> members;          // at least 2
    std::vector<std::uint64_t> template_total;
    std::vector<std::uint64_t> added_variants;   // not accounted for by contained members
    std::uint64_t clusters = 0;                  // formed, single-candidate ones included

    std::uint64_t size() const { return members.size(); }
    std::string sequence(std::uint64_t k) const;
};

// Candidate indices of the index's windows, most templates first, ties by index.
std::vector<std::uint32_t> cluster_order(const CandidateSet& set, const WindowIndex& index);

// The consensus codes of one cluster (seed first) and its template total and
// added variants.
struct Consensus {
    std::vector<std::uint8_t> codes;
    std::uint64_t template_total = 0;
    std::uint64_t added_variants = 0;
};
Consensus consensus(const CandidateSet& set, const std::uint32_t* members, std::size_t count, std::uint64_t length,
                    const ClusterOptions& options);

ClusterSet cluster_windows(const CandidateSet& set, const WindowIndex& index, const ClusterOptions& options,
                           ThreadPool& pool, const Control& control);

} // namespace keldra
