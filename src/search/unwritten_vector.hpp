#pragma once
// A vector whose resize() leaves new elements of trivial types unwritten, for
// large buffers that workers fill right after: their pages are then first
// touched, and mapped by the system, on the pool instead of in one zeroing
// pass on the calling thread.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace keldra {

template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };

    UnwrittenAllocator() noexcept = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}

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
