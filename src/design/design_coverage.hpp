#pragma once
// The working object of one primer-set design: the candidates, the templates,
// the design's settings, a lazily confirmed coverage and a bounded cache of
// binding qualities, plus the operations that select and judge primer sets
// on it.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "design/greedy.hpp"
#include "design/lazy_coverage.hpp"
#include "design/local_search.hpp"
#include "design/subsets.hpp"
#include "search/binding_gate.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

struct DesignOptions {
    SearchRules search{.max_mismatches = 0, .three_prime_mask = 0, .max_n = 2, .region_rule = RegionRule::within};
    GateRules gate{.cutoff = -9.0, .variant_penalty = 0, .three_prime_mask = 1};
    // Standard reaction: 50 mM monovalent, 1.5 mM Mg, 0.6 mM dNTP, 50 nM oligo, at body temperature.
    ThermoConditions conditions{
        .mono = 50, .div = 1.5, .dntp = 0.6, .oligo = 50, .temperature = body_temperature, .max_loop = 30};
    double cutoff = -11.0;      // kcal/mol at which a binding quality reaches 0
    double saturation = -15.0;  // kcal/mol at or below which it is 1
    double mismatch_factor = 0.5;
    double quality_weight = 0;
    double share = 1.0;
    std::uint64_t max_primers = 0;  // 0: no limit
    LocalSearchOptions local;
    SubsetOptions subsets;
    std::uint64_t budget = std::uint64_t{1} << 31;      // bytes of the coverage matrices
    std::uint64_t row_memory = std::uint64_t{1} << 29;  // bytes of the quality-row cache
    std::vector<std::uint64_t> universe;                // template mask; empty: every template
    bool best_only = false;
};

struct DesignTarget {
    std::vector<std::uint8_t> allowed;  // empty, or one flag per candidate
};

struct DesignResult {
    std::vector<std::uint64_t> set;
    std::vector<std::uint64_t> curve;  // templates covered after each greedy pick
    std::uint64_t greedy_size = 0;
    LocalSearchResult local;
    std::vector<bool> covered;  // confirmed coverage of `set`, one flag per template
    std::uint64_t coverable = 0;
    GreedyStop stop = GreedyStop::complete;
    LowerBound bound;
    std::vector<SubsetResult> subsets;
    std::uint64_t energies_computed = 0;
    double cost = 0;
};

struct Replacements {
    bool needed = false;  // the member covers a template that no other member covers
    std::vector<std::uint64_t> candidates;  // best first
};

class DesignCoverage {
public:
    // Qualities of one candidate on the templates its row covered when the
    // row was made, one slot per covered template.
    struct QualityRow {
        std::vector<std::uint64_t> covered;
        std::vector<std::uint32_t> ranks;  // set bits before each word
        std::vector<float> qualities;
        std::vector<std::uint8_t> done;

        std::uint64_t slot(std::uint64_t t) const;
    };

    std::span<const Primer> candidates;
    const TemplateSet* templates = nullptr;
    SiteFilter filter;
    SearchRules rules;
    GateRules gate_rules;
    ThermoConditions conditions;
    double cutoff = 0;
    double saturation = 0;
    double mismatch_factor = 0;
    std::shared_ptr<EnergyCache> cache;
    LazyCoverage lazy;
    std::unordered_map<std::uint64_t, QualityRow> rows;
    std::uint64_t row_bytes = 0;
    std::uint64_t row_limit = 0;
    std::uint64_t last_candidate = ~std::uint64_t{0};
    QualityRow* last_row = nullptr;

    DesignCoverage(std::span<const Primer> candidates, const TemplateSet& templates, SiteFilter filter,
                   const DesignOptions& options, ThreadPool& pool, const Control& control);
    // `last_row` points into `rows`, so the object stays where it was built.
    DesignCoverage(const DesignCoverage&) = delete;
    DesignCoverage& operator=(const DesignCoverage&) = delete;

    void decide_all(ThreadPool& pool, const Control& control);
    void check_set(std::span<const std::uint64_t> set) const;
    std::vector<std::uint64_t> covered_alone(std::span<const std::uint64_t> set, std::uint64_t position) const;
    QualityRow make_row(std::uint64_t candidate) const;
    QualityRow& row_of(std::uint64_t candidate);
    void trim_rows();
    void prepare_qualities(std::uint64_t candidate, std::span<const std::uint32_t> templates, ThreadPool& pool,
                           const Control& control);
    void fill_qualities(std::uint64_t candidate, QualityRow& row, std::span<const std::uint32_t> templates,
                        ThreadPool& pool, const Control& control);
    double quality(std::uint64_t candidate, std::uint64_t template_index, ThreadPool& pool, const Control& control);

    std::vector<DesignResult> select(std::span<const double> costs, const DesignOptions& options,
                                     std::span<const DesignTarget> targets, ThreadPool& pool, const Control& control);
    DesignResult assess(std::span<const std::uint64_t> set, std::span<const double> costs,
                        const SubsetOptions& subsets, std::span<const std::uint8_t> allowed, ThreadPool& pool,
                        const Control& control);
    void measure(DesignResult& result, std::span<const double> costs) const;
    void summarize(DesignResult& result, std::span<const double> costs, const SubsetOptions& subsets,
                   std::span<const std::uint8_t> allowed, ThreadPool& pool, const Control& control) const;
    Replacements replacements(std::span<const std::uint64_t> set, std::uint64_t position,
                              std::span<const double> costs, std::span<const std::uint8_t> allowed,
                              std::uint64_t largest, ThreadPool& pool, const Control& control);
    std::vector<double> replacement_quality(std::span<const std::uint64_t> set, std::uint64_t position,
                                            std::span<const std::uint64_t> candidates, ThreadPool& pool,
                                            const Control& control);
};

} // namespace keldra
