/*
 * Searches both strands of the templates for places where primers can pair, decides which of those
 * sites bind, and joins binding sites on opposite strands into products. check_off_targets drives
 * the steps over one shared OffTargetReport: each strand is searched in full while every hit is
 * counted, and if a site list overflows and a summary is permitted, both strands are collected
 * again in reduced form. The finished list is then ordered, judged and paired, in that order.
 * Products refer to sites by index, so ordering must come before pairing, and pairing reads the
 * binding flags and energies that judging sets. Site positions are kept in plus strand coordinates
 * throughout, whichever strand was searched.
 */
#include "offtarget/offtarget.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "search/reading_frames.hpp"
#include "thermo/dimers.hpp"
#include "thermo/query_runner.hpp"

namespace keldra {

namespace {

std::uint64_t mismatch_count(std::uint64_t mask) { return static_cast<std::uint64_t>(std::popcount(mask)); }

// A shift by 64 or more is undefined in C++, so those widths get the full mask directly.
// low_bits(3) is binary 111 and low_bits(0) is 0.
std::uint64_t low_bits(std::uint64_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

Strand strand_of(const Placement& placement, std::uint32_t primer) {
    // The index comes from a search match, so it is checked against the placement's own list
    // before the unchecked span access.
    if (primer >= placement.strands.size()) throw std::out_of_range("site of an unknown primer");
    return placement.strands[primer];
}

const Primer& primer_of(const Placement& placement, std::uint32_t primer) {
    if (primer >= placement.primers.size()) throw std::out_of_range("site of an unknown primer");
    return placement.primers[primer];
}

// The range is half open: a start equal to range.end lies outside. Callers pass a start counted
// along the strand that was searched, the same coordinates as the template handed to
// allowed_starts.
bool in_range(const StartRange& range, std::uint64_t start) { return start >= range.first && start < range.end; }

StartRange allowed_starts(const Template& t, const Primer& p, RegionRule rule) {
    return start_range(t.length, t.region, p.length, rule);
}

// Keeps the 3' mask and the limit on N but lifts the region rule, so sites outside the target
// region are reported too. Whether a site lies on target is settled later, in make_site and
// count_site.
SearchRules anywhere(const SearchRules& search, std::uint64_t max_mismatches) {
    return SearchRules{max_mismatches, search.three_prime_mask, search.max_n, RegionRule::anywhere};
}

// The site budget is shared by both strands, because report.sites already holds what the first
// strand added. With max_sites 10 and 4 sites held, 6 remain; with 12 held the result is 0, where
// a plain unsigned subtraction would wrap to a huge number.
std::uint64_t remaining_sites(const OffTargetRules& rules, const OffTargetReport& report) {
    return rules.max_sites > report.sites.size() ? rules.max_sites - report.sites.size() : 0;
}

void check_now(const Control& control) {
    if (control.check) control.check();
}

void append_sites(const Placement& placement, std::span<const Match> matches, bool one_strand, const Control& control,
                  std::vector<StrandSite>& sites) {
    // Appends to what the other strand may have left in the list, so the room is reserved for both
    // together.
    sites.reserve(sites.size() + matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i % check_interval == 0) check_now(control);
        sites.push_back(make_site(placement, matches[i], one_strand));
    }
}

// The codes of a site as four base planes of `length` bits, as read on the
// strand where it was found: the key under which equal sites share an energy.
struct SiteKey {
    std::uint32_t primer = 0;
    // Bit i of plane b is bit b of the code at position i. Bits from the primer's length upward
    // must be zero, or equal sites would compare as different.
    std::array<std::uint64_t, 4> planes{};
    friend bool operator==(const SiteKey&, const SiteKey&) = default;
};

struct SiteKeyHash {
    std::size_t operator()(const SiteKey& key) const {
        std::size_t h = std::hash<std::uint32_t>()(key.primer);
        // Every field that takes part in equality is folded into the hash, and the order of the
        // planes counts.
        for (std::uint64_t plane : key.planes) h = query_runner::combined_hash(h, std::hash<std::uint64_t>()(plane));
        return h;
    }
};

// Turns the planes back into one code per base. If bit 2 is set in planes 0 and 3 only, codes[2]
// becomes 1 + 8 = 9.
std::vector<std::uint8_t> codes_of(const std::array<std::uint64_t, 4>& planes, std::uint64_t length) {
    std::vector<std::uint8_t> codes(length);
    for (std::uint64_t i = 0; i < length; ++i)
        for (unsigned b = 0; b < 4; ++b) codes[i] |= static_cast<std::uint8_t>(((planes[b] >> i) & 1u) << b);
    return codes;
}

std::vector<std::uint8_t> codes_of(const Primer& primer) { return codes_of(primer.planes, primer.length); }

// Whether the site is worth an energy: its 3'-terminal base pairs, and it has
// few mismatches or a fully paired 3' stretch.
bool judged(const StrandSite& site, std::uint64_t length, const OffTargetRules& rules) {
    // Needs rules.energy to be set; judge_sites returns before it gets here when there is none.
    const SiteEnergyRules& energy = *rules.energy;
    // Bit i of the mask stands for position i of the site, so the 3'-terminal base is the highest
    // one used: bit 19 for a primer of 20 bases. A mismatch there rules the site out however well
    // the rest pairs.
    if ((site.mismatch_mask >> (length - 1)) & 1u) return false;
    if (mismatch_count(site.mismatch_mask) <= rules.binding_mismatches) return true;
    // Without this test a stretch of 0 would require no positions at all, and every site with a
    // paired terminal base would pass the last line.
    if (energy.three_prime_stretch == 0) return false;
    return (site.mismatch_mask & required_positions(low_bits(energy.three_prime_stretch), length)) == 0;
}

// An energy that counts in the order of products: NaN and +infinity count as none.
bool has_energy(const std::optional<double>& e) { return e && !std::isnan(*e) && *e < std::numeric_limits<double>::infinity(); }

} // namespace

StrandSite make_site(const Placement& placement, const Match& match, bool one_strand) {
    const Template& t = placement.templates->templates.at(match.template_index);
    const Primer& primer = primer_of(placement, match.primer_index);
    const std::uint64_t length = primer.length;
    // The range is in the coordinates of the searched strand, so it is compared with match.start
    // below and not with the converted site.start.
    const StartRange range = allowed_starts(t, primer, placement.region_rule);

    StrandSite site;
    site.primer = match.primer_index;
    site.template_index = match.template_index;
    site.strand = placement.strand;
    // Starts on the minus strand are counted from its own end and are turned into plus coordinates
    // here. On a template of 100 bases, a primer of 20 found at 10 on the minus strand gets start
    // 100 - 10 - 20 = 70 and end 90. judge_sites undoes this when it reads the bases again.
    site.start = static_cast<std::uint32_t>(placement.strand == Strand::plus ? match.start
                                                                               : t.length - match.start - length);
    site.end = static_cast<std::uint32_t>(site.start + length);
    site.mismatch_mask = match.mismatch_mask;
    // A hit on the strand that is not the primer's own is neither on target nor of wrong length,
    // so both flags keep their defaults.
    if (placement.strand != strand_of(placement, match.primer_index)) return site;
    if (!in_range(range, match.start)) {
        // On its own strand but outside the allowed starts, the site is marked only when all
        // primers share one strand.
        site.wrong_length = one_strand;
        return site;
    }
    site.on_target = true;
    // The reading frame matters only where a mismatch could change an amino acid. For a perfect
    // match, or when no codings were given, keeps_amino_acids stays as the record was created.
    if (match.mismatch_mask != 0 && placement.codings != nullptr && !placement.codings->empty())
        site.keeps_amino_acids = keeps_amino_acids(t, primer, match, placement.codings->at(match.template_index),
                                                   placement.strand == Strand::minus);
    return site;
}

// Returns a filter that accepts every match and is used for its side effect of counting. It holds
// references to the placement and the counters, so both must outlive the search. Each worker
// writes only to its own row, so no lock is needed.
SiteFilter count_site(const Placement& placement, std::uint64_t mismatch_classes,
                      std::vector<std::vector<std::uint64_t>>& worker_counts) {
    return [&placement, mismatch_classes, &worker_counts](unsigned worker, const Match& match) {
        const Template& t = placement.templates->templates.at(match.template_index);
        const Primer& primer = primer_of(placement, match.primer_index);
        const bool own = placement.strand == strand_of(placement, match.primer_index);
        const std::uint64_t r = own && in_range(allowed_starts(t, primer, placement.region_rule), match.start);
        const std::uint64_t m = mismatch_count(match.mismatch_mask);
        // Counters are laid out by primer, then mismatch class, then off or on target. With 4
        // classes, primer 2 with 1 mismatch on target lands at (2 * 4 + 1) * 2 + 1 = 19. The
        // mismatch count must stay below mismatch_classes, which check_off_targets chooses to fit
        // the searches.
        ++worker_counts[worker][((match.primer_index * mismatch_classes) + m) * 2 + r];
        return true;
    };
}

// Finds the sites that have more than `mismatches` mismatches but a fully paired 3' stretch. An
// empty `filter` accepts them all.
std::vector<Match> stretch_sites(std::span<const Primer> primers, const TemplateSet& set, const OffTargetRules& rules,
                                 std::uint64_t mismatches, std::uint64_t limit, ThreadPool& pool,
                                 const Control& control, const SiteFilter& filter) {
    const std::uint64_t stretch = rules.energy ? rules.energy->three_prime_stretch : 0;
    // The mismatch mask has 64 bits, so a limit of 64 excludes nothing; the 3' mask alone
    // restricts this search. The stretch is added to the positions already required, never put in
    // their place.
    const SearchRules search{64, rules.search.three_prime_mask | low_bits(stretch), rules.search.max_n,
                             RegionRule::anywhere};
    // The regular search already finds the sites with fewer mismatches.
    const SiteFilter beyond = [&filter, mismatches](unsigned worker, const Match& match) {
        // This test comes before the caller's filter, so a counting filter does not count a site a
        // second time that the regular search has already counted.
        if (mismatch_count(match.mismatch_mask) <= mismatches) return false;
        return !filter || filter(worker, match);
    };
    return find_sites(primers, set, search, pool, Sites::all, limit, beyond, control, SearchMethod::automatic, false);
}

// Adds one strand's sites to the report and returns false when they do not fit and a summary may
// replace them. The counts are added in either case, so they stay complete for a summarized
// report.
bool add_all_sites(std::span<const Primer> primers, const Placement& placement, const TemplateSet& set,
                   const OffTargetRules& rules, ThreadPool& pool, const Control& control, bool one_strand,
                   OffTargetReport& report) {
    std::vector<std::vector<std::uint64_t>> worker_counts(pool.size(),
                                                          std::vector<std::uint64_t>(report.counts.size(), 0));
    const SiteFilter counted = count_site(placement, report.mismatch_classes, worker_counts);
    // Taken once, before anything is added: each of the two searches gets this limit, and their
    // sum is tested against it again below.
    const std::uint64_t remaining = remaining_sites(rules, report);
    bool fits = true;
    // A site list that overflows is dropped; the counts went on regardless.
    const auto collect = [&](auto&& search) -> std::vector<Match> {
        try {
            return search();
        } catch (const ResultTooLarge&) {
            // Without permission to summarize, the overflow goes on to the caller as an error.
            if (!rules.summarize) throw;
            fits = false;
            return {};
        }
    };

    std::vector<Match> matches = collect([&] {
        return find_sites(primers, set, anywhere(rules.search, rules.search.max_mismatches), pool, Sites::all,
                          remaining, counted, control, SearchMethod::automatic, false);
    });
    if (rules.energy && rules.energy->three_prime_stretch > 0) {
        // Runs even if the first search overflowed, because its matches must still reach the
        // counters.
        const std::vector<Match> more = collect([&] {
            return stretch_sites(primers, set, rules, rules.search.max_mismatches, remaining, pool, control, counted);
        });
        matches.insert(matches.end(), more.begin(), more.end());
    }
    // Two lists that fit one by one may not fit together: with 100 sites remaining, 70 and 60 both
    // pass their searches but make 130.
    if (matches.size() > remaining) {
        if (!rules.summarize)
            throw ResultTooLarge("there are " + std::to_string(matches.size()) +
                                 " binding sites on one strand, but only " + std::to_string(remaining) +
                                 " were allowed");
        fits = false;
    }
    // The workers have finished by now, so their rows can be summed without locking. The sums add
    // to what the other strand left in the report.
    for (const std::vector<std::uint64_t>& own : worker_counts)
        for (std::size_t i = 0; i < own.size(); ++i) report.counts[i] += own[i];
    if (fits) append_sites(placement, matches, one_strand, control, report.sites);
    return fits;
}

// Collects a reduced list for one strand: the sites that may bind, and the best sites by region
// from the wider search. It passes empty filters, so the counts from add_all_sites are not raised
// again. If even this list is too long it throws ResultTooLarge.
void summarize_sites(std::span<const Primer> primers, const Placement& placement, const TemplateSet& set,
                     const OffTargetRules& rules, ThreadPool& pool, const Control& control, bool one_strand,
                     OffTargetReport& report) {
    const std::uint64_t remaining = remaining_sites(rules, report);
    const auto too_large = [&] {
        return ResultTooLarge("even a summary of the binding sites holds more than the " +
                              std::to_string(rules.max_sites) + " that were allowed");
    };
    // The summary must not reach beyond the regular search: with a search limit of 5 and a binding
    // limit of 2 it looks for up to 2 mismatches, with limits of 1 and 2 only for up to 1.
    const std::uint64_t binding = std::min(rules.search.max_mismatches, rules.binding_mismatches);
    std::vector<Match> matches;
    try {
        matches = find_sites(primers, set, anywhere(rules.search, binding), pool, Sites::all, remaining, {}, control,
                             SearchMethod::automatic, true);
        if (rules.energy && rules.energy->three_prime_stretch > 0) {
            // Passing `binding` as the lower limit makes this search start right where the one
            // above ends, so the two lists do not overlap.
            const std::vector<Match> more = stretch_sites(primers, set, rules, binding, remaining, pool, control, {});
            matches.insert(matches.end(), more.begin(), more.end());
        }
        const std::vector<RegionSite> best =
            find_best_by_region(primers, set, anywhere(rules.search, rules.search.max_mismatches),
                                rules.search.region_rule, pool, rules.max_sites, {}, control, SearchMethod::automatic);
        // A best site may already be among the binding ones. The duplicates are dropped below, and
        // only then is the total held against the remaining budget.
        matches.reserve(matches.size() + best.size());
        for (const RegionSite& b : best) matches.push_back(b.site);
    } catch (const ResultTooLarge&) {
        throw too_large();
    }
    // std::unique removes only neighbours, so equal matches must be brought together first. The
    // order covers primer, template, start and mask.
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.primer_index != b.primer_index) return a.primer_index < b.primer_index;
        if (a.template_index != b.template_index) return a.template_index < b.template_index;
        if (a.start != b.start) return a.start < b.start;
        return a.mismatch_mask < b.mismatch_mask;
    });
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    if (matches.size() > remaining) throw too_large();
    append_sites(placement, matches, one_strand, control, report.sites);
}

