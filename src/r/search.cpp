// Entry points of the binding-site search: sites, reading frames and gate energies.
#include <Rcpp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "r/conversions.hpp"
#include "search/binding_gate.hpp"
#include "search/reading_frames.hpp"
#include "search/sites.hpp"
#include "search/template_set.hpp"
#include "thermo/conditions.hpp"

namespace {

// A site may cover at most this many template N bases.
constexpr std::uint64_t site_n_limit = 2;

// The named list of sites: one row per site, the mismatch positions of all
// sites in one vector, and optionally each site's positions as text.
Rcpp::List site_list(const std::vector<keldra::RegionSite>& sites, bool positions) {
    const auto n = static_cast<R_xlen_t>(sites.size());
    // The vectors start uninitialised, which is sound because the loop below writes row i of each
    // of them before any path can skip the rest of the iteration.
    Rcpp::IntegerVector primer(Rcpp::no_init(n)), tmpl(Rcpp::no_init(n)), start(Rcpp::no_init(n)),
        mismatches(Rcpp::no_init(n));
    Rcpp::LogicalVector in_region(Rcpp::no_init(n));
    // A first pass counts the mismatches of all sites so that the position vector is allocated
    // once at its exact length. Both passes count set bits of the same masks, so `at` ends at
    // `total`: masks with 2, 0 and 3 bits give 5 entries.
    R_xlen_t total = 0;
    for (const keldra::RegionSite& s : sites) total += std::popcount(s.site.mismatch_mask);
    Rcpp::IntegerVector mismatch_position(Rcpp::no_init(total));
    // Without positions this has length 0, yet the returned list still carries it as `positions`,
    // so its shape stays the same for the caller.
    Rcpp::CharacterVector texts(positions ? n : 0);
    R_xlen_t at = 0;
    // Each site's text is written into one buffer and made from its bytes:
    // "(" and ")" around at most 64 positions of at most two digits.
    char text[3 * 64 + 2];
    // A site's text depends only on its mismatch mask, and a few thousand
    // masks make up the sites of a search: the texts already made are kept
    // by mask, so that R's thread does not look each one up again in R's
    // table of strings. Every kept text is held by `texts`, which protects it.
    constexpr std::size_t made_slots = 4096;
    // A null `text` marks an unused slot. The mask cannot do that, because 0 is a real key: a site
    // without mismatches.
    struct Made {
        std::uint64_t mask = 0;
        SEXP text = nullptr;
    };
    // Empty when no texts are wanted; the loop leaves each iteration before it would index this
    // vector.
    std::vector<Made> made(positions ? made_slots : 0);
    for (R_xlen_t i = 0; i < n; ++i) {
        const keldra::Match& m = sites[static_cast<std::size_t>(i)].site;
        // Primer, template and start are counted from 0 in a match and from 1 in R.
        primer[i] = static_cast<int>(m.primer_index) + 1;
        tmpl[i] = static_cast<int>(m.template_index) + 1;
        start[i] = static_cast<int>(m.start) + 1;
        in_region[i] = sites[static_cast<std::size_t>(i)].in_region != 0;
        mismatches[i] = std::popcount(m.mismatch_mask);
        // `mask & (mask - 1)` clears the lowest set bit, so positions come out in ascending order.
        // Mask 18 (binary 10010) gives 2, then 5. Sites follow each other without separators, so a
        // reader has to split the vector by the `mismatches` counts.
        for (std::uint64_t mask = m.mismatch_mask; mask != 0; mask &= mask - 1)
            mismatch_position[at++] = std::countr_zero(mask) + 1;
        if (!positions) continue;
        // The shift by 52 keeps the top 12 bits of the 64-bit product, a slot from 0 to 4095. It
        // has to change together with `made_slots`, since nothing else bounds the index.
        Made& slot = made[(m.mismatch_mask * 0x9e3779b97f4a7c15u) >> 52];
        // Two masks can share a slot, so the stored mask is compared as well. On a clash the newer
        // text replaces the older one in the slot only; rows that already use the older text keep
        // it.
        if (slot.text == nullptr || slot.mask != m.mismatch_mask) {
            std::size_t length = 0;
            text[length++] = '(';
            for (std::uint64_t mask = m.mismatch_mask; mask != 0; mask &= mask - 1) {
                const int position = std::countr_zero(mask) + 1;
                // The length is 1 right after the bracket, so the comma is left out before the
                // first position. Mask 18 becomes "(2,5)" and mask 0 becomes "()". A comma and two
                // digits are the most a position can add, hence three bytes for each in the
                // buffer.
                if (length > 1) text[length++] = ',';
                if (position >= 10) text[length++] = static_cast<char>('0' + position / 10);
                text[length++] = static_cast<char>('0' + position % 10);
            }
            text[length++] = ')';
            // The buffer has no terminating zero, so the length must be passed along.
            slot = Made{m.mismatch_mask, Rf_mkCharLenCE(text, static_cast<int>(length), CE_NATIVE)};
        }
        // A new text has to be stored here before the next one is made, because that allocation
        // may run R's garbage collector and a slot in `made` does not protect its text.
        SET_STRING_ELT(texts, i, slot.text);
    }
    return Rcpp::List::create(Rcpp::Named("primer") = primer, Rcpp::Named("template") = tmpl,
                              Rcpp::Named("start") = start, Rcpp::Named("in_region") = in_region,
                              Rcpp::Named("mismatches") = mismatches,
                              Rcpp::Named("mismatch_position") = mismatch_position,
                              Rcpp::Named("positions") = texts);
}

} // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector rcpp_reading_frames(Rcpp::CharacterVector templates, int threads) {
    // Texts and labels are copied out of the R vector on R's own thread, because R's interface
    // must not be used from the pool's workers.
    const std::vector<std::string> texts = keldra::r::strings(templates, "template");
    std::vector<std::string> labels(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        labels[i] = keldra::r::label(templates, static_cast<std::int64_t>(i), "template");
    // Workers write into this plain vector instead of an R object. It starts as NA, so a template
    // for which no frame is detected stays NA in the result.
    std::vector<int> frames(texts.size(), NA_INTEGER);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    pool.parallel_for(texts.size(), 16, [&](const keldra::Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i)
            if (const std::optional<std::uint8_t> frame = keldra::detect_frame(keldra::base_masks(texts[i], labels[i])))
                frames[i] = *frame;
    }, control);
    return Rcpp::IntegerVector(frames.begin(), frames.end());
}

