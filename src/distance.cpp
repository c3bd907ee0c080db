/*
 * Computes squared L2 and cosine distance between two float vectors of length n, in a scalar form
 * and an AVX2/FMA form. Both cosine forms gather the dot product and the two squared norms in one
 * pass, then share a helper for the final division. The vector loops take eight floats at a time,
 * fold their lanes in a fixed order and finish the remainder one by one.
 */
#include "tessel/distance.hpp"

#include <cmath>

#include "simd.hpp"

namespace tessel {

namespace {

// Cosine distance from the three sums; the two square roots are taken apart.
inline float cosine_from_sums(float dot, float na, float nb) {
    // The product na * nb could overflow a float: 1e20 * 1e20 is infinite, while 1e10 * 1e10 is
    // not.
    const float p = std::sqrt(na) * std::sqrt(nb);
    // A zero or tiny vector has no usable direction, so it counts as orthogonal; a NaN fails this
    // test and carries through to the result.
    if (p < 1e-10f) return 1.0f;
    return 1.0f - dot / p;
}

#ifdef TESSEL_AVX2
// s_j = acc_j + acc_(j+4), then (s0 + s1) + (s2 + s3): the fixed reduction order.
inline float reduce8(__m256 acc) {
    // Lanes 1 to 8 give s = (6, 8, 10, 12), then 14 + 22 = 36.
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, s);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

}  // namespace

// No root is taken: (1, 2) against (4, 6) gives 9 + 16 = 25.
float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

#ifdef TESSEL_AVX2

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    // With n = 19 this covers 0 to 15 and the scalar tail 16 to 18; the unaligned loads accept any
    // float pointer.
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float sum = reduce8(acc);
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    if (n == 0) return 1.0f;
    __m256 dot8 = _mm256_setzero_ps();
    __m256 na8 = _mm256_setzero_ps();
    __m256 nb8 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        dot8 = _mm256_fmadd_ps(va, vb, dot8);
        na8 = _mm256_fmadd_ps(va, va, na8);
        nb8 = _mm256_fmadd_ps(vb, vb, nb8);
    }
    float dot = reduce8(dot8), na = reduce8(na8), nb = reduce8(nb8);
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

#else  // no AVX2/FMA at compile time: the _avx2 names forward to the scalar forms

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

#endif

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tessel
