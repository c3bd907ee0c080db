#include "mapped_arrays.hpp"

#include <cstdint>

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

#if defined(__linux__) && defined(MADV_HUGEPAGE)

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

void unmap_array(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes < kHugePage ? bytes : rounded(bytes)); }

#else

bool maps_array(std::size_t) noexcept { return false; }
void* map_array(std::size_t) { throw std::bad_alloc(); }
void unmap_array(void*, std::size_t) noexcept {}

#endif

}  // namespace tessel::detail
