/*
 * Decides whether a primer binds a site and prices such sites, trying cheap tests before costly
 * ones. `passes` first looks for mismatches at required positions; then, like `energy`, it takes
 * the quick estimate from the worker's own cache or `bound_energy`, and turns to the full energy
 * only if that does not settle the matter. Full energies go through EnergyCache, which all workers
 * share under shard locks. The worker's scratch links the steps: `fill_bases` writes the codes and
 * key that `thal_energy` reads, so two threads must never use one worker index at once.
 * `gate_energies` combines the same two energies for listed pairs without these caches.
 */
#include "search/binding_gate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "search/bound_energy.hpp"

namespace keldra {

namespace {
// Stands for "no full energy", in results and as a stored value in the shared cache.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Both first sizes must be powers of two: the probes wrap with size - 1 as a bit mask, and
// doubling keeps that valid.
constexpr std::size_t simple_cache_first_slots = 256;
constexpr std::size_t energy_cache_first_slots = 64;
constexpr std::uint64_t golden_ratio = 11400714819323198485ull;

// Byte k of spread_bits[x] is bit k of x: one plane's bits of eight
// positions laid out as the low bits of eight codes.
constexpr std::array<std::uint64_t, 256> spread_bits = [] {
    // For x = 5, bits 0 and 2 are set, so the entry is 0x010001.
    std::array<std::uint64_t, 256> table{};
    for (std::uint64_t x = 0; x < 256; ++x)
        for (unsigned k = 0; k < 8; ++k) table[x] |= ((x >> k) & 1u) << (8 * k);
    return table;
}();

// The template's A, C, G and T windows at a site's start, read from the
// set's single-base bitsets (the template's planes, laid out with the words
// the search has just scanned): the template's own planes lie elsewhere and
// cost each site a few cache misses.
std::array<std::uint64_t, 4> site_windows(const TemplateSet& set, const Match& site) {
    std::array<std::uint64_t, 4> windows;
    const std::uint64_t offset = set.word_offsets[site.template_index];
    // The bitsets are indexed by code minus one: b from 0 to 3 picks 0, 1, 3 and 7 for the
    // single-base codes 1, 2, 4 and 8.
    for (unsigned b = 0; b < 4; ++b) windows[b] = bit_window(set.code_bits[(1u << b) - 1].data() + offset, site.start);
    return windows;
}
} // namespace

void unpack_codes(const std::array<std::uint64_t, 4>& planes, std::size_t n, std::uint8_t* out) {
    // Builds eight codes at once by looking up each plane's byte from bit i on and shifting it to
    // bit b of every code. A position set in planes 0 and 2 comes out as 1 + 4 = 5.
    const auto eight = [&](std::size_t i) {
        std::uint64_t codes = 0;
        for (unsigned b = 0; b < 4; ++b) codes |= spread_bits[(planes[b] >> i) & 0xff] << b;
        return codes;
    };
    std::size_t i = 0;
    // Only on a little-endian machine does the word's lowest byte, the code of position i, land
    // first in memory; elsewhere the loop below does all the work byte by byte.
    if constexpr (std::endian::native == std::endian::little)
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t codes = eight(i);
            std::memcpy(out + i, &codes, 8);
        }
    // Writes the remainder without passing out + n: for n = 20 the copies above cover 0 to 15 and
    // this writes 16 to 19.
    for (; i < n; i += 8) {
        const std::uint64_t codes = eight(i);
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(codes >> (8 * k));
    }
}

// ---- EnergyCache

std::size_t EnergyCache::part_of(const std::string& key) { return shard_of(std::hash<std::string>{}(key)); }

// The caller must hold the shard's lock and make sure the table has slots. The loop ends because
// `put` keeps at least half of them unused.
std::size_t EnergyCache::Shard::probe(std::string_view key, std::uint64_t hash) const {
    // The low bits chose the shard, so they are the same for all its keys.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash >> shard_bits) & mask;
    for (;; at = (at + 1) & mask) {
        const Slot& slot = slots[at];
        if (slot.length == unused) return at;
        // Hash and length are compared first, so the stored key's bytes are read only for a likely
        // match.
        if (slot.hash == hash && slot.length == key.size() &&
            std::string_view(keys).substr(slot.offset, slot.length) == key)
            return at;
    }
}