namespace {

// Compares sites of one template only; the template index is left out because order_sites has
// already grouped by it.
bool site_before(const StrandSite& a, const StrandSite& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.strand != b.strand) return a.strand < b.strand;
    return a.primer < b.primer;
}

// Sorts [first, last) by site_before, with as many records at `spare` as
// scratch room. A template's sites arrive in long runs, one for each primer on
// each strand, in order of start on the plus strand and in reverse order on
// the minus strand: turned and merged pairwise, they sort in a few passes,
// where a plain sort does many more. Short runs go to the plain sort.
void sort_sites(StrandSite* first, StrandSite* last, StrandSite* spare) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    // Run r covers the positions from bounds[r] up to, but not including, bounds[r + 1]. With no
    // sites at all only the 0 is stored, and neither loop below runs.
    std::vector<std::size_t> bounds{0};
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        // A falling run must fall strictly, so turning it round never swaps two sites that compare
        // equal.
        if (j < n && site_before(first[j], first[i])) {
            while (j < n && site_before(first[j], first[j - 1])) ++j;
            std::reverse(first + i, first + j);
        } else {
            while (j < n && !site_before(first[j], first[j - 1])) ++j;
        }
        bounds.push_back(j);
        i = j;
        // Gives up on merging when the runs average fewer than about 16 sites. For 160 sites the
        // limit is 12 bounds, so the twelfth run triggers the plain sort. Runs already reversed do
        // no harm, as the records are still the same set.
        if (bounds.size() > n / 16 + 2) {
            std::sort(first, last, site_before);
            return;
        }
    }
    StrandSite* from = first;
    StrandSite* to = spare;
    std::vector<std::size_t> merged;
    while (bounds.size() > 2) {
        merged.assign(1, 0);
        // Merges neighbouring runs in pairs. Bounds 0, 4, 9, 12 become 0, 9, 12: the first two
        // runs merge, and the odd last one has high equal to mid, so it is merged with an empty
        // range and simply copied across.
        for (std::size_t r = 0; r + 1 < bounds.size(); r += 2) {
            const std::size_t low = bounds[r], mid = bounds[r + 1];
            const std::size_t high = r + 2 < bounds.size() ? bounds[r + 2] : mid;
            std::merge(from + low, from + mid, from + mid, from + high, to + low, site_before);
            merged.push_back(high);
        }
        std::swap(from, to);
        bounds.swap(merged);
    }
    // After an odd number of passes the sorted records are in the spare room and have to be
    // brought back.
    if (from != first) std::copy(from, from + n, first);
}

} // namespace

