// Storage for the big arrays of an index that grow with its adds or are
// read at random places (a graph's vectors and level-0 lists, an add's undo
// log). From 256 KiB up each array is a mapping of its own, so that the
// copies left behind as it grows, and the array itself once freed, go back
// to the system at once instead of staying in the heap as free space. From
// 2 MiB up the mapping is 2 MiB aligned and marked for transparent huge
// pages: a walk over a graph then misses the TLB far less often (measured:
// batches of queries 10-28 % faster). Smaller arrays, systems without
// madvise and AddressSanitizer builds (whose checks cover heap blocks only)
// use the ordinary allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tessel::detail {

// Whether an array of this many bytes gets a mapping of its own.
bool maps_array(std::size_t bytes) noexcept;
// A mapping of at least bytes (2 MiB aligned from 2 MiB up);
// std::bad_alloc when the system refuses it.
void* map_array(std::size_t bytes);
void unmap_array(void* p, std::size_t bytes) noexcept;

template <class T>
struct MappedAllocator {
    using value_type = T;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (maps_array(n * sizeof(T))) return static_cast<T*>(map_array(n * sizeof(T)));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (maps_array(n * sizeof(T))) {
            unmap_array(p, n * sizeof(T));
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace tessel::detail
