// A filter for exact batch scans. A matrix product of stored rows and
// queries (BLAS, any summation order) gives every pair's distance up to a
// rounding error that the vectors' norms and the dimension bound. A pair whose
// lower bound already lies past its query's bound cannot enter the query's
// top k, whatever the exact kernel would give; only the other pairs are
// computed by the exact kernel, so every result keeps its bits.
//
// Why the bound holds. u = 2^-24 is float's unit roundoff, n the dimension and
// gamma_m = m u / (1 - m u). A sum of n products in float, in any order and
// with or without fused multiply-adds, is within gamma_n * sum |a_i b_i| of
// the real sum, plus n * 2^-149 for results that underflow (the classical
// bound of Higham, Accuracy and Stability of Numerical Algorithms, 3.1).
//
// L2: the kernel rounds each difference once, (x_i - q_i)(1 + e), then sums
// the squares, all non-negative, so its result d >= D (1 - gamma_(n+2)) -
// n * 2^-149, with D = sum (x_i - q_i)^2 the real distance. The product gives
// g within gamma_n |x| |q| of <x, q>, and D = |x|^2 + |q|^2 - 2 <x, q>, so
// with the squared norms taken in double, D >= |x|^2 + |q|^2 - 2 g - E for
// E = gamma_(n+3) (|x|^2 + |q|^2) + 2^-40 |g| + n * 2^-140 (2 |x| |q| is at
// most |x|^2 + |q|^2; the extra gamma term and the 2^-40 cover the double
// arithmetic, whose roundings are 2^29 times smaller).
//
// Inner product: the kernel's dot product t is within gamma_n |x| |q| (plus
// the underflow term) of <x, q>, so within twice that of g, and d = 1 - t
// rounded once is at least (1 - t) - u |1 - t|.
//
// An overflow in the product gives an infinite or NaN g, whose bound is NaN
// or -inf (keep the pair) or, for a dot product past -FLT_MAX under L2, +inf,
// where the exact distance is +inf as well; NaN in any input gives a NaN
// bound. A NaN bound is never past anything, so such pairs are computed.
#pragma once

#include <cmath>
#include <cstddef>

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

    // At most the L2 kernel's distance of a pair with squared norms xn, qn and
    // product g.
    double l2(double xn, double qn, float g) const {
        const double sum = xn + qn;
        const double near = sum - 2.0 * static_cast<double>(g);
        const double slack = gamma_ * sum + 0x1p-40 * std::fabs(static_cast<double>(g)) + underflow_;
        return (near - slack) * (1.0 - gamma_) - underflow_;
    }

    // At most the inner-product kernel's distance, 1 - <x, q> rounded.
    double dot(double xn, double qn, float g) const {
        const double e = 2.0 * gamma_ * std::sqrt(xn * qn) * (1.0 + 0x1p-40) + underflow_;
        const double one_minus = 1.0 - static_cast<double>(g);
        const double low = one_minus - e;
        const double high = std::fabs(one_minus) + e;
        return low - 0x1p-23 * high - 0x1p-40 * (1.0 + std::fabs(static_cast<double>(g)));
    }

private:
    static double gamma(std::size_t m) {
        const double mu = static_cast<double>(m) * 0x1p-24;
        return mu / (1.0 - mu);
    }

    double gamma_;
    double underflow_;
};

}  // namespace tessel::detail
