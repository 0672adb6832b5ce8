// The binding gate against the decision computed directly from its rule, its
// counters and caches, and the gate energies of listed pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "search/binding_gate.hpp"
#include "search/bound_energy.hpp"
#include "search_support.hpp"
#include "thermo/dimers.hpp"
#include "thermo_strands.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Gives one byte per letter with a bit for each base it allows, bit 0 to 3 for A, C, G, T: A is 1,
// T is 8 and N is 15. The number of set bits is therefore the number of concrete choices.
std::vector<std::uint8_t> codes(const std::string& s) { return base_masks(s, "s"); }

// What the gate must decide about one site, and which step decides it.
struct Direct {
    bool passes;
    int step;  // 0 3' end, 1 quick estimate, 2 full energy
    // Filled only for step 2: the primer codes followed by the site codes. The other steps return
    // it empty, since they need no full energy.
    std::string key;
};

// Takes the three steps from the cheapest to the dearest and stops at the first that decides. The
// order matters for the counters as much as for the verdict: a site refused at its 3' end must not
// count as a quick pass, however strong its binding.
Direct direct(const FixtureText& f, const Match& m, const GateRules& rules, const ThermoConditions& c) {
    const std::string& text = f.primers[m.primer_index];
    const std::vector<std::uint8_t> p = codes(text);
    const std::vector<std::uint8_t> s = codes(f.templates[m.template_index].substr(m.start, p.size()));
    std::uint64_t required = 0;
    // Bit k of the rule's mask counts back from the 3' end, while the site's mismatch mask counts
    // from the 5' end. With mask 0b11 and a 20-base primer, bits 19 and 18 become required. The
    // bound by the primer's size keeps the shift from going negative.
    for (std::size_t k = 0; k < std::min<std::size_t>(p.size(), 64); ++k)
        if (rules.three_prime_mask >> k & 1u) required |= std::uint64_t{1} << (p.size() - 1 - k);
    if (m.mismatch_mask & required) return {false, 0, {}};
    // The number of concrete primers the ambiguous one stands for, held as a double so that many N
    // cannot overflow it. A plain primer has one variant, whose logarithm is 0, and keeps the
    // cutoff unchanged. One N at penalty 0.5 and cutoff -14 gives -14 - 0.5 * ln 4, about -14.69.
    double variants = 1;
    for (std::uint8_t code : p) variants *= __builtin_popcount(code);
    const double threshold = rules.cutoff - rules.variant_penalty * std::log(variants);
    // Lower energies bind more strongly, so a site passes when its energy is at or below the
    // threshold; equality passes.
    if (threshold >= bound_energy(p, s, c)) return {true, 1, {}};
    // The quick estimate has already failed here, so a missing full energy means refusal. Primer
    // and site have the same length, so the joined key can be split in only one way and two
    // different pairs cannot share it.
    const std::optional<double> full = binding_energy(p, s, c);
    std::string key(p.begin(), p.end());
    key.append(s.begin(), s.end());
    return {full.has_value() && threshold >= *full, 2, key};
}

FixtureText gate_fixture(std::uint64_t seed) {
    Shape shape;
    // 64 and 129 put template ends exactly on a 64-base boundary and one base past one.
    shape.lengths = {300, 250, 400, 64, 129, 300, 200, 333};
    shape.primers = 150;
    shape.min_primer = 12;
    shape.max_primer = 40;  // both sides of the per-worker table's 32 bases
    shape.primer_ambiguity = 0.03;
    return make_fixture(seed, shape);
}

} // namespace

TEST(SearchGate, Thresholds) {
    const TemplateSet set({Template("ACGTACGTAC", "t", Region{0, 10})}, nullptr, Control{});
    const std::vector<Primer> primers = {Primer("ACGTNACGTN", "two N"), Primer("ACGTACGT", "plain")};
    const BindingGate gate(primers, set, thermo_test::standard_conditions(), GateRules{-10, 0.6, 1}, 0, nullptr);
    // Two N give 4 * 4 = 16 variants, and 0.6 * ln 16 is about 1.664.
    EXPECT_NEAR(gate.thresholds[0], -10 - 0.6 * std::log(16.0), 1e-12);
    EXPECT_NEAR(gate.thresholds[0], -11.664, 1e-3);
    EXPECT_EQ(gate.thresholds[1], -10);
    EXPECT_EQ(gate.workers.size(), 1u);  // at least one worker
    // Without a cache handed in, the gate makes its own.
    EXPECT_NE(gate.cache, nullptr);
}

