#pragma once
// A cluster's consensus is kept only where it covers more templates than the
// candidate it grew from: both are searched on the templates under the same
// rules, a batch of clusters at a time.
#include <cstdint>
#include <string_view>
#include <vector>

#include "candidates/clustering.hpp"
#include "candidates/enumeration.hpp"
#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"

namespace keldra {

struct MergeOptions {
    SearchRules rules;
    std::uint64_t budget = std::uint64_t{1} << 30;  // bytes of one batch's coverage matrix
    std::uint64_t batch = 4096;                     // clusters searched together, at least 1
};

// One entry per cluster, in the cluster set's order.
struct MergeResult {
    std::vector<std::uint8_t> merged;  // 1: the consensus covers more templates than the leader
    std::vector<std::uint32_t> consensus_covered;
    std::vector<std::uint32_t> leader_covered;
    std::uint64_t merged_count = 0;
};

// The primer that Primer(text, name) makes of the text of the codes'
// symbols, built from the codes themselves: the merging makes thousands a
// batch on the calling thread. Codes that Primer would refuse go through it,
// for its error.
Primer primer_of_codes(const std::uint8_t* codes, std::uint64_t length, std::string_view name);

MergeResult merge_by_coverage(const CandidateSet& set, const ClusterSet& clusters, const TemplateSet& templates,
                              const MergeOptions& options, ThreadPool& pool, const Control& control);

} // namespace keldra
