#include "candidates/merging.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "search/sites.hpp"

namespace keldra {

namespace {

// The primer that Primer(text, name) makes of the codes' symbols, built from
// the codes themselves: the calling thread makes thousands a batch, and the
// text and its parsing were most of that. Anything Primer would refuse goes
// through it, for its error.
template <class Text>
Primer primer_of(const std::uint8_t* codes, std::uint64_t length, std::string_view name, Text&& text) {
    Primer primer;
    if (length == 0 || length > max_primer_length) return Primer(text(), name);
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t code = codes[i];
        if (code == 0 || code > 15) return Primer(text(), name);
        for (unsigned b = 0; b < 4; ++b) primer.planes[b] |= std::uint64_t{(code >> b) & 1u} << i;
    }
    primer.length = length;
    return primer;
}

} // namespace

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
        for (std::uint64_t j = 0; j < m; ++j)
            primers.push_back(primer_of(clusters.codes.data() + (s + j) * clusters.length, clusters.length,
                                        "consensus", [&] { return clusters.sequence(s + j); }));
        for (std::uint64_t j = 0; j < m; ++j) {
            const std::uint32_t leader = clusters.leader[s + j];
            primers.push_back(primer_of(set.data(leader), set.length(leader), "leader",
                                        [&] { return set.sequence(leader); }));
        }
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
