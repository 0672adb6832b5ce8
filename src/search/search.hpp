#pragma once
// The one search behind every binding-site question: each primer goes either
// through the seed index or through the scan, and every valid site reaches
// the callback once.
#include <cstdint>
#include <span>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"

namespace keldra {

// Plans at most this many expected key hits per template position go
// through the seed index.
inline constexpr double seed_cost_limit = 0.05;

// Fewer seeded primers than this are scanned instead in automatic mode:
// building the index would not pay for itself.
std::uint64_t seed_primer_threshold();

void search(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules, ThreadPool& pool,
            const SiteCallback& callback, const Control& control, SearchMethod method);

// The same search for coverage alone: bit t of word t / 64 of row p (at
// rows + p * words_per_row) is set when primer p has a valid site on template
// t. The seeded primers write their own rows, one worker each; the sites of
// the scanned primers reach `scanned` as from search().
void search_coverage(std::span<const Primer> primers, const TemplateSet& set, const SearchRules& rules,
                     ThreadPool& pool, std::uint64_t* rows, std::uint64_t words_per_row, const SiteCallback& scanned,
                     const Control& control, SearchMethod method);

} // namespace keldra
