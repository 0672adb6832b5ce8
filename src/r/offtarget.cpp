// Entry points of the off-target check: strands prepared once and held by R,
// and the check of primers on them.
#include <Rcpp.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "offtarget/offtarget.hpp"
#include "r/conversions.hpp"
#include "r/handles.hpp"
#include "thermo/conditions.hpp"

namespace {

// The object behind a strands handle; template i of both is sequence i.
struct StrandPair {
    // Both sets are made from the same sequences, `plus` read forward and `minus` with the reverse
    // flag, each with its own regions. They therefore have the same number of templates, which
    // rcpp_off_targets relies on.
    keldra::TemplateSet plus;
    keldra::TemplateSet minus;
};

// The reaction the check assumes when energies are asked for without
// concentrations (mol/L, in the order of `PcrConditions`).
constexpr keldra::PcrConditions default_conditions{0, 0.0015, 0.05, 0, 0.0008, 2e-7, 1.28e-11};

// An empty optional becomes NA, so R can tell an energy that was not computed from an energy of 0.
double energy_or_na(const std::optional<double>& x) { return x ? *x : NA_REAL; }

// Gives one row for each site, in the order of the report. The products refer to sites by row
// number and mismatch_positions walks the same order, so rows must not be dropped or sorted here.
Rcpp::DataFrame site_frame(const keldra::OffTargetReport& report, const std::vector<keldra::Primer>& primers) {
    const auto n = static_cast<R_xlen_t>(report.sites.size());
    Rcpp::IntegerVector primer(n), templ(n), start(n), end(n), mismatches(n), mismatch_3prime(n);
    Rcpp::CharacterVector strand(n);
    Rcpp::LogicalVector on_target(n), in_product(n), wrong_length(n), binds(n), keeps(n);
    Rcpp::NumericVector free_energy(n);
    // The two strand labels are made once, before the loop, and reused for every row.
    const Rcpp::String plus("+"), minus("-");
    for (R_xlen_t i = 0; i < n; ++i) {
        const keldra::StrandSite& s = report.sites[static_cast<std::size_t>(i)];
        primer[i] = static_cast<int>(s.primer) + 1;
        templ[i] = static_cast<int>(s.template_index) + 1;
        strand[i] = s.strand == keldra::Strand::plus ? plus : minus;
        // Only the start is shifted. The core counts from 0 and leaves the end out, while R gets
        // positions from 1 with the end included: 10 to 30 becomes 11 to 30, still 20 bases.
        start[i] = static_cast<int>(s.start) + 1;
        end[i] = static_cast<int>(s.end);
        // Bit k of the mask stands for primer position k + 1 from the 5' end. In a primer of 20
        // bases, mismatches at positions 3 and 18 set bits 2 and 17: the count is 2, and the
        // highest bit gives 20 - 17 = 3 as the distance from the 3' end below.
        mismatches[i] = std::popcount(s.mismatch_mask);
        // Counted from the 3' end: 1 is the 3'-terminal base.
        mismatch_3prime[i] = s.mismatch_mask == 0 ? NA_INTEGER
                                                  : static_cast<int>(primers[s.primer].length) -
                                                        (63 - std::countl_zero(s.mismatch_mask));
        on_target[i] = s.on_target;
        in_product[i] = s.in_product;
        wrong_length[i] = s.wrong_length;
        binds[i] = s.binds;
        keeps[i] = s.keeps_amino_acids;
        free_energy[i] = energy_or_na(s.free_energy);
    }
    return Rcpp::DataFrame::create(
        Rcpp::Named("primer") = primer, Rcpp::Named("template") = templ, Rcpp::Named("strand") = strand,
        Rcpp::Named("start") = start, Rcpp::Named("end") = end, Rcpp::Named("mismatches") = mismatches,
        Rcpp::Named("mismatch_3prime") = mismatch_3prime, Rcpp::Named("on_target") = on_target,
        Rcpp::Named("in_product") = in_product, Rcpp::Named("wrong_length") = wrong_length,
        Rcpp::Named("binds") = binds, Rcpp::Named("keeps_amino_acids") = keeps,
        Rcpp::Named("free_energy") = free_energy, Rcpp::Named("stringsAsFactors") = false);
}

Rcpp::DataFrame product_frame(const keldra::OffTargetReport& report) {
    const auto n = static_cast<R_xlen_t>(report.products.size());
    Rcpp::IntegerVector plus_site(n), minus_site(n), length(n), mismatches(n);
    Rcpp::NumericVector free_energy(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const keldra::Product& p = report.products[static_cast<std::size_t>(i)];
        // Site indices become row numbers of the sites data frame, so index 0 is row 1. This works
        // only while site_frame keeps the order of the report.
        plus_site[i] = static_cast<int>(p.plus_site) + 1;
        minus_site[i] = static_cast<int>(p.minus_site) + 1;
        length[i] = static_cast<int>(p.length);
        mismatches[i] = static_cast<int>(p.mismatches);
        free_energy[i] = energy_or_na(p.free_energy);
    }
    return Rcpp::DataFrame::create(Rcpp::Named("plus_site") = plus_site, Rcpp::Named("minus_site") = minus_site,
                                   Rcpp::Named("length") = length, Rcpp::Named("mismatches") = mismatches,
                                   Rcpp::Named("free_energy") = free_energy);
}

// Each mismatched primer position from 1 at the 5' end, site after site.
Rcpp::IntegerVector mismatch_positions(const keldra::OffTargetReport& report) {
    // A first pass adds up the set bits, so that the vector can be made at its exact length.
    R_xlen_t total = 0;
    for (const keldra::StrandSite& s : report.sites) total += std::popcount(s.mismatch_mask);
    // The memory starts out uninitialized. The loop below writes one element for each set bit, the
    // same bits that were counted above, so no element stays unset.
    Rcpp::IntegerVector out(Rcpp::no_init(total));
    R_xlen_t k = 0;
    // The inner loop takes the lowest set bit and then clears it with mask & (mask - 1): a mask of
    // binary 10100 gives 3, then 5. R can split the flat vector by the `mismatches` column of the
    // sites: counts of 2, 0 and 1 own two, no and one element.
    for (const keldra::StrandSite& s : report.sites)
        for (std::uint64_t mask = s.mismatch_mask; mask != 0; mask &= mask - 1) out[k++] = std::countr_zero(mask) + 1;
    return out;
}

// The non-zero counts by primer, mismatches, then on target before the rest.
Rcpp::DataFrame count_frame(const keldra::OffTargetReport& report, std::size_t primers) {
    // The columns grow as rows are found, because the number of non-zero counts is not known
    // beforehand.
    std::vector<int> primer, mismatches, on_target;
    std::vector<double> count;
    for (std::size_t p = 0; p < primers; ++p)
        for (std::uint64_t m = 0; m < report.mismatch_classes; ++m)
            for (const int r : {1, 0}) {
                // The counts lie flat by primer, then mismatches, then a pair with off target
                // first and on target second. With 4 mismatch classes, primer index 1 with 2
                // mismatches on target is element (1 * 4 + 2) * 2 + 1 = 13.
                const std::uint64_t c = report.counts[(p * report.mismatch_classes + m) * 2 + static_cast<unsigned>(r)];
                // A primer whose counts are all zero therefore has no row at all.
                if (c == 0) continue;
                primer.push_back(static_cast<int>(p) + 1);
                mismatches.push_back(static_cast<int>(m));
                on_target.push_back(r);
                // A double holds whole numbers exactly up to 2^53, far beyond the largest R
                // integer.
                count.push_back(static_cast<double>(c));
            }
    Rcpp::LogicalVector flags(on_target.begin(), on_target.end());
    return Rcpp::DataFrame::create(Rcpp::Named("primer") = Rcpp::IntegerVector(primer.begin(), primer.end()),
                                   Rcpp::Named("mismatches") = Rcpp::IntegerVector(mismatches.begin(), mismatches.end()),
                                   Rcpp::Named("on_target") = flags,
                                   Rcpp::Named("count") = Rcpp::NumericVector(count.begin(), count.end()));
}

} // namespace

