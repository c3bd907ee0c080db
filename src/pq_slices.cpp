// The PQ table kernels: one slice of the codebook against query slices.
#include "pq_slices.hpp"

#include <cmath>

#include "simd.hpp"

namespace tessel::detail {

namespace {

// The same for -<q, centroid> and the first n of the K centroids: out[c] =
// -(sum over t, in order and from start[c] (or 0), of q[t] * comp[t * K + c]),
// one fused multiply-add per step.
void ip_slice(const float* q, const float* comp, std::size_t K, std::size_t d, float* out,
              std::size_t n, const float* start) {
    std::size_t c = 0;
#ifdef TESSEL_AVX2
    const __m256 sign = _mm256_set1_ps(-0.0f);
    // Eight independent sums cover the latency of the multiply-add.
    constexpr std::size_t kBlocks = 8;
    for (; c + 8 * kBlocks <= n; c += 8 * kBlocks) {
        __m256 acc[kBlocks];
        for (std::size_t b = 0; b < kBlocks; ++b) {
            acc[b] = start != nullptr ? _mm256_loadu_ps(start + c + 8 * b) : _mm256_setzero_ps();
        }
        for (std::size_t t = 0; t < d; ++t) {
            const __m256 qt = _mm256_set1_ps(q[t]);
            const float* row = comp + t * K + c;
            for (std::size_t b = 0; b < kBlocks; ++b) {
                acc[b] = _mm256_fmadd_ps(qt, _mm256_loadu_ps(row + 8 * b), acc[b]);
            }
        }
        for (std::size_t b = 0; b < kBlocks; ++b) {
            _mm256_storeu_ps(out + c + 8 * b, _mm256_xor_ps(acc[b], sign));
        }
    }
    for (; c + 8 <= n; c += 8) {
        __m256 acc = start != nullptr ? _mm256_loadu_ps(start + c) : _mm256_setzero_ps();
        for (std::size_t t = 0; t < d; ++t) {
            acc = _mm256_fmadd_ps(_mm256_set1_ps(q[t]), _mm256_loadu_ps(comp + t * K + c), acc);
        }
        _mm256_storeu_ps(out + c, _mm256_xor_ps(acc, sign));
    }
#endif
    for (; c < n; ++c) {
        float sum = start != nullptr ? start[c] : 0.0f;
        for (std::size_t t = 0; t < d; ++t) sum = std::fma(q[t], comp[t * K + c], sum);
        out[c] = -sum;
    }
}

#ifdef TESSEL_AVX2
// ip_slice for R queries at once over the first centroids in blocks of
// 8 * B: each loaded centroid vector feeds every query, and each sum still
// sees its own steps in component order. Returns the centroids done.
template <std::size_t R, std::size_t B>
std::size_t ip_slice_rows(const float* const* q, const float* comp, std::size_t K, std::size_t d,
                          float* const* out, const float* start) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::size_t c = 0;
    for (; c + 8 * B <= K; c += 8 * B) {
        __m256 acc[R][B];
        for (std::size_t b = 0; b < B; ++b) {
            const __m256 first = start != nullptr ? _mm256_loadu_ps(start + c + 8 * b) : _mm256_setzero_ps();
            for (std::size_t r = 0; r < R; ++r) acc[r][b] = first;
        }
        for (std::size_t t = 0; t < d; ++t) {
            const float* row = comp + t * K + c;
            __m256 x[R];
            for (std::size_t r = 0; r < R; ++r) x[r] = _mm256_set1_ps(q[r][t]);
            for (std::size_t b = 0; b < B; ++b) {
                const __m256 centroids = _mm256_loadu_ps(row + 8 * b);
                for (std::size_t r = 0; r < R; ++r) acc[r][b] = _mm256_fmadd_ps(x[r], centroids, acc[r][b]);
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t b = 0; b < B; ++b) {
                _mm256_storeu_ps(out[r] + c + 8 * b, _mm256_xor_ps(acc[r][b], sign));
            }
        }
    }
    return c;
}
#endif

}  // namespace

#ifdef TESSEL_AVX2

