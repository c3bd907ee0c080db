// Storage for the big arrays that searches read at random places (a graph's
// vectors and level-0 lists). From 2 MiB up they are mapped on 2 MiB
// boundaries and marked for transparent huge pages: a walk over the graph
// then misses the TLB far less often (measured on 30,000 x 384: a batch of
// queries 10-25 % faster). Smaller arrays, systems without madvise and
// AddressSanitizer builds (whose checks cover heap blocks only) use the
// ordinary allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tessel::detail {

// A mapping of at least bytes, 2 MiB aligned; std::bad_alloc when the
// system refuses it.
void* map_huge(std::size_t bytes);
void unmap_huge(void* p, std::size_t bytes) noexcept;
// Whether an array of this many bytes is mapped by map_huge.
bool maps_huge(std::size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (maps_huge(n * sizeof(T))) return static_cast<T*>(map_huge(n * sizeof(T)));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (maps_huge(n * sizeof(T))) {
            unmap_huge(p, n * sizeof(T));
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace tessel::detail
