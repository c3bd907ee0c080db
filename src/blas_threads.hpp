// Keeps OpenBLAS on the calling thread while the library's own workers each
// run matrix products: BLAS threads on top of the workers would put more
// threads than cores to work, concurrent callers wait on OpenBLAS's lock, and
// its idle threads spin (yielding) for a while after each product.
#pragma once

#include <cblas.h>  // openblas_get_num_threads, openblas_set_num_threads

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

}  // namespace tessel::detail
