// The engine, its front end and the operations over IUPAC variants give the
// same bits as before on a broad, seeded set of inputs: every output is
// written as text (doubles by their bit patterns) and each group is reduced
// to one digest. A change of the engine that leaves a digest unchanged
// changed no result.
//
// KELDRA_THERMO_RECORD=path also writes every line to the file, for a diff
// between two builds; KELDRA_THERMO_RECORD_FULL=1 adds every primer the
// benchmarks time (that set has no committed digest and is compared by file).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.hpp"
#include "core/thread_pool.hpp"
#include "thermo/dimers.hpp"
#include "thermo/duplex.hpp"
#include "thermo/hairpins.hpp"
#include "thermo/melting.hpp"
#include "thermo/thal.hpp"
#include "thermo_strands.hpp"

using keldra::ThermoConditions;
using thermo_test::random_strand;
using thermo_test::reverse_complement;

namespace {

// The lines of one group of outputs and their 64-bit FNV-1a digest.
class Record {
public:
    // The stream is borrowed and must outlive the record; null means hashing only. Several records
    // can share one stream while each keeps its own digest.
    explicit Record(std::ostream* file) : file_(file) {}

    // The newline is hashed too, so the split into lines counts: "ab" then "c" gives another
    // digest than "a" then "bc". Order counts as well, and nothing here is locked, so lines must
    // come in a fixed sequence from one thread.
    void line(const std::string& text) {
        for (char c : text) mix(static_cast<unsigned char>(c));
        mix('\n');
        ++lines_;
        if (file_ != nullptr) *file_ << text << '\n';
    }
    std::uint64_t digest() const { return hash_; }
    std::size_t lines() const { return lines_; }

private:
    // Xor first, then multiply by the 64-bit FNV prime, the product wrapping modulo 2^64. Swapping
    // the two steps would be FNV-1 and give other digests.
    void mix(unsigned char c) {
        hash_ ^= c;
        hash_ *= 1099511628211ull;
    }
    std::ostream* file_;
    std::uint64_t hash_ = 14695981039346656037ull;
    std::size_t lines_ = 0;
};

// Sixteen hex digits with leading zeros, so 1.0 becomes 3ff0000000000000. This separates -0.0 from
// 0.0 and keeps a difference in the last place, which rounded decimals could hide.
std::string bits(double x) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    return text;
}

// An empty optional is recorded as a word, so a result that appears or disappears changes the
// digest just as a changed number does.
std::string bits(const std::optional<keldra::EnergyRecord>& r) {
    if (!r) return "none";
    return bits(r->free_energy) + " " + bits(r->enthalpy) + " " + bits(r->entropy) + " " +
           bits(r->melting_temperature);
}

// The result of a call, or the type-free text of what it threw.
std::string outcome(const std::function<std::string()>& call) {
    // A refusal is part of the record: the message text is hashed, so rewording an error changes
    // the digest. Exceptions not derived from std::exception pass through.
    try {
        return call();
    } catch (const std::exception& e) {
        return std::string("threw ") + e.what();
    }
}

std::vector<ThermoConditions> condition_sets() {
    // Each set is a copy of the standard conditions with only the fields below changed. Callers
    // pick sets by index, so inserting or reordering changes what they record, and even a set
    // appended at the end adds lines to record_engine, which loops over them all.
    std::vector<ThermoConditions> all(7, thermo_test::standard_conditions());
    all[1].mono = 0;  // divalent cations only
    all[1].div = 2;
    all[1].dntp = 0.8;
    all[2].mono = 1000;  // no divalent cations, more strand, cooler
    all[2].div = 0;
    all[2].dntp = 0;
    all[2].oligo = 250;
    all[2].temperature = 298.15;
    all[3].temperature = 330;
    all[4].max_loop = 2;
    all[5].max_loop = 7;
    all[6].mono = 10;  // little salt, little strand, hot
    all[6].div = 10;
    all[6].dntp = 0;
    all[6].oligo = 1;
    all[6].temperature = 350;
    return all;
}