// [[Rcpp::export(rng = false)]]
Rcpp::List rcpp_binding_sites(Rcpp::CharacterVector primers, Rcpp::CharacterVector templates,
                              Rcpp::IntegerVector region_starts, Rcpp::IntegerVector region_ends,
                              std::string region_rule, int mismatches, double max_sites, int threads, bool reverse,
                              bool positions, Rcpp::IntegerVector coding_modes, Rcpp::IntegerVector coding_starts,
                              Rcpp::IntegerVector coding_frames, double cutoff, int max_loop,
                              Rcpp::NumericVector conditions, double temperature, double variant_penalty) {
    // R's integer NA is the smallest int, so this test and the lower bound on the loop length
    // refuse NA too.
    if (mismatches < 0) Rcpp::stop("the number of mismatches must not be negative");
    if (max_loop < 2 || max_loop > 30) Rcpp::stop("the longest loop must be 2 to 30 bases");
    if (region_rule != "within" && region_rule != "any")
        Rcpp::stop("the region definition must be 'within' or 'any'");

    const std::vector<keldra::Primer> primer_list = keldra::r::primers(primers);
    // The pool is made early because reading the templates, building the set, sizing the gate and
    // the search itself all share it.
    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    keldra::SearchRules rules;
    rules.max_mismatches = static_cast<std::uint64_t>(mismatches);
    rules.three_prime_mask = 0;
    rules.max_n = site_n_limit;
    // This field is fixed; the region rule chosen by the caller travels separately as `rule`, to
    // the coding filter and to the search.
    rules.region_rule = keldra::RegionRule::within;

    const keldra::TemplateSet set(keldra::r::templates(templates, region_starts, region_ends, pool, reverse), &pool,
                                  keldra::r::control(R_PosInf));
    // The text was checked above, so whatever is not "within" here is "any", which maps to
    // overlap.
    const keldra::RegionRule rule = region_rule == "within" ? keldra::RegionRule::within : keldra::RegionRule::overlap;
    // The codings are read against the size of the finished set, so the set has to be built first.
    const std::vector<keldra::Coding> codings = keldra::r::codings(coding_modes, coding_starts, coding_frames,
                                                                   static_cast<std::int64_t>(set.size()));
    const keldra::SiteFilter coding = keldra::r::coding_filter(primer_list, set, codings, rule, reverse);

    // This is a separate object from `coding` on purpose: the combined filter below calls `coding`
    // by reference, and assigning that filter to `coding` itself would make it call itself without
    // end.
    keldra::SiteFilter filter = coding;
    // Declared outside the block below because the filter refers to the gate and is still called
    // during the search, after the block has ended.
    std::optional<keldra::BindingGate> gate;
    // A cutoff of NA or NaN switches the gate off. The conditions, the temperature and the variant
    // penalty are then not used, and sites are judged by the coding filter alone.
    if (!std::isnan(cutoff)) {
        keldra::ThermoConditions thermo =
            keldra::thermo_conditions(keldra::r::pcr_conditions(conditions), temperature);
        thermo.max_loop = max_loop;
        // The last base must pair.
        gate.emplace(primer_list, set, thermo, keldra::GateRules{cutoff, variant_penalty, 1},
                     static_cast<unsigned>(pool.size()), nullptr);
        // The coding test runs first, so the gate computes only for sites that passed it. `coding`
        // may be an empty function, which must not be called, hence the check. The gate was set up
        // for as many workers as the pool has, and the worker number is handed on to it.
        filter = [&coding, &gate](unsigned worker, const keldra::Match& site) {
            if (coding && !coding(worker, site)) return false;
            return gate->passes(worker, site);
        };
    }

    const std::uint64_t limit = keldra::r::count_argument(max_sites, "max_sites");
    const std::vector<keldra::RegionSite> sites =
        keldra::find_best_by_region(primer_list, set, rules, rule, pool, limit, filter, keldra::r::control(R_PosInf),
                                    keldra::SearchMethod::automatic);
    return site_list(sites, positions);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector rcpp_gate_energies(Rcpp::CharacterVector primers, Rcpp::CharacterVector sites,
                                       Rcpp::NumericVector conditions, double temperature, int threads) {
    // Primers and sites are matched by position, without R's recycling of the shorter vector.
    if (primers.size() != sites.size()) Rcpp::stop("every primer needs a site");
    // These strings must stay alive until the energies are computed, since the pairs are built
    // from them.
    const std::vector<std::string> primer_texts = keldra::r::strings(primers, "primer");
    const std::vector<std::string> site_texts = keldra::r::strings(sites, "site");
    std::vector<keldra::BindingPair> pairs(primer_texts.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {primer_texts[i], site_texts[i]};
    const keldra::ThermoConditions thermo = keldra::thermo_conditions(keldra::r::pcr_conditions(conditions), temperature);

    keldra::ThreadPool pool(keldra::r::pool_threads(threads));
    const keldra::Control control = keldra::r::control(R_PosInf);
    const std::vector<double> energies = keldra::gate_energies(pairs, thermo, pool, control);
    Rcpp::NumericVector out(Rcpp::no_init(static_cast<R_xlen_t>(energies.size())));
    // R tells NaN and NA apart, so a pair without an energy is turned into a proper NA.
    std::transform(energies.begin(), energies.end(), out.begin(), [](double x) { return std::isnan(x) ? NA_REAL : x; });
    return out;
}
