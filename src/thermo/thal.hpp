#pragma once
// The thermodynamic alignment engine: the most stable duplex of two DNA
// strands, or the most stable fold of one, under the nearest-neighbour model,
// with optional text drawings. Plain C names; every call keeps its state in
// its own frame and allocations, so calls may run on any number of threads.
#include <cstddef>
#include <cstdint>

extern "C" {

struct AlignmentArgs {
    std::int32_t alignment_type;  // 1 any duplex, 2 / 3 ending at the last base of the first / second strand, 4 fold
    std::int32_t max_loop;        // longest bulge or interior loop, unpaired bases
    double monovalent;            // mM
    double divalent;              // mM
    double dntp;                  // mM
    double oligo_concentration;   // nM
    double temperature;           // K, at which the free energy is reported
};

struct AlignmentResult {
    char message[255];            // empty unless an error stands
    double melting_temperature;   // degrees C; -infinity on error, 0 without a structure
    double free_energy;           // cal/mol, written only when a structure is found
    double entropy;               // cal/(mol K)
    double enthalpy;              // cal/mol
    std::int32_t end_first;       // 1-based, -1 when none
    std::int32_t end_second;      // 1-based in the reversed second strand, -1 when none
    char* drawing;                // malloc'ed text or null; the caller frees it
};

struct AlignmentCell {
    double enthalpy;
    double entropy;
    std::int32_t from_i;
    std::int32_t from_j;
};

extern const int MIN_LOOP;
extern const int MAX_LOOP;
extern const double TEMP_KELVIN;
extern const double ABSOLUTE_ZERO;
extern const double MinEntropy;
extern const double _INFINITY;

// mode 0: numbers only; 4: numbers and a drawing; others build no text.
void thal(const char* first, const char* second, const AlignmentArgs* args, int mode, AlignmentResult* result);
void set_thal_default_args(AlignmentArgs* args);
void set_thal_oligo_default_args(AlignmentArgs* args);
int str2int(char c);

// The engine's allocations. On failure they write "Out of memory" into
// `message` (when given) and set errno to ENOMEM; with a non-null `jump`
// (the unwinding point of a running `thal`) they then unwind to it,
// otherwise they return null.
void* safe_malloc(std::size_t size, void* jump, char* message);
void* safe_calloc(std::size_t count, std::size_t size, void* jump, char* message);
void* safe_realloc(void* pointer, std::size_t size, void* jump, char* message);

// Debug hooks at fixed points of the computation; they do nothing.
void dpt_dump(const AlignmentCell* table, int rows, int columns, int flag, const char* label);
void dpt_dump_close(void);
void send5_dump(const double* entropies, const double* enthalpies, int length, const char* label);

// Drawings. `first` and `second` are the strand copies the engine aligned
// (the second reversed for duplexes), `m` and `n` their lengths.
char* drawDimer(const int* p1, const int* p2, int mode, double temperature, const char* first, const char* second,
                int m, int n, void* jump, AlignmentResult* result);
char* drawHairpin(const int* bp, double enthalpy, double entropy, int mode, double temperature, const char* first,
                  const char* second, int m, int n, void* jump, AlignmentResult* result);

} // extern "C"
