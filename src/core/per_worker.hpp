#pragma once
// Scratch of each pool worker, indexed by the chunk's worker index, each on
// cache lines of its own: vectors that neighbouring workers append to keep
// their ends side by side otherwise, and every append on one worker then
// takes the line away from the others.
#include <cstddef>
#include <vector>

namespace keldra {

inline constexpr std::size_t cache_line_bytes = 64;

template <class T>
class PerWorker {
public:
    explicit PerWorker(std::size_t workers) : slots(workers) {}

    T& operator[](std::size_t worker) { return slots[worker].value; }
    const T& operator[](std::size_t worker) const { return slots[worker].value; }
    std::size_t size() const { return slots.size(); }

private:
    struct alignas(cache_line_bytes) Slot {
        T value{};
    };
    std::vector<Slot> slots;
};

} // namespace keldra
