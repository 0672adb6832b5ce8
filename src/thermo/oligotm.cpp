/*
 * Computes oligo melting temperatures and free energies by summing table entries over neighbouring
 * bases, and uses a GC-content formula for long texts. The exported functions check their
 * arguments and hand over to internal helpers, which signal failure by an empty optional or the
 * failed result. Letters first become small indices that address the tables directly, so reading
 * the oligo must succeed before any lookup. Apart from constant tables there is no shared state.
 */
#include "thermo/strict_fp.hpp"
#include "thermo/oligotm.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keldra {
namespace {

constexpr std::size_t longest_oligo = 36;
// Starting value of results as well: a field that is not computed keeps the error value.
constexpr TmResult failed{oligotm_error, oligotm_error};

constexpr std::int8_t not_a_base = -1;
constexpr std::int8_t base_n = 4;

// The order matters twice: it matches the rows and columns of the energy tables, and it makes
// complementary bases sum to 3. Lower-case letters stay not_a_base.
constexpr std::array<std::int8_t, 256> make_base_index() {
    std::array<std::int8_t, 256> index{};
    index.fill(not_a_base);
    index['A'] = 0;
    index['C'] = 1;
    index['G'] = 2;
    index['T'] = 3;
    index['N'] = base_n;
    return index;
}
constexpr std::array<std::int8_t, 256> base_index = make_base_index();

// The cast keeps bytes above 127 from becoming negative indices where char is signed.
std::int8_t index_of(char letter) { return base_index[static_cast<unsigned char>(letter)]; }

// N is neither weak nor strong, so it brings no end term in the melting sums and does not count as
// GC.
bool is_weak(std::int8_t base) { return base == 0 || base == 3; }
bool is_strong(std::int8_t base) { return base == 1 || base == 2; }

bool valid_choice(int method) { return method >= 0 && method <= 2; }

// Length of seq, but reading no further than limit bytes: a text longer than
// any oligo is refused without being scanned to its end.
std::size_t bounded_length(const char* seq, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && seq[n] != '\0') ++n;
    return n;
}

// Base indices of an oligo of min_length to 36 accepted letters.
struct Oligo {
    std::array<std::int8_t, longest_oligo> base{};
    std::size_t length = 0;
};

std::optional<Oligo> read_oligo(const char* seq, std::size_t min_length) {
    if (seq == nullptr) return std::nullopt;
    Oligo oligo;
    // One byte more than the longest oligo is enough to tell 36 letters from too many: a text of
    // 37 or more yields 37 and is refused below.
    oligo.length = bounded_length(seq, longest_oligo + 1);
    if (oligo.length < min_length || oligo.length > longest_oligo) return std::nullopt;
    for (std::size_t i = 0; i < oligo.length; ++i) {
        oligo.base[i] = index_of(seq[i]);
        if (oligo.base[i] == not_a_base) return std::nullopt;
    }
    return oligo;
}

bool self_complementary(std::string_view seq) {
    const std::size_t n = seq.size();
    // In an odd length the middle base would have to pair with itself. An empty text passes and
    // counts as symmetric.
    if (n % 2 != 0) return false;
    for (std::size_t i = 0; i < n / 2; ++i) {
        const int a = index_of(seq[i]);
        const int b = index_of(seq[n - 1 - i]);
        // A-T and C-G are the only pairs of indices below N that sum to 3.
        if (a < 0 || b < 0 || a == base_n || b == base_n || a + b != 3) return false;
    }
    return true;
}

std::optional<double> monovalent_equivalent(double divalent, double dntp) {
    if (divalent < 0 || dntp < 0) return std::nullopt;
    if (divalent == 0) return 0.0;
    // The max keeps the root at 0 when dNTPs bind all the divalent ions. With 5 divalent and 1
    // dNTP the result is 120 * sqrt(4) = 240 mmol/L.
    return 120 * std::sqrt(std::max(divalent, dntp) - dntp);
}

// Filled by position in oligotm, so the field order must follow that parameter list; two swapped
// doubles would still compile.
struct Conditions {
    double dna_conc;
    double salt_conc;
    double divalent_conc;
    double dntp_conc;
    double dmso_conc;
    double dmso_fact;
    double formamide_conc;
    int tm_method;
    int salt_corrections;
    double annealing_temp;
};