// Random, complementary, damaged, self-complementary partners; with N,
// other letters and lower case.
std::vector<std::pair<std::string, std::string>> strand_pairs(unsigned seed) {
    // One generator feeds all strands in sequence, so an extra draw anywhere shifts every later
    // strand. The output of mt19937 is fixed by the C++ standard; a library distribution in place
    // of the plain modulo draws below could give other strands on another implementation.
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, std::string>> out;
    // Eight pairs for each of 16 lengths make 128; the expected line counts in the test rest on
    // this number.
    for (int length : {1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 25, 30, 36, 45, 60}) {
        const std::string s = random_strand(rng, length);
        out.push_back({s, random_strand(rng, length)});
        out.push_back({s, reverse_complement(s)});
        out.push_back({s, thermo_test::damaged_partner(rng, s, 1 + length / 8)});
        out.push_back({s, thermo_test::damaged_partner(rng, s, 2)});
        // A half followed by its reverse complement is its own reverse complement, so the strand
        // can pair with a copy of itself. Its length is even: 5 gives a half of 3 and a strand of
        // 6.
        const std::string half = random_strand(rng, (length + 1) / 2);
        const std::string self = half + reverse_complement(half);
        out.push_back({self, self});
        std::string with_n = s;
        // Only the first strand gets the N; the partner is still the complement of the unchanged
        // s, so the two differ from a full match at this one position.
        with_n[rng() % with_n.size()] = 'N';
        out.push_back({with_n, reverse_complement(s)});
        std::string lower = reverse_complement(s);
        for (char& c : lower)
            if (rng() % 3 == 0) c = static_cast<char>(c - 'A' + 'a');
        out.push_back({s, lower});
        // The foreign characters go into the middle: ACGT becomes ACX1-GT.
        out.push_back({s.substr(0, (length + 1) / 2) + "X1-" + s.substr((length + 1) / 2), reverse_complement(s)});
    }
    return out;
}

void engine_call(Record& r, const std::string& tag, const char* first, const char* second, const AlignmentArgs* args,
                 int mode) {
    // The result is zeroed and free_energy then set to NaN, so a path through thal that never
    // writes it shows as NaN bits and not as a plausible zero.
    AlignmentResult result{};
    result.free_energy = std::nan("");
    thal(first, second, args, mode, &result);
    std::string text = tag + " [" + result.message + "] " + bits(result.melting_temperature) + " " +
                       bits(result.free_energy) + " " + bits(result.entropy) + " " + bits(result.enthalpy) + " " +
                       std::to_string(result.end_first) + " " + std::to_string(result.end_second);
    // The drawing is heap memory handed to the caller. It is copied into the text before std::free
    // releases it, so the engine has to allocate it with malloc or a relative, not with new.
    if (result.drawing != nullptr) {
        text += " {" + std::string(result.drawing) + "}";
        std::free(result.drawing);
    }
    r.line(text);
}