void order_sites(std::uint64_t templates, ThreadPool& pool, const Control& control, std::vector<StrandSite>& sites) {
    // A stable counting pass by template, then each template's sites sorted
    // on their own, with the template's stretch of the vector they left as
    // room.
    std::vector<std::uint64_t> begin(templates + 1, 0);
    for (const StrandSite& s : sites) {
        // Checked before the count is written, since the index is used directly in `begin`.
        if (s.template_index >= templates) throw std::out_of_range("site on an unknown template");
        // Counting one place further on lets the running sum below turn counts into starts.
        // Templates with 2, 0 and 3 sites give 0, 2, 2, 5, so template t owns begin[t] up to
        // begin[t + 1].
        ++begin[s.template_index + 1];
    }
    for (std::uint64_t t = 0; t < templates; ++t) begin[t + 1] += begin[t];
    // The write positions move as sites are placed, so they are a copy; `begin` is still needed
    // for the sorts.
    std::vector<std::uint64_t> next(begin.begin(), begin.end() - 1);
    std::vector<StrandSite> ordered(sites.size());
    for (StrandSite& s : sites) ordered[next[s.template_index]++] = std::move(s);
    // Each template's stretch of `ordered` and of `sites` is touched by one task only, so the
    // sorts can run side by side.
    pool.parallel_for(templates, 16, [&](const Chunk& chunk) {
        for (std::uint64_t t = chunk.begin; t < chunk.end; ++t) {
            if (chunk.stop->requested()) return;
            sort_sites(ordered.data() + begin[t], ordered.data() + begin[t + 1], sites.data() + begin[t]);
        }
    }, control);
    sites = std::move(ordered);
}

