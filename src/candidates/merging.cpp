#include "candidates/merging.hpp"

#include <algorithm>
#include <stdexcept>

#include "search/sites.hpp"

namespace keldra {

MergeResult merge_by_coverage(const CandidateSet& set, const ClusterSet& clusters, const TemplateSet& templates,
                              const MergeOptions& options, ThreadPool& pool, const Control& control) {
    if (options.batch == 0) throw std::invalid_argument("The batch has to be at least 1.");
    const std::uint64_t n = clusters.size();
    MergeResult result;
    result.merged.assign(n, 0);
    result.consensus_covered.assign(n, 0);
    result.leader_covered.assign(n, 0);

    std::vector<Primer> primers;
    for (std::uint64_t s = 0; s < n; s += options.batch) {
        const std::uint64_t m = std::min(options.batch, n - s);
        // Consensus primers first, then the leaders in the same order, so
        // row j and row m + j are the two sides of one cluster.
        primers.clear();
        primers.reserve(2 * m);
        for (std::uint64_t j = 0; j < m; ++j) primers.emplace_back(clusters.sequence(s + j), "consensus");
        for (std::uint64_t j = 0; j < m; ++j) primers.emplace_back(set.sequence(clusters.leader[s + j]), "leader");
        const CoverageMatrix matrix =
            find_coverage(primers, templates, options.rules, pool, options.budget, {}, control, SearchMethod::automatic);
        for (std::uint64_t j = 0; j < m; ++j) {
            const auto consensus = static_cast<std::uint32_t>(matrix.count(j));
            const auto leader = static_cast<std::uint32_t>(matrix.count(m + j));
            result.consensus_covered[s + j] = consensus;
            result.leader_covered[s + j] = leader;
            if (leader < consensus) {
                result.merged[s + j] = 1;
                ++result.merged_count;
            }
        }
    }
    return result;
}

} // namespace keldra
