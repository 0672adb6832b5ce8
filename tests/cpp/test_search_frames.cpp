// The genetic code, reading-frame detection and the amino-acid rule of coding
// templates, against a brute-force reference that enumerates every concrete
// base choice, and the site filter built from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "r/coding_filter.hpp"
#include "search/reading_frames.hpp"
#include "search_support.hpp"
#include "shared_data.hpp"

using namespace keldra;

namespace {

// NCBI translation table 1 as published, codons in the order TCAG x TCAG x TCAG.
constexpr std::string_view ncbi_standard = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG";

std::map<std::string, char> codon_table() {
    std::map<std::string, char> out;
    const std::string order = "TCAG";
    for (int i = 0; i < 64; ++i) out[{order[i / 16], order[i / 4 % 4], order[i % 4]}] = ncbi_standard[i];
    return out;
}

std::vector<std::uint8_t> codes(const std::string& text) { return base_masks(text, "t"); }

std::string bases_of(char letter) {
    std::string out;
    for (int b = 0; b < 4; ++b)
        if (base_mask(letter) >> b & 1) out.push_back("ACGT"[b]);
    return out;
}

std::string intersection(char a, char b) {
    std::string out;
    for (char x : bases_of(a))
        if (bases_of(b).find(x) != std::string::npos) out.push_back(x);
    return out;
}

// The rule on the coding strand itself: `primer` lies on `coding` at `start`.
// Every concrete primer choice is tried against every concrete template choice.
bool reference_keeps(const std::string& coding, const std::string& primer, std::int64_t start, const Coding& rule) {
    static const std::map<std::string, char> table = codon_table();
    const auto length = static_cast<std::int64_t>(coding.size());
    const auto n = static_cast<std::int64_t>(primer.size());
    std::vector<std::int64_t> mismatched;
    for (std::int64_t j = 0; j < n; ++j)
        if (intersection(primer[j], coding[start + j]).empty()) mismatched.push_back(start + j);
    if (mismatched.empty() || rule.mode == 0) return true;
    if (rule.mode == 1) return false;
    for (std::int64_t x : mismatched) {
        if (x < static_cast<std::int64_t>(rule.start)) continue;
        std::int64_t offset = (x - rule.frame) % 3;
        if (offset < 0) offset += 3;
        const std::int64_t c = x - offset;
        std::string template_sets[3], primer_sets[3];
        bool covered[3];
        for (int k = 0; k < 3; ++k) {
            const std::int64_t pos = c + k;
            template_sets[k] = pos < 0 || pos >= length ? "ACGT" : bases_of(coding[pos]);
            covered[k] = pos >= start && pos < start + n;
            if (covered[k]) {
                const char p = primer[pos - start];
                primer_sets[k] = intersection(p, coding[pos]).empty() ? bases_of(p) : intersection(p, coding[pos]);
            } else {
                primer_sets[k] = "-";
            }
        }
        bool kept = false;
        for (char p0 : primer_sets[0])
            for (char p1 : primer_sets[1])
                for (char p2 : primer_sets[2]) {
                    const char chosen[3] = {p0, p1, p2};
                    bool every = true;
                    for (char t0 : template_sets[0])
                        for (char t1 : template_sets[1])
                            for (char t2 : template_sets[2]) {
                                const std::string tc = {t0, t1, t2};
                                std::string pc = tc;
                                for (int k = 0; k < 3; ++k)
                                    if (covered[k]) pc[k] = chosen[k];
                                if (table.at(tc) != table.at(pc)) every = false;
                            }
                    if (every) kept = true;
                }
        if (!kept) return false;
    }
    return true;
}

std::string revcomp(const std::string& s) { return reverse_complement(s, "s"); }

Match site_of(const Template& t, const Primer& p, std::uint32_t start) {
    Match m{0, 0, start, 0};
    for (std::uint64_t i = 0; i < p.length; ++i)
        if ((p.at(i) & t.at(start + i)) == 0) m.mismatch_mask |= std::uint64_t{1} << i;
    return m;
}

} // namespace

TEST(SearchFrames, GeneticCodeIsTheStandardTable) {
    const std::map<std::string, char> table = codon_table();
    for (unsigned x = 0; x < 4; ++x)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned z = 0; z < 4; ++z)
                EXPECT_EQ(amino_acid(x, y, z), table.at({"ACGT"[x], "ACGT"[y], "ACGT"[z]}));
    EXPECT_EQ(amino_acid(0, 3, 2), 'M');
    EXPECT_EQ(amino_acid(3, 2, 2), 'W');
}

