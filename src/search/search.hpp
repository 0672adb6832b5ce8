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

} // namespace keldra