// Percent bound of a two-state duplex at temperature t (K), x = 1 / (C K).
double percent_bound(double dH, double dS, double t, double c) {
    const double dG = dH - t * dS;
    const double k = std::exp(-dG / (1.987 * t));
    const double x = 1 / (c * k);
    // The result nears 100 as x goes to 0, and x = 1 gives 400 / (1 + 4 + 3) = 50, the melting
    // point.
    return 100 * 4 / (x + 4 + std::sqrt(x) * std::sqrt(x + 8));
}

// Owczarzy's magnesium correction of 1/Tm for the coefficients a, d and g.
double magnesium_term(double a, double d, double g, double fgc, double ln_mg, std::size_t length) {
    constexpr double b = -9.11e-6;
    constexpr double c = 6.26e-5;
    constexpr double e = -4.82e-4;
    constexpr double f = 5.25e-4;
    // The term is added to 1/Tm in 1/K, with ln_mg the natural log of mol/L. The length must be at
    // least 2, or the divisor is 0; nn_melting ensures this when it reads the oligo.
    return a + b * ln_mg + fgc * (c + d * ln_mg) +
           (e + f * ln_mg + g * (ln_mg * ln_mg)) / (2 * static_cast<double>(length - 1));
}

TmResult nn_melting(const char* seq, const Conditions& k) {
    if (!valid_choice(k.tm_method) || !valid_choice(k.salt_corrections)) return failed;
    // Two bases are the least that form a neighbour step.
    const std::optional<Oligo> read = read_oligo(seq, 2);
    if (!read) return failed;
    const Oligo& oligo = *read;
    const std::size_t length = oligo.length;
    const std::optional<double> equivalent = monovalent_equivalent(k.divalent_conc, k.dntp_conc);
    if (!equivalent) return failed;
    // Logarithms of the concentrations below need them positive.
    if (!(k.dna_conc > 0)) return failed;
    const double mon = k.salt_conc + *equivalent;
    // Correction 2 works on the monovalent salt itself and has its own branch for 0, while the
    // others take the logarithm of the combined value. The negated comparisons also refuse NaN.
    if (k.salt_corrections == 2 ? !(k.salt_conc >= 0) : !(mon > 0)) return failed;

    const bool sym = self_complementary(std::string_view(seq, length));
    const std::int8_t first = oligo.base[0];
    const std::int8_t last = oligo.base[length - 1];
    // Both sums are integers in the tables' negated units, so a positive ds or dh lowers the
    // entropy or enthalpy. The switch sets the initiation, symmetry and end terms; the loop after
    // it adds the steps.
    int ds = 0;
    int dh = 0;
    switch (k.tm_method) {
    case 0:
        ds = 108;
        break;
    case 1:
        ds = sym ? 14 : 0;
        // Both ends are charged separately, so a duplex with two weak ends pays the penalty twice.
        for (std::int8_t end : {first, last}) {
            if (is_weak(end)) {
                ds -= 41;
                dh -= 23;
            } else if (is_strong(end)) {
                ds += 28;
                dh -= 1;
            }
        }
        break;
    default:
        ds = 57 + (sym ? 14 : 0);
        dh = -2;
        for (std::int8_t end : {first, last}) {
            if (is_weak(end)) {
                ds -= 69;
                dh -= 22;
            }
        }
        break;
    }
    const OligoTmTables& table = oligo_tm_tables[static_cast<std::size_t>(k.tm_method)];
    int gc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (is_strong(oligo.base[i])) ++gc;
        if (i + 1 < length) {
            const auto x = static_cast<std::size_t>(oligo.base[i]);
            const auto y = static_cast<std::size_t>(oligo.base[i + 1]);
            ds += table.entropy[x][y];
            dh += table.enthalpy[x][y];
        }
    }
    // Back to cal/(mol K) and cal/mol. ACGT with method 1 has ds = 14 - 82 + 720 = 652 and dh =
    // -46 + 274 = 228, hence dS = -65.2 and dH = -22800.
    double dS = -0.1 * ds;
    const double dH = -100.0 * dh;
    const double n = static_cast<double>(length);

    const double dmso = -k.dmso_conc * k.dmso_fact;
    const double formamide = (0.453 * gc / n - 2.88) * k.formamide_conc;
    // From nmol/L to mol/L, with a further division by 4 for two different strands. 50 nmol/L
    // gives 1.25e-8, or 5e-8 for a symmetric oligo; correction 0 divides by 4 in both cases.
    const double c = sym && k.salt_corrections != 0 ? k.dna_conc / 1e9 : k.dna_conc / 4e9;

    TmResult result = failed;
    double annealing = k.annealing_temp;
    if (k.salt_corrections == 0) {
        const double salt = 16.6 * std::log10(mon / 1000);
        result.Tm = dH / (dS + 1.987 * std::log(c)) + salt - 273.15 + dmso + formamide;
        // Here salt shifts the temperature and leaves dS alone, so the annealing temperature must
        // be moved back by the same amount before the bound fraction is computed from dS.
        annealing -= salt;
    } else if (k.salt_corrections == 1) {
        // This correction goes into dS itself, so the bound fraction below picks it up without a
        // temperature shift.
        dS += 0.368 * (n - 1) * std::log(mon / 1000);
        result.Tm = dH / (dS + 1.987 * std::log(c)) - 273.15 + dmso + formamide;
    } else {
        const double tm1 = dH / (dS + 1.9872 * std::log(c));
        const double fgc = gc / n;
        const double mono = k.salt_conc / 1000;
        // The tiny floor stands in for no free magnesium and keeps the logarithm finite.
        const double mg = k.divalent_conc > k.dntp_conc ? (k.divalent_conc - k.dntp_conc) / 1000 : 1e-11;
        const double ln_mg = std::log(mg);
        constexpr double a = 3.92e-5;
        constexpr double d = 1.42e-5;
        constexpr double g = 8.31e-5;
        double inverse = 1 / tm1;
        // Handled before the ratio, which would divide by a zero monovalent concentration.
        if (k.salt_conc == 0) {
            inverse += magnesium_term(a, d, g, fgc, ln_mg, length);
        } else {
            // The ratio decides which ion dominates. 50 mmol/L salt with 1.5 divalent and 0.6 dNTP
            // gives 0.03 / 0.05 = 0.6, the mixed case, where a, d and g are adjusted for the
            // monovalent salt.
            const double ratio = std::sqrt(mg) / mono;
            const double ln_mono = std::log(mono);
            if (ratio < 0.22) {
                inverse += (4.29 * fgc - 3.95) * 1e-5 * ln_mono + 9.4e-6 * (ln_mono * ln_mono);
            } else if (ratio < 6) {
                const double a_mono = a * (0.843 - 0.352 * std::sqrt(mono) * ln_mono);
                const double d_mono = d * (1.279 - 4.03e-3 * ln_mono - 8.03e-3 * (ln_mono * ln_mono));
                const double g_mono = g * (0.486 - 0.258 * ln_mono + 5.25e-3 * (ln_mono * ln_mono * ln_mono));
                inverse += magnesium_term(a_mono, d_mono, g_mono, fgc, ln_mg, length);
            } else {
                inverse += magnesium_term(a, d, g, fgc, ln_mg, length);
            }
        }
        result.Tm = 1 / inverse - 273.15 + dmso + formamide;
        // Returns before the bound fraction, which keeps oligotm_error under this correction.
        return result;
    }
    // The additive shifts are subtracted from the annealing temperature because dH and dS do not
    // contain them. Annealing exactly at Tm thus gives 50 percent.
    if (k.annealing_temp > 0)
        result.bound = percent_bound(dH, dS, annealing - (dmso + formamide) + 273.15, c);
    return result;
}

