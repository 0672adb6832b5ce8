#pragma once
// Nearest-neighbour enthalpy (cal/mol) and entropy (cal/(mol K)) tables of
// the alignment engine, exported under plain C names, with the loader that
// can replace them from parameter files and the routine that restores the
// compiled values. Indices are base codes: 0 A, 1 C, 2 G, 3 T, 4 N. An entry
// that cannot occur holds enthalpy +infinity and entropy -1.
//
// The tables are written only by the loader and the restore routine; the
// engine reads them without locking, so neither may run while alignments do.
// What the engine derives from them it keeps per thread until one of the two
// has run; anything else that writes them calls `tables_changed` after.

extern "C" {

// One entry of a triloop or tetraloop bonus list: the loop's base codes
// (5 or 6 of them, zero-padded) and the bonus.
struct LoopBonus {
    char loop[8];
    double value;
};

// The fourteen texts of a parameter directory, as the loader read them.
struct ParameterTexts {
    char* dangle_dh;
    char* dangle_ds;
    char* loops_dh;
    char* loops_ds;
    char* stack_dh;
    char* stack_ds;
    char* stackmm_dh;
    char* stackmm_ds;
    char* tetraloop_dh;
    char* tetraloop_ds;
    char* triloop_dh;
    char* triloop_ds;
    char* tstack2_dh;
    char* tstack2_ds;
};

// [x1][x2][y1][y2]: x1 x2 read 5' to 3' on one strand, y1 facing x1 and y2
// facing x2 on the other strand read in the same direction.
extern double stackEnthalpies[5][5][5][5];
extern double stackEntropies[5][5][5][5];
extern double stackint2Enthalpies[5][5][5][5];
extern double stackint2Entropies[5][5][5][5];
extern double tstack2Enthalpies[5][5][5][5];
extern double tstack2Entropies[5][5][5][5];
// [x][d][y]: d dangles on the 3' side of x, which pairs with y.
extern double dangleEnthalpies3[5][5][5];
extern double dangleEntropies3[5][5][5];
// [y][x][d]: d dangles on the 5' side of x, which pairs with y.
extern double dangleEnthalpies5[5][5][5];
extern double dangleEntropies5[5][5][5];
// [n - 1]: a loop of n unpaired bases, n = 1 .. 30.
extern double hairpinLoopEnthalpies[32];
extern double hairpinLoopEntropies[32];
extern double bulgeLoopEnthalpies[32];
extern double bulgeLoopEntropies[32];
extern double interiorLoopEnthalpies[32];
extern double interiorLoopEntropies[32];
// Terminal A-T penalty of a pair [x][y].
extern double atpH[5][5];
extern double atpS[5][5];

// Loop-bonus lists in force, sorted by their codes, and their lengths.
extern const LoopBonus* triloopEnthalpies;
extern const LoopBonus* triloopEntropies;
extern const LoopBonus* tetraloopEnthalpies;
extern const LoopBonus* tetraloopEntropies;
extern int numTriloops;
extern int numTetraloops;
extern const LoopBonus defaultTriloopEnthalpies[16];
extern const LoopBonus defaultTriloopEntropies[16];
extern const LoopBonus defaultTetraloopEnthalpies[78];
extern const LoopBonus defaultTetraloopEntropies[78];

// Reads the fourteen files of `directory` into `texts`; 0, or -1 with a
// message in the 255-byte `message` (the texts are then freed).
int thal_load_parameters(const char* directory, ParameterTexts* texts, char* message);
// Parses loaded texts into the tables; 0, or -1 with a message, in which case
// the numeric tables are left as they were and the default loop-bonus lists
// are put back in force.
int get_thermodynamic_values(const ParameterTexts* texts, char* message);
void thal_set_null_parameters(ParameterTexts* texts);
void thal_free_parameters(ParameterTexts* texts);
void thal_restore_default_values(void);
void destroy_thal_structures(void);
void tableStartATS(double value, double table[5][5]);
void tableStartATH(double value, double table[5][5]);

// Per-table parsers; each writes the tables it is given and returns 0, or
// -1 with a message.
int getStack(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
             char* message);
int getStackint2(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
                 char* message);
int getDangle(double entropies3[5][5][5], double enthalpies3[5][5][5], double entropies5[5][5][5],
              double enthalpies5[5][5][5], const ParameterTexts* texts, char* message);
int getLoop(double hairpin_entropies[32], double hairpin_enthalpies[32], double bulge_entropies[32],
            double bulge_enthalpies[32], double interior_entropies[32], double interior_enthalpies[32],
            const ParameterTexts* texts, char* message);
int getTstack2(double entropies[5][5][5][5], double enthalpies[5][5][5][5], const ParameterTexts* texts,
               char* message);
// Each list is allocated with malloc and handed to the caller.
int getTriloop(LoopBonus** entropies, LoopBonus** enthalpies, int* count, const ParameterTexts* texts,
               char* message);
int getTetraloop(LoopBonus** entropies, LoopBonus** enthalpies, int* count, const ParameterTexts* texts,
                 char* message);

} // extern "C"