// Every site of a random fixture, decided by the gate on 1, 2, 3 and 8 workers and
// directly from the rule; the counters follow from the direct decisions
// whatever the schedule.
TEST(SearchGateThreaded, DecisionsEqualTheDirectComputation) {
    const ThermoConditions c = thermo_test::standard_conditions();
    for (std::uint64_t seed : {11u, 12u}) {
        const FixtureText f = gate_fixture(seed);
        SearchRules search;
        // Enough mismatches that some sites fail within the last two bases, while others carry
        // theirs elsewhere and go on to the energy steps.
        search.max_mismatches = 4;
        search.max_n = 64;
        const std::vector<Match> sites = reference_sites(f, search);
        ASSERT_GT(sites.size(), 200u);
        const GateRules rules{-14, 0.5, 0b11};
        std::vector<Direct> expected;
        // A set, because the same primer and site bases can occur at several places and need only
        // one full energy.
        std::set<std::string> full_keys;
        GateCounts want;
        for (const Match& m : sites) {
            expected.push_back(direct(f, m, rules, c));
            const Direct& d = expected.back();
            if (d.step == 0) ++want.rejected_positions;
            if (d.step == 1) ++want.simple_passes;
            if (d.step == 2) full_keys.insert(d.key);
        }
        // Counts sites, not distinct pairs, so it can exceed the size of full_keys; the difference
        // is what the cache has to save.
        const std::uint64_t full_needed = sites.size() - want.rejected_positions - want.simple_passes;
        // The three assertions make sure that each step decides some sites; otherwise the
        // comparison could hold without testing one of them.
        ASSERT_GT(want.rejected_positions, 0u);
        ASSERT_GT(want.simple_passes, 0u);
        ASSERT_GT(full_needed, 0u);

        const TemplateSet set(templates_of(f), nullptr, Control{});
        const std::vector<Primer> primers = primers_of(f.primers);
        for (unsigned workers : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", workers " + std::to_string(workers));
            ThreadPool pool(workers);
            BindingGate gate(primers, set, c, rules, workers, nullptr);
            // Bytes rather than vector<bool>, whose neighbouring elements share storage: workers
            // writing adjacent results would race.
            std::vector<std::uint8_t> got(sites.size());
            pool.parallel_for(sites.size(), 7, [&](const Chunk& chunk) {
                // chunk.worker selects the gate's per-worker state, so the pool must not have more
                // workers than the gate was built for.
                for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) got[i] = gate.passes(chunk.worker, sites[i]);
            }, Control{});
            for (std::size_t i = 0; i < sites.size(); ++i)
                ASSERT_EQ(got[i] != 0, expected[i].passes) << "site " << i;
            const GateCounts counts = gate.counts();
            EXPECT_EQ(counts.rejected_positions, want.rejected_positions);
            EXPECT_EQ(counts.simple_passes, want.simple_passes);
            // Two workers can meet the same new pair at the same moment. The total must still be
            // the number of distinct pairs, with every further request counted as reused.
            EXPECT_EQ(counts.energies_computed, full_keys.size());
            EXPECT_EQ(counts.energies_computed + counts.energies_reused, full_needed);
            EXPECT_EQ(gate.cache->size(), full_keys.size());

            // A second gate on the same cache computes nothing.
            BindingGate again(primers, set, c, rules, workers, gate.cache);
            pool.parallel_for(sites.size(), 7, [&](const Chunk& chunk) {
                for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) again.passes(chunk.worker, sites[i]);
            }, Control{});
            // The verdicts are ignored in this pass. Quick passes still do not touch the shared
            // cache, so only the sites that reached step 2 are counted as reused.
            EXPECT_EQ(again.counts().energies_computed, 0u);
            EXPECT_EQ(again.counts().energies_reused, full_needed);
        }
    }
}

