// Keeps OpenBLAS on the calling thread while the library's own workers each
// run matrix products: BLAS threads on top of the workers would put more
// threads than cores to work, concurrent callers wait on OpenBLAS's lock, and
// its idle threads spin (yielding) for a while after each product.
//
// Counts those workers against the address space left: OpenBLAS gives every
// thread that runs a product a buffer (128 MiB of address space on x86-64)
// from a table that only grows, and when it cannot map one it retries for
// ever. Under an address-space or data limit the workers that would not fit
// are never started.
#pragma once

#include <cblas.h>  // openblas_get_num_threads, openblas_set_num_threads

#include <cstddef>

namespace tessel::detail {

// While active, OpenBLAS runs every product on its caller; the previous
// setting comes back when the scope ends. A no-op with another BLAS.
class BlasOnCallingThread {
public:
    explicit BlasOnCallingThread(bool active) {
#ifdef OPENBLAS_CONFIG_H
        if (active) {
            saved_ = openblas_get_num_threads();
            if (saved_ > 1) openblas_set_num_threads(1);
        }
#else
        (void)active;
#endif
    }
    ~BlasOnCallingThread() {
#ifdef OPENBLAS_CONFIG_H
        if (saved_ > 1) openblas_set_num_threads(saved_);
#endif
    }
    BlasOnCallingThread(const BlasOnCallingThread&) = delete;
    BlasOnCallingThread& operator=(const BlasOnCallingThread&) = delete;

private:
    int saved_ = 0;
};

// How many lanes, of the `wanted` that would each run products at once (the
// calling thread one of them, the others fresh threads), fit in the address
// space left, each with OpenBLAS's buffer, a thread's stack and arena, and
// `lane_bytes` of its own. Without a limit (or with another BLAS) that is
// `wanted`, after two getrlimit calls. Under one, the first call in a process
// waits for OpenBLAS's own threads to hold their buffers, and the calling
// thread's buffer is mapped here if it has none, so that no product has to
// wait for room later; throws std::bad_alloc when even the calling thread's
// lane does not fit. Lanes only share out work whose result does not depend
// on them, so fewer change the time taken, never a result.
std::size_t blas_lanes(std::size_t wanted, std::size_t lane_bytes = 0);

}  // namespace tessel::detail