// Sets `binds` on every site and, with energy rules, the free energy of the sites worth one.
// Returns the number of distinct energies asked for, which is 0 without energy rules. `primers`,
// `plus` and `minus` must be those the sites were found with, as the sites hold indices into them.
std::uint64_t judge_sites(std::span<const Primer> primers, const TemplateSet& plus, const TemplateSet& minus,
                          const OffTargetRules& rules, ThreadPool& pool, const Control& control,
                          std::vector<StrandSite>& sites) {
    if (!rules.energy) {
        for (StrandSite& s : sites) s.binds = mismatch_count(s.mismatch_mask) <= rules.binding_mismatches;
        return 0;
    }
    std::vector<std::uint64_t> chosen;
    for (std::uint64_t k = 0; k < sites.size(); ++k) {
        if (k % check_interval == 0) check_now(control);
        StrandSite& s = sites[k];
        // Results of an earlier judgement are cleared first; a site that is not chosen below stays
        // unbound and without an energy.
        s.binds = false;
        s.free_energy.reset();
        if (s.primer >= primers.size()) throw std::out_of_range("site of an unknown primer");
        if (judged(s, primers[s.primer].length, rules)) chosen.push_back(k);
    }
    const auto key_of = [&](std::size_t j) {
        const StrandSite& s = sites[chosen[j]];
        const TemplateSet& set = s.strand == Strand::plus ? plus : minus;
        const Template& t = set.templates.at(s.template_index);
        const std::uint64_t length = primers[s.primer].length;
        // Back from plus coordinates to the strand the site was found on. A minus site ending at
        // 90 on a template of 100 bases starts at 10 there.
        const std::uint64_t own_start = s.strand == Strand::plus ? s.start : t.length - s.end;
        SiteKey key{s.primer, {}};
        // The mask cuts off bases beyond the primer's length, which would otherwise keep equal
        // sites from sharing one energy.
        for (unsigned b = 0; b < 4; ++b) key.planes[b] = t.window(b, own_start) & low_bits(length);
        return key;
    };
    const query_runner::Distinct distinct = query_runner::distinct_queries<SiteKey, SiteKeyHash>(chosen.size(), key_of);

    ThermoConditions conditions = rules.energy->conditions;
    // The energies are taken at body temperature whatever temperature the rules carry. The change
    // is made on a copy.
    conditions.temperature = body_temperature;
    std::vector<std::optional<double>> energies(distinct.first_query.size());
    query_runner::run_distinct(distinct, pool, control, query_runner::Messages::unchanged,
                               [&](std::uint64_t d, const StopSignal&) {
        // The key is built again from the first site that has it. Each task writes only its own
        // entry of `energies`.
        const SiteKey key = key_of(distinct.first_query[d]);
        const Primer& primer = primers[key.primer];
        energies[d] = binding_energy(codes_of(primer), codes_of(key.planes, primer.length), conditions);
    });

    for (std::size_t j = 0; j < chosen.size(); ++j) {
        StrandSite& s = sites[chosen[j]];
        s.free_energy = energies[distinct.of_query[j]];
        // A site for which no energy could be given counts as binding. A NaN energy does not,
        // since its comparison with the cutoff is false.
        s.binds = !s.free_energy || *s.free_energy <= rules.energy->cutoff;
    }
    for (StrandSite& s : sites) s.wrong_length = s.wrong_length && s.binds;
    return distinct.first_query.size();
}