TEST(SearchFrames, DetectFrame) {
    const struct {
        const char* text;
        int frame;  // -1: none
    } cases[] = {
        {"TAGGTAAC", 2},
        {"TTAACTAAC", 0},   // the last codon ends at the last base and is not examined
        {"ATGAAATAA", -1},  // frames 0 and 2 free of stops
        {"", -1},
        {"TAG", -1},
        {"TRAGTAAC", 2},    // TRA stands only for stops, like TAG
        {"TNAGTAAC", -1},   // TNA may be TTA, L: frames 0 and 2 are free
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::uint8_t> got = detect_frame(codes(c.text));
        if (c.frame < 0)
            EXPECT_FALSE(got.has_value()) << int(*got);
        else
            EXPECT_EQ(got, std::optional<std::uint8_t>(static_cast<std::uint8_t>(c.frame)));
    }
    // A codon is a stop only when every combination is one.
    EXPECT_TRUE(stop_codons[8 * 256 + base_mask('R') * 16 + 1]);   // TRA: TAA, TGA
    EXPECT_FALSE(stop_codons[8 * 256 + base_mask('N') * 16 + 1]);  // TNA: TTA is L
    EXPECT_FALSE(stop_codons[8 * 256 + 1 * 16 + base_mask('N')]);  // TAN: TAC is Y
}

// Real genes without their stop codon have no stop in frame 0, so a frame
// that detection singles out can only be frame 0. A few records are not such
// genes (rRNA, the frameshifted prfB, clipped ends); they are the ones whose
// length is not whole codons or whose last codon is not a stop.
TEST(SearchFrames, DetectFrameOnRealGenes) {
    const auto genes = fixtures::shared_fasta("ecoli-cds.fa");
    if (genes.empty()) GTEST_SKIP() << "ecoli-cds.fa is not there";
    const std::set<std::string> stops = {"TAA", "TAG", "TGA"};
    std::size_t judged = 0, framed = 0;
    for (const auto& gene : genes) {
        const std::string& text = gene.sequence;
        if (text.size() < 6 || text.size() % 3 != 0 || stops.count(text.substr(text.size() - 3)) == 0) continue;
        ++judged;
        const std::optional<std::uint8_t> frame = detect_frame(codes(text.substr(0, text.size() - 3)));
        if (!frame) continue;
        EXPECT_EQ(*frame, 0) << gene.name;
        ++framed;
    }
    std::printf("[ frames   ] %zu of %zu whole genes (%zu records) get a frame\n", framed, judged, genes.size());
    EXPECT_GT(judged, genes.size() * 9 / 10);
    EXPECT_GT(framed, judged / 2);
}

// The cases a reader can check by hand, forward and from the minus strand.
TEST(SearchFrames, KeepsAminoAcidsByHand) {
    const std::string forward = "ATGAAAGGGTTT";  // M K G F
    const struct {
        const char* primer;
        std::uint32_t start;
        Coding coding;
        bool kept;
    } cases[] = {
        {"AAGGGG", 3, {2, 0, 0}, true},    // AAA read as AAG: K either way
        {"AGAGGG", 3, {2, 0, 0}, false},   // AAA read as AGA: R
        {"AAGGGG", 3, {1, 0, 0}, false},   // mode 1 takes no mismatch
        {"AGAGGG", 3, {2, 6, 0}, true},    // the mismatch lies before the coding start
        {"AGAGGG", 3, {0, 0, 0}, true},    // mode 0 ignores the protein
        {"AAAGGG", 3, {1, 0, 0}, true},    // an exact site passes every mode
        {"AARGGG", 3, {2, 0, 0}, true},    // R pairs with the A; no mismatch
        {"AAKGGG", 3, {2, 0, 0}, true},    // K (G or T): AAG is K, AAT would be N, G can be chosen
        {"AAYGGG", 3, {2, 0, 0}, false},   // Y (C or T): AAC and AAT are N
        {"AAGGGG", 3, {2, 0, 2}, false},   // frame 2: AGG (R) read as GGG (G)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.primer) + " mode " + std::to_string(c.coding.mode) + " frame " +
                     std::to_string(c.coding.frame));
        const Template t(forward, "t", Region{0, 12});
        const Primer p(c.primer, "p");
        EXPECT_EQ(keeps_amino_acids(t, p, site_of(t, p, c.start), c.coding, false), c.kept);
        // The same site from the minus strand.
        const Template minus(revcomp(forward), "m", Region{0, 12});
        const Primer rp(revcomp(c.primer), "rp");
        const auto start = static_cast<std::uint32_t>(12 - c.start - p.length);
        EXPECT_EQ(keeps_amino_acids(minus, rp, site_of(minus, rp, start), c.coding, true), c.kept);
    }
    // The minus-strand example as it is usually written.
    const Template minus("AAACCCTTTCAT", "m", Region{0, 12});
    const Primer p("CCCCTT", "p");
    EXPECT_TRUE(keeps_amino_acids(minus, p, site_of(minus, p, 3), Coding{2, 0, 0}, true));
}