// The codes unpacked eight at a time from the planes, against the sequence
// model's position-by-position reading, at every start and length.
TEST(SearchGate, UnpackedCodesEqualThePositionReading) {
    std::mt19937_64 rng(17);
    std::string text(300, 'A');
    for (char& ch : text) ch = "ACGTRYKMSWBDHVN"[rng() % 15];
    const Template tmpl(text, "t", Region{0, text.size()});
    std::uint8_t got[64];
    // Starts 0, 7, 14 up to 231 fall at 34 different offsets within a 64-bit word. The loop's
    // bound keeps the longest length tried, 64, inside the template.
    for (std::uint64_t start = 0; start + 64 <= text.size(); start += 7) {
        std::array<std::uint64_t, 4> windows;
        // Plane b has one bit per position, set where the letter allows base b. A code is put
        // together from the same bit of all four windows.
        for (unsigned b = 0; b < 4; ++b) windows[b] = tmpl.window(b, start);
        // The lengths lie on and next to multiples of eight, so whole groups of eight are tried as
        // well as short remainders.
        for (std::size_t n : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u}) {
            // A code has only its low four bits set, so 0xee cannot be one, and a byte written
            // past n shows up.
            std::fill(std::begin(got), std::end(got), 0xee);
            unpack_codes(windows, n, got);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], tmpl.at(start + i)) << start << " " << n << " " << i;
            for (std::size_t i = n; i < 64; ++i) ASSERT_EQ(got[i], 0xee) << "written past " << n;
        }
    }
    const Primer primer(text.substr(11, 64), "p");
    unpack_codes(primer.planes, 64, got);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(got[i], primer.at(i));
}

TEST(SearchGate, EnergyAndItsLimit) {
    const ThermoConditions c = thermo_test::standard_conditions();
    const FixtureText f = gate_fixture(5);
    SearchRules search;
    search.max_mismatches = 3;
    search.max_n = 64;
    const std::vector<Match> sites = reference_sites(f, search);
    const TemplateSet set(templates_of(f), nullptr, Control{});
    const std::vector<Primer> primers = primers_of(f.primers);
    // Two workers make 0 and 1 the valid worker numbers; 2 is the first that must throw.
    BindingGate gate(primers, set, c, GateRules{-10, 0, 0}, 2, nullptr);
    for (std::size_t i = 0; i < sites.size(); i += 7) {
        const Match& m = sites[i];
        const std::vector<std::uint8_t> p = codes(f.primers[m.primer_index]);
        const std::vector<std::uint8_t> s = codes(f.templates[m.template_index].substr(m.start, p.size()));
        const double q = bound_energy(p, s, c);
        const std::optional<double> full = binding_energy(p, s, c);
        // The last argument is the limit at which the quick energy is good enough. Any quick
        // energy is at or below infinity, even an infinite one, so it comes back alone.
        EXPECT_EQ(gate.energy(1, m, inf), q);
        // With a limit of minus infinity no finite quick energy suffices, and the lower of the two
        // is expected. Without a full energy a finite quick one stands alone, and an infinite one
        // becomes NaN, meaning no energy at all.
        const double both = full ? std::min(q, *full) : (std::isfinite(q) ? q : std::nan(""));
        const double got = gate.energy(0, m, -inf);
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(both))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(got, both);
    }
    EXPECT_EQ(gate.counts().energies_computed + gate.counts().energies_reused, 0u);  // energy does not count
    EXPECT_THROW(gate.energy(2, sites[0], 0), std::out_of_range);
    EXPECT_THROW(gate.passes(2, sites[0]), std::out_of_range);
    Match beyond = sites[0];
    beyond.template_index = static_cast<std::uint32_t>(set.size());
    EXPECT_THROW(gate.passes(0, beyond), std::out_of_range);
    // A site that runs past its template's end, for a memoised and an
    // unmemoised length: refused before any window is read.
    for (std::size_t i = 0; i < sites.size(); ++i) {
        Match past = sites[i];
        // One past the last start that fits: a 20-base primer on a 300-base template gets start
        // 281 and would need position 300, where 299 is the last.
        past.start = static_cast<std::uint32_t>(set.templates[past.template_index].length - primers[past.primer_index].length + 1);
        EXPECT_THROW(gate.energy(0, past, inf), std::out_of_range);
        EXPECT_THROW(gate.energy(0, past, -inf), std::out_of_range);
    }
}

