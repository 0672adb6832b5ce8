#include "search/unwritten_vector.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace keldra {

namespace {

#if defined(__linux__) && (defined(MADV_HUGEPAGE) || defined(MADV_POPULATE_WRITE))
// Gives the system `advice` on the whole units of [p, p + bytes). A refusal
// (an older kernel, no such pages) leaves the pages as they were: the advice
// never changes contents.
void advise_whole(void* p, std::size_t bytes, std::uintptr_t unit, int advice) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + unit - 1) / unit * unit;
    const std::uintptr_t end = (begin + bytes) / unit * unit;
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, advice);
}
#endif

} // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    advise_whole(p, bytes, huge_page_bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void prefault_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) advise_whole(p, bytes, static_cast<std::uintptr_t>(page), MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace keldra