// Random coding templates with IUPAC codes, both strands, every mode, coding
// starts before and inside the site and all frames, against the reference.
TEST(SearchFrames, KeepsAminoAcidsMatchesTheReference) {
    std::mt19937_64 rng(1106);
    const std::string letters = "ACGTACGTACGTACGTACGTACGTMRWSYKVHDBN";
    std::size_t kept = 0, refused = 0;
    for (int round = 0; round < 6000; ++round) {
        const std::uint64_t length = 6 + rng() % 60;
        std::string coding;
        for (std::uint64_t i = 0; i < length; ++i) coding.push_back(letters[rng() % (rng() % 4 == 0 ? letters.size() : 4)]);
        const std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(length, 30);
        const std::uint64_t start = rng() % (length - n + 1);
        std::string primer = coding.substr(start, n);
        for (std::uint64_t k = rng() % 4; k > 0; --k) primer[rng() % n] = letters[rng() % letters.size()];
        // Mismatches that keep the codon need a base that differs from the
        // template at its third position more often than chance gives.
        if (rng() % 2 == 0) primer[rng() % n] = "ACGT"[rng() % 4];
        const Coding rule{static_cast<std::uint8_t>(rng() % 3),
                          rng() % 3 == 0 ? 0 : start + rng() % (n + 2), static_cast<std::uint8_t>(rng() % 3)};
        const bool reverse = rng() % 2 == 1;
        const bool expected = reference_keeps(coding, primer, static_cast<std::int64_t>(start), rule);

        const std::string given = reverse ? revcomp(coding) : coding;
        const std::string given_primer = reverse ? revcomp(primer) : primer;
        const auto given_start = static_cast<std::uint32_t>(reverse ? length - start - n : start);
        const Template t(given, "t", Region{0, length});
        const Primer p(given_primer, "p");
        const Match m = site_of(t, p, given_start);
        ASSERT_EQ(keeps_amino_acids(t, p, m, rule, reverse), expected)
            << "coding " << coding << " primer " << primer << " at " << start << " mode " << int(rule.mode)
            << " start " << rule.start << " frame " << int(rule.frame) << (reverse ? " reverse" : "");
        if (m.mismatch_mask != 0 && rule.mode == 2) (expected ? kept : refused) += 1;
    }
    // Both verdicts were reached by the rule itself, not only by mode or exactness.
    EXPECT_GT(kept, 200u);
    EXPECT_GT(refused, 200u);
}

TEST(SearchFrames, CodingFilter) {
    const std::vector<Template> templates = {Template("CCCATGAAAGGGTTTCCC", "t", Region{3, 15})};
    const TemplateSet set(templates, nullptr, Control{});
    const std::vector<Primer> primers = {Primer("AGAGGG", "changes"), Primer("AAGGGG", "keeps"),
                                         Primer("CCCAAG", "outside")};
    const std::vector<Coding> none;
    EXPECT_FALSE(static_cast<bool>(r::coding_filter(primers, set, none, RegionRule::within, false)));

    const std::vector<Coding> codings = {Coding{2, 3, 0}};
    const SiteFilter filter = r::coding_filter(primers, set, codings, RegionRule::within, false);
    ASSERT_TRUE(static_cast<bool>(filter));
    EXPECT_FALSE(filter(0, site_of(set.templates[0], primers[0], 6)));
    EXPECT_TRUE(filter(0, site_of(set.templates[0], primers[1], 6)));
    EXPECT_TRUE(filter(3, Match{0, 0, 6, 0}));  // exact sites are not looked at
    // Start 0 is outside the region's start range [3, 10): not judged by the protein.
    const Match outside = site_of(set.templates[0], primers[0], 0);
    ASSERT_NE(outside.mismatch_mask, 0u);
    EXPECT_TRUE(filter(0, outside));
    EXPECT_THROW(filter(0, Match{0, 1, 6, 1}), std::out_of_range);
}
