#pragma once
// Character vectors whose strings R makes only when they are read. Making a
// million R strings costs R's thread about half a second, and R may only do
// it on that thread: a result that is filtered before it is read need not
// pay for the strings it drops.
#include <Rcpp.h>

#include <cstdint>
#include <vector>

namespace keldra::r {

// A character vector of offsets.size() - 1 strings: string i is the symbols
// of codes[offsets[i], offsets[i + 1]). It reads and writes like any other
// character vector; a string is made on its first read and kept.
SEXP deferred_strings(std::vector<std::uint8_t> codes, std::vector<std::uint64_t> offsets);

} // namespace keldra::r
