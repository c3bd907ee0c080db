// Many distances at once, each bit-identical to its single-pair kernel: the
// squared L2 distance of l2_distance_avx2 (L2Pair) or the inner-product
// distance 1 - <a, b> of dot_distance (DotPair).
//
// A single pair is bound by the latency of its one accumulator chain. Here
// several pairs run side by side, each with its own 8-lane accumulator over
// the full blocks of 8 in index order, the same horizontal reduction
// s_j = acc_j + acc_(j+4), (s0 + s1) + (s2 + s3), and the same tail added one
// element at a time; only the interleaving of independent pairs changes.
//
// The first operand of every pair is an "a" vector and the second a "b"
// vector, as in l2_distance_avx2(a, b, n).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "tessel/distance.hpp"
#include "tessel/index.hpp"

#include "simd.hpp"

// The loops over pairs are unrolled in full, so that the accumulators live in
// registers rather than in an array on the stack.
#if defined(__clang__)
#define TESSEL_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define TESSEL_UNROLL _Pragma("GCC unroll 16")
#else
#define TESSEL_UNROLL
#endif

namespace tessel::detail {

#ifdef TESSEL_AVX2

// Four reductions at once: lane p of the result is (s0 + s1) + (s2 + s3) of
// accumulator p. hadd adds neighbouring lanes in the same order as the
// single-pair reduction, so each lane is exactly what reduce8 gives.
inline __m128 l2_reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m128 s0 = _mm_add_ps(_mm256_castps256_ps128(a0), _mm256_extractf128_ps(a0, 1));
    const __m128 s1 = _mm_add_ps(_mm256_castps256_ps128(a1), _mm256_extractf128_ps(a1, 1));
    const __m128 s2 = _mm_add_ps(_mm256_castps256_ps128(a2), _mm256_extractf128_ps(a2, 1));
    const __m128 s3 = _mm_add_ps(_mm256_castps256_ps128(a3), _mm256_extractf128_ps(a3, 1));
    return _mm_hadd_ps(_mm_hadd_ps(s0, s1), _mm_hadd_ps(s2, s3));
}

// Eight reductions at once, lane p from accumulator p: the halves of
// accumulators p and p + 4 share one register, so s_j = acc_j + acc_(j+4) is
// one addition for both, and the two rounds of hadd then add neighbouring
// sums in the single-pair order.
inline __m256 l2_reduce8(const __m256* acc) {
    __m256 s[4];
    TESSEL_UNROLL
    for (std::size_t p = 0; p < 4; ++p) {
        const __m256 lo = _mm256_permute2f128_ps(acc[p], acc[p + 4], 0x20);
        const __m256 hi = _mm256_permute2f128_ps(acc[p], acc[p + 4], 0x31);
        s[p] = _mm256_add_ps(lo, hi);  // [s of acc p | s of acc p + 4]
    }
    return _mm256_hadd_ps(_mm256_hadd_ps(s[0], s[1]), _mm256_hadd_ps(s[2], s[3]));
}

inline float l2_reduce1(__m256 acc) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 h = _mm_hadd_ps(s, s);  // [s0 + s1, s2 + s3, ...]
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

#endif

// 1 - <a, b>: the dot product accumulated as l2_distance_avx2 accumulates
// its squares (8-lane FMA over the full blocks, the same reduction, then the
// tail one element at a time), subtracted from 1 last.
inline float dot_distance(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float sum = 0.0f;
#ifdef TESSEL_AVX2
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    sum = l2_reduce1(acc);
#endif
    for (; i < n; ++i) sum += a[i] * b[i];
    return 1.0f - sum;
}

// How a pair's lanes grow and end. Squared L2: every step adds squares, so
// partial sums never fall (a scan may stop early on them).
struct L2Pair {
    static constexpr bool kPartialSumsGrow = true;
    static float pair(const float* a, const float* b, std::size_t n) { return l2_distance_avx2(a, b, n); }
    static float tail(float sum, float a, float b) {
        const float d = a - b;
        return sum + d * d;
    }
    static float finish(float sum) { return sum; }
#ifdef TESSEL_AVX2
    static __m256 step(__m256 acc, __m256 a, __m256 b) {
        const __m256 d = _mm256_sub_ps(a, b);
        return _mm256_fmadd_ps(d, d, acc);
    }
#endif
};

