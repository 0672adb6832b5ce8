#pragma once
// A vector whose resize() leaves new elements of trivial types unwritten, for
// large buffers that workers fill right after: their pages are then first
// touched, and mapped by the system, on the pool instead of in one zeroing
// pass on the calling thread. Buffers of several megabytes are also placed
// on 2 MB pages where the system offers them: mapping a site list or an
// index page by page took a fault every 4 kB, and the faults of concurrent
// workers queue on the process's page tables, so that storing 14 M sites on
// 8 workers cost more than finding them; freeing took as long again.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace keldra {

// Buffers from this size on are aligned to and advised for huge pages.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t huge_buffer_bytes = 2 * huge_page_bytes;

// Asks the system to back the whole 2 MB pages of [p, p + bytes) with huge
// pages when they are first touched; a hint that changes no contents, and
// nothing where the system has no such pages.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Maps the whole pages of [p, p + bytes), memory the caller owns, as its
// first writes would, without writing: workers that each map a slice of a
// buffer that one thread then fills take its page faults side by side. A
// hint that changes no contents, and nothing where the system lacks it.
void prefault_pages(void* p, std::size_t bytes) noexcept;

template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };

    UnwrittenAllocator() noexcept = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n < huge_buffer_bytes / sizeof(T)) return std::allocator<T>::allocate(n);
        void* p = ::operator new(n * sizeof(T), std::align_val_t{huge_page_bytes});
        advise_huge_pages(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n < huge_buffer_bytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
        ::operator delete(p, std::align_val_t{huge_page_bytes});
    }

    // Default-initialises: nothing is written for a trivial type.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UnwrittenVector = std::vector<T, UnwrittenAllocator<T>>;

} // namespace keldra
