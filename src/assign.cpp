#include "assign.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <cblas.h>

#include "blas_threads.hpp"
#include "pair_block.hpp"
#include "product_filter.hpp"
#include "ranking.hpp"
#include "simd.hpp"
#include "tessel/distance.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

constexpr std::size_t kBlockRows = kAssignBlockRows;

std::atomic<AssignmentProducts> g_products{nullptr};
std::atomic<std::uint64_t> g_rows{0}, g_rescored_rows{0};

// out[r * k + c] = <row r, centroid c>, by BLAS unless a test put another
// order of summation in its place.
void products(const float* data, std::size_t rows, std::size_t stride, const float* centroids,
              std::size_t k, std::size_t dim, float* out) {
    if (const AssignmentProducts other = g_products.load(std::memory_order_relaxed)) {
        other(data, rows, stride, centroids, k, dim, out);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                static_cast<int>(k), static_cast<int>(dim), 1.0f, data, static_cast<int>(stride),
                centroids, static_cast<int>(dim), 0.0f, out, static_cast<int>(k));
}

// The kernel distance a choice is made by: the index's own distance between
// a vector and a centroid.
float exact_distance(const float* x, const float* centroid, std::size_t dim, bool by_inner_product) {
    return by_inner_product ? dot_distance(x, centroid, dim) : l2_distance_avx2(x, centroid, dim);
}

// Sum of squares in double, the row norm the bound takes. Any order of
// summation serves: the bound's slack dwarfs the double rounding.
double squared_norm(const float* x, std::size_t dim) {
    std::size_t t = 0;
    double s = 0.0;
#ifdef TESSEL_AVX2
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    for (; t + 8 <= dim; t += 8) {
        const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(x + t));
        const __m256d hi = _mm256_cvtps_pd(_mm_loadu_ps(x + t + 4));
        a = _mm256_fmadd_pd(lo, lo, a);
        b = _mm256_fmadd_pd(hi, hi, b);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(a, b));
    s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; t < dim; ++t) s += static_cast<double>(x[t]) * x[t];
    return s;
}

// Turns a row of products into scores norm - 2 dot (one rounding each) and
// returns the smallest number among them (+inf when none is).
float scores_and_least(float* row, const float* norms, std::size_t k) {
    std::size_t c = 0;
    float least = std::numeric_limits<float>::infinity();
#ifdef TESSEL_AVX2
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    __m256 m0 = _mm256_set1_ps(least), m1 = m0;
    for (; c + 16 <= k; c += 16) {
        const __m256 a = _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(row + c), _mm256_loadu_ps(norms + c));
        const __m256 b = _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(row + c + 8),
                                         _mm256_loadu_ps(norms + c + 8));
        _mm256_storeu_ps(row + c, a);
        _mm256_storeu_ps(row + c + 8, b);
        // minps keeps its second operand when the first is NaN.
        m0 = _mm256_min_ps(a, m0);
        m1 = _mm256_min_ps(b, m1);
    }
    for (; c + 8 <= k; c += 8) {
        const __m256 a = _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(row + c), _mm256_loadu_ps(norms + c));
        _mm256_storeu_ps(row + c, a);
        m0 = _mm256_min_ps(a, m0);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_min_ps(m0, m1));
    for (const float x : lanes) least = x < least ? x : least;
#endif
    for (; c < k; ++c) {
        row[c] = std::fma(-2.0f, row[c], norms[c]);
        least = row[c] < least ? row[c] : least;
    }
    return least;
}

// The first index of a score equal to least, or k when another score is at
// most threshold as well (least itself is at most threshold).
std::size_t sole_within(const float* row, std::size_t k, float least, float threshold) {
    std::size_t first = k, within = 0, c = 0;
#ifdef TESSEL_AVX2
    const __m256 at = _mm256_set1_ps(least), up_to = _mm256_set1_ps(threshold);
    for (; c + 8 <= k; c += 8) {
        const __m256 v = _mm256_loadu_ps(row + c);
        const unsigned near = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, up_to, _CMP_LE_OQ)));
        if (near == 0) continue;
        within += static_cast<std::size_t>(std::popcount(near));
        if (within > 1) return k;
        const unsigned eq = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, at, _CMP_EQ_OQ)));
        if (first == k && eq != 0) first = c + static_cast<std::size_t>(std::countr_zero(eq));
    }
#endif
    for (; c < k; ++c) {
        if (!(row[c] <= threshold)) continue;
        if (++within > 1) return k;
        if (first == k && row[c] == least) first = c;
    }
    return first;
}

