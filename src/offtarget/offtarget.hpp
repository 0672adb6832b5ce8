#pragma once
// The off-target check: where a set of primers binds on both strands of a set
// of sequences, which of those sites bind, and which pairs of binding sites on
// opposite strands would form an unintended PCR product.
//
// The steps of the check are declared here beside the driver so that the
// tests can reach each of them on its own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"
#include "thermo/conditions.hpp"

namespace keldra {

// The strand a primer belongs to or a template set holds: plus is the
// sequence as read, minus its reverse complement.
enum class Strand : std::uint8_t { plus = 0, minus = 1 };

struct SiteEnergyRules {
    ThermoConditions conditions;
    double cutoff = 0;                       // kcal/mol: a site binds at or below it
    std::uint64_t three_prime_stretch = 0;   // paired 3'-end bases that admit any mismatch count; 0: none
};

struct OffTargetRules {
    // The searches always run with region rule `anywhere`; `region_rule` only
    // says which sites are on target.
    SearchRules search{0, 0, 2, RegionRule::within};
    std::uint64_t max_product_length = 3000;  // plus site's first base to minus site's last
    std::uint64_t binding_mismatches = 3;     // binding bound without energies, and of a summary
    std::optional<SiteEnergyRules> energy;
    std::vector<Coding> plus_codings;         // empty or one per template
    std::vector<Coding> minus_codings;
    std::uint64_t max_sites = 1'000'000;      // must stay below 2^32
    bool summarize = false;                   // too many sites: a summary instead of a failure
    std::uint64_t max_products = 10'000;
};

// One binding site of one primer on one strand, in plus-strand coordinates.
struct StrandSite {
    std::uint32_t primer = 0;
    std::uint32_t template_index = 0;
    Strand strand = Strand::plus;             // of the template the site was found on
    std::uint32_t start = 0;                  // first plus-strand position, 0-based
    std::uint32_t end = 0;                    // start + primer length
    std::uint64_t mismatch_mask = 0;          // bit i: primer position i (from 5') does not pair
    bool on_target = false;
    bool in_product = false;
    bool wrong_length = false;
    bool binds = false;
    std::optional<double> free_energy;        // kcal/mol
    bool keeps_amino_acids = true;
    friend bool operator==(const StrandSite&, const StrandSite&) = default;
};

struct Product {
    std::uint32_t plus_site = 0;              // indices into the report's sites
    std::uint32_t minus_site = 0;
    std::uint32_t length = 0;
    std::uint32_t mismatches = 0;             // of both sites together
    std::optional<double> free_energy;        // kcal/mol, the weaker site's
    friend bool operator==(const Product&, const Product&) = default;
};

struct OffTargetReport {
    std::vector<StrandSite> sites;            // ordered by template, start, strand, primer
    std::vector<Product> products;            // best first
    std::uint64_t product_count = 0;          // also those not held
    bool summarized = false;
    // primers x mismatch_classes x 2: entry ((p * classes) + m) * 2 + r, r = 1
    // for a site on the primer's own strand inside its allowed start range.
    std::vector<std::uint64_t> counts;
    std::uint64_t mismatch_classes = 0;
};

// The search setting of one strand.
struct Placement {
    std::span<const Primer> primers;
    std::span<const Strand> strands;          // one per primer
    const TemplateSet* templates = nullptr;
    Strand strand = Strand::plus;
    RegionRule region_rule = RegionRule::within;
    const std::vector<Coding>* codings = nullptr;
};

// Every reported index of a site or product is 32 bits wide.
inline constexpr std::uint64_t site_limit_bound = std::uint64_t{1} << 32;

// Any number of mismatches of a primer of up to 64 bases, and none.
inline constexpr std::uint64_t all_mismatch_classes = 65;

// Sites and products are checked for the run control every this many steps
// of the loops that run on the calling thread.
inline constexpr std::uint64_t check_interval = 65'536;

StrandSite make_site(const Placement& placement, const Match& match, bool one_strand);

// Counts each site into the worker's own copy of the counts and accepts it.
SiteFilter count_site(const Placement& placement, std::uint64_t mismatch_classes,
                      std::vector<std::vector<std::uint64_t>>& worker_counts);

// Collects the sites of one strand into the report; false when they did not
// fit and a summary is wanted. The counts are complete either way.
bool add_all_sites(std::span<const Primer> primers, const Placement& placement, const TemplateSet& set,
                   const OffTargetRules& rules, ThreadPool& pool, const Control& control, bool one_strand,
                   OffTargetReport& report);

// Sites with more than `mismatches` mismatches whose last
// `three_prime_stretch` bases pair.
std::vector<Match> stretch_sites(std::span<const Primer> primers, const TemplateSet& set, const OffTargetRules& rules,
                                 std::uint64_t mismatches, std::uint64_t limit, ThreadPool& pool,
                                 const Control& control, const SiteFilter& filter);

// The sites that can bind plus the best site of each primer on each template
// inside and outside its allowed range; leaves the counts alone.
void summarize_sites(std::span<const Primer> primers, const Placement& placement, const TemplateSet& set,
                     const OffTargetRules& rules, ThreadPool& pool, const Control& control, bool one_strand,
                     OffTargetReport& report);

void order_sites(std::uint64_t templates, ThreadPool& pool, const Control& control, std::vector<StrandSite>& sites);

// Sets `binds`, `free_energy` and `wrong_length`; returns the number of
// distinct primer and site pairs whose energy it computed.
std::uint64_t judge_sites(std::span<const Primer> primers, const TemplateSet& plus, const TemplateSet& minus,
                          const OffTargetRules& rules, ThreadPool& pool, const Control& control,
                          std::vector<StrandSite>& sites);

// True when a comes before b: a total order over distinct products.
bool better_product(const Product& a, const Product& b);

// Pairs the report's ordered, judged sites into products, keeping the best
// `max_products` of them.
void form_products(const OffTargetRules& rules, const Control& control, OffTargetReport& report);

OffTargetReport check_off_targets(std::span<const Primer> primers, std::span<const Strand> strands,
                                  const TemplateSet& plus, const TemplateSet& minus, const OffTargetRules& rules,
                                  ThreadPool& pool, const Control& control);

} // namespace keldra
