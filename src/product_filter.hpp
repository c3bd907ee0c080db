// A filter for exact batch scans. A matrix product of stored rows and
// queries (BLAS, any summation order) gives every pair's distance up to a
// rounding error that the vectors' norms and the dimension bound. A pair whose
// lower bound already lies past its query's bound cannot enter the query's
// top k, whatever the exact kernel would give; only the other pairs are
// computed by the exact kernel, so every result keeps its bits. The upper
// bounds of any k pairs cap the k-th distance from the start.
//
// Why the bound holds. u = 2^-24 is float's unit roundoff, n the dimension and
// gamma_m = m u / (1 - m u). A sum of n products in float, in any order and
// with or without fused multiply-adds, is within gamma_n * sum |a_i b_i| of
// the real sum, plus n * 2^-149 for results that underflow (the classical
// bound of Higham, Accuracy and Stability of Numerical Algorithms, 3.1).
//
// L2: the kernel rounds each difference once, (x_i - q_i)(1 + e), then sums
// the squares, all non-negative, so its result d lies within D gamma_(n+2) +
// n * 2^-149 of D = sum (x_i - q_i)^2, the real distance. The product gives
// g within gamma_n |x| |q| of <x, q>, and D = |x|^2 + |q|^2 - 2 <x, q>, so
// with the squared norms taken in double, D is within E of |x|^2 + |q|^2 - 2 g
// E = gamma_(n+3) (|x|^2 + |q|^2) + 2^-40 |g| + n * 2^-140 (2 |x| |q| is at
// most |x|^2 + |q|^2; the extra gamma term and the 2^-40 cover the double
// arithmetic, whose roundings are 2^29 times smaller).
//
// Inner product: the kernel's dot product t is within gamma_n |x| |q| (plus
// the underflow term) of <x, q>, so within twice that of g, and d = 1 - t
// rounded once is within u |1 - t| of 1 - t.
//
// A product that overflows (or meets a NaN), or a pair whose norms would let
// the kernel's own sums overflow, says nothing: its bounds are -inf and +inf. NaN in a norm gives NaN bounds; a NaN lower bound is never
// past anything, so such pairs are computed, and a NaN upper bound caps
// nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "simd.hpp"

namespace tessel::detail {

// Sums of squares in double, one per row.
inline void squared_norms(const float* rows, std::size_t count, std::size_t dim, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const float* x = rows + r * dim;
        double s = 0.0;
        for (std::size_t i = 0; i < dim; ++i) s += static_cast<double>(x[i]) * x[i];
        out[r] = s;
    }
}

class ProductBound {
public:
    explicit ProductBound(std::size_t dim)
        : gamma_(gamma(dim + 3)), underflow_(static_cast<double>(dim) * 0x1p-140) {}

    // At most (low) and at least (high) the L2 kernel's distance of a pair
    // with squared norms xn, qn and product g.
    double l2_low(double xn, double qn, float g) const {
        const double sum = xn + qn;
        const double low = (sum - 2.0 * static_cast<double>(g) - l2_slack(sum, g)) * (1.0 - gamma_) - underflow_;
        return l2_known(sum, g) ? low : kUnknownLow;
    }
    double l2_high(double xn, double qn, float g) const {
        const double sum = xn + qn;
        const double high = (sum - 2.0 * static_cast<double>(g) + l2_slack(sum, g)) * (1.0 + gamma_) + underflow_;
        return l2_known(sum, g) ? high : kUnknownHigh;
    }