bool EnergyCache::find(const std::string& key, double& out) const {
    const std::uint64_t hash = std::hash<std::string>{}(key);
    const Shard& shard = shards[shard_of(hash)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Before the first put there is no slot to probe. `out` is left untouched on every miss.
    if (shard.slots.empty()) return false;
    const Slot& slot = shard.slots[shard.probe(key, hash)];
    if (slot.length == unused) return false;
    out = slot.value;
    return true;
}

bool EnergyCache::put(const std::string& key, double value) {
    const std::uint64_t hash = std::hash<std::string>{}(key);
    Shard& shard = shards[shard_of(hash)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Emptying keeps the slot table at its size, so it need not grow again. With at most 16384
    // entries at half load it stops at 32768 slots.
    if (shard.count >= shard_limit) {
        std::fill(shard.slots.begin(), shard.slots.end(), Slot{});
        shard.keys.clear();
        shard.count = 0;
    }
    // Each step that may fail to allocate comes before the shard changes.
    if (shard.slots.size() < 2 * (shard.count + 1)) {
        // Doubles before the load would exceed one half: 64 slots take 32 entries, and the 33rd
        // finds 64 < 66 and moves to 128.
        std::vector<Slot> grown(shard.slots.empty() ? energy_cache_first_slots : 2 * shard.slots.size());
        const std::size_t mask = grown.size() - 1;
        for (const Slot& slot : shard.slots) {
            if (slot.length == unused) continue;
            // The stored hash is enough to place a slot again, and the keys are known to differ,
            // so none is compared. Their offsets stay valid because the key buffer does not move
            // with the table.
            std::size_t at = static_cast<std::size_t>(slot.hash >> shard_bits) & mask;
            while (grown[at].length != unused) at = (at + 1) & mask;
            grown[at] = slot;
        }
        shard.slots.swap(grown);
    }
    // Probed only after the growth, since a slot's index depends on the table's size.
    const std::size_t at = shard.probe(key, hash);
    // Another worker may have added the key since the caller's `find`, as the lock is not held in
    // between.
    if (shard.slots[at].length != unused) return false;
    const std::uint64_t offset = shard.keys.size();
    shard.keys += key;
    shard.slots[at] = Slot{hash, offset, key.size(), value};
    ++shard.count;
    return true;
}

// Locks one shard at a time, so while other threads put entries the sum need not match any single
// moment.
std::size_t EnergyCache::size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        total += shard.count;
    }
    return total;
}

// ---- SimpleCache

std::uint64_t BindingGate::SimpleCache::hash(const Key& key) {
    std::uint64_t h = key.length;
    const std::uint32_t words[8] = {key.primer[0], key.primer[1], key.primer[2], key.primer[3],
                                    key.site[0],   key.site[1],   key.site[2],   key.site[3]};
    for (std::uint32_t w : words) {
        // The multiplication carries differences upwards only, and the shift brings high bits back
        // down, where `probe` takes its index from.
        h ^= w;
        h *= golden_ratio;
        h ^= h >> 29;
    }
    return h;
}

std::size_t BindingGate::SimpleCache::probe(const Key& key) const {
    // Needs a table with slots; `find` and `put` see to that before they call.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash(key)) & mask;
    while (slots[at].used != 0 && !(slots[at].key == key)) at = (at + 1) & mask;
    return at;
}

bool BindingGate::SimpleCache::find(const Key& key, double& out) const {
    if (slots.empty()) return false;
    const Slot& slot = slots[probe(key)];
    if (slot.used == 0) return false;
    out = slot.energy;
    return true;
}

void BindingGate::SimpleCache::put(const Key& key, double energy) {
    // Dropping the slots as well as the count makes the next step start again at the first size.
    if (count >= entry_limit) {
        slots = {};
        count = 0;
    }
    // Keeps at least one slot in two unused, so that probing ends: 256 slots grow to 512 when 128
    // entries are present.
    if (slots.empty() || slots.size() < 2 * count + 2) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(old.empty() ? simple_cache_first_slots : 2 * old.size(), Slot{});
        for (const Slot& slot : old)
            if (slot.used != 0) slots[probe(slot.key)] = slot;
    }
    Slot& slot = slots[probe(key)];
    if (slot.used == 0) {
        slot.key = key;
        slot.used = 1;
        ++count;
    }
    // An existing key gets the new energy here, whereas EnergyCache keeps the old one.
    slot.energy = energy;
}

