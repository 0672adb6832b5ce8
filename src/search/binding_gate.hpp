#pragma once
// The binding gate: whether a primer would really bind a site the search
// found, by its 3' end, then a quick energy estimate, then the full binding
// energy, with the energies memoised per worker and across workers.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/sequence.hpp"
#include "core/thread_pool.hpp"
#include "search/template_set.hpp"
#include "thermo/conditions.hpp"
#include "thermo/dimers.hpp"

namespace keldra {

struct GateRules {
    double cutoff = 0;             // kcal/mol at or below which a primer of one variant binds
    double variant_penalty = 0;    // kcal/mol lowering the threshold per ln(variant count)
    std::uint64_t three_prime_mask = 0;  // bit k: the k-th base from the 3' end must pair
};

struct GateCounts {
    std::uint64_t rejected_positions = 0;
    std::uint64_t simple_passes = 0;
    std::uint64_t energies_computed = 0;
    std::uint64_t energies_reused = 0;
};

// Full binding energies (kcal/mol, NaN for none) shared by all workers and by
// gates of the same conditions, which the keys leave out. Each of the 64
// shards has its own lock and is emptied when it passes its limit, so memory
// stays bounded over a long design.
class EnergyCache {
public:
    static constexpr unsigned shard_bits = 6;
    static constexpr std::size_t shard_count = std::size_t{1} << shard_bits;
    static constexpr std::size_t shard_limit = 16384;

    bool find(const std::string& key, double& out) const;
    // True when the entry was added; an existing entry keeps its value.
    bool put(const std::string& key, double value);
    static std::size_t part_of(const std::string& key);
    static std::size_t shard_of(std::uint64_t hash) { return hash & (shard_count - 1); }

    std::size_t size() const;

private:
    // A shard keeps its keys end to end in one buffer, under an
    // open-addressing table of slots that hold each key's full hash. A
    // look-up hashes the key once and reads one slot and one stored key; a
    // put allocates only when a buffer grows; and emptying or freeing a
    // shard frees two buffers, where a node map frees a node and a string
    // per entry (on 8 threads, mostly memory that other threads allocated).
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;  // of the key in the shard's buffer
        std::uint64_t length = unused;
        double value = 0;
    };
    static constexpr std::uint64_t unused = ~std::uint64_t{0};
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::vector<Slot> slots;  // a power of two, at most half used; empty before the first put
        std::string keys;
        std::size_t count = 0;
        std::size_t probe(std::string_view key, std::uint64_t hash) const;  // its slot, or the unused one it would take
    };
    std::array<Shard, shard_count> shards;
};

class BindingGate {
public:
    // Quick energies of one worker's primers under 32 bases, keyed by the
    // primer's and the site's base planes; open addressing with linear
    // probing, emptied when it passes its limit.
    class SimpleCache {
    public:
        static constexpr std::size_t entry_limit = 262144;

        struct Key {
            std::uint32_t primer[4];  // low n bits of the primer's A, C, G, T planes
            std::uint32_t site[4];    // low n bits of the template's windows at the start
            std::uint32_t length;
            friend bool operator==(const Key&, const Key&) = default;
        };

        bool find(const Key& key, double& out) const;
        void put(const Key& key, double energy);
        static std::uint64_t hash(const Key& key);

        std::size_t size() const { return count; }
        std::size_t slot_count() const { return slots.size(); }

    private:
        // The flag in the key's padding makes a slot 48 bytes instead of 56,
        // so that fewer slots straddle two cache lines.
        struct Slot {
            Key key;
            std::uint8_t used;
            double energy;
        };
        static_assert(sizeof(Slot) == 48);
        std::size_t probe(const Key& key) const;  // slot of the key, or the unused slot it would take
        std::vector<Slot> slots;
        std::size_t count = 0;
    };

    // Scratch and counters of one pool worker, touched by that worker only;
    // a cache line of its own keeps the workers' counters apart.
    struct alignas(64) Worker {
        SimpleCache cache;
        std::vector<std::uint8_t> primer_bases;
        std::vector<std::uint8_t> site_bases;
        std::string key;  // primer codes then site codes: the shared cache's key
        std::uint64_t rejected_positions = 0;
        std::uint64_t simple_passes = 0;
        std::uint64_t energies_computed = 0;
        std::uint64_t energies_reused = 0;
    };

    // The primers and the template set must outlive the gate. A null cache
    // gives the gate its own.
    BindingGate(std::span<const Primer> primers, const TemplateSet& set, const ThermoConditions& conditions,
                const GateRules& rules, unsigned workers, std::shared_ptr<EnergyCache> cache);

    bool passes(unsigned worker, const Match& site);
    // The quick energy when it is at or below `limit`, else the lower of the
    // quick and the full energy; NaN when neither exists.
    double energy(unsigned worker, const Match& site, double limit);
    GateCounts counts() const;

    std::span<const Primer> primers;
    const TemplateSet* set;
    ThermoConditions conditions;
    GateRules rules;
    std::vector<double> thresholds;  // per primer: cutoff - variant_penalty x ln(variant count)
    std::shared_ptr<EnergyCache> cache;
    std::vector<Worker> workers;

private:
    std::vector<std::uint64_t> required;  // per primer: the positions its 3' end must pair
    Worker& worker_at(unsigned worker);
    const Primer& primer_of(const Match& site) const;
    const Template& template_of(const Match& site) const;
    // Sets `filled` when it left the site's bases and key in the worker's scratch.
    double simple_energy(unsigned worker, const Primer& primer, const Template& tmpl, const Match& site,
                         bool& filled);
    void fill_bases(unsigned worker, const Primer& primer, const Template& tmpl, const Match& site);
    double thal_energy(unsigned worker, bool count);
};

// The base codes of positions 0 to n - 1 (n at most 64) of four plane
// words: bit b of code i is bit i of plane b, as in the sequence model.
void unpack_codes(const std::array<std::uint64_t, 4>& planes, std::size_t n, std::uint8_t* out);

// The gate's energy of each listed primer on its site: the lower of the quick
// and the full energy, the quick one alone where there is no full one;
// kcal/mol, NaN where there is neither.
std::vector<double> gate_energies(std::span<const BindingPair> pairs, const ThermoConditions& conditions,
                                  ThreadPool& pool, const Control& control);

} // namespace keldra