namespace {

// The order of better_product, inlined where the product pass ranks.
inline bool product_before(const Product& a, const Product& b) {
    const bool ea = has_energy(a.free_energy);
    const bool eb = has_energy(b.free_energy);
    // Lower energy ranks first, ahead of everything else: -9 with 3 mismatches comes before -7
    // with none. Equal energies fall through to the mismatches.
    if (ea && eb && *a.free_energy != *b.free_energy) return *a.free_energy < *b.free_energy;
    if (ea != eb) return ea;
    if (a.mismatches != b.mismatches) return a.mismatches < b.mismatches;
    if (a.length != b.length) return a.length < b.length;
    // Each product comes from a different pair of sites, so the two indices settle the last ties
    // and make the order total.
    if (a.plus_site != b.plus_site) return a.plus_site < b.plus_site;
    return a.minus_site < b.minus_site;
}

// The leading keys of that order: a product found later loses a tie on all
// four to every product found before it, whose sites come earlier.
struct Rank {
    bool energy = false;
    // Means something only when `energy` is true; rank_before does not read it otherwise.
    double value = 0;
    std::uint32_t mismatches = 0;
    std::uint32_t length = 0;
};

// Must agree with product_before on its leading keys, or products would be turned away that belong
// among the best.
inline bool rank_before(const Rank& a, const Rank& b) {
    if (a.energy && b.energy && a.value != b.value) return a.value < b.value;
    if (a.energy != b.energy) return a.energy;
    if (a.mismatches != b.mismatches) return a.mismatches < b.mismatches;
    return a.length < b.length;
}

Rank rank_of(const Product& p) {
    return Rank{has_energy(p.free_energy), p.free_energy.value_or(0), p.mismatches, p.length};
}

// What the product pass reads of a site, packed: its walk over the sites
// near each plus site runs over a quarter of the bytes of the full records.
struct Walked {
    std::uint32_t template_index = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint8_t role = 0;  // binding_plus or binding_minus, and has_free_energy
    std::uint8_t on_target = 0;
    // A count of set bits in a 64-bit mask is at most 64, so it fits in a byte.
    std::uint8_t mismatches = 0;
};
constexpr std::uint8_t binding_plus = 1;
constexpr std::uint8_t binding_minus = 2;
constexpr std::uint8_t has_free_energy = 4;
// Roles are masked with this before they are compared, because has_free_energy may be set in the
// same byte.
constexpr std::uint8_t binding_roles = binding_plus | binding_minus;

} // namespace

