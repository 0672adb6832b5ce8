#pragma once
// The answers built from the search's stream of sites: site lists, the best
// sites inside and outside each template's region, and the coverage matrix.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"

namespace keldra {

// Whether a site counts, asked with the reporting worker's index; an empty
// filter accepts every site.
using SiteFilter = std::function<bool(unsigned, const Match&)>;

enum class Sites : std::uint8_t { all = 0, best = 1 };

struct RegionSite {
    Match site;
    std::uint8_t in_region = 0;  // the start lies in the template's allowed start range
};

// Primers by templates, one bit per pair, in rows of whole 64-bit words.
class CoverageMatrix {
public:
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::uint64_t words_per_row = 0;
    std::vector<std::uint64_t> words;

    CoverageMatrix() = default;
    CoverageMatrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t budget);

    std::span<std::uint64_t> row(std::uint64_t r) { return {words.data() + r * words_per_row, words_per_row}; }
    std::span<const std::uint64_t> row(std::uint64_t r) const {
        return {words.data() + r * words_per_row, words_per_row};
    }
    bool covers(std::uint64_t r, std::uint64_t c) const { return (words[r * words_per_row + c / 64] >> (c % 64)) & 1u; }
    void set(std::uint64_t r, std::uint64_t c) { words[r * words_per_row + c / 64] |= std::uint64_t{1} << (c % 64); }
    std::uint64_t count(std::uint64_t r) const;
};

// The earliest of the sites with the fewest mismatches that the filter accepts.
const Match* best_site(unsigned worker, std::span<const Match> sites, const SiteFilter& filter);

std::vector<Match> find_sites(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                              ThreadPool& pool, Sites mode, std::uint64_t max_sites, const SiteFilter& filter,
                              const Control& control, SearchMethod method, bool sorted);

CoverageMatrix find_coverage(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                             ThreadPool& pool, std::uint64_t budget, const SiteFilter& filter, const Control& control,
                             SearchMethod method);

std::vector<RegionSite> find_best_by_region(std::span<const Primer> primers, const TemplateSet& set, SearchRules rules,
                                            RegionRule region_rule, ThreadPool& pool, std::uint64_t max_sites,
                                            const SiteFilter& filter, const Control& control, SearchMethod method);

} // namespace keldra
