#pragma once
// An inverted index from short exact keys to the template positions where
// they occur; selective primers find their sites through it by verifying the
// candidates their keys point to.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/seed_plan.hpp"
#include "search/template_set.hpp"
#include "search/unwritten_vector.hpp"

namespace keldra {

// Global positions stay below 2^28 under this limit.
inline constexpr std::uint64_t max_index_words = 4194303;

// Interleaved bases (32 bytes per 64 positions) beyond this many bytes, about
// the second-level cache of one core, make the coverage look-up verify its
// candidates in batches that fetch bases ahead.
inline constexpr std::uint64_t cover_batch_bytes = std::uint64_t{1} << 20;

class SeedIndex {
public:
    struct Table {
        std::vector<std::uint32_t> starts;     // 4^k + 1 bucket boundaries into positions
        UnwrittenVector<std::uint32_t> positions;  // global window starts, ascending per bucket
        std::vector<std::uint32_t> fallback;   // windows with too many concrete keys, ascending
        std::vector<std::uint64_t> fallback_bits;
    };

    struct Sought {
        const Primer* primer = nullptr;
        std::array<std::uint64_t, 4> planes{};
        std::uint64_t length_mask = 0;
        std::uint64_t required = 0;
    };

    SeedIndex(const TemplateSet& set, std::span<const SeedPlan> plans, std::uint64_t max_primer_length,
              const SearchRules& rules, ThreadPool& pool, const Control& control, const Repeats* repeats);

    // Every valid site of the primer, sorted by (template, start).
    void find(const Primer& primer, const SeedPlan& plan, std::uint32_t primer_index, std::vector<Match>& out,
              bool force_portable) const;

    // Sets bit t of `row` (word t / 64) for each template t where the primer
    // has a valid site, copies aside: coverage needs no site list, and once a
    // template is covered its further candidates are not verified.
    void cover(const Primer& primer, const SeedPlan& plan, std::uint64_t* row, bool force_portable) const;

    void look_up(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                 std::vector<Match>& out) const;
    void look_up_bmi2(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                      std::vector<Match>& out) const;

    std::size_t table_count() const { return tables.size(); }
    const Table& table_of(KeyShape shape) const { return tables.at(shape_slot[shape_id(shape)]); }

private:
    void build(std::span<const KeyShape> shapes, std::uint64_t max_primer_length, ThreadPool& pool,
               const Control& control);
    void interleave_bases(std::uint64_t t);
    // Cover: mark covered templates in `row` instead of listing sites in `out`.
    // Owner: the width of the template-number table in use.
    template <bool Fast, bool Cover, typename Owner>
    void look_up_keys(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                      std::vector<Match>* out, std::uint64_t* row, const Owner* owner) const;
    template <bool Fast, bool Cover>
    void look_up_either(const Sought& sought, const SeedLayout& layout, std::uint32_t primer_index,
                        std::vector<Match>* out, std::uint64_t* row) const;
    void cover_portable(const Sought& sought, const SeedLayout& layout, std::uint64_t* row) const;
    void cover_bmi2(const Sought& sought, const SeedLayout& layout, std::uint64_t* row) const;
    Sought sought_of(const Primer& primer, const SeedPlan& plan) const;

    // What verifying a site needs of its template, in 24 bytes.
    struct Placement {
        std::uint64_t origin = 0;  // global position of its position 0
        std::uint32_t length = 0;
        std::uint32_t region_begin = 0;
        std::uint32_t region_end = 0;
    };

    const TemplateSet* set = nullptr;
    const Repeats* repeats = nullptr;
    SearchRules rules;
    std::array<const std::uint64_t*, 4> base_bits{};
    // Word w of the A, C, G and T bitsets at 4w to 4w + 3: a candidate's
    // four windows come from one or two cache lines instead of four to eight.
    UnwrittenVector<std::uint64_t> bases_by_word;
    bool cover_in_batches = false;  // whether the bases exceed cover_batch_bytes
    std::vector<Placement> placements;
    // The template of each word, 16 bits a word while the numbers fit: the
    // coverage look-up reads it for every candidate, and at half the bytes
    // far more of it stays in a core's cache. Only one of the two is filled.
    std::vector<std::uint16_t> narrow_template_of_word;
    std::vector<std::uint32_t> wide_template_of_word;
    std::vector<Table> tables;
    std::vector<std::uint16_t> shape_slot;
    std::array<std::array<bool, 65>, 3> planned{};
};

// Whether this processor runs the look-up built for BMI2 and POPCNT; tested once.
bool seed_look_up_has_bmi2();

} // namespace keldra