bool better_product(const Product& a, const Product& b) { return product_before(a, b); }

namespace {

// The product pass over packed copies of the sites. `pair` is the rule for
// one plus site k and one later site l of its walk; the two walks decide
// which l it meets and count the steps.
class ProductPass {
public:
    ProductPass(const OffTargetRules& rules, const Control& control_, OffTargetReport& report_)
        : control(control_), report(report_),
          reach(std::min<std::uint64_t>(rules.max_product_length, std::numeric_limits<std::uint32_t>::max())),
          max_products(rules.max_products),
          trim_at(max_products > std::numeric_limits<std::uint64_t>::max() / 2
                      ? std::numeric_limits<std::uint64_t>::max()
                      : std::max<std::uint64_t>(2 * max_products, 1024)) {
        const std::vector<StrandSite>& sites = report.sites;
        walked.resize(sites.size());
        energies.resize(sites.size());
        marks.assign(sites.size(), 0);
        for (std::size_t i = 0; i < sites.size(); ++i) {
            const StrandSite& s = sites[i];
            Walked& w = walked[i];
            w.template_index = s.template_index;
            w.start = s.start;
            w.end = s.end;
            // A site that does not bind gets neither binding bit, so both walks pass over it. It
            // keeps its place all the same, so that index i means the same site here and in
            // report.sites.
            if (s.binds) w.role = s.strand == Strand::plus ? binding_plus : binding_minus;
            if (s.free_energy) {
                w.role |= has_free_energy;
                // Read only where has_free_energy is set; elsewhere the entry is a meaningless 0.
                energies[i] = *s.free_energy;
            }
            w.on_target = s.on_target;
            w.mismatches = static_cast<std::uint8_t>(mismatch_count(s.mismatch_mask));
            // The first site is compared with itself, which never counts as out of order.
            const Walked& before = walked[i > 0 ? i - 1 : 0];
            if (std::pair(w.template_index, w.start) < std::pair(before.template_index, before.start)) ordered = false;
        }
    }

