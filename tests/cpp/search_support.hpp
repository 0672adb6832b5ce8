#pragma once
// Random template and primer fixtures for the search tests, and a
// brute-force reference written straight from the rule that makes a site
// valid.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/sequence.hpp"
#include "search/template_set.hpp"

namespace keldra::testing {

inline constexpr std::string_view iupac = "ACMGRSVTWYHKDBN";

struct FixtureText {
    std::vector<std::string> templates;
    std::vector<Region> regions;
    std::vector<std::string> primers;
};

struct Shape {
    std::vector<std::uint64_t> lengths;  // template lengths
    std::size_t primers = 40;
    double ambiguity = 0.02;             // share of non-ACGT template codes
    double n_runs = 0.01;                // chance per position of starting an N run
    double primer_ambiguity = 0.05;
    unsigned min_primer = 1;
    unsigned max_primer = 64;
    bool repeat_regions = true;          // copy some templates' regions into others
    double empty_regions = 0.0;          // share of templates whose region is empty
};

inline std::string random_text(std::mt19937_64& rng, std::uint64_t length, double ambiguity, double n_runs) {
    std::string text;
    text.reserve(length);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    while (text.size() < length) {
        const double r = u(rng);
        if (r < n_runs) {
            const std::uint64_t run = std::min<std::uint64_t>(1 + rng() % 6, length - text.size());
            text.append(run, 'N');
        } else if (r < n_runs + ambiguity) {
            text.push_back(iupac[rng() % iupac.size()]);
        } else {
            text.push_back("ACGT"[rng() % 4]);
        }
    }
    return text;
}

inline FixtureText make_fixture(std::uint64_t seed, const Shape& shape) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    FixtureText f;
    for (std::uint64_t length : shape.lengths) {
        f.templates.push_back(random_text(rng, length, shape.ambiguity, shape.n_runs));
        const std::uint64_t a = rng() % (length + 1);
        const std::uint64_t b = rng() % (length + 1);
        f.regions.push_back(u(rng) < 0.2 ? Region{0, length} : Region{std::min(a, b), std::max(a, b)});
    }
    // Empty regions inside the template, where a primer may straddle them.
    if (shape.empty_regions > 0.0)
        for (std::size_t t = 0; t < f.templates.size(); ++t)
            if (u(rng) < shape.empty_regions) {
                const std::uint64_t at = f.templates[t].size() / 2;
                f.regions[t] = Region{at, at};
            }
    // Same region bases in a later template, at another offset, so that the
    // seed path's replay of copies is exercised.
    if (shape.repeat_regions && f.templates.size() >= 4) {
        for (std::size_t k = 0; k < f.templates.size() / 8 + 1; ++k) {
            const std::size_t from = rng() % f.templates.size();
            const std::size_t to = rng() % f.templates.size();
            if (from == to) continue;
            const Region r = f.regions[from];
            const std::string core = f.templates[from].substr(r.begin, r.end - r.begin);
            const std::string head = random_text(rng, rng() % 70, shape.ambiguity, shape.n_runs);
            const std::string tail = random_text(rng, rng() % 70, shape.ambiguity, shape.n_runs);
            f.templates[to] = head + core + tail;
            f.regions[to] = Region{head.size(), head.size() + core.size()};
        }
    }
    for (std::size_t p = 0; p < shape.primers; ++p) {
        const unsigned span = shape.max_primer - shape.min_primer + 1;
        unsigned length = shape.min_primer + static_cast<unsigned>(rng() % span);
        if (u(rng) < 0.6) length = std::clamp(14u + static_cast<unsigned>(rng() % 20), shape.min_primer, shape.max_primer);
        std::string text;
        const std::string& source = f.templates[rng() % f.templates.size()];
        if (u(rng) < 0.75 && source.size() >= length) {
            text = source.substr(rng() % (source.size() - length + 1), length);
            for (unsigned k = u(rng) < 0.4 ? 0 : static_cast<unsigned>(rng() % 5); k > 0; --k) text[rng() % length] = "ACGT"[rng() % 4];
        } else {
            text = random_text(rng, length, 0.0, 0.0);
        }
        for (char& c : text)
            if (u(rng) < shape.primer_ambiguity) c = iupac[rng() % iupac.size()];
        f.primers.push_back(text);
    }
    return f;
}

inline std::vector<Template> templates_of(const FixtureText& f) {
    std::vector<Template> out;
    for (std::size_t t = 0; t < f.templates.size(); ++t)
        out.emplace_back(f.templates[t], std::string("t").append(std::to_string(t)), f.regions[t]);
    return out;
}

inline std::vector<Primer> primers_of(const std::vector<std::string>& texts) {
    std::vector<Primer> out;
    for (std::size_t p = 0; p < texts.size(); ++p) out.emplace_back(texts[p], std::string("p").append(std::to_string(p)));
    return out;
}