// The choice for one row whose k products are in row (overwritten): the
// centroid the exact kernel puts first, ties to the lowest index; 0 when
// the first distance is NaN (nothing compares below it), else the first
// index of the smallest non-NaN distance. The products rank the centroids;
// the kernel rescores only those the bound cannot tell from the best.
std::uint32_t choose(float* row, const float* x, const float* centroids, const float* norms,
                     std::size_t k, std::size_t dim, const ArgminBound& bound, bool by_inner_product,
                     bool& rescored) {
    const float least = scores_and_least(row, norms, k);
    const float threshold = bound.threshold(squared_norm(x, dim), least);
    if (!std::isnan(threshold) && !std::isnan(row[0])) {
        const std::size_t sole = sole_within(row, k, least, threshold);
        if (sole < k) return static_cast<std::uint32_t>(sole);
        rescored = true;
        std::size_t best = k;
        float best_distance = 0.0f;
        for (std::size_t c = 0; c < k; ++c) {
            if (!(row[c] <= threshold)) continue;
            const float d = exact_distance(x, centroids + c * dim, dim, by_inner_product);
            if (best == k || d < best_distance) {
                best = c;
                best_distance = d;
            }
        }
        return static_cast<std::uint32_t>(best);
    }
    // Nothing bounded: every centroid by the kernel.
    rescored = true;
    for (std::size_t c = 0; c < k; ++c) row[c] = exact_distance(x, centroids + c * dim, dim, by_inner_product);
    if (std::isnan(row[0])) return 0;
    return static_cast<std::uint32_t>(first_minimum(row, k));
}

// |c|^2 of every centroid, each summed in component order, and the largest
// of them in double.
double centroid_norms(const float* centroids, std::size_t k, std::size_t dim, float* norms) {
    double largest = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        const float* row = centroids + c * dim;
        float s = 0.0f;
        for (std::size_t t = 0; t < dim; ++t) s += row[t] * row[t];
        if (norms != nullptr) norms[c] = s;
        const double wide = squared_norm(row, dim);
        // A NaN norm must not be lost by the comparison.
        largest = wide > largest || std::isnan(wide) ? wide : largest;
    }
    return largest;
}

// The products and choices of one block of rows; scratch holds rows * k floats.
void assign_block(const float* data, std::size_t rows, std::size_t stride, const float* centroids,
                  const float* norms, std::size_t k, std::size_t dim, const ArgminBound& bound,
                  bool by_inner_product, float* scratch, std::uint32_t* out) {
    products(data, rows, stride, centroids, k, dim, scratch);
    std::uint64_t rescored_rows = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        bool rescored = false;
        out[r] = choose(scratch + r * k, data + r * stride, centroids, norms, k, dim, bound,
                        by_inner_product, rescored);
        rescored_rows += rescored ? 1 : 0;
    }
    g_rows.fetch_add(rows, std::memory_order_relaxed);
    if (rescored_rows != 0) g_rescored_rows.fetch_add(rescored_rows, std::memory_order_relaxed);
}

}  // namespace

Assigner::Assigner(std::size_t n, std::size_t k, Workers workers, bool by_inner_product)
    : n_(n), k_(k), by_inner_product_(by_inner_product), blocks_((n + kBlockRows - 1) / kBlockRows),
      lanes_(blas_lanes(std::min(workers == Workers::shared ? num_threads() : 1, blocks_),
                        std::min(n, kBlockRows) * k * sizeof(float))),
      norms_(k), scratch_(std::max<std::size_t>(lanes_, 1)) {}

// OpenBLAS's own threads would split a long product (from a few hundred
// components on) with other partial sums; the lanes are the library's.
void Assigner::run(const float* data, std::size_t stride, const float* centroids, std::size_t dim,
                   std::uint32_t* out) {
    // -2 <x, c> alone ranks by inner product: its norms stay 0.
    const double largest = centroid_norms(centroids, k_, dim, by_inner_product_ ? nullptr : norms_.data());
    if (n_ == 0) return;
    const ArgminBound bound(dim, by_inner_product_, largest);
    // Never more rows than the call has: a few rows against many
    // centroids should not pay for a full block.
    const std::size_t floats = std::min(n_, kBlockRows) * k_;
    // Left uninitialised: the product overwrites every entry it reads.
    const auto buffer = [&](std::size_t lane) {
        if (!scratch_[lane]) scratch_[lane].reset(new float[floats]);
        return scratch_[lane].get();
    };
    auto block = [&](std::size_t b, float* scratch) {
        check_interrupt();
        const std::size_t first = b * kBlockRows;
        const std::size_t rows = std::min(kBlockRows, n_ - first);
        assign_block(data + first * stride, rows, stride, centroids, norms_.data(), k_, dim, bound,
                     by_inner_product_, scratch, out + first);
    };
    if (lanes_ <= 1) {
        float* scratch = buffer(0);
        for (std::size_t b = 0; b < blocks_; ++b) block(b, scratch);
        return;
    }
    // One buffer per lane; the lanes claim blocks until none is left. Once
    // one fails, the others stop at their next block's check.
    std::atomic<std::size_t> next{0};
    parallel_for(lanes_, [&](std::size_t lane) {
        float* scratch = buffer(lane);
        for (std::size_t b = next.fetch_add(1); b < blocks_; b = next.fetch_add(1)) block(b, scratch);
    });
}

AssignmentProducts set_assignment_products(AssignmentProducts other) {
    return g_products.exchange(other);
}

AssignmentCounts assignment_counts() {
    return {g_rows.load(std::memory_order_relaxed), g_rescored_rows.load(std::memory_order_relaxed)};
}

void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* out, Workers workers,
                    bool by_inner_product) {
    Assigner assigner(n, k, workers, by_inner_product);
    const BlasOnCallingThread blas(true);
    assigner.run(data, stride, centroids, dim, out);
}

}  // namespace tessel::detail