// 1 - <a, b>: the products may have either sign.
struct DotPair {
    static constexpr bool kPartialSumsGrow = false;
    static float pair(const float* a, const float* b, std::size_t n) { return dot_distance(a, b, n); }
    static float tail(float sum, float a, float b) { return sum + a * b; }
    static float finish(float sum) { return 1.0f - sum; }
#ifdef TESSEL_AVX2
    static __m256 step(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
#endif
};

#ifdef TESSEL_AVX2

// The accumulators of K's pair (a + i * a_stride, b + j * b_stride, dim)
// for i < NA and j < NB, pair i * NB + j in acc[i * NB + j], carried from
// component t0 to t1 (multiples of 8, t1 at most the last full block). Run
// from zero at 0 to the last full block, in one step or several, the lanes
// end exactly as the single pair's do, so a scan can look at them between
// steps. For L2 the squares added are never negative and every rounding is
// monotonic, so a step never lowers a lane, and the reduction of the lanes
// after any step is at most the final distance (unless a NaN turns up).
//
// The NA * NB accumulators, the NA loaded "a" blocks and one "b" block and
// difference should fit the 16 vector registers: 2 x 6, 2 x 5, 3 x 3, 2 x 4,
// 4 x 2, 1 x 8 and smaller. A spilled accumulator puts a store and a reload
// into its chain and costs a third of the speed.
template <class K, std::size_t NA, std::size_t NB>
inline void block_step(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride,
                       std::size_t t0, std::size_t t1, __m256* acc) {
    static_assert(NA >= 1 && NB >= 1 && NA * NB <= 16);
    for (std::size_t t = t0; t < t1; t += 8) {
        __m256 va[NA];
        TESSEL_UNROLL
        for (std::size_t i = 0; i < NA; ++i) va[i] = _mm256_loadu_ps(a + i * a_stride + t);
        TESSEL_UNROLL
        for (std::size_t j = 0; j < NB; ++j) {
            __m256 vb = _mm256_loadu_ps(b + j * b_stride + t);
            // Loaded once into a register. Folded into every subtraction
            // instead, the load would be repeated NA times, and an indexed
            // memory operand costs each subtraction an extra micro-op.
            __asm__("" : "+x"(vb));
            TESSEL_UNROLL
            for (std::size_t i = 0; i < NA; ++i) acc[i * NB + j] = K::step(acc[i * NB + j], va[i], vb);
        }
    }
}

// The distances from accumulators that covered every full block (t = dim
// rounded down to a multiple of 8): each reduction, then the tail added
// one element at a time, then K's finish.
template <class K, std::size_t NA, std::size_t NB>
inline void block_finish(const __m256* acc, const float* a, std::size_t a_stride, const float* b,
                         std::size_t b_stride, std::size_t t, std::size_t dim, float* out) {
    constexpr std::size_t kPairs = NA * NB;
    constexpr std::size_t kFours = kPairs / 4 * 4;
    TESSEL_UNROLL
    for (std::size_t p = 0; p < kFours; p += 4) {
        _mm_storeu_ps(out + p, l2_reduce4(acc[p], acc[p + 1], acc[p + 2], acc[p + 3]));
    }
    if constexpr (kFours < kPairs) {
        TESSEL_UNROLL
        for (std::size_t p = kFours; p < kPairs; ++p) out[p] = l2_reduce1(acc[p]);
    }
    if (t < dim) {
        for (std::size_t i = 0; i < NA; ++i) {
            const float* ai = a + i * a_stride;
            for (std::size_t j = 0; j < NB; ++j) {
                const float* bj = b + j * b_stride;
                float sum = out[i * NB + j];
                for (std::size_t u = t; u < dim; ++u) sum = K::tail(sum, ai[u], bj[u]);
                out[i * NB + j] = sum;
            }
        }
    }
    if constexpr (!std::is_same_v<K, L2Pair>) {
        TESSEL_UNROLL
        for (std::size_t p = 0; p < kPairs; ++p) out[p] = K::finish(out[p]);
    }
}

#endif

// out[i * NB + j] = K::pair(a + i * a_stride, b + j * b_stride, dim) for
// every i < NA and j < NB (see block_step for the shapes that fit).
template <class K, std::size_t NA, std::size_t NB>
inline void pair_block(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride,
                       std::size_t dim, float* out) {
    static_assert(NA >= 1 && NB >= 1 && NA * NB <= 16);
#ifdef TESSEL_AVX2
    __m256 acc[NA * NB];
    TESSEL_UNROLL
    for (std::size_t p = 0; p < NA * NB; ++p) acc[p] = _mm256_setzero_ps();
    const std::size_t full = dim / 8 * 8;
    block_step<K, NA, NB>(a, a_stride, b, b_stride, 0, full, acc);
    block_finish<K, NA, NB>(acc, a, a_stride, b, b_stride, full, dim, out);
#else
    for (std::size_t i = 0; i < NA; ++i) {
        for (std::size_t j = 0; j < NB; ++j) out[i * NB + j] = K::pair(a + i * a_stride, b + j * b_stride, dim);
    }
#endif
}

// out[i] = K::pair(rows[i], b, dim) for i < N, the rows wherever they lie
// (a graph's neighbours): pair_block's steps and reduction, one "b" vector.
template <class K, std::size_t N>
inline void gather_block(const float* const* rows, const float* b, std::size_t dim, float* out) {
    static_assert(N >= 1 && N <= 8);
#ifdef TESSEL_AVX2
    __m256 acc[N];
    TESSEL_UNROLL
    for (std::size_t i = 0; i < N; ++i) acc[i] = _mm256_setzero_ps();
    const std::size_t full = dim / 8 * 8;
    for (std::size_t t = 0; t < full; t += 8) {
        const __m256 vb = _mm256_loadu_ps(b + t);
        TESSEL_UNROLL
        for (std::size_t i = 0; i < N; ++i) acc[i] = K::step(acc[i], _mm256_loadu_ps(rows[i] + t), vb);
    }
    constexpr std::size_t kFours = N / 4 * 4;
    TESSEL_UNROLL
    for (std::size_t p = 0; p < kFours; p += 4) {
        _mm_storeu_ps(out + p, l2_reduce4(acc[p], acc[p + 1], acc[p + 2], acc[p + 3]));
    }
    if constexpr (kFours < N) {
        TESSEL_UNROLL
        for (std::size_t p = kFours; p < N; ++p) out[p] = l2_reduce1(acc[p]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        float sum = out[i];
        for (std::size_t u = full; u < dim; ++u) sum = K::tail(sum, rows[i][u], b[u]);
        out[i] = K::finish(sum);
    }
#else
    for (std::size_t i = 0; i < N; ++i) out[i] = K::pair(rows[i], b, dim);
#endif
}

// out[r] = K::pair(a, rows + r * stride, dim) for r < count: one vector
// against consecutive rows, kRows at a time.
template <class K>
inline void one_to_many(const float* a, const float* rows, std::size_t count, std::size_t stride,
                        std::size_t dim, float* out) {
    constexpr std::size_t kRows = 8;
    std::size_t r = 0;
    for (; r + kRows <= count; r += kRows) {
        pair_block<K, 1, kRows>(a, 0, rows + r * stride, stride, dim, out + r);
    }
    if (r + 4 <= count) {
        pair_block<K, 1, 4>(a, 0, rows + r * stride, stride, dim, out + r);
        r += 4;
    }
    for (; r < count; ++r) out[r] = K::pair(a, rows + r * stride, dim);
}

// dst[i][j] = K::pair(a_i, b_j) for na rows a_i and nb rows b_j of dim
// floats, 2 x 6 pairs at a time. The b rows are taken in chunks that stay in
// L1 while every a row passes over them.
template <class K>
inline void cross(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
                  float* const* dst) {
    constexpr std::size_t kA = 2, kB = 6, kChunk = 48;
    float tile[kA * kB];
    for (std::size_t j0 = 0; j0 < nb; j0 += kChunk) {
        const std::size_t j1 = std::min(nb, j0 + kChunk);
        std::size_t i = 0;
        for (; i + kA <= na; i += kA) {
            const float* ai = a + i * dim;
            std::size_t j = j0;
            for (; j + kB <= j1; j += kB) {
                pair_block<K, kA, kB>(ai, dim, b + j * dim, dim, dim, tile);
                for (std::size_t u = 0; u < kA; ++u) {
                    for (std::size_t v = 0; v < kB; ++v) dst[i + u][j + v] = tile[u * kB + v];
                }
            }
            for (; j < j1; ++j) {
                pair_block<K, kA, 1>(ai, dim, b + j * dim, dim, dim, tile);
                for (std::size_t u = 0; u < kA; ++u) dst[i + u][j] = tile[u];
            }
        }
        for (; i < na; ++i) {
            one_to_many<K>(a + i * dim, b + j0 * dim, j1 - j0, dim, dim, dst[i] + j0);
        }
    }
}

// f(L2Pair{}) or f(DotPair{}): the pair kernel that ranks by the metric (the
// inner product's for IP and for Cosine, whose vectors are unit length).
template <class F>
decltype(auto) with_pair(Metric metric, F&& f) {
    if (metric == Metric::L2) return f(L2Pair{});
    return f(DotPair{});
}

}  // namespace tessel::detail