    // The same for the inner-product kernel's distance, 1 - <x, q> rounded,
    // from the norms |x| and |q| (square roots of squared_norms).
    double dot_low(double xs, double qs, float g) const {
        const double one_minus = 1.0 - static_cast<double>(g);
        const double size = xs * qs;
        const double e = dot_slack(size);
        const double low = one_minus - e - 0x1p-23 * (std::fabs(one_minus) + e) - double_slack(g);
        return dot_known(size, g) ? low : kUnknownLow;
    }
    double dot_high(double xs, double qs, float g) const {
        const double one_minus = 1.0 - static_cast<double>(g);
        const double size = xs * qs;
        const double e = dot_slack(size);
        const double high = one_minus + e + 0x1p-23 * (std::fabs(one_minus) + e) + double_slack(g);
        return dot_known(size, g) ? high : kUnknownHigh;
    }

#ifdef TESSEL_AVX2
    // l2_low and dot_low of four pairs: the same operations in the same
    // order, so the same bits.
    __m256d l2_low4(__m256d xn, __m256d qn, __m128 g) const {
        const __m256d gd = _mm256_cvtps_pd(g);
        const __m256d abs_g = _mm256_andnot_pd(_mm256_set1_pd(-0.0), gd);
        const __m256d sum = _mm256_add_pd(xn, qn);
        const __m256d slack = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(gamma_), sum),
                          _mm256_mul_pd(_mm256_set1_pd(0x1p-40), abs_g)),
            _mm256_set1_pd(underflow_));
        const __m256d near = _mm256_sub_pd(sum, _mm256_mul_pd(_mm256_set1_pd(2.0), gd));
        const __m256d low = _mm256_sub_pd(
            _mm256_mul_pd(_mm256_sub_pd(near, slack), _mm256_set1_pd(1.0 - gamma_)),
            _mm256_set1_pd(underflow_));
        const __m256d known = _mm256_and_pd(
            _mm256_cmp_pd(abs_g, _mm256_set1_pd(kFloatMax), _CMP_LE_OQ),
            _mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), sum), _mm256_set1_pd(kFloatMax),
                          _CMP_LT_OQ));
        return _mm256_blendv_pd(_mm256_set1_pd(kUnknownLow), low, known);
    }
    __m256d dot_low4(__m256d xs, __m256d qs, __m128 g) const {
        const __m256d gd = _mm256_cvtps_pd(g);
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d abs_g = _mm256_andnot_pd(sign, gd);
        const __m256d one_minus = _mm256_sub_pd(_mm256_set1_pd(1.0), gd);
        const __m256d size = _mm256_mul_pd(xs, qs);
        const __m256d e = _mm256_add_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0 * gamma_), size),
                          _mm256_set1_pd(1.0 + 0x1p-40)),
            _mm256_set1_pd(underflow_));
        const __m256d spread = _mm256_mul_pd(
            _mm256_set1_pd(0x1p-23), _mm256_add_pd(_mm256_andnot_pd(sign, one_minus), e));
        const __m256d twice = _mm256_mul_pd(_mm256_set1_pd(0x1p-40),
                                            _mm256_add_pd(_mm256_set1_pd(1.0), abs_g));
        const __m256d low = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(one_minus, e), spread), twice);
        const __m256d known = _mm256_and_pd(
            _mm256_cmp_pd(abs_g, _mm256_set1_pd(kFloatMax), _CMP_LE_OQ),
            _mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), size), _mm256_set1_pd(kFloatMax),
                          _CMP_LT_OQ));
        return _mm256_blendv_pd(_mm256_set1_pd(kUnknownLow), low, known);
    }
#endif

private:
    static constexpr double kUnknownLow = -std::numeric_limits<double>::infinity();
    static constexpr double kUnknownHigh = std::numeric_limits<double>::infinity();
    static constexpr double kFloatMax = std::numeric_limits<float>::max();

    // The product is finite, and no sum the kernel forms can overflow: its
    // L2 terms are at most 2 (x_i^2 + q_i^2) and its products at most
    // |x_i q_i|, summing to well under FLT_MAX. (False for NaN norms.)
    static bool l2_known(double sum, float g) {
        return (std::fabs(static_cast<double>(g)) <= kFloatMax) & (4.0 * sum < kFloatMax);
    }
    static bool dot_known(double size, float g) {
        return (std::fabs(static_cast<double>(g)) <= kFloatMax) & (4.0 * size < kFloatMax);
    }

    double l2_slack(double sum, float g) const {
        return gamma_ * sum + 0x1p-40 * std::fabs(static_cast<double>(g)) + underflow_;
    }
    double dot_slack(double size) const { return 2.0 * gamma_ * size * (1.0 + 0x1p-40) + underflow_; }
    static double double_slack(float g) { return 0x1p-40 * (1.0 + std::fabs(static_cast<double>(g))); }

    static double gamma(std::size_t m) {
        const double mu = static_cast<double>(m) * 0x1p-24;
        return mu / (1.0 - mu);
    }

    double gamma_;
    double underflow_;
};