// ---- BindingGate

BindingGate::BindingGate(std::span<const Primer> primers, const TemplateSet& set, const ThermoConditions& conditions,
                         const GateRules& rules, unsigned workers, std::shared_ptr<EnergyCache> cache)
    : primers(primers), set(&set), conditions(conditions), rules(rules),
      cache(cache ? std::move(cache) : std::make_shared<EnergyCache>()), workers(std::max(workers, 1u)) {
    thresholds.reserve(primers.size());
    required.reserve(primers.size());
    // ln 1 is exactly 0, so a primer without ambiguity codes needs no log.
    for (const Primer& primer : primers) {
        const double variants = variant_count(primer);
        // More variants demand a lower energy: a cutoff of -9 with a penalty of 0.5 and 4 variants
        // gives -9 - 0.5 x 1.386, about -9.69.
        thresholds.push_back(rules.cutoff - rules.variant_penalty * (variants == 1 ? 0.0 : std::log(variants)));
        required.push_back(required_positions(rules.three_prime_mask, primer.length));
    }
}

// The private steps index `workers` unchecked, so each public call that takes a worker comes
// through here first.
BindingGate::Worker& BindingGate::worker_at(unsigned worker) {
    if (worker >= workers.size()) throw std::out_of_range("the gate has no worker " + std::to_string(worker));
    return workers[worker];
}

const Primer& BindingGate::primer_of(const Match& site) const {
    if (site.primer_index >= primers.size())
        throw std::out_of_range("the gate has no primer " + std::to_string(site.primer_index));
    return primers[site.primer_index];
}

const Template& BindingGate::template_of(const Match& site) const {
    if (site.template_index >= set->size())
        throw std::out_of_range("the gate has no template " + std::to_string(site.template_index));
    return set->templates[site.template_index];
}

bool BindingGate::passes(unsigned worker, const Match& site) {
    Worker& w = worker_at(worker);
    const Primer& primer = primer_of(site);
    // Tested first because it needs neither bases nor energies; a single mismatch at a required
    // position is enough to reject.
    if ((site.mismatch_mask & required[site.primer_index]) != 0) {
        ++w.rejected_positions;
        return false;
    }
    const Template& tmpl = template_of(site);
    const double threshold = thresholds[site.primer_index];
    bool filled = false;
    // A quick energy of infinity, meaning no helix was found, fails this test against a finite
    // threshold and leaves the decision to the full energy.
    if (threshold >= simple_energy(worker, primer, tmpl, site, filled)) {
        ++w.simple_passes;
        return true;
    }
    // After a hit in the quick cache the scratch still holds an earlier site, whose key
    // `thal_energy` would otherwise look up.
    if (!filled) fill_bases(worker, primer, tmpl, site);
    const double e = thal_energy(worker, true);
    return !std::isnan(e) && threshold >= e;
}

double BindingGate::energy(unsigned worker, const Match& site, double limit) {
    // Called for its range check alone.
    worker_at(worker);
    const Primer& primer = primer_of(site);
    const Template& tmpl = template_of(site);
    bool filled = false;
    const double q = simple_energy(worker, primer, tmpl, site, filled);
    // The full energy could only lower the result, so a caller content with `limit` is spared its
    // cost.
    if (limit >= q) return q;
    if (!filled) fill_bases(worker, primer, tmpl, site);
    // Passing false keeps these look-ups out of the counters, so the energy counts reflect
    // `passes` alone.
    const double e = thal_energy(worker, false);
    // With no full energy the quick one stands, unless it is infinite because no helix formed.
    if (std::isnan(e)) return std::isfinite(q) ? q : nan;
    return std::min(q, e);
}

// Reads the workers' plain counters without a lock, so no worker may be running `passes`
// meanwhile.
GateCounts BindingGate::counts() const {
    GateCounts out;
    for (const Worker& w : workers) {
        out.rejected_positions += w.rejected_positions;
        out.simple_passes += w.simple_passes;
        out.energies_computed += w.energies_computed;
        out.energies_reused += w.energies_reused;
    }
    return out;
}