// AVX-512 where the processor has it, chosen at run time (the build itself
// asks only for AVX2): sixteen centroids to a register, each still one
// subtraction and one fused multiply-add per component in order, so the same
// bits. Advances c past the centroids it covered.
[[gnu::target("avx512f")]] void adc_slice_512(const float* q, const float* comp, std::size_t K,
                                              std::size_t d, float* out, std::size_t& c) {
    constexpr std::size_t kBlocks = 4;
    for (; c + 16 * kBlocks <= K; c += 16 * kBlocks) {
        __m512 acc[kBlocks];
        for (std::size_t b = 0; b < kBlocks; ++b) acc[b] = _mm512_setzero_ps();
        for (std::size_t t = 0; t < d; ++t) {
            const __m512 qt = _mm512_set1_ps(q[t]);
            const float* row = comp + t * K + c;
            for (std::size_t b = 0; b < kBlocks; ++b) {
                const __m512 delta = _mm512_sub_ps(qt, _mm512_loadu_ps(row + 16 * b));
                acc[b] = _mm512_fmadd_ps(delta, delta, acc[b]);
            }
        }
        for (std::size_t b = 0; b < kBlocks; ++b) _mm512_storeu_ps(out + c + 16 * b, acc[b]);
    }
    for (; c + 16 <= K; c += 16) {
        __m512 acc = _mm512_setzero_ps();
        for (std::size_t t = 0; t < d; ++t) {
            const __m512 delta = _mm512_sub_ps(_mm512_set1_ps(q[t]), _mm512_loadu_ps(comp + t * K + c));
            acc = _mm512_fmadd_ps(delta, delta, acc);
        }
        _mm512_storeu_ps(out + c, acc);
    }
}

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") != 0;
    return yes;
}

#endif

// One slice of an ADC table: out[c] = sum over t = 0..d-1, in that order and
// from 0, of (q[t] - comp[t * K + c])^2, one fused multiply-add per step.
// Whole blocks of centroids keep their sums in registers across the
// components; every sum still sees its own steps in component order.
void adc_slice(const float* q, const float* comp, std::size_t K, std::size_t d, float* out) {
    std::size_t c = 0;
#ifdef TESSEL_AVX2
    if (has_avx512()) adc_slice_512(q, comp, K, d, out, c);
    // Eight independent sums cover the latency of the multiply-add.
    constexpr std::size_t kBlocks = 8;
    for (; c + 8 * kBlocks <= K; c += 8 * kBlocks) {
        __m256 acc[kBlocks];
        for (std::size_t b = 0; b < kBlocks; ++b) acc[b] = _mm256_setzero_ps();
        for (std::size_t t = 0; t < d; ++t) {
            const __m256 qt = _mm256_set1_ps(q[t]);
            const float* row = comp + t * K + c;
            for (std::size_t b = 0; b < kBlocks; ++b) {
                const __m256 delta = _mm256_sub_ps(qt, _mm256_loadu_ps(row + 8 * b));
                acc[b] = _mm256_fmadd_ps(delta, delta, acc[b]);
            }
        }
        for (std::size_t b = 0; b < kBlocks; ++b) _mm256_storeu_ps(out + c + 8 * b, acc[b]);
    }
    for (; c + 8 <= K; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t t = 0; t < d; ++t) {
            const __m256 delta = _mm256_sub_ps(_mm256_set1_ps(q[t]), _mm256_loadu_ps(comp + t * K + c));
            acc = _mm256_fmadd_ps(delta, delta, acc);
        }
        _mm256_storeu_ps(out + c, acc);
    }
#endif
    for (; c < K; ++c) {
        float sum = 0.0f;
        for (std::size_t t = 0; t < d; ++t) {
            const float delta = q[t] - comp[t * K + c];
            sum = std::fma(delta, delta, sum);
        }
        out[c] = sum;
    }
}

void ip_slices(const float* queries, std::size_t query_stride, std::size_t count, const float* comp,
               std::size_t K, std::size_t d, float* out, std::size_t out_stride, const float* start) {
    std::size_t r = 0;
#ifdef TESSEL_AVX2
    // Four queries share every centroid load; the centroids past the last
    // full block, and the queries past the last four, go one by one.
    constexpr std::size_t kRows = 4, kBlocks = 2;
    for (; r + kRows <= count; r += kRows) {
        const float* q[kRows];
        float* rows_out[kRows];
        for (std::size_t u = 0; u < kRows; ++u) {
            q[u] = queries + (r + u) * query_stride;
            rows_out[u] = out + (r + u) * out_stride;
        }
        const std::size_t done = ip_slice_rows<kRows, kBlocks>(q, comp, K, d, rows_out, start);
        for (std::size_t u = 0; u < kRows && done < K; ++u) {
            ip_slice(q[u], comp + done, K, d, rows_out[u] + done, K - done,
                     start != nullptr ? start + done : nullptr);
        }
    }
#endif
    for (; r < count; ++r) {
        ip_slice(queries + r * query_stride, comp, K, d, out + r * out_stride, K, start);
    }
}

}  // namespace tessel::detail