// The same reasoning for a nearest-centroid choice scored by a product. Row
// x's score of centroid c is s_c = |c|^2 - 2 g_c (|c|^2 summed in float, one
// rounding) or, by inner product, s_c = -2 g_c, where g_c is <x, c> by BLAS
// in any order. The exact kernel's distance d_c (l2_distance_avx2, or
// dot_distance 1 - <x, c>) is close to a_c = |x|^2 + s_c, or to 1 + s_c / 2:
//
// L2: |d_c - D_c| <= gamma_(n+2) D_c (above), D_c <= 2 (|x|^2 + |c|^2); |c|^2
// in float is within gamma_n |c|^2 of the real one, g_c within gamma_n |x| |c|
// of <x, c>, and the score's rounding within u |s_c|, so |d_c - a_c| <=
// 4 gamma_(n+2) (|x|^2 + C) + u |s_c| + n * 2^-147, C the largest |c|^2.
// Inner product: the kernel's t_c and g_c are each within gamma_n |x| |c| of
// <x, c>, and 1 - t_c is rounded once, so |d_c - a_c| <= E + u (|a_c| + E),
// E = 2 gamma_n |x| sqrt(C) + n * 2^-148.
//
// Both bounds are doubled below, which also covers the double arithmetic.
// A centroid whose score s_c lies past threshold(|x|^2, s_b), b the best
// scored, has a lower bound on d_c above the upper bound on d_b: the kernel
// ranks it after b. (The slack u |s| grows with s slower than s does, so one
// threshold serves every c.) Only the others can be the kernel's nearest.
class ArgminBound {
public:
    // largest: C, the largest squared norm of a centroid, in double.
    ArgminBound(std::size_t dim, bool by_inner_product, double largest)
        : by_inner_product_(by_inner_product), largest_(largest),
          gamma_(gamma(dim + 3)), underflow_(static_cast<double>(dim) * 0x1p-139) {}

    // The largest score that may still be the kernel's nearest, rounded up
    // to a float; NaN when nothing is known: a row or centroid that is not
    // finite, or whose sums could overflow in the kernel, or a best score
    // that is not a number.
    float threshold(double row_norm, float best) const {
        const double s = best;
        double t;
        if (!by_inner_product_) {
            if (!(std::isfinite(s) && 4.0 * (row_norm + largest_) < kFloatMax)) return kUnknown;
            const double q = 16.0 * gamma_ * (row_norm + largest_) + underflow_;
            const double t0 = s + 0x1p-22 * std::fabs(s) + q;
            t = t0 + 0x1p-21 * std::fabs(t0);
        } else {
            const double size = std::sqrt(row_norm) * std::sqrt(largest_);
            if (!(std::isfinite(s) && 4.0 * size < kFloatMax)) return kUnknown;
            const double e = 4.0 * gamma_ * size + underflow_;
            const double a = 1.0 + 0.5 * s;
            const double t0 = a + 0x1p-22 * std::fabs(a) + 2.0 * e * (1.0 + 0x1p-22);
            const double ta = t0 + 0x1p-21 * std::fabs(t0);
            t = 2.0 * (ta - 1.0) + 0x1p-48 * (1.0 + std::fabs(ta));
        }
        if (!(t < kFloatMax)) return std::numeric_limits<float>::infinity();
        float up = static_cast<float>(t);
        if (static_cast<double>(up) < t) up = std::nextafter(up, std::numeric_limits<float>::infinity());
        return up;
    }

private:
    static constexpr double kFloatMax = std::numeric_limits<float>::max();
    static constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

    static double gamma(std::size_t m) {
        const double mu = static_cast<double>(m) * 0x1p-24;
        return mu / (1.0 - mu);
    }

    bool by_inner_product_;
    double largest_;
    double gamma_;
    double underflow_;
};

}  // namespace tessel::detail