void record_engine(Record& r) {
    const std::vector<ThermoConditions> conditions = condition_sets();
    const auto pairs = strand_pairs(101);
    for (std::size_t c = 0; c < conditions.size(); ++c)
        for (int type = 1; type <= 4; ++type) {
            const AlignmentArgs args = thermo_test::arguments(type, conditions[c]);
            for (std::size_t k = 0; k < pairs.size(); ++k)
                for (int mode : {0, 4}) {
                    // Mode 4 runs for sets 0 and 4 only: 7 * 4 * 128 = 3584 calls in mode 0 and 2
                    // * 4 * 128 = 1024 in mode 4, together 4608 lines.
                    if (mode == 4 && c != 0 && c != 4) continue;
                    const std::string tag = "engine c" + std::to_string(c) + " t" + std::to_string(type) + " m" +
                                            std::to_string(mode) + " " + pairs[k].first + "/" + pairs[k].second;
                    engine_call(r, tag, pairs[k].first.c_str(), pairs[k].second.c_str(), &args, mode);
                }
        }
    // Long strands in both orders, and refused inputs.
    std::mt19937 rng(7);
    const std::string p20 = random_strand(rng, 20);
    std::vector<std::pair<std::string, std::string>> long_pairs;
    for (int length : {61, 200, 1000}) {
        std::string t = random_strand(rng, length);
        // Twenty letters replace twenty, so the length stays as asked. For length 61 the site
        // covers positions 20 to 39.
        t.replace(length / 3, 20, reverse_complement(p20));  // a site to find
        long_pairs.push_back({p20, t});
        long_pairs.push_back({reverse_complement(t), p20});
    }
    // A braced list evaluates its elements from left to right, so the two draws have a fixed
    // order. As arguments of an ordinary call, such as std::make_pair, their order would be up to
    // the compiler.
    long_pairs.push_back({random_strand(rng, 61), random_strand(rng, 61)});
    long_pairs.push_back({random_strand(rng, 61), random_strand(rng, 20)});
    long_pairs.push_back({"", "ACGT"});
    long_pairs.push_back({"ACGT", ""});
    long_pairs.push_back({random_strand(rng, 20), random_strand(rng, 10001)});
    long_pairs.push_back({random_strand(rng, 10001), random_strand(rng, 20)});
    // Types 0 and 5 lie just outside the 1 to 4 used above. Six types, two condition sets and
    // twelve pairs give 144 lines.
    for (int type = 0; type <= 5; ++type)
        for (std::size_t c : {0, 4})
            for (const auto& [first, second] : long_pairs) {
                const AlignmentArgs args = thermo_test::arguments(type, conditions[c]);
                // The tag keeps 40 letters of each strand beside the full lengths. The strands
                // follow from the fixed seed, so a line can still be reproduced, and the
                // 10001-letter strands do not swell the file.
                const std::string tag = "long c" + std::to_string(c) + " t" + std::to_string(type) + " " +
                                        std::to_string(first.size()) + "/" + std::to_string(second.size()) + " " +
                                        first.substr(0, 40) + "/" + second.substr(0, 40);
                engine_call(r, tag, first.c_str(), second.c_str(), &args, type == 1 ? 4 : 0);
            }
    const AlignmentArgs standard = thermo_test::arguments(1);
    AlignmentArgs no_salt = standard;
    no_salt.monovalent = 0;
    no_salt.divalent = 0;
    // These go straight to the engine without an outcome around them, so it has to report through
    // the result and return. The message it leaves there is part of the line.
    engine_call(r, "null first", nullptr, "ACGT", &standard, 0);
    engine_call(r, "null second", "ACGT", nullptr, &standard, 0);
    engine_call(r, "null args", "ACGT", "ACGT", nullptr, 0);
    engine_call(r, "no salt", "ACGT", "ACGT", &no_salt, 0);
}

void record_front_end(Record& r) {
    const std::vector<ThermoConditions> conditions = condition_sets();
    const auto pairs = strand_pairs(202);
    // Three sets, 128 pairs and six calls for each pair make 2304 lines; the ten single calls
    // further down bring the group to 2314.
    for (std::size_t c : {0, 1, 5})
        for (const auto& [first, second] : pairs) {
            const ThermoConditions& cc = conditions[c];
            const std::string tag = "c" + std::to_string(c) + " " + first + "/" + second;
            for (keldra::Alignment a : {keldra::Alignment::any, keldra::Alignment::first_end,
                                        keldra::Alignment::second_end})
                r.line("duplex " + std::to_string(static_cast<int>(a)) + " " + tag + " " +
                       outcome([&] { return bits(keldra::duplex(first, second, cc, a)); }));
            r.line("hairpin " + tag + " " + outcome([&] { return bits(keldra::hairpin(first, cc)); }));
            r.line("duplex_drawn " + tag + " " + outcome([&] {
                       const auto d = keldra::duplex_drawn(first, second, cc);
                       return d ? bits(d->energies) + " {" + d->structure + "}" : std::string("none");
                   }));
            // The drawn fold takes the second strand where the plain hairpin takes the first, so
            // the partners, some partly in lower case, are folded too.
            r.line("hairpin_drawn " + tag + " " + outcome([&] {
                       const auto d = keldra::hairpin_drawn(second, cc);
                       return d ? bits(d->energies) + " {" + d->structure + "}" : std::string("none");
                   }));
        }
    // Five copies of set 0, each spoiled in its own way. In bad[3] the fields act together: mono
    // is 0 and div equals dntp, so the difference of those two is zero as well.
    std::vector<ThermoConditions> bad(5, conditions[0]);
    bad[0].max_loop = 1;
    bad[1].max_loop = 31;
    bad[2].dntp = -1;
    bad[3].mono = 0;
    bad[3].div = 1.5;
    bad[3].dntp = 1.5;
    bad[4].oligo = 0;
    for (const ThermoConditions& c : bad)
        r.line("bad conditions " + outcome([&] { return bits(keldra::duplex("ACGTACGT", "ACGTACGT", c, {})); }));
    std::mt19937 rng(9);
    const std::string long1 = random_strand(rng, 61);
    const std::string long2 = random_strand(rng, 61);
    r.line("61/61 " + outcome([&] { return bits(keldra::duplex(long1, long2, conditions[0], {})); }));
    r.line("61/20 " + outcome([&] { return bits(keldra::duplex(long1, long2.substr(0, 20), conditions[0], {})); }));
    r.line("61 fold " + outcome([&] { return bits(keldra::hairpin(long1, conditions[0])); }));
    r.line("ACGU " + outcome([&] { return bits(keldra::duplex("ACGU", "ACGT", conditions[0], {})); }));
    r.line("empty " + outcome([&] { return bits(keldra::hairpin("", conditions[0])); }));
}