// Edge cases of the decision: no energy for a refused 3' end, none shared for
// a quick pass, the quick energy alone where the full one is missing, and the
// per-worker table only below 32 bases.
TEST(SearchGate, DecisionSteps) {
    const ThermoConditions c = thermo_test::standard_conditions();
    const std::string text = "GGCGCATCGGATCCGTAGCTAGGCATTCGGCCATAGCCTACGG";
    // N facing N pairs four ways, so six of them make 4096 variant pairs.
    const std::string masked = "NNNNNN" + text.substr(6);
    const TemplateSet set({Template(text, "t", Region{0, text.size()}), Template(masked, "n", Region{0, text.size()})},
                          nullptr, Control{});
    // The first primer ends in A where the template has T at position 19. That is the bit set in
    // the first site's mismatch mask.
    const std::vector<Primer> primers = {Primer(text.substr(0, 19) + "A", "3' mismatch"),
                                         Primer(text.substr(0, 20), "exact"), Primer(text.substr(0, 32), "32 bases"),
                                         Primer("NNNNNN" + text.substr(6, 14), "4096 variants")};
    const std::vector<Match> sites = {{0, 0, 0, std::uint64_t{1} << 19}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 1, 0, 0}};

    // No energy reaches -1000, so the verdict alone would not tell which step refused the site.
    // The rejection counter and the two empty caches do.
    BindingGate strict(primers, set, c, GateRules{-1000, 0, 1}, 1, nullptr);
    EXPECT_FALSE(strict.passes(0, sites[0]));
    EXPECT_EQ(strict.counts().rejected_positions, 1u);
    EXPECT_EQ(strict.workers[0].cache.size(), 0u);  // refused before any energy
    EXPECT_EQ(strict.cache->size(), 0u);

    BindingGate loose(primers, set, c, GateRules{0, 0, 1}, 1, nullptr);
    EXPECT_TRUE(loose.passes(0, sites[1]));
    EXPECT_EQ(loose.counts().simple_passes, 1u);
    EXPECT_EQ(loose.cache->size(), 0u);
    // The quick energy is remembered in the worker's own table; the shared cache holds results of
    // the full step only.
    EXPECT_EQ(loose.workers[0].cache.size(), 1u);
    EXPECT_TRUE(loose.passes(0, sites[2]));
    EXPECT_EQ(loose.workers[0].cache.size(), 1u);  // 32 bases: not memoised

    // More than 1024 variants: no full energy, so only the quick one can pass.
    const std::vector<std::uint8_t> p = codes(std::string("NNNNNN") + text.substr(6, 14));
    const double q = bound_energy(p, codes(masked.substr(0, 20)), c);
    // With no penalty the threshold equals the quick energy exactly, so this also checks that
    // equality passes. Lowering the cutoff by 0.01 leaves the decision to the full energy, which
    // does not exist.
    BindingGate just(primers, set, c, GateRules{q, 0, 1}, 1, nullptr);
    EXPECT_TRUE(just.passes(0, sites[3]));
    BindingGate below(primers, set, c, GateRules{q - 0.01, 0, 1}, 1, nullptr);
    EXPECT_FALSE(below.passes(0, sites[3]));
    EXPECT_EQ(below.counts().energies_computed, 1u);
    double stored = 0;
    // The worker's key still holds the pair it looked up last. NaN is stored for a pair without a
    // full energy, so a later lookup finds that answer instead of trying again.
    ASSERT_TRUE(below.cache->find(below.workers[0].key, stored));
    EXPECT_TRUE(std::isnan(stored));
}

