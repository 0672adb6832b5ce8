#pragma once
// What the engine's translation units share with each other and with their
// tests: owning buffers over its allocations, the exception that carries
// exhausted memory back to `thal`, and two per-thread switches for tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "thermo/thal.hpp"

namespace keldra::thal_detail {

// Thrown by the allocation calls when given an unwinding point; only `thal`
// catches it, after every owning buffer on the way has been released.
struct OutOfMemory {};

// The unwinding point a running `thal` hands to its allocation calls.
struct Unwind {};

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T[], FreeDeleter>;

template <class T>
Owned<T> allocate(std::size_t count, void* jump, char* message) {
    return Owned<T>(static_cast<T*>(safe_malloc(count * sizeof(T), jump, message)));
}

// For tests: how many engine allocations on this thread succeed before one
// fails; negative means none fails.
extern thread_local constinit long allocations_before_failure;

// For tests: enumerate loop candidates one by one as the plain definition
// reads, without the short-strand bit masks and the shortcuts, so that the
// fast paths can be compared with it.
extern thread_local constinit bool plain_enumeration;

// For tests: how many times a strand against its reverse complement was
// aligned on this thread, and how many of those ran the fill because the
// helix could not be proven the answer.
extern thread_local constinit long helix_tries;
extern thread_local constinit long helix_fills;

// The version of the parameter tables, which every change of them raises:
// what is derived from the tables may be kept while it stays the same.
std::uint64_t tables_version();
void tables_changed();

} // namespace keldra::thal_detail