// Primers with IUPAC codes: none, a few, many N, lower case, too long,
// invalid letters, and repeats.
std::vector<std::string> iupac_primers(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    const std::string codes = "ACGTACGTACGTMRWSYKVHDBN";
    for (int k = 0; k < count; ++k) {
        // Lengths run from 4 to 43 letters.
        std::string s = random_strand(rng, 4 + static_cast<int>(rng() % 40));
        const int degenerate = static_cast<int>(rng() % 5);
        // At most four codes end up in the primer, since two draws can hit one position and 12 of
        // the 23 letters in codes are plain bases. The right side of the assignment is evaluated
        // first, so the code is drawn before the position; reversing that would change the
        // primers.
        for (int d = 0; d < degenerate; ++d) s[rng() % s.size()] = codes[rng() % codes.size()];
        out.push_back(s);
    }
    out.push_back("");
    // Five N stand for 4^5 = 1024 plain sequences, the six in the next primer for 4^6 = 4096.
    out.push_back("ACGTNNNNNACGTACGTACG");
    out.push_back("ACGTNNNNNNACGTACGTAC");
    out.push_back("acgtacgtagctagctagga");
    out.push_back(random_strand(rng, 60));
    out.push_back(random_strand(rng, 61));
    out.push_back(random_strand(rng, 62));
    // The two repeats come long after their originals, so each must get its own result in its own
    // place. With them the list has 120 + 9 = 129 primers.
    out.push_back(out[3]);
    out.push_back(out[0]);
    return out;
}

