#pragma once
// What the processor running us offers beyond the x86-64 baseline the
// library is built for. The library must run on any x86-64 processor, so its
// faster builds of a few inner loops are chosen at run time from these. Each
// is asked of the processor once; false on other architectures.
namespace keldra {

bool cpu_has_popcnt();
bool cpu_has_bmi2();
bool cpu_has_avx2();
// AVX-512's 64-bit multiply on 256-bit registers (VL and DQ).
bool cpu_has_avx512_vl_dq();

} // namespace keldra
