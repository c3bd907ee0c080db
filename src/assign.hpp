// The assignment step of k-means and of IVF adds: every row to its nearest
// centroid, the centroids ranked by a matrix product and the winner picked
// by the index's own kernel wherever the product's rounding could decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/kmeans.hpp"

namespace tessel::detail {

// The assignment of one shape of call, its buffers kept from one call of
// run to the next: k-means assigns the same rows once per iteration. The
// caller keeps BLAS on the calling thread (BlasOnCallingThread) while run
// works, so that threads of its own never add to the lanes.
class Assigner {
public:
    // By inner product: the centroid of largest <x, c> rather than nearest.
    Assigner(std::size_t n, std::size_t k, Workers workers, bool by_inner_product = false);

    // out[i] for the n rows at data + i * stride against k rows of dim floats.
    void run(const float* data, std::size_t stride, const float* centroids, std::size_t dim,
             std::uint32_t* out);

private:
    std::size_t n_, k_;
    bool by_inner_product_;
    std::size_t blocks_, lanes_;
    std::vector<float> norms_;
    std::vector<std::unique_ptr<float[]>> scratch_;  // a block's products, one per lane
};

}  // namespace tessel::detail