void record_operations(Record& melting, Record& hairpins, Record& dimers, Record& binding) {
    const std::vector<ThermoConditions> conditions = condition_sets();
    const std::vector<std::string> primers = iupac_primers(303, 120);
    // The views, and the queries made from them, point into primers, which is const and outlives
    // every call here. For the same reason with_bad gets its invalid entry before bad_views is
    // built.
    const std::vector<std::string_view> views(primers.begin(), primers.end());
    std::vector<std::string> with_bad = primers;
    with_bad[2] = "ACGX";
    const std::vector<std::string_view> bad_views(with_bad.begin(), with_bad.end());
    const keldra::Control control;
    // The thread count is part of each tag, so the two runs are not compared directly; the digest
    // pins both, in 2 * 4 * (129 + 1) = 1040 lines.
    for (unsigned threads : {1u, 4u}) {
        keldra::ThreadPool pool(threads);
        for (std::size_t c : {0, 1, 2, 4}) {
            const std::string tag = "th" + std::to_string(threads) + " c" + std::to_string(c) + " ";
            // One thread or four give the same results; the other operations
            // are recorded on four.
            const auto ranges = keldra::melting_temperatures(views, conditions[c], pool, control);
            for (std::size_t k = 0; k < ranges.size(); ++k)
                melting.line(tag + primers[k] + " " +
                             (ranges[k] ? bits(ranges[k]->lowest) + " " + bits(ranges[k]->highest) + " " +
                                              bits(ranges[k]->enthalpy) + " " + bits(ranges[k]->entropy)
                                        : std::string("none")));
            melting.line(tag + "bad " + outcome([&] {
                             keldra::melting_temperatures(bad_views, conditions[c], pool, control);
                             return std::string("none");
                         }));
            if (threads == 1) continue;

            std::vector<keldra::HairpinQuery> queries;
            // The second field varies within one batch, 330 for every third query and 310.15 for
            // the others, so a result computed with a neighbour's value can show up.
            for (std::size_t k = 0; k < views.size(); ++k) queries.push_back({views[k], k % 3 == 0 ? 330.0 : 310.15});
            for (bool drawn : {false, true}) {
                const auto folds = keldra::primer_hairpins(queries, conditions[c], drawn, pool, control);
                for (std::size_t k = 0; k < folds.size(); ++k)
                    hairpins.line(tag + std::to_string(drawn) + " " + primers[k] + " " +
                                  (folds[k] ? bits(folds[k]->free_energy) + " {" + folds[k]->structure + "}"
                                            : std::string("none")));
            }

            std::vector<keldra::DimerQuery> pairs;
            // Neighbours form 64 pairs, with the last primer left over; 20 primers paired with
            // themselves bring the batch to 84 queries.
            for (std::size_t k = 0; k + 1 < views.size(); k += 2) pairs.push_back({views[k], views[k + 1]});
            for (std::size_t k = 0; k < 20; ++k) pairs.push_back({views[k], views[k]});
            for (bool draw : {false, true})
                for (bool fixed : {false, true}) {
                    const std::string dtag = tag + std::to_string(draw) + std::to_string(fixed) + " ";
                    // The lambda writes a line for each pair and returns only a closing word. If
                    // the dimers call throws, no pair line is written and the message stands in
                    // for the word. A call thus leaves 85 lines or one, and the expected 1024
                    // equals 12 * 85 + 4 * 1.
                    const std::string all = outcome([&] {
                        const auto got = keldra::dimers(pairs, conditions[c], draw, pool, control, fixed);
                        for (std::size_t k = 0; k < got.size(); ++k)
                            dimers.line(dtag + std::string(pairs[k].first) + "/" + std::string(pairs[k].second) +
                                        " " +
                                        (got[k] ? bits(got[k]->free_energy) + " {" + got[k]->structure + "}"
                                                : std::string("none")));
                        return std::string("done");
                    });
                    dimers.line(dtag + all);
                }

            // Seeded inside the loop, so each condition set meets the same sites.
            std::mt19937 rng(404);
            std::vector<std::string> sites;
            for (std::size_t k = 0; k < views.size(); ++k) {
                std::string site = reverse_complement(std::string(views[k]));
                // For an N the condition stops before its draw, so the count of numbers used
                // depends on the letters. The replacement can be R, Y or N, or the same letter
                // again.
                for (char& s : site)
                    if (s == 'N' || rng() % 6 == 0) s = "ACGTRYN"[rng() % 7];
                sites.push_back(site);
            }
            std::vector<keldra::BindingPair> bind;
            // The sites are complete by now; a later push_back could move strings that the pairs
            // may refer to.
            for (std::size_t k = 0; k < views.size(); ++k) bind.push_back({views[k], sites[k]});
            // All energies of a batch share one line, and a throw replaces the whole of it, so
            // each condition set adds exactly one line.
            binding.line(tag + outcome([&] {
                             const std::vector<double> e = keldra::binding_energies(bind, conditions[c], pool, control);
                             std::string text;
                             for (double x : e) text += bits(x) + " ";
                             return text;
                         }));
        }
    }
}

