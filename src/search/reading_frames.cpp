#include "search/reading_frames.hpp"

#include <bit>

namespace keldra {

std::optional<std::uint8_t> detect_frame(std::span<const std::uint8_t> codes) {
    const std::size_t length = codes.size();
    std::optional<std::uint8_t> found;
    for (std::uint8_t frame = 0; frame < 3; ++frame) {
        bool free = true;
        for (std::size_t p = frame; p + 3 < length; p += 3)
            if (stop_codons[codes[p] * 256u + codes[p + 1] * 16u + codes[p + 2]]) {
                free = false;
                break;
            }
        if (!free) continue;
        if (found) return std::nullopt;
        found = frame;
    }
    return found;
}

namespace {

// One codon position as the rule sees it: the template's code, and for a
// position under the primer the bases the primer may put there.
struct CodonPosition {
    std::uint8_t tmpl = 15;
    std::uint8_t primer = 0;  // 0 when the primer does not cover the position
};

// The bases a code stands for, lowest first.
struct Bases {
    std::uint8_t base[4];
    std::uint8_t count = 0;
    explicit Bases(std::uint8_t code) {
        for (std::uint8_t x = 0; x < 4; ++x)
            if (code >> x & 1u) base[count++] = x;
    }
};

// Whether one choice of primer bases keeps the amino acid for every choice of
// template bases. Covered positions take the primer's base in the primer's
// codon and the template's base in the template's.
bool codon_kept(const std::array<CodonPosition, 3>& codon) {
    const Bases t0(codon[0].tmpl), t1(codon[1].tmpl), t2(codon[2].tmpl);
    // An uncovered position follows the template, so one pass over it will do.
    const Bases q0(codon[0].primer ? codon[0].primer : 1), q1(codon[1].primer ? codon[1].primer : 1),
        q2(codon[2].primer ? codon[2].primer : 1);
    for (unsigned i0 = 0; i0 < q0.count; ++i0)
        for (unsigned i1 = 0; i1 < q1.count; ++i1)
            for (unsigned i2 = 0; i2 < q2.count; ++i2) {
                bool all = true;
                for (unsigned j0 = 0; j0 < t0.count && all; ++j0)
                    for (unsigned j1 = 0; j1 < t1.count && all; ++j1)
                        for (unsigned j2 = 0; j2 < t2.count && all; ++j2) {
                            const unsigned a0 = t0.base[j0], a1 = t1.base[j1], a2 = t2.base[j2];
                            const unsigned m0 = codon[0].primer ? q0.base[i0] : a0;
                            const unsigned m1 = codon[1].primer ? q1.base[i1] : a1;
                            const unsigned m2 = codon[2].primer ? q2.base[i2] : a2;
                            if (amino_acid(a0, a1, a2) != amino_acid(m0, m1, m2)) all = false;
                        }
                if (all) return true;
            }
    return false;
}

} // namespace

bool keeps_amino_acids(const Template& tmpl, const Primer& primer, const Match& site, const Coding& coding,
                       bool reverse) {
    if (site.mismatch_mask == 0 || coding.mode == 0) return true;
    if (coding.mode == 1) return false;
    const auto length = static_cast<std::int64_t>(tmpl.length);
    const auto n = static_cast<std::int64_t>(primer.length);
    const auto start = static_cast<std::int64_t>(site.start);
    // Coding position x and primer position i face each other.
    auto primer_position = [&](std::int64_t x) { return reverse ? length - start - 1 - x : x - start; };
    auto template_code = [&](std::int64_t x) -> std::uint8_t {
        if (x < 0 || x >= length) return 15;
        return reverse ? complement_code(tmpl.at(static_cast<std::uint64_t>(length - 1 - x)))
                       : tmpl.at(static_cast<std::uint64_t>(x));
    };
    auto primer_code = [&](std::int64_t i) -> std::uint8_t {
        const std::uint8_t c = primer.at(static_cast<std::uint64_t>(i));
        return reverse ? complement_code(c) : c;
    };
    // The verdict does not depend on the order of the mismatches, so they
    // are taken from the mask rather than in coding order.
    for (std::uint64_t mask = site.mismatch_mask; mask != 0; mask &= mask - 1) {
        const auto i = static_cast<std::int64_t>(std::countr_zero(mask));
        const std::int64_t x = reverse ? length - start - 1 - i : start + i;
        if (x < static_cast<std::int64_t>(coding.start)) continue;
        const std::int64_t c = x - (((x - coding.frame) % 3) + 3) % 3;
        std::array<CodonPosition, 3> codon;
        for (std::int64_t k = 0; k < 3; ++k) {
            CodonPosition& pos = codon[static_cast<std::size_t>(k)];
            pos.tmpl = template_code(c + k);
            const std::int64_t j = primer_position(c + k);
            if (j < 0 || j >= n) continue;
            const std::uint8_t q = primer_code(j);
            pos.primer = (site.mismatch_mask >> j & 1u) ? q : static_cast<std::uint8_t>(q & pos.tmpl);
        }
        if (!codon_kept(codon)) return false;
    }
    return true;
}

} // namespace keldra