    void run() {
        report.products.clear();
        count = 0;
        if (ordered) walk_ordered();
        else walk_all();
        // Counts every product formed, including those that were not held because of max_products.
        report.product_count = count;
        for (std::size_t i = 0; i < marks.size(); ++i)
            if (marks[i]) report.sites[i].in_product = true;
        std::vector<Product>& held = report.products;
        // Up to twice max_products or more may still be held here, since trimming waits for
        // trim_at. With max_products 0 nothing is held, so trim never runs on an empty list.
        if (held.size() > max_products) trim();
        std::sort(held.begin(), held.end(), product_before);
    }

private:
    const Control& control;
    OffTargetReport& report;
    const std::uint64_t reach;
    // Must stay declared before trim_at, whose initializer reads it: members are initialized in
    // the order of their declaration.
    const std::uint64_t max_products;
    std::vector<Walked> walked;
    std::vector<double> energies;
    std::vector<std::uint8_t> marks;
    bool ordered = true;
    std::uint64_t steps = 0;
    std::uint64_t count = 0;
    std::uint64_t trim_at;  // held products that call for a trim
    bool trimmed = false;
    Rank worst;  // the last of the best max_products, once trimmed

    void poll() {
        check_now(control);
        throw_if_stopped(control);
    }

    // The walk as the rule says it: from the site after k while the sites
    // share k's template and start before its limit, in whatever order.
    void walk_all() {
        for (std::size_t k = 0; k < walked.size(); ++k) {
            const Walked& plus = walked[k];
            if ((plus.role & binding_roles) != binding_plus) continue;
            // Computed in 64 bits; reach is capped at the 32-bit maximum, so the sum cannot
            // overflow.
            const std::uint64_t limit = plus.start + reach;
            for (std::size_t l = k + 1; l < walked.size(); ++l) {
                const Walked& minus = walked[l];
                if (minus.template_index != plus.template_index || minus.start >= limit) break;
                if (++steps % check_interval == 0) poll();
                pair(k, l, limit);
            }
        }
    }

    // Sites ordered by template and start: the walk of k ends where the
    // walks of earlier plus sites ended or later, so one cursor finds every
    // end, and only the binding minus sites before it need a look. The polls
    // fall due at the same steps as in the walk over every site, and are
    // made before the pairs of the walk they fall in.
    void walk_ordered() {
        std::vector<std::uint32_t> minus_sites;
        for (std::size_t i = 0; i < walked.size(); ++i)
            if ((walked[i].role & binding_roles) == binding_minus) minus_sites.push_back(static_cast<std::uint32_t>(i));
        const Walked* const w = walked.data();
        const std::size_t n = walked.size();
        std::size_t end = 0, next_minus = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Walked plus = w[k];
            if ((plus.role & binding_roles) != binding_plus) continue;
            const std::uint64_t limit = plus.start + reach;
            // The cursor never moves back, but it must lie beyond k itself, which may have
            // overtaken it after a change of template.
            end = std::max(end, k + 1);
            while (end < n && w[end].template_index == plus.template_index && w[end].start < limit) ++end;
            const std::uint64_t walked_steps = end - k - 1;
            // Polls once for each multiple of check_interval that this walk crosses. With an
            // interval of 1000, 900 steps done and a walk of 250, it polls once, at 1000.
            for (std::uint64_t due = (steps / check_interval + 1) * check_interval; due <= steps + walked_steps;
                 due += check_interval)
                poll();
            steps += walked_steps;
            while (next_minus < minus_sites.size() && minus_sites[next_minus] <= k) ++next_minus;
            // Starts from a copy of the cursor, because later plus sites may pair with the same
            // minus sites. Those at or before k can be skipped for good: they start no later than
            // the plus site, so they cannot lie behind its end.
            for (std::size_t c = next_minus; c < minus_sites.size() && minus_sites[c] < end; ++c)
                pair(k, minus_sites[c], limit);
        }
    }

    // Inlined into both walks: it runs once a site pair of the walks.
    [[gnu::always_inline]] void pair(std::size_t k, std::size_t l, std::uint64_t limit) {
        const Walked& plus = walked[k];
        const Walked& minus = walked[l];
        // The sites must not overlap and the product must end within the limit. For a plus site at
        // 100 to 120 and a reach of 300 the limit is 400: a minus site at 350 to 370 gives a
        // product of 270, one at 115 to 135 overlaps, and one at 390 to 410 ends too late.
        if ((minus.role & binding_roles) != binding_minus || minus.start < plus.end || minus.end > limit) return;
        // Two on-target sites form an intended product, which is not reported here.
        if (plus.on_target && minus.on_target) return;
        // Marked and counted before any product is turned away, so in_product and product_count do
        // not depend on how many products are kept.
        marks[k] = 1;
        marks[l] = 1;
        ++count;
        if (max_products == 0) return;
        Rank rank{false, 0, std::uint32_t{plus.mismatches} + minus.mismatches, minus.end - plus.start};
        const bool energy = (plus.role & minus.role & has_free_energy) != 0;
        if (energy) {
            // The weaker of the two sites decides: energies of -9 and -6 give the product -6.
            rank.value = std::max(energies[k], energies[l]);
            rank.energy = !std::isnan(rank.value) && rank.value < std::numeric_limits<double>::infinity();
        }
        // Once the best max_products are known among those held, a product
        // is held only when it ranks before the last of them.
        if (trimmed && !rank_before(rank, worst)) return;
        Product p;
        p.plus_site = static_cast<std::uint32_t>(k);
        p.minus_site = static_cast<std::uint32_t>(l);
        p.length = rank.length;
        p.mismatches = rank.mismatches;
        if (energy) p.free_energy = rank.value;
        report.products.push_back(p);
        if (report.products.size() >= trim_at) trim();
    }