TEST(SearchGate, SimpleCache) {
    using Cache = BindingGate::SimpleCache;
    auto key = [](std::uint32_t i) {
        Cache::Key k{};
        k.primer[0] = i;
        k.site[3] = i * 7u;
        k.length = 20;
        return k;
    };
    Cache cache;
    double e = 0;
    EXPECT_FALSE(cache.find(key(1), e));
    // The table takes no slots until the first put, so a find has to cope with having none.
    EXPECT_EQ(cache.slot_count(), 0u);
    cache.put(key(1), -3.5);
    EXPECT_EQ(cache.slot_count(), 256u);
    ASSERT_TRUE(cache.find(key(1), e));
    EXPECT_EQ(e, -3.5);
    cache.put(key(1), -4.5);  // same key: new energy, no new entry
    EXPECT_EQ(cache.size(), 1u);
    for (std::uint32_t i = 2; i <= 1000; ++i) cache.put(key(i), -static_cast<double>(i));
    EXPECT_EQ(cache.size(), 1000u);
    // At most half of the slots may be in use: 1000 entries need at least 2000 slots, so the table
    // has grown from its first 256.
    EXPECT_GE(cache.slot_count(), 2 * cache.size());
    for (std::uint32_t i = 2; i <= 1000; i += 37) {
        ASSERT_TRUE(cache.find(key(i), e));
        EXPECT_EQ(e, -static_cast<double>(i));
    }
    // Same primer and site words as a stored key, but another length, which has to count as part
    // of the key.
    Cache::Key other = key(5);
    other.length = 21;
    EXPECT_FALSE(cache.find(other, e));
    // A full table is emptied by the next put, which then holds only its key.
    for (std::uint32_t i = 1001; i <= Cache::entry_limit; ++i) cache.put(key(i), 0);
    EXPECT_EQ(cache.size(), Cache::entry_limit);
    // Keys 1 to entry_limit are in the table, so key 0 is new.
    cache.put(key(0), 1);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.find(key(5), e));
    EXPECT_TRUE(cache.find(key(0), e));
}

TEST(SearchGate, EnergyCacheShards) {
    EnergyCache cache;
    double e = 0;
    EXPECT_FALSE(cache.find("abc", e));
    EXPECT_TRUE(cache.put("abc", -2));
    EXPECT_FALSE(cache.put("abc", -3));  // the first value stays
    ASSERT_TRUE(cache.find("abc", e));
    EXPECT_EQ(e, -2);
    EXPECT_EQ(EnergyCache::part_of("abc"), std::hash<std::string>{}("abc") % 64);

    // Fill shard 0 to its limit; the next new key of that shard empties it.
    std::vector<std::string> keys;
    // Collects one key more than the shard can hold; the last one is kept back to trigger the
    // emptying.
    for (std::uint64_t i = 0; keys.size() <= EnergyCache::shard_limit; ++i) {
        std::string k = "k" + std::to_string(i);
        if (EnergyCache::part_of(k) == 0) keys.push_back(std::move(k));
    }
    // Counts the entry for "abc". The sums below rely on it lying outside shard 0, because
    // emptying one shard must leave the others as they were.
    const std::size_t others = cache.size();
    for (std::size_t i = 0; i < EnergyCache::shard_limit; ++i) ASSERT_TRUE(cache.put(keys[i], 1));
    EXPECT_EQ(cache.size(), others + EnergyCache::shard_limit);
    EXPECT_TRUE(cache.put(keys.back(), 2));
    EXPECT_EQ(cache.size(), others + 1);
    EXPECT_TRUE(cache.find(keys.back(), e));
    EXPECT_FALSE(cache.find(keys[0], e));
}

// Random finds and puts against a plain map per shard with the same emptying
// rule: keys of every length up to 130 bytes, pairs that differ only in their
// last byte, and enough keys of shard 0 that it is emptied several times.
TEST(SearchGate, EnergyCacheAgainstAMap) {
    EnergyCache cache;
    std::vector<std::unordered_map<std::string, double>> model(EnergyCache::shard_count);
    std::mt19937_64 rng(41);
    std::vector<std::string> keys;
    const auto random_key = [&] {
        std::string k(rng() % 131, '\0');
        // Bytes from 1 to 15 leave bit 4 clear. Flipping that bit in the last byte below gives a
        // partner key that cannot equal any key drawn here.
        for (char& ch : k) ch = static_cast<char>(1 + rng() % 15);
        return k;
    };
    for (int i = 0; i < 4000; ++i) {
        std::string k = random_key();
        keys.push_back(k);
        if (!k.empty()) {
            k.back() = static_cast<char>(k.back() ^ 16);
            keys.push_back(std::move(k));
        }
    }
    // Twice the limit of keys for one shard, so random puts fill it again after each emptying.
    for (std::size_t zero = 0; zero < 2 * EnergyCache::shard_limit;) {
        std::string k = random_key();
        if (EnergyCache::part_of(k) != 0) continue;
        keys.push_back(std::move(k));
        ++zero;
    }
    int emptied = 0;
    for (int op = 0; op < 300000; ++op) {
        const std::string& k = keys[rng() % keys.size()];
        // The model picks its map with the cache's own part_of, so both empty the same group of
        // keys at the same time.
        std::unordered_map<std::string, double>& m = model[EnergyCache::part_of(k)];
        double got = 0;
        const bool found = cache.find(k, got);
        const auto it = m.find(k);
        ASSERT_EQ(found, it != m.end()) << "op " << op;
        if (found) {
            if (std::isnan(it->second)) {
                ASSERT_TRUE(std::isnan(got));
            } else {
                ASSERT_EQ(got, it->second);
            }
        }
        // Puts after every miss and after about a quarter of the hits, so that put is also tried
        // on keys already present, where the first value has to stay.
        if (!found || rng() % 4 == 0) {
            const double v = op % 5 == 0 ? std::nan("") : static_cast<double>(op);
            // A full shard is emptied before the key is looked at, even if it holds that key. Such
            // a put then adds the key anew and returns true.
            if (m.size() >= EnergyCache::shard_limit) {
                m.clear();
                // Compares addresses, so only emptyings of shard 0 are counted.
                emptied += &m == &model[0];
            }
            ASSERT_EQ(cache.put(k, v), m.emplace(k, v).second) << "op " << op;
        }
    }
    std::size_t total = 0;
    for (const auto& m : model) total += m.size();
    EXPECT_EQ(cache.size(), total);
    EXPECT_GT(emptied, 1);
}

