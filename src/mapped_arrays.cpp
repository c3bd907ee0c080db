#include "mapped_arrays.hpp"

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessel::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapped = std::size_t{256} << 10;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMap = false;
#else
constexpr bool kMap = true;
#endif
#else
constexpr bool kMap = true;
#endif

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)

bool maps_array(std::size_t bytes) noexcept { return kMap && bytes >= kMapped; }

void* map_array(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    const std::size_t length = rounded(bytes);
    if (length < bytes || length + kHugePage < length) throw std::bad_alloc();
    // Over-map by one huge page, then give back the slack on both sides.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    // Advice only: without huge pages the mapping works as before.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

namespace {

std::size_t length_of(std::size_t bytes) { return bytes < kHugePage ? bytes : rounded(bytes); }

// Where pages cannot move: the contents copied into q, p unmapped.
void* copied_to(void* q, void* p, std::size_t old_bytes) {
    std::memcpy(q, p, old_bytes);
    unmap_array(p, old_bytes);
    return q;
}

}  // namespace

void* remap_array(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    const std::size_t old_length = length_of(old_bytes);
    const std::size_t new_length = length_of(new_bytes);
    if (new_length <= old_length) return p;
    // In place keeps the start, and with it a huge page alignment.
    if (old_bytes >= kHugePage || new_bytes < kHugePage) {
        void* q = ::mremap(p, old_length, new_length, 0);
        if (q != MAP_FAILED) return q;
    }
    if (new_bytes < kHugePage) {
        void* q = ::mremap(p, old_length, new_length, MREMAP_MAYMOVE);
        return q != MAP_FAILED ? q : copied_to(map_array(new_bytes), p, old_bytes);
    }
    // Onto an aligned mapping of the new length, grown in the same move, so
    // that the array stays one mapping the next move can take whole.
    void* target = map_array(new_bytes);
    void* q = ::mremap(p, old_length, new_length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (q == MAP_FAILED) return copied_to(target, p, old_bytes);
    ::madvise(q, new_length, MADV_HUGEPAGE);
    return q;
}

void unmap_array(void* p, std::size_t bytes) noexcept { ::munmap(p, length_of(bytes)); }

#else

bool maps_array(std::size_t) noexcept { return false; }
void* map_array(std::size_t) { throw std::bad_alloc(); }
void* remap_array(void*, std::size_t, std::size_t) { throw std::bad_alloc(); }
void unmap_array(void*, std::size_t) noexcept {}

#endif

}  // namespace tessel::detail
