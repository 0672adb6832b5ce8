#pragma once
// Included first by every file of the nearest-neighbour engine. Energies are
// compared for ties between structures, and fused multiply-adds would change
// their last bits on processors that have them, so contraction stays off
// whatever flags the package is built with.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
