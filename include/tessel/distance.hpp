// Distance kernels: squared L2 and cosine distance between two float32 arrays.
// The library itself always calls the _avx2 forms; the variant is fixed at
// compile time.
#pragma once

#include <cstddef>

namespace tessel {

// Squared Euclidean distance, one accumulator in index order.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
// Squared Euclidean distance: an 8-lane FMA accumulator over full blocks of 8,
// a fixed horizontal reduction, then the tail in index order.
float l2_distance_avx2(const float* a, const float* b, std::size_t n);
// Arm entry point; on x86-64 it returns the scalar result.
float l2_distance_neon(const float* a, const float* b, std::size_t n);

// 1 - dot / (sqrt(|a|^2) * sqrt(|b|^2)); 1.0 for n = 0 or a near-zero norm product.
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
float cosine_distance_avx2(const float* a, const float* b, std::size_t n);
float cosine_distance_neon(const float* a, const float* b, std::size_t n);

}  // namespace tessel
