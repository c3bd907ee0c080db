// Lloyd k-means with BLAS-backed assignment, and nearest-centroid routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tessel::detail {

struct KMeansResult {
    std::vector<float> centroids;             // k rows of dim floats
    std::vector<std::uint32_t> assignments;   // nearest centroid of each row
};

// Where a call runs its blocks of rows: only on the calling thread, or also
// on the module's workers (num_threads()). A caller that is itself one of
// several workers keeps to its own thread, so that threads do not multiply.
// Either gives the same results, bit for bit.
enum class Workers { caller, shared };

// Throws std::invalid_argument "training data must be finite" if the first
// dim floats of any of the n rows (at data + i * stride) hold NaN or
// infinity: one such row poisons a centroid, and every distance to it.
void check_finite_rows(const float* data, std::size_t n, std::size_t stride, std::size_t dim);

// Rows start at data + i * stride; only their first dim floats are read.
// Runs exactly max_iters iterations; "kmeans: need at least k points" when
// n < k, "kmeans: k must be >= 1" when k is 0, then the check above.
// By inner product: each row joins the centroid of largest inner product
// with it (the assignment below with by_inner_product), a centroid still
// being the mean of its rows.
// With final_assignments false the result carries no assignments, and the
// pass that would compute them against the last centroids is not run.
KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    Workers workers = Workers::caller, bool by_inner_product = false,
                    bool final_assignments = true);

// Rows per matrix product in assign_nearest: a call over rows i0 .. i0 + r of
// a larger call, i0 a multiple of this and r up to it, does exactly that
// call's product and choices for those rows.
inline constexpr std::size_t kAssignBlockRows = 512;

// out[i] = the centroid nearest to row i by the index's own kernel,
// l2_distance_avx2 (by inner product: dot_distance, 1 - <x, c>); ties to the
// lowest c, and 0 when the distance to centroid 0 is NaN. A matrix product
// ranks the centroids, the rounding bound of its float sums says which could
// still be first, and the kernel decides among those: the BLAS library's
// order of summation never changes a choice.
void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* out,
                    Workers workers = Workers::caller, bool by_inner_product = false);

// The products assign_nearest ranks by: out[r * k + c] = <row r, centroid c>
// for rows at data + r * stride, in any order of summation. Null (the
// default) is BLAS's sgemm; tests put other orders in its place to show that
// no choice depends on it. Returns the previous one.
using AssignmentProducts = void (*)(const float* data, std::size_t rows, std::size_t stride,
                                    const float* centroids, std::size_t k, std::size_t dim,
                                    float* out);
AssignmentProducts set_assignment_products(AssignmentProducts products);

// Rows assigned since the process started, and those of them for which the
// kernel rescored some centroids, for measurements.
struct AssignmentCounts {
    std::uint64_t rows;
    std::uint64_t rescored_rows;
};
AssignmentCounts assignment_counts();

// Index of the centroid at the smallest squared L2 distance; ties to the lowest.
std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim);

// Refills the centroids of empty clusters: far rows first, then splits of the
// most populated cluster.
void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& assignments,
                           std::vector<std::uint64_t>& counts);

// Uniform integer in [a, b] from 32-bit generator outputs (Lemire's method).
std::uint64_t bounded_draw(std::mt19937& gen, std::uint64_t a, std::uint64_t b);

}  // namespace tessel::detail
