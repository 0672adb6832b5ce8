#pragma once
// Two-state nearest-neighbour melting temperature of short oligonucleotides,
// a GC formula for long sequences and nearest-neighbour free energies.
//
// Plain functions with C linkage that never throw: every failure is the value
// oligotm_error in the affected result fields. Sequences are NUL-terminated
// texts of the upper-case letters A, C, G, T and N.
//
// Units: dna_conc nmol/L; salt_conc, divalent_conc, dntp_conc mmol/L;
// dmso_conc percent; formamide_conc mol/L; temperatures degrees Celsius.
//
// tm_method: 0 Breslauer et al. 1986, 1 SantaLucia 1998, 2 SantaLucia and
// Hicks 2004. salt_corrections: 0 Schildkraut and Lifson 1965, 1 SantaLucia
// 1998, 2 Owczarzy et al. 2004/2008.
#include <array>

namespace keldra {

inline constexpr double oligotm_error = -999999.9999;

// Tm in degrees Celsius, bound in percent of strands bound at the annealing
// temperature; either may be oligotm_error.
struct TmResult {
    double Tm;
    double bound;
};

extern "C" {

TmResult oligotm(const char* seq, double dna_conc, double salt_conc, double divalent_conc, double dntp_conc,
                 double dmso_conc, double dmso_fact, double formamide_conc, int tm_method, int salt_corrections,
                 double annealing_temp) noexcept;

// Sequences longer than nn_max_len go to long_seq_tm, the others to oligotm.
TmResult seqtm(const char* seq, double dna_conc, double salt_conc, double divalent_conc, double dntp_conc,
               double dmso_conc, double dmso_fact, double formamide_conc, int nn_max_len, int tm_method,
               int salt_corrections, double annealing_temp) noexcept;

// GC-content formula over seq[start, start + len); bound is always oligotm_error.
TmResult long_seq_tm(const char* seq, int start, int len, double salt_conc, double divalent_conc, double dntp_conc,
                     double dmso_conc, double dmso_fact, double formamide_conc) noexcept;

// Monovalent equivalent (mmol/L) of the divalent cations that dNTPs leave free.
double divalent_to_monovalent(double divalent, double dntp) noexcept;

// 1 when the text is its own reverse complement, else 0.
int symmetry(const char* seq) noexcept;

// -dG at 37 degrees (25 for method 0) in kcal/mol; positive for a stable duplex.
double oligodg(const char* seq, int method) noexcept;

// oligodg of the last len bases.
double end_oligodg(const char* seq, int len, int method) noexcept;

} // extern "C"

// Nearest-neighbour tables indexed [first][second] by base index (A 0, C 1,
// G 2, T 3, N 4) of a step read 5' to 3'. Entropies in -0.1 cal/(K mol),
// enthalpies in -100 cal/mol, free energies in -1 cal/mol.
using OligoTable = std::array<std::array<int, 5>, 5>;

struct OligoTmTables {
    OligoTable entropy;
    OligoTable enthalpy;
};

// Indexed by tm_method. An N entry of method 0 is about the mean of the
// entries it stands for; of methods 1 and 2 the least stable of them.
inline constexpr std::array<OligoTmTables, 3> oligo_tm_tables{{
    {// Breslauer et al. 1986
     .entropy = {{{240, 173, 208, 239, 215},
                  {129, 266, 278, 208, 220},
                  {135, 267, 266, 173, 210},
                  {169, 135, 129, 240, 168},
                  {168, 210, 220, 215, 203}}},
     .enthalpy = {{{91, 65, 78, 86, 80},
                   {58, 110, 119, 78, 91},
                   {56, 111, 110, 65, 85},
                   {60, 56, 58, 91, 66},
                   {66, 85, 91, 80, 80}}}},
    {// SantaLucia 1998
     .entropy = {{{222, 224, 210, 204, 224},
                  {227, 199, 272, 210, 272},
                  {222, 244, 199, 224, 244},
                  {213, 222, 227, 222, 227},
                  {227, 244, 272, 224, 272}}},
     .enthalpy = {{{79, 84, 78, 72, 72},
                   {85, 80, 106, 78, 78},
                   {82, 98, 80, 84, 80},
                   {72, 82, 85, 79, 72},
                   {72, 80, 78, 72, 72}}}},
    {// SantaLucia and Hicks 2004: the 1998 set with a new AA/TT step
     .entropy = {{{213, 224, 210, 204, 224},
                  {227, 199, 272, 210, 272},
                  {222, 244, 199, 224, 244},
                  {213, 222, 227, 213, 227},
                  {227, 244, 272, 224, 272}}},
     .enthalpy = {{{76, 84, 78, 72, 72},
                   {85, 80, 106, 78, 78},
                   {82, 98, 80, 84, 80},
                   {72, 82, 85, 76, 72},
                   {72, 80, 78, 72, 72}}}},
}};

// Free energies of oligodg method 0 (Breslauer et al. 1986, 25 degrees).
inline constexpr OligoTable oligo_dg_breslauer{{{1900, 1300, 1600, 1500, 1575},
                                                {1900, 3100, 3600, 1600, 2550},
                                                {1600, 3100, 3100, 1300, 2275},
                                                {900, 1600, 1900, 1900, 1575},
                                                {1575, 2275, 2550, 1575, 1994}}};

// Free energies of oligodg methods 1 and 2 (SantaLucia 1998, 37 degrees).
inline constexpr OligoTable oligo_dg_santalucia{{{1000, 1440, 1280, 880, 880},
                                                 {1450, 1840, 2170, 1280, 1280},
                                                 {1300, 2240, 1840, 1440, 1300},
                                                 {580, 1300, 1450, 1000, 580},
                                                 {580, 1300, 1280, 880, 580}}};

} // namespace keldra