    // Keeps the best max_products of those held. The order is total, so the
    // products kept are the best whatever order they came in; trimming only
    // when twice as many are held costs a few comparisons a product.
    void trim() {
        std::vector<Product>& held = report.products;
        if (held.size() > max_products) {
            // Puts the product of rank max_products in its final place with all better ones before
            // it, so after the cut the last one held is the worst of those kept. The rest stay
            // unsorted until run sorts them.
            std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(max_products - 1), held.end(),
                             product_before);
            held.resize(max_products);
        }
        worst = rank_of(held.back());
        trimmed = true;
    }
};

} // namespace

// Expects judged sites. The products hold indices into report.sites, so that list must not be
// reordered afterwards.
void form_products(const OffTargetRules& rules, const Control& control, OffTargetReport& report) {
    ProductPass(rules, control, report).run();
}

OffTargetReport check_off_targets(std::span<const Primer> primers, std::span<const Strand> strands,
                                  const TemplateSet& plus, const TemplateSet& minus, const OffTargetRules& rules,
                                  ThreadPool& pool, const Control& control) {
    if (primers.size() != strands.size() || plus.size() != minus.size())
        throw std::invalid_argument("off-target check: primers or strands do not belong together");
    // Both sets must describe the same templates in the same order, because minus positions are
    // converted with the template's length.
    for (std::size_t t = 0; t < plus.size(); ++t)
        if (plus.templates[t].length != minus.templates[t].length)
            throw std::invalid_argument("off-target check: the strands of '" + plus.templates[t].name +
                                        "' differ in length");
    // An empty list means that no reading frames were given; otherwise there must be one for each
    // template.
    const auto fits = [&](const std::vector<Coding>& c) { return c.empty() || c.size() == plus.size(); };
    if (!fits(rules.plus_codings) || !fits(rules.minus_codings))
        throw std::invalid_argument("off-target check: the reading frames do not belong to the templates");
    // Bounds the length of report.sites, whose indices are stored in 32 bits in the products.
    if (rules.max_sites >= site_limit_bound) throw std::invalid_argument("off-target check: too many sites allowed");
    // True when no two neighbouring primers differ in strand, which also holds for one primer or
    // none.
    const bool one_strand = std::adjacent_find(strands.begin(), strands.end(), std::not_equal_to<>()) == strands.end();

    OffTargetReport report;
    const bool stretched = rules.energy && rules.energy->three_prime_stretch > 0;
    // The stretch search can report any number of mismatches, so it needs all classes. Otherwise a
    // limit of 3 needs 4 classes, 0 to 3. Comparing before adding 1 keeps a very large limit from
    // wrapping to 0.
    report.mismatch_classes = stretched || rules.search.max_mismatches >= all_mismatch_classes - 1
                                  ? all_mismatch_classes
                                  : rules.search.max_mismatches + 1;
    report.counts.assign(primers.size() * report.mismatch_classes * 2, 0);

    const Placement on_plus{primers, strands, &plus, Strand::plus, rules.search.region_rule, &rules.plus_codings};
    const Placement on_minus{primers, strands, &minus, Strand::minus, rules.search.region_rule, &rules.minus_codings};
    // Both strands are searched before either result is looked at, so the counts cover both even
    // when the first list overflowed.
    const bool plus_fits = add_all_sites(primers, on_plus, plus, rules, pool, control, one_strand, report);
    const bool minus_fits = add_all_sites(primers, on_minus, minus, rules, pool, control, one_strand, report);
    if (!plus_fits || !minus_fits) {
        report.summarized = true;
        // The sites of a strand that did fit are dropped as well, so both strands are summarized
        // alike and start with the whole budget.
        report.sites.clear();
        report.sites.shrink_to_fit();
        summarize_sites(primers, on_plus, plus, rules, pool, control, one_strand, report);
        summarize_sites(primers, on_minus, minus, rules, pool, control, one_strand, report);
    }
    order_sites(plus.size(), pool, control, report.sites);
    judge_sites(primers, plus, minus, rules, pool, control, report.sites);
    form_products(rules, control, report);
    return report;
}

} // namespace keldra