// Every primer, pair and fold the benchmarks time, as they make them.
void record_benchmark_inputs(Record& r) {
    // No call here is wrapped in outcome, so an exception ends the test. The melting and dimer
    // results are dereferenced unchecked, so each of those inputs has to give a value.
    const ThermoConditions c = thermo_test::standard_conditions();
    for (int length : {18, 20, 25, 35, 60})
        for (bool complementary : {false, true}) {
            for (const auto& [s, t] : thermo_test::benchmark_pairs(length, complementary))
                r.line("bench duplex " + s + "/" + t + " " + bits(keldra::duplex(s, t, c, {})));
            for (const std::string& s : thermo_test::benchmark_folds(length, complementary))
                r.line("bench hairpin " + s + " " + bits(keldra::hairpin(s, c)));
        }
    std::mt19937 target_rng(17);
    const std::string primer = random_strand(target_rng, 20);
    for (int length : {1000, 10000}) {
        const std::string target = random_strand(target_rng, length);
        r.line("bench target " + std::to_string(length) + " " + bits(keldra::duplex(primer, target, c, {})) + " " +
               bits(keldra::duplex(target, primer, c, {})));
    }
    // The values fill ThermoConditions in the order its members are declared; reordering the
    // members could change the meaning of this line without an error.
    const ThermoConditions pcr{50, 1.5, 0.6, 50, 310.15, 30};
    keldra::ThreadPool pool(8);
    const keldra::Control control;
    for (unsigned seed : {1u, 16u}) {
        const std::vector<std::string> primers = thermo_test::distinct_primers(seed == 1 ? 100000 : 20000, seed);
        const std::vector<std::string_view> views(primers.begin(), primers.end());
        const auto ranges = keldra::melting_temperatures(views, pcr, pool, control);
        for (std::size_t k = 0; k < ranges.size(); ++k)
            r.line("bench melting " + primers[k] + " " + bits(ranges[k]->lowest) + " " + bits(ranges[k]->enthalpy) +
                   " " + bits(ranges[k]->entropy));
    }
    const std::vector<std::string> three_hundred = thermo_test::distinct_primers(300, 2);
    std::vector<keldra::DimerQuery> queries;
    // All 300 * 300 = 90000 ordered pairs, including each primer with itself.
    for (const std::string& a : three_hundred)
        for (const std::string& b : three_hundred) queries.push_back({a, b});
    const auto got = keldra::dimers(queries, pcr, false, pool, control, false);
    for (std::size_t k = 0; k < got.size(); ++k)
        r.line("bench dimer " + std::string(queries[k].first) + "/" + std::string(queries[k].second) + " " +
               bits(got[k]->free_energy));
}

} // namespace

TEST(ThermoRecord, EveryOutputKeepsItsBits) {
    const char* path = std::getenv("KELDRA_THERMO_RECORD");
    std::ofstream file;
    // One stream serves all records, so the file holds lines in the order they are made, with the
    // four operations interleaved by condition set. If the path cannot be opened, out stays null
    // and the test only hashes.
    if (path != nullptr) file.open(path);
    std::ostream* out = file.is_open() ? &file : nullptr;
    Record engine(out), front_end(out), melting(out), hairpins(out), dimers(out), binding(out);
    record_engine(engine);
    record_front_end(front_end);
    record_operations(melting, hairpins, dimers, binding);

    struct Expected {
        const char* name;
        const Record& record;
        std::size_t lines;
        std::uint64_t digest;
    };
    // Recorded with the engine as it was before its fast paths for
    // perfect helices and its reused work tables.
    const Expected expected[] = {
        {"engine", engine, 4756, 0x56a3c44a7d42da66ull},
        {"front end", front_end, 2314, 0x5c1880c02f1d4a74ull},
        {"melting", melting, 1040, 0x0fb1ba1b7075a5d1ull},
        {"hairpins", hairpins, 1032, 0x63192b51a0afc672ull},
        {"dimers", dimers, 1024, 0xedbb1df4aca9105cull},
        {"binding", binding, 4, 0xffd1c88da21b4b2cull},
    };
    for (const Expected& e : expected) {
        // The count tells missing or extra lines from changed values. EXPECT goes on to the other
        // groups after a failure, and the new digest is printed in hex as the table writes it.
        EXPECT_EQ(e.record.lines(), e.lines) << e.name;
        EXPECT_EQ(e.record.digest(), e.digest) << e.name << ": 0x" << std::hex << e.record.digest();
    }
    if (std::getenv("KELDRA_THERMO_RECORD_FULL") != nullptr) {
        Record bench(out);
        record_benchmark_inputs(bench);
        // Printed and not checked. The bench record shares the stream, so its lines follow the
        // others in the file.
        std::printf("benchmark inputs: %zu lines, digest %016llx\n", bench.lines(),
                    static_cast<unsigned long long>(bench.digest()));
    }
}