// One cache, many workers finding and putting the same keys at once.
TEST(SearchGateThreaded, SharedCacheUnderContention) {
    EnergyCache cache;
    ThreadPool pool(8);
    // Each of the 2000 keys is requested 8 times.
    std::vector<std::uint8_t> added(8 * 2000);
    pool.parallel_for(added.size(), 13, [&](const Chunk& chunk) {
        for (std::uint64_t i = chunk.begin; i < chunk.end; ++i) {
            const std::string key = "key " + std::to_string(i % 2000);
            double e = 0;
            // The find and the put are separate steps, so several workers can miss the same key.
            // Only the put that really adds it may return true, which makes the sum below exact.
            if (!cache.find(key, e)) added[i] = cache.put(key, static_cast<double>(i % 2000));
        }
    }, Control{});
    std::size_t total = 0;
    for (std::uint8_t a : added) total += a;
    EXPECT_EQ(total, 2000u);  // each key added exactly once
    EXPECT_EQ(cache.size(), 2000u);
}

TEST(SearchGate, GateEnergies) {
    const ThermoConditions c = thermo_test::standard_conditions();
    const std::string long_a(61, 'A');
    const std::vector<std::string> primers = {"GGCGCATCGGATCCGTAGC", std::string("NNNNNN") + "ATCGGATCCGTAGC", long_a,
                                              long_a};
    // Site 0 differs from its primer in one base, T for A at position 10, and has both energies.
    // The last site shares no base with its primer.
    const std::vector<std::string> sites = {"GGCGCATCGGTTCCGTAGC", "NNNNNNATCGGATCCGTAGC", long_a,
                                            std::string(61, 'C')};
    std::vector<BindingPair> pairs;
    for (std::size_t i = 0; i < primers.size(); ++i) pairs.push_back({primers[i], sites[i]});
    ThreadPool pool(2);
    const std::vector<double> e = gate_energies(pairs, c, pool, Control{});
    ASSERT_EQ(e.size(), 4u);
    const double q0 = bound_energy(codes(primers[0]), codes(sites[0]), c);
    EXPECT_EQ(e[0], std::min(q0, *binding_energy(codes(primers[0]), codes(sites[0]), c)));
    // No full energy (too many variants, too long): the quick one stands alone.
    EXPECT_EQ(e[1], bound_energy(codes(primers[1]), codes(sites[1]), c));
    EXPECT_EQ(e[2], bound_energy(codes(long_a), codes(long_a), c));
    EXPECT_TRUE(std::isnan(e[3]));  // neither: no pair at all
    // One unreadable letter in the second pair makes the whole call throw, although the first pair
    // is valid.
    const std::vector<BindingPair> bad = {{"ACGT", "ACGT"}, {"ACGT", "ACXT"}};
    EXPECT_THROW(gate_energies(bad, c, pool, Control{}), InvalidSequence);
}