// [[Rcpp::export(rng = false)]]
SEXP rcpp_prepare_strands(Rcpp::CharacterVector sequences, Rcpp::IntegerVector plus_region_starts,
                          Rcpp::IntegerVector plus_region_ends, Rcpp::IntegerVector minus_region_starts,
                          Rcpp::IntegerVector minus_region_ends, int threads) {
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    keldra::TemplateSet plus(keldra::r::templates(sequences, plus_region_starts, plus_region_ends, pool, false), &pool,
                             control);
    // The same sequences are read a second time, now with the reverse flag and the regions of the
    // minus strand.
    keldra::TemplateSet minus(keldra::r::templates(sequences, minus_region_starts, minus_region_ends, pool, true),
                              &pool, control);
    // Both sets are moved into the pair, so the prepared templates are not held twice.
    auto pair = std::make_unique<StrandPair>(StrandPair{std::move(plus), std::move(minus)});
    return keldra::r::make_handle(std::move(pair), keldra::r::HandleKind::strands);
}

// [[Rcpp::export(rng = false)]]
SEXP rcpp_off_targets(Rcpp::CharacterVector primers, Rcpp::LogicalVector directions, SEXP strands,
                      std::string region_rule, int mismatches, int max_product_length, int binding_mismatches,
                      double max_sites, double max_products, bool summarize, double cutoff, int three_prime_stretch,
                      Rcpp::NumericVector conditions, Rcpp::IntegerVector plus_coding_modes,
                      Rcpp::IntegerVector plus_coding_starts, Rcpp::IntegerVector plus_coding_frames,
                      Rcpp::IntegerVector minus_coding_modes, Rcpp::IntegerVector minus_coding_starts,
                      Rcpp::IntegerVector minus_coding_frames, int threads) {
    // NA_INTEGER is the most negative int, so NA fails here too.
    if (mismatches < 0 || max_product_length < 0 || binding_mismatches < 0 || three_prime_stretch < 0)
        Rcpp::stop("mismatches, product length and 3' stretch must not be negative");
    if (region_rule != "within" && region_rule != "any")
        Rcpp::stop("the region definition must be 'within' or 'any'");
    // The pair stays owned by R. The reference is good for this call because `strands` is still an
    // argument of it.
    const StrandPair& pair = *keldra::r::handle_address<StrandPair>(
        strands, keldra::r::HandleKind::strands, "this is not a strands handle", "external pointer is not valid");
    const std::vector<keldra::Primer> primer_list = keldra::r::primers(primers);
    std::vector<keldra::Strand> strand_of(static_cast<std::size_t>(directions.size()));
    for (R_xlen_t i = 0; i < directions.size(); ++i) {
        // NA has to be stopped before the next line: NA_LOGICAL is a non-zero int and would be
        // taken for TRUE, which means the minus strand.
        if (directions[i] == NA_LOGICAL) Rcpp::stop("The direction of every primer must be known (no NA).");
        strand_of[static_cast<std::size_t>(i)] = directions[i] ? keldra::Strand::minus : keldra::Strand::plus;
    }

    keldra::OffTargetRules rules;
    rules.search.max_mismatches = static_cast<std::uint64_t>(mismatches);
    rules.search.region_rule = region_rule == "within" ? keldra::RegionRule::within : keldra::RegionRule::overlap;
    rules.max_product_length = static_cast<std::uint64_t>(max_product_length);
    rules.binding_mismatches = static_cast<std::uint64_t>(binding_mismatches);
    rules.max_sites = keldra::r::count_argument(max_sites, "max_sites");
    rules.max_products = keldra::r::count_argument(max_products, "max_products");
    rules.summarize = summarize;
    // One count serves the codings of both strands, since plus and minus were prepared from the
    // same sequences.
    const auto templates = static_cast<std::int64_t>(pair.plus.size());
    rules.plus_codings = keldra::r::codings(plus_coding_modes, plus_coding_starts, plus_coding_frames, templates);
    rules.minus_codings = keldra::r::codings(minus_coding_modes, minus_coding_starts, minus_coding_frames, templates);
    // A cutoff of NA or NaN means that no energies are wanted. The energy rules then stay unset,
    // and `conditions` and `three_prime_stretch` have no effect.
    if (!std::isnan(cutoff)) {
        // An empty vector selects the default reaction. The temperature is not up to the caller:
        // body temperature is used in both cases.
        const keldra::PcrConditions pcr =
            conditions.size() > 0 ? keldra::r::pcr_conditions(conditions) : default_conditions;
        rules.energy = keldra::SiteEnergyRules{keldra::thermo_conditions(pcr, keldra::body_temperature), cutoff,
                                               static_cast<std::uint64_t>(three_prime_stretch)};
    }

    // The pool is made only after the arguments have been read and checked, so a refused call
    // starts no threads.
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    const keldra::OffTargetReport report =
        keldra::check_off_targets(primer_list, strand_of, pair.plus, pair.minus, rules, pool, control);

    // The report is turned into R objects once the check is over. The sites need the primer list
    // as well, because the distance from the 3' end depends on the length of each primer.
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("sites") = site_frame(report, primer_list), Rcpp::Named("products") = product_frame(report),
        Rcpp::Named("product_count") = static_cast<double>(report.product_count),
        Rcpp::Named("mismatch_position") = mismatch_positions(report),
        Rcpp::Named("counts") = count_frame(report, primer_list.size()),
        Rcpp::Named("summarized") = report.summarized);
    return out;
}