double BindingGate::simple_energy(unsigned worker, const Primer& primer, const Template& tmpl, const Match& site,
                                  bool& filled) {
    Worker& w = workers[worker];
    // The windows below read two words from the start on, which the planes
    // hold only for starts up to the length.
    if (site.start + primer.length > tmpl.length) throw std::out_of_range("template position");
    // The key's 32-bit words would lose positions past 31, so primers of 32 bases or more are
    // priced afresh on every call.
    if (primer.length >= 32) {
        fill_bases(worker, primer, tmpl, site);
        filled = true;
        return bound_energy(w.primer_bases, w.site_bases, conditions);
    }
    // Clears what lies beyond the primer, so equal sites share an entry whatever follows them; a
    // length of 20 gives 0xFFFFF.
    const std::uint64_t low = (std::uint64_t{1} << primer.length) - 1;
    const std::array<std::uint64_t, 4> windows = site_windows(*set, site);
    SimpleCache::Key key{};
    for (unsigned b = 0; b < 4; ++b) {
        key.primer[b] = static_cast<std::uint32_t>(primer.planes[b] & low);
        key.site[b] = static_cast<std::uint32_t>(windows[b] & low);
    }
    key.length = static_cast<std::uint32_t>(primer.length);
    double e;
    // A hit returns with `filled` still false, which tells the caller that the scratch does not
    // belong to this site.
    if (w.cache.find(key, e)) return e;
    fill_bases(worker, primer, tmpl, site);
    filled = true;
    e = bound_energy(w.primer_bases, w.site_bases, conditions);
    w.cache.put(key, e);
    return e;
}

void BindingGate::fill_bases(unsigned worker, const Primer& primer, [[maybe_unused]] const Template& tmpl,
                             const Match& site) {
    Worker& w = workers[worker];
    const std::size_t n = primer.length;
    // `simple_energy`, which every path runs first, has checked the template
    // and the position; the template's bases are read from the set.
    const std::array<std::uint64_t, 4> windows = site_windows(*set, site);
    w.primer_bases.resize(n);
    w.site_bases.resize(n);
    unpack_codes(primer.planes, n, w.primer_bases.data());
    unpack_codes(windows, n, w.site_bases.data());
    // Both halves have the primer's length, so 20 bases give 40 bytes and the split is always in
    // the middle: different pairs cannot share a key.
    w.key.assign(w.primer_bases.begin(), w.primer_bases.end());
    w.key.append(w.site_bases.begin(), w.site_bases.end());
}

double BindingGate::thal_energy(unsigned worker, bool count) {
    Worker& w = workers[worker];
    double e;
    if (cache->find(w.key, e)) {
        if (count) ++w.energies_reused;
        return e;
    }
    // Runs without any lock, so two workers may compute the same key at once. A missing energy is
    // stored as NaN too, which saves repeating a fruitless calculation.
    e = binding_energy(w.primer_bases, w.site_bases, conditions).value_or(nan);
    const bool added = cache->put(w.key, e);
    // The worker whose entry came second counts as a reuse, so one key computed twice at the same
    // time is counted as computed once.
    if (count) ++(added ? w.energies_computed : w.energies_reused);
    return e;
}

// ---- gate_energies

std::vector<double> gate_energies(std::span<const BindingPair> pairs, const ThermoConditions& conditions,
                                  ThreadPool& pool, const Control& control) {
    std::vector<double> e = binding_energies(pairs, conditions, pool, control);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Numbered from 1 for the labels passed on: the first pair is "site 1" and "primer 1".
        const std::string number = std::to_string(i + 1);
        const std::vector<std::uint8_t> site = base_masks(pairs[i].site, "site " + number);
        const std::vector<std::uint8_t> primer = base_masks(pairs[i].primer, "primer " + number);
        const double q = bound_energy(primer, site, conditions);
        // NaN is tested apart because std::min with NaN as its first argument returns NaN. A full
        // -12 and a quick -10 give -12; no full energy and an infinite quick one leave NaN.
        if (!std::isnan(e[i]))
            e[i] = std::isnan(q) ? e[i] : std::min(q, e[i]);
        else if (std::isfinite(q))
            e[i] = q;
    }
    return e;
}

} // namespace keldra
