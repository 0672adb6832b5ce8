#pragma once
// Bit-parallel scans: every allowed start of a primer on a template is tested
// 64 or 128 at a time, one bitset window read per primer position, with
// bit-sliced mismatch counters.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"

namespace keldra {

// A primer prepared for one set of search rules.
struct ScanPrimer {
    std::array<std::uint8_t, 64> codes{};
    std::array<std::uint8_t, 64> order{};  // required positions first, each group from the 3' end
    std::uint64_t length = 0;
    std::uint64_t required = 0;            // number of required positions
    std::uint64_t limit = 0;               // min(length, max_mismatches)
};

enum class ScanKernel : std::uint8_t { automatic = 0, word64 = 1, sse2 = 2, wide = 3 };

struct PrimerTemplate {
    std::uint32_t primer_index = 0;
    std::uint32_t template_index = 0;
};

// Appends the valid sites of one primer on template `t`; `head` carries the
// primer index in its low and the template index in its high 32 bits.
using ScanKernelFn = void (*)(const Primer&, const ScanPrimer&, const TemplateSet&, std::uint64_t t,
                              const SearchRules&, std::uint64_t head, std::vector<Match>& out);

bool scan_kernel_available(ScanKernel kernel);
ScanKernel best_scan_kernel();
ScanPrimer prepare_scan_primer(const Primer& primer, const SearchRules& rules);
ScanKernel resolve_kernel(ScanKernel kernel);
ScanKernelFn pick_kernel(ScanKernel resolved, std::uint64_t limit);

// Counter width of a mismatch limit: 0 for the exact kernel, else its bit length.
unsigned counter_width(std::uint64_t limit);

using PairCallback = std::function<void(unsigned, std::uint64_t, std::span<const Match>)>;

void scan_templates(const Primer& primer, std::span<const std::uint32_t> templates, const TemplateSet& set,
                    const SearchRules& rules, ThreadPool& pool, const SiteCallback& callback, const Control& control,
                    ScanKernel kernel);

void scan_pairs(std::span<const Primer> primers, std::span<const PrimerTemplate> pairs, const TemplateSet& set,
                const SearchRules& rules, ThreadPool& pool, const PairCallback& callback, const Control& control,
                ScanKernel kernel);

void scan_selected(std::span<const Primer> primers, std::span<const std::uint32_t> selected, const TemplateSet& set,
                   const SearchRules& rules, ThreadPool& pool, const SiteCallback& callback, const Control& control,
                   ScanKernel kernel);

} // namespace keldra
