// Storage for the big arrays of an index that grow with its adds or are
// read at random places (a graph's vectors and level-0 lists, an add's undo
// log). From 256 KiB up each array is a mapping of its own: it goes back to
// the system as soon as it is freed, instead of staying in the heap as free
// space, and it grows by moving its pages to a larger mapping (in place when
// the addresses after it are free), never by copying itself, so that many
// small adds neither copy the array again and again nor hold an old and a
// new block at once. From 2 MiB up the mapping is 2 MiB aligned and marked
// for transparent huge pages: a walk over a graph then misses the TLB far
// less often (measured: batches of queries 10-28 % faster). Smaller arrays,
// systems without mremap and AddressSanitizer builds (whose checks cover
// heap blocks only) use the ordinary allocator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tessel::detail {

// Whether an array of this many bytes gets a mapping of its own.
bool maps_array(std::size_t bytes) noexcept;
// A mapping of at least bytes (2 MiB aligned from 2 MiB up);
// std::bad_alloc when the system refuses it.
void* map_array(std::size_t bytes);
// The mapping p of old_bytes as one of new_bytes > old_bytes, its contents
// kept: pages moved, not copied, where the system allows; p is gone.
// std::bad_alloc (p kept) when the system refuses.
void* remap_array(void* p, std::size_t old_bytes, std::size_t new_bytes);
void unmap_array(void* p, std::size_t bytes) noexcept;

// A growable array of trivially copyable elements in that storage: the part
// of std::vector's interface the index arrays use.
template <class T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;

    MappedArray() = default;
    MappedArray(const MappedArray& other) { append(other.begin(), other.end()); }
    MappedArray(MappedArray&& other) noexcept
        : p_(std::exchange(other.p_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    MappedArray& operator=(MappedArray other) noexcept {
        std::swap(p_, other.p_);
        std::swap(size_, other.size_);
        std::swap(cap_, other.cap_);
        return *this;
    }
    ~MappedArray() { release(p_, cap_); }

    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    const T& operator[](std::size_t i) const noexcept { return p_[i]; }
    T* begin() noexcept { return p_; }
    T* end() noexcept { return p_ + size_; }
    const T* begin() const noexcept { return p_; }
    const T* end() const noexcept { return p_ + size_; }

    // Room for n elements, exactly.
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t old_bytes = cap_ * sizeof(T);
        const std::size_t new_bytes = n * sizeof(T);
        if (cap_ > 0 && maps_array(old_bytes)) {
            p_ = static_cast<T*>(remap_array(p_, old_bytes, new_bytes));
        } else {
            T* q = maps_array(new_bytes) ? static_cast<T*>(map_array(new_bytes)) : std::allocator<T>{}.allocate(n);
            if (size_ > 0) std::memcpy(q, p_, size_ * sizeof(T));
            release(p_, cap_);
            p_ = q;
        }
        cap_ = n;
    }
    void resize(std::size_t n, T value = T{}) {
        if (n > size_) {
            reserve(n);
            std::fill(p_ + size_, p_ + n, value);
        }
        size_ = n;
    }
    void assign(std::size_t n, T value) {
        size_ = 0;
        resize(n, value);
    }
    void push_back(T value) {
        if (size_ == cap_) grow(size_ + 1);
        p_[size_++] = value;
    }
    // Appends [first, last), which must not lie in this array.
    void append(const T* first, const T* last) {
        const auto n = static_cast<std::size_t>(last - first);
        if (n == 0) return;
        if (n > cap_ - size_) grow(size_ + n);
        std::memcpy(p_ + size_, first, n * sizeof(T));
        size_ += n;
    }

private:
    void grow(std::size_t needed) { reserve(std::max(needed, 2 * cap_)); }
    static void release(T* p, std::size_t cap) noexcept {
        if (p == nullptr) return;
        if (maps_array(cap * sizeof(T))) {
            unmap_array(p, cap * sizeof(T));
        } else {
            std::allocator<T>{}.deallocate(p, cap);
        }
    }

    T* p_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace tessel::detail