TmResult long_melting(std::string_view seq, double salt_conc, double divalent_conc, double dntp_conc,
                      double dmso_conc, double dmso_fact, double formamide_conc) {
    const std::optional<double> equivalent = monovalent_equivalent(divalent_conc, dntp_conc);
    if (!equivalent || seq.empty()) return failed;
    const double na = salt_conc + *equivalent;
    if (!(na > 0)) return failed;
    // Letters are not checked here: anything but upper-case C and G merely adds to the length. 100
    // bases with 50 GC in 50 mmol/L salt, without additives, give 81.5 - 21.6 + 20.5 - 6 = 74.4.
    const auto g = static_cast<double>(std::count_if(seq.begin(), seq.end(), [](char b) { return b == 'C' || b == 'G'; }));
    const auto n = static_cast<double>(seq.size());
    return {81.5 - dmso_conc * dmso_fact + (0.453 * g / n - 2.88) * formamide_conc + 16.6 * std::log10(na / 1000) +
                41 * g / n - 600 / n,
            oligotm_error};
}

} // namespace

extern "C" {

TmResult oligotm(const char* seq, double dna_conc, double salt_conc, double divalent_conc, double dntp_conc,
                 double dmso_conc, double dmso_fact, double formamide_conc, int tm_method, int salt_corrections,
                 double annealing_temp) noexcept {
    return nn_melting(seq, {dna_conc, salt_conc, divalent_conc, dntp_conc, dmso_conc, dmso_fact, formamide_conc,
                            tm_method, salt_corrections, annealing_temp});
}

TmResult seqtm(const char* seq, double dna_conc, double salt_conc, double divalent_conc, double dntp_conc,
               double dmso_conc, double dmso_fact, double formamide_conc, int nn_max_len, int tm_method,
               int salt_corrections, double annealing_temp) noexcept {
    if (seq == nullptr || !valid_choice(tm_method) || !valid_choice(salt_corrections)) return failed;
    const std::string_view text(seq);
    // cmp_greater compares by value, so a negative nn_max_len sends every text to the GC formula
    // instead of turning into a huge unsigned limit. A limit above 36 does not stretch oligotm: a
    // 40-base text under a limit of 60 fails there.
    if (std::cmp_greater(text.size(), nn_max_len))
        return long_melting(text, salt_conc, divalent_conc, dntp_conc, dmso_conc, dmso_fact, formamide_conc);
    return oligotm(seq, dna_conc, salt_conc, divalent_conc, dntp_conc, dmso_conc, dmso_fact, formamide_conc,
                   tm_method, salt_corrections, annealing_temp);
}

TmResult long_seq_tm(const char* seq, int start, int len, double salt_conc, double divalent_conc, double dntp_conc,
                     double dmso_conc, double dmso_fact, double formamide_conc) noexcept {
    if (seq == nullptr || start < 0 || len <= 0) return failed;
    const auto begin = static_cast<std::size_t>(start);
    // Added as size_t, since start + len could overflow an int.
    const auto end = begin + static_cast<std::size_t>(len);
    // The window must lie wholly inside the text, and the scan stops at its end. Start 3 and
    // length 5 need 8 letters, so a text of 7 fails.
    if (bounded_length(seq, end) < end) return failed;
    return long_melting(std::string_view(seq + begin, end - begin), salt_conc, divalent_conc, dntp_conc, dmso_conc,
                        dmso_fact, formamide_conc);
}

double divalent_to_monovalent(double divalent, double dntp) noexcept {
    return monovalent_equivalent(divalent, dntp).value_or(oligotm_error);
}

int symmetry(const char* seq) noexcept { return seq != nullptr && self_complementary(seq) ? 1 : 0; }

double oligodg(const char* seq, int method) noexcept {
    if (!valid_choice(method)) return oligotm_error;
    // A single base is accepted and yields just the end terms, without any step.
    const std::optional<Oligo> read = read_oligo(seq, 1);
    if (!read) return oligotm_error;
    const Oligo& oligo = *read;
    const std::int8_t first = oligo.base[0];
    const std::int8_t last = oligo.base[oligo.length - 1];
    int dg = 0;
    if (method != 0) {
        // The start cost is 1960, with 50 more for each weak end; the first end's share is already
        // in the 2010.
        dg = is_weak(first) ? -2010 : -1960;
        if (self_complementary(std::string_view(seq, oligo.length))) dg -= 430;
        if (is_weak(last)) dg -= 50;
    }
    const OligoTable& table = method == 0 ? oligo_dg_breslauer : oligo_dg_santalucia;
    for (std::size_t i = 0; i + 1 < oligo.length; ++i)
        dg += table[static_cast<std::size_t>(oligo.base[i])][static_cast<std::size_t>(oligo.base[i + 1])];
    // ACGT with method 1 gives -2010 - 430 - 50 + 1440 + 2170 + 1440 = 2560, returned as 2.56.
    return dg / 1000.0;
}

double end_oligodg(const char* seq, int len, int method) noexcept {
    if (seq == nullptr || !valid_choice(method) || len <= 0) return oligotm_error;
    const std::size_t length = std::char_traits<char>::length(seq);
    const auto tail = static_cast<std::size_t>(len);
    // A text no longer than len is taken whole. The limit of 36 bases applies to the tail, not to
    // the full text.
    return oligodg(length > tail ? seq + (length - tail) : seq, method);
}

} // extern "C"

} // namespace keldra
