#pragma once
// Primer sets for one call: a design coverage is built, asked for its
// targets' sets and destroyed.
#include <span>
#include <vector>

#include "design/design_coverage.hpp"

namespace keldra {

std::vector<DesignResult> design_targets(std::span<const Primer> candidates, const TemplateSet& templates,
                                         std::span<const double> costs, const SiteFilter& filter,
                                         const DesignOptions& options, std::span<const DesignTarget> targets,
                                         ThreadPool& pool, const Control& control);
DesignResult design_direction(std::span<const Primer> candidates, const TemplateSet& templates,
                              std::span<const double> costs, const SiteFilter& filter, const DesignOptions& options,
                              ThreadPool& pool, const Control& control);

} // namespace keldra