// Every valid site, from the texts alone: each start where the whole primer
// fits as the region rule demands, the mismatches stay within the limit and
// spare the required 3' positions, and the N bases within their limit.
inline std::vector<Match> reference_sites(const FixtureText& f, const SearchRules& rules) {
    std::vector<Match> out;
    for (std::size_t p = 0; p < f.primers.size(); ++p) {
        const std::vector<std::uint8_t> pc = base_masks(f.primers[p], "p");
        const std::uint64_t L = pc.size();
        std::uint64_t required = 0;
        for (std::uint64_t k = 0; k < std::min<std::uint64_t>(L, 64); ++k)
            if ((rules.three_prime_mask >> k) & 1u) required |= std::uint64_t{1} << (L - 1 - k);
        for (std::size_t t = 0; t < f.templates.size(); ++t) {
            const std::vector<std::uint8_t> tc = base_masks(f.templates[t], "t");
            const Region r = f.regions[t];
            for (std::uint64_t s = 0; s + L <= tc.size(); ++s) {
                const std::uint64_t end = s + L;
                if (rules.region_rule == RegionRule::within && (s < r.begin || end > r.end)) continue;
                // An empty region has no base to overlap, even for a primer around it.
                if (rules.region_rule == RegionRule::overlap && (r.begin == r.end || end <= r.begin || s >= r.end))
                    continue;
                std::uint64_t mask = 0;
                std::uint64_t ns = 0;
                for (std::uint64_t i = 0; i < L; ++i) {
                    if ((pc[i] & tc[s + i]) == 0) mask |= std::uint64_t{1} << i;
                    if (tc[s + i] == 15) ++ns;
                }
                if (static_cast<std::uint64_t>(__builtin_popcountll(mask)) > rules.max_mismatches) continue;
                if ((mask & required) != 0 || ns > rules.max_n) continue;
                out.push_back(Match{static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(t),
                                    static_cast<std::uint32_t>(s), mask});
            }
        }
    }
    return out;
}

inline void sort_sites(std::vector<Match>& sites) {
    std::sort(sites.begin(), sites.end(), [](const Match& a, const Match& b) {
        return std::tie(a.primer_index, a.template_index, a.start) < std::tie(b.primer_index, b.template_index, b.start);
    });
}

// Collects what a search reports and checks the delivery contract without
// adding any synchronisation between workers: each worker logs into its own
// slot, and the logs are compared once the search has returned.
class ContractLog {
public:
    explicit ContractLog(std::size_t workers) : calls(workers) {}

    SiteCallback callback() {
        return [this](unsigned worker, std::span<const Match> sites) {
            if (worker >= calls.size()) {
                bad_worker = true;
                return;
            }
            calls[worker].emplace_back(sites.begin(), sites.end());
        };
    }

    // Empty when the contract held; otherwise what broke it.
    std::string violations() const {
        if (bad_worker) return "a worker index at or above the pool size";
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> blocks;  // primer, block, worker
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (std::size_t w = 0; w < calls.size(); ++w) {
            for (const auto& call : calls[w]) {
                if (call.empty()) return "an empty call";
                for (std::size_t i = 0; i < call.size(); ++i) {
                    if (call[i].primer_index != call[0].primer_index || call[i].template_index != call[0].template_index)
                        return "a call mixing primers or templates";
                    if (i > 0 && call[i].start <= call[i - 1].start) return "a call not sorted by start";
                }
                pairs.emplace_back(call[0].primer_index, call[0].template_index);
                blocks.emplace_back(call[0].primer_index, call[0].template_index / 64, w);
            }
        }
        std::sort(pairs.begin(), pairs.end());
        if (std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end()) return "a pair reported in two calls";
        std::sort(blocks.begin(), blocks.end());
        for (std::size_t i = 1; i < blocks.size(); ++i)
            if (std::get<0>(blocks[i]) == std::get<0>(blocks[i - 1]) &&
                std::get<1>(blocks[i]) == std::get<1>(blocks[i - 1]) && std::get<2>(blocks[i]) != std::get<2>(blocks[i - 1]))
                return "one primer's block of 64 templates reported by two workers";
        return {};
    }

    std::vector<Match> sites() const {
        std::vector<Match> out;
        for (const auto& worker : calls)
            for (const auto& call : worker) out.insert(out.end(), call.begin(), call.end());
        sort_sites(out);
        return out;
    }

    // The calls of one worker in the order it made them.
    const std::vector<std::vector<Match>>& calls_of(std::size_t worker) const { return calls[worker]; }

private:
    std::vector<std::vector<std::vector<Match>>> calls;
    bool bad_worker = false;
};

} // namespace keldra::testing
