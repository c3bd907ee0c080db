#include "blas_threads.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace tessel::detail {

#ifdef OPENBLAS_CONFIG_H
namespace {

// One OpenBLAS buffer: BUFFER_SIZE (32 << 22 on x86-64) mapped, or, when that
// fails, a malloc of a page more; a page to spare on top.
constexpr std::size_t kBufferBytes = (std::size_t{32} << 22) + 2 * 4096;
// What a new thread's first malloc maps for an arena of its own: glibc's
// heap of 2 * 32 MiB on 64-bit.
constexpr std::size_t kArenaBytes = std::size_t{64} << 20;

// The process whose OpenBLAS threads are known to hold their buffers. Each
// of them maps one when it starts, which may be well after the library has
// loaded, and takes the first free one if there is one: until then a buffer
// that a product has just released may be taken from under its thread.
std::atomic<pid_t> g_settled{0};
// The process in which this thread mapped a buffer of its own once settled:
// OpenBLAS frees its buffers only at exit, so one is there for the thread's
// next products.
thread_local pid_t t_buffer = 0;

bool limited() {
    rlimit as{}, data{};
    return (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
           (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
}

// The stack and guard a new std::thread maps.
std::size_t thread_stack_bytes() {
    std::size_t stack = std::size_t{8} << 20, guard = 4096;
#ifdef __GLIBC__
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_getguardsize(&attr, &guard);
        ::pthread_attr_destroy(&attr);
    }
#endif
    return stack + guard;
}

// Whether own + lanes * each bytes can be mapped now. Mapped writable and
// private, as OpenBLAS maps its buffers, so that both limits count it; no
// page is touched.
bool fits(std::size_t own, std::size_t each, std::size_t lanes) {
    if (lanes != 0 && each > (SIZE_MAX - own) / lanes) return false;
    const std::size_t bytes = own + lanes * each;
    if (bytes == 0) return true;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, bytes);
    return true;
}

// Waits until every OpenBLAS thread has started, and so holds its buffer: a
// vector sum long enough to be split over all of them returns only once each
// has done its share. Once per process (a forked child starts its own).
// Without room for one buffer a thread still starting would retry for ever,
// and the sum wait for it: false then, and nothing run.
bool settle(pid_t pid) {
    if (g_settled.load(std::memory_order_acquire) == pid) return true;
    if (!fits(kBufferBytes, 0, 0)) return false;
    constexpr int kLength = 1 << 18;  // past every release's threading threshold
    std::vector<float> v(2 * std::size_t{kLength}, 0.0f);
    cblas_saxpy(kLength, 1.0f, v.data(), 1, v.data() + kLength, 1);
    g_settled.store(pid, std::memory_order_release);
    return true;
}

// One product on this thread, so that OpenBLAS maps its buffer now, while
// there is room. Large enough (128^3 > 100^3) for the buffered path: some
// cores take small products by a kernel that needs no buffer.
void map_own_buffer() {
    constexpr int kSide = 128;
    constexpr std::size_t kSquare = std::size_t{kSide} * kSide;
    std::vector<float> m(3 * kSquare, 0.0f);
    const BlasOnCallingThread blas(true);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kSide, kSide, kSide, 1.0f, m.data(), kSide,
                m.data() + kSquare, kSide, 0.0f, m.data() + 2 * kSquare, kSide);
}

}  // namespace
#endif

std::size_t blas_lanes(std::size_t wanted, std::size_t lane_bytes) {
#ifdef OPENBLAS_CONFIG_H
    if (wanted == 0 || !limited()) return wanted;
    const pid_t pid = ::getpid();
    if (!settle(pid)) throw std::bad_alloc();
    const bool has_buffer = t_buffer == pid;
    const std::size_t own = lane_bytes + (has_buffer ? 0 : kBufferBytes);
    // A buffer, a stack and an arena for each new thread: OpenBLAS and malloc
    // reuse those that earlier threads left, but neither says how many.
    const std::size_t each = lane_bytes + kBufferBytes + thread_stack_bytes() + kArenaBytes;
    // Lanes beyond the caller's: all of them in one mapping on the common
    // path, else the most that fit, found by halving.
    std::size_t extra = wanted - 1;
    if (!fits(own, each, extra)) {
        if (!fits(own, each, 0)) throw std::bad_alloc();
        std::size_t low = 0, high = extra;  // low fits, high does not
        while (high - low > 1) {
            const std::size_t mid = low + (high - low) / 2;
            (fits(own, each, mid) ? low : high) = mid;
        }
        extra = low;
    }
    if (!has_buffer) {
        map_own_buffer();
        t_buffer = pid;
    }
    return extra + 1;
#else
    (void)lane_bytes;
    return wanted;
#endif
}

}  // namespace tessel::detail
