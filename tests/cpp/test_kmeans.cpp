#include "tessel/kmeans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cblas.h>  // openblas_get_num_threads, openblas_set_num_threads

#include "tessel/index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"
#include "test_util.hpp"

namespace {

using tessel::detail::assign_nearest;
using tessel::detail::bounded_draw;
using tessel::detail::kmeans;
using tessel::detail::nearest_centroid;
using tessel::detail::reseed_empty_clusters;
using tessel::detail::Workers;

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// The first outputs of MT19937 seeded with 5489.
constexpr std::uint32_t kMt5489[] = {3499211612u, 581869302u, 3890346734u, 3586334585u,
                                     545404204u,  4161255391u, 3922919429u, 949333985u};

std::vector<float> gaussian(std::size_t count, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no invalid_argument";
}

// Expected values worked out by hand from the generator outputs above.
struct DrawCase {
    std::uint64_t a, b;
    std::uint64_t expected;
    int outputs_used;
};

class BoundedDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(BoundedDraw, MatchesHandComputedValues) {
    const DrawCase c = GetParam();
    std::mt19937 gen(5489);
    EXPECT_EQ(bounded_draw(gen, c.a, c.b), c.expected);
    EXPECT_EQ(gen(), kMt5489[c.outputs_used]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedDraw,
    ::testing::Values(
        // floor(3499211612 * 10 / 2^32) = 8; the low word is far above 10.
        DrawCase{0, 9, 8, 1},
        // A one-value range still consumes one output.
        DrawCase{7, 7, 7, 1},
        // The full 32-bit range returns the raw output.
        DrawCase{0, kTwo32 - 1, 3499211612u, 1},
        DrawCase{5, 5 + kTwo32 - 1, 5 + std::uint64_t{3499211612u}, 1},
        // u = 3 * 2^30: the first output is 0 mod 4, so its low word is 0 and
        // falls below t = 2^30; the second gives floor(581869302 * 3 / 4).
        DrawCase{0, 3 * (std::uint64_t{1} << 30) - 1, 436401976u, 2},
        // Wider than 32 bits: high word 1 from [0, 1], then the raw low word.
        DrawCase{0, 2 * kTwo32 - 1, kTwo32 + 581869302u, 2},
        // [0, 2^32]: twice high word 1 with a low word past the bound (rejected),
        // then high word 0 and the sixth output.
        DrawCase{0, kTwo32, 4161255391u, 6}));

TEST(KMeans, RejectsTooFewPointsAndZeroK) {
    const std::vector<float> data(10, 1.0f);
    EXPECT_EQ(error_of([&] { kmeans(data.data(), 0, 1, 1, 0, 5, 1u); }), "kmeans: k must be >= 1");
    EXPECT_EQ(error_of([&] { kmeans(data.data(), 5, 2, 2, 0, 5, 1u); }), "kmeans: k must be >= 1");
    EXPECT_EQ(error_of([&] { kmeans(data.data(), 4, 2, 2, 5, 5, 1u); }),
              "kmeans: need at least k points");
}

TEST(KMeans, SeededRunsRepeatAndUnseededRunsDiffer) {
    const std::size_t n = 2000, dim = 8, k = 16;
    const auto data = gaussian(n * dim, 11);
    const auto a = kmeans(data.data(), n, dim, dim, k, 5, 42u);
    const auto b = kmeans(data.data(), n, dim, dim, k, 5, 42u);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.assignments, b.assignments);
    EXPECT_NE(kmeans(data.data(), n, dim, dim, k, 5, 43u).centroids, a.centroids);

    const auto u1 = kmeans(data.data(), n, dim, dim, k, 0, std::nullopt);
    const auto u2 = kmeans(data.data(), n, dim, dim, k, 0, std::nullopt);
    EXPECT_NE(u1.centroids, u2.centroids);
}

// With no iterations the centroids are the rows the seeded partial shuffle
// picks, and each row is assigned to its nearest sampled row.
TEST(KMeans, ZeroIterationsReturnsSampledRows) {
    const std::size_t n = 300, dim = 5, k = 9;
    const auto data = gaussian(n * dim, 3);
    const auto res = kmeans(data.data(), n, dim, dim, k, 0, 7u);

    std::mt19937 gen(7);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t i = 0; i < k; ++i) std::swap(order[i], order[bounded_draw(gen, i, n - 1)]);
    ASSERT_EQ(res.centroids.size(), k * dim);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t t = 0; t < dim; ++t) {
            EXPECT_EQ(res.centroids[c * dim + t], data[order[c] * dim + t]) << c;
        }
    }
    ASSERT_EQ(res.assignments.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(res.assignments[i], nearest_centroid(data.data() + i * dim, res.centroids.data(), k, dim));
    }
}

TEST(KMeans, AsManyPointsAsClustersKeepsEveryRow) {
    const std::size_t n = 6, dim = 3;
    const auto data = gaussian(n * dim, 5);
    const auto res = kmeans(data.data(), n, dim, dim, n, 4, 1u);
    std::vector<bool> used(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        // Row i sits alone in its cluster, whose centroid is the row itself.
        const std::uint32_t c = res.assignments[i];
        ASSERT_LT(c, n);
        EXPECT_FALSE(used[c]);
        used[c] = true;
        for (std::size_t t = 0; t < dim; ++t) EXPECT_EQ(res.centroids[c * dim + t], data[i * dim + t]);
    }
}

// A column slice clustered in place through the stride gives what the same
// slice copied out gives.
TEST(KMeans, StridedSliceMatchesContiguousCopy) {
    const std::size_t n = 1500, full = 12, offset = 4, dim = 4, k = 10;
    const auto data = gaussian(n * full, 21);
    std::vector<float> slice(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < dim; ++t) slice[i * dim + t] = data[i * full + offset + t];
    }
    const auto strided = kmeans(data.data() + offset, n, full, dim, k, 6, 99u);
    const auto copied = kmeans(slice.data(), n, dim, dim, k, 6, 99u);
    EXPECT_EQ(strided.centroids, copied.centroids);
    EXPECT_EQ(strided.assignments, copied.assignments);
}

// One iteration averages the rows of each cluster of the zero-iteration
// assignment, summed in row order.
TEST(KMeans, OneIterationAveragesTheSampledAssignment) {
    const std::size_t n = 500, dim = 7, k = 5;
    const auto data = gaussian(n * dim, 31);
    const auto start = kmeans(data.data(), n, dim, dim, k, 0, 12u);
    const auto next = kmeans(data.data(), n, dim, dim, k, 1, 12u);
    std::vector<float> sums(k * dim, 0.0f);
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = start.assignments[i];
        for (std::size_t t = 0; t < dim; ++t) sums[c * dim + t] += data[i * dim + t];
        ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        ASSERT_GT(counts[c], 0u);  // no reseeding in this fixture
        for (std::size_t t = 0; t < dim; ++t) sums[c * dim + t] /= static_cast<float>(counts[c]);
    }
    EXPECT_EQ(next.centroids, sums);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(next.assignments[i], nearest_centroid(data.data() + i * dim, sums.data(), k, dim));
    }
}

// All rows equal: every cluster but the first is empty after the first
// assignment and no row is far from its centroid, so both come from splits.
TEST(KMeans, IdenticalRowsAreSplit) {
    const std::vector<float> data(10, 1.0f);
    const auto res = kmeans(data.data(), 10, 1, 1, 3, 1, 0u);
    const float down = 0.9990234375f, up = 1.0009765625f;
    // Cluster 1 from the first split; cluster 2 from splitting cluster 0
    // again (counts 5 and 5 after the first split, ties to the lowest).
    EXPECT_EQ(res.centroids, (std::vector<float>{down * down, up, down * up}));
    // 1.0 is nearest to 1 - 2^-20 (cluster 2).
    EXPECT_EQ(res.assignments, std::vector<std::uint32_t>(10, 2));
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (const float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// OpenBLAS is not instrumented: under ThreadSanitizer the writes of its own
// threads look unsynchronised, so there it keeps to the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kBlasThreadsVisible = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kBlasThreadsVisible = false;
#else
constexpr bool kBlasThreadsVisible = true;
#endif
#else
constexpr bool kBlasThreadsVisible = true;
#endif

// Centroids in pairs, the second the first with neighbouring components
// swapped, and rows whose neighbouring components are equal: each row ties
// its pair exactly, and which of the two wins hangs on the last bits of the
// products, which hang on their order of summation.
std::vector<float> mirrored_ties(std::size_t n, std::size_t dim, std::size_t k,
                                 std::vector<float>& centroids) {
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    centroids.assign(k * dim, 0.0f);
    for (std::size_t p = 0; p + 1 < k; p += 2) {
        for (std::size_t t = 0; t < dim; ++t) centroids[p * dim + t] = normal(gen);
        for (std::size_t t = 0; t + 1 < dim; t += 2) {
            centroids[(p + 1) * dim + t] = centroids[p * dim + t + 1];
            centroids[(p + 1) * dim + t + 1] = centroids[p * dim + t];
        }
    }
    std::vector<float> rows(n * dim, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const float* c = centroids.data() + (2 * i % k) * dim;
        for (std::size_t t = 0; t + 1 < dim; t += 2) {
            rows[i * dim + t] = rows[i * dim + t + 1] = 0.5f * (c[t] + c[t + 1]) + 0.01f * normal(gen);
        }
    }
    return rows;
}

// On the workers each block runs its own product with BLAS on its caller;
// alone, OpenBLAS would split a long product over its own threads with other
// partial sums. Neither may move a bit: every setting of module and BLAS
// threads, on either path, gives what one thread gives. Near ties make the
// choices hang on the products' last bits. Shapes: full blocks of 128
// components against 1024 centroids plus a short tail block, an odd dim read
// through a stride, and rows enough for the means to be summed on the
// workers. Without the final assignments the centroids are the same.
TEST(KMeans, SameBitsAtEveryThreadSetting) {
    struct Shape {
        std::size_t n, dim, stride, k;
    };
    const int blas_default = openblas_get_num_threads();
    const std::size_t block = tessel::detail::kAssignBlockRows;
    for (const Shape s : {Shape{3 * block + 77, 128, 128, 1024}, Shape{2500, 19, 24, 37},
                          Shape{9000, 120, 128, 37}}) {
        const auto data = tessel_test::tie_heavy(s.n, s.stride, 8);
        tessel::set_num_threads(1);
        openblas_set_num_threads(1);
        const auto want = kmeans(data.data(), s.n, s.stride, s.dim, s.k, 3, 5u);
        for (const std::size_t threads : {1u, 2u, 3u}) {
            for (const int blas : {1, 2}) {
                if (blas > 1 && !kBlasThreadsVisible) continue;
                for (const Workers workers : {Workers::caller, Workers::shared}) {
                    const std::string where = "dim " + std::to_string(s.dim) + " threads " +
                                              std::to_string(threads) + " blas " +
                                              std::to_string(blas) + " shared " +
                                              std::to_string(workers == Workers::shared);
                    tessel::set_num_threads(threads);
                    openblas_set_num_threads(blas);
                    const auto got = kmeans(data.data(), s.n, s.stride, s.dim, s.k, 3, 5u, workers);
                    EXPECT_EQ(openblas_get_num_threads(), blas) << where;
                    EXPECT_EQ(bits(got.centroids), bits(want.centroids)) << where;
                    EXPECT_EQ(got.assignments, want.assignments) << where;
                    const auto bare =
                        kmeans(data.data(), s.n, s.stride, s.dim, s.k, 3, 5u, workers, false, false);
                    EXPECT_EQ(bits(bare.centroids), bits(want.centroids)) << where;
                    EXPECT_TRUE(bare.assignments.empty()) << where;
                }
            }
        }
    }
    tessel::set_num_threads(0);
    openblas_set_num_threads(blas_default);
}

// Exact ties in 784 components, where OpenBLAS's own threads would sum the
// products differently: the same choices at every setting, in one block and
// in several.
TEST(AssignNearest, SameChoicesAtEveryThreadSettingOnLongTies) {
    const int blas_default = openblas_get_num_threads();
    const std::size_t dim = 784, k = 16, block = tessel::detail::kAssignBlockRows;
    for (const std::size_t n : {block - 12, 3 * block + 5}) {
        std::vector<float> centroids;
        const auto rows = mirrored_ties(n, dim, k, centroids);
        std::vector<std::uint32_t> want(n), got(n);
        tessel::set_num_threads(1);
        openblas_set_num_threads(1);
        assign_nearest(rows.data(), n, dim, centroids.data(), k, dim, want.data());
        for (const std::size_t threads : {1u, 2u, 3u}) {
            for (const int blas : {1, 2}) {
                if (blas > 1 && !kBlasThreadsVisible) continue;
                for (const Workers workers : {Workers::caller, Workers::shared}) {
                    tessel::set_num_threads(threads);
                    openblas_set_num_threads(blas);
                    assign_nearest(rows.data(), n, dim, centroids.data(), k, dim, got.data(), workers);
                    EXPECT_EQ(got, want) << "n " << n << " threads " << threads << " blas " << blas;
                }
            }
        }
    }
    tessel::set_num_threads(0);
    openblas_set_num_threads(blas_default);
}

TEST(AssignNearest, TiesGoLowAndNaNNeverWins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Row (0, 0) is equidistant from all of the first four centroids.
    const std::vector<float> centroids = {1, 0, -1, 0, 0, 1, 0, -1, nan, nan, 5, 5};
    const std::vector<float> rows = {0, 0, 0.9f, 0, 6, 6, 0, -1};
    std::vector<std::uint32_t> out(4, 99);
    assign_nearest(rows.data(), 4, 2, centroids.data(), 6, 2, out.data());
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 0, 5, 3}));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(nearest_centroid(rows.data() + 2 * i, centroids.data(), 6, 2), out[i]) << i;
    }

    // A NaN first centroid keeps the lead: nothing compares below NaN.
    const std::vector<float> nan_first = {nan, nan, 0, 0};
    assign_nearest(rows.data(), 1, 2, nan_first.data(), 2, 2, out.data());
    EXPECT_EQ(out[0], 0u);
    // nearest_centroid starts below infinity, so a finite centroid wins over NaN...
    EXPECT_EQ(nearest_centroid(rows.data(), nan_first.data(), 2, 2), 1u);
    // ...and with nothing below the largest float the answer is 0.
    const std::vector<float> all_nan = {nan, 0, 0, nan};
    EXPECT_EQ(nearest_centroid(rows.data(), all_nan.data(), 2, 2), 0u);
}

TEST(AssignNearest, EmptyInputLeavesOutputAlone) {
    const std::vector<float> centroids = {1, 2};
    std::uint32_t out = 77;
    assign_nearest(nullptr, 0, 2, centroids.data(), 1, 2, &out);
    EXPECT_EQ(out, 77u);
}

// One row past a block runs as a full block and a block of 1; each row is a small
// perturbation of a known centroid. Some centroids are repeated further on
// (within the 8-wide groups and in the tail), and the first copy must win.
TEST(AssignNearest, CrossesTheBlockBoundary) {
    const std::size_t n = tessel::detail::kAssignBlockRows + 1, dim = 16, k = 29;
    auto centroids = gaussian(k * dim, 4, 3.0f);
    std::vector<std::uint32_t> first_copy(k);
    for (std::size_t c = 0; c < k; ++c) first_copy[c] = static_cast<std::uint32_t>(c);
    for (auto [copy, of] : {std::pair{20, 3}, {27, 11}, {12, 11}, {5, 4}}) {
        std::copy(centroids.begin() + of * dim, centroids.begin() + (of + 1) * dim,
                  centroids.begin() + copy * dim);
        first_copy[copy] = first_copy[of];
    }
    const auto noise = gaussian(n * dim, 5, 0.01f);
    std::mt19937 gen(6);
    std::vector<float> rows(n * dim);
    std::vector<std::uint32_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = gen() % k;
        expected[i] = first_copy[c];
        for (std::size_t t = 0; t < dim; ++t) rows[i * dim + t] = centroids[c * dim + t] + noise[i * dim + t];
    }
    std::vector<std::uint32_t> out(n + 1, 1000);
    assign_nearest(rows.data(), n, dim, centroids.data(), k, dim, out.data());
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(out[n], 1000u);
}

// ---- Choices that no order of summation of the products can change ----

// Products summed in other orders than BLAS's, each within the rounding
// bound of a float sum: in reverse, pairwise, and in double then moved by
// one ulp up or down (by the parity of the pair). Pure functions of their
// inputs, safe on every worker.
float reversed_dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t t = n; t-- > 0;) s += a[t] * b[t];
    return s;
}
float pairwise_dot(const float* a, const float* b, std::size_t n) {
    if (n <= 2) return n == 0 ? 0.0f : n == 1 ? a[0] * b[0] : a[0] * b[0] + a[1] * b[1];
    const std::size_t h = n / 2;
    return pairwise_dot(a, b, h) + pairwise_dot(a + h, b + h, n - h);
}
float nudged_dot(const float* a, const float* b, std::size_t n, std::size_t r, std::size_t c) {
    double s = 0.0;
    for (std::size_t t = 0; t < n; ++t) s += static_cast<double>(a[t]) * b[t];
    const float f = static_cast<float>(s);
    return std::nextafter(f, (r + c) % 2 == 0 ? INFINITY : -INFINITY);
}
template <int Way>
void other_products(const float* data, std::size_t rows, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < k; ++c) {
            const float* x = data + r * stride;
            const float* y = centroids + c * dim;
            out[r * k + c] = Way == 0 ? reversed_dot(x, y, dim)
                             : Way == 1 ? pairwise_dot(x, y, dim)
                                        : nudged_dot(x, y, dim, r, c);
        }
    }
}

struct Products {
    const char* name;
    tessel::detail::AssignmentProducts products;
};
const Products kOtherProducts[] = {{"reversed", &other_products<0>},
                                   {"pairwise", &other_products<1>},
                                   {"nudged", &other_products<2>}};

// Puts other products in BLAS's place for one scope.
struct UsingProducts {
    explicit UsingProducts(tessel::detail::AssignmentProducts p)
        : previous(tessel::detail::set_assignment_products(p)) {}
    ~UsingProducts() { tessel::detail::set_assignment_products(previous); }
    tessel::detail::AssignmentProducts previous;
};

// The definition, written plainly: every centroid by the kernel, the first
// strictly smaller distance from centroid 0 on.
std::vector<std::uint32_t> kernel_choices(const std::vector<float>& rows, std::size_t n,
                                          const std::vector<float>& centroids, std::size_t k,
                                          std::size_t dim, bool by_inner_product) {
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = rows.data() + i * dim;
        const auto distance = [&](std::size_t c) {
            const float* y = centroids.data() + c * dim;
            if (!by_inner_product) return tessel_test::reference_l2(x, y, dim);
            // dot_distance: the dot as reference_l2 sums its squares, 1 - it.
            float sum = 0.0f;
            std::size_t t = 0;
#ifdef TESSEL_AVX2
            float acc[8] = {};
            for (; t + 8 <= dim; t += 8) {
                for (std::size_t l = 0; l < 8; ++l) acc[l] = std::fma(x[t + l], y[t + l], acc[l]);
            }
            sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
#endif
            for (; t < dim; ++t) sum += x[t] * y[t];
            return 1.0f - sum;
        };
        float best = distance(0);
        for (std::size_t c = 1; c < k; ++c) {
            const float d = distance(c);
            if (d < best) {
                best = d;
                out[i] = static_cast<std::uint32_t>(c);
            }
        }
    }
    return out;
}

// Centroids with exact copies and copies one ulp off in one component, on
// both sides of every column edge a product's register tiles may have (4, 8,
// 16, 24, 32 and the last), and rows on the copies, halfway between a copy
// and its neighbour, or a hair off either: where the last bits of the
// products would decide. Enough rows for two blocks and a part.
struct TieFixture {
    std::size_t dim = 24, k = 41;
    std::size_t n = 2 * tessel::detail::kAssignBlockRows + 37;
    std::vector<float> centroids, rows;

    TieFixture() {
        centroids = gaussian(k * dim, 11);
        const std::pair<std::size_t, std::size_t> copies[] = {
            {3, 4}, {7, 8}, {15, 16}, {23, 24}, {31, 32}, {0, 40}, {9, 17}, {12, 13}};
        for (std::size_t p = 0; p < std::size(copies); ++p) {
            const auto [from, to] = copies[p];
            std::copy_n(centroids.begin() + static_cast<std::ptrdiff_t>(from * dim), dim,
                        centroids.begin() + static_cast<std::ptrdiff_t>(to * dim));
            // Every other pair: the copy one ulp off in one component.
            float& x = centroids[to * dim + p % dim];
            if (p % 2 == 1) x = std::nextafter(x, INFINITY);
        }
        std::mt19937 gen(12);
        const auto noise = gaussian(n * dim, 13, 1e-6f);
        rows.resize(n * dim);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t a = copies[i % std::size(copies)].first;
            const std::size_t b = copies[i % std::size(copies)].second;
            const std::size_t way = gen() % 4;
            for (std::size_t t = 0; t < dim; ++t) {
                const float ca = centroids[a * dim + t], cb = centroids[b * dim + t];
                float v = way == 0 ? ca : 0.5f * (ca + cb);
                if (way >= 2) v += noise[i * dim + t];
                rows[i * dim + t] = v;
            }
        }
    }
};

TEST(AssignNearest, ChoicesAreTheKernelsWhateverOrderTheProductsAreSummedIn) {
    const TieFixture f;
    const std::size_t k = f.k, dim = f.dim;
    for (const bool by_ip : {false, true}) {
        const auto want = kernel_choices(f.rows, f.n, f.centroids, k, dim, by_ip);
        std::vector<std::uint32_t> got(f.n);
        for (const std::size_t threads : {1u, 3u}) {
            tessel::set_num_threads(threads);
            assign_nearest(f.rows.data(), f.n, dim, f.centroids.data(), k, dim, got.data(),
                           Workers::shared, by_ip);
            EXPECT_EQ(got, want) << "BLAS, by inner product " << by_ip << " threads " << threads;
            for (const Products& other : kOtherProducts) {
                const UsingProducts using_them(other.products);
                assign_nearest(f.rows.data(), f.n, dim, f.centroids.data(), k, dim, got.data(),
                               Workers::shared, by_ip);
                EXPECT_EQ(got, want) << other.name << ", by inner product " << by_ip;
            }
        }
    }
    tessel::set_num_threads(0);

    // The fixture bites: the nudged products alone, their smallest score
    // taken as the choice, pick another centroid for some rows.
    std::vector<float> g(f.n * k);
    other_products<2>(f.rows.data(), f.n, dim, f.centroids.data(), k, dim, g.data());
    const auto want = kernel_choices(f.rows, f.n, f.centroids, k, dim, false);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < f.n; ++i) {
        std::size_t best = 0;
        float best_score = INFINITY;
        for (std::size_t c = 0; c < k; ++c) {
            float norm = 0.0f;
            for (std::size_t t = 0; t < dim; ++t) norm += f.centroids[c * dim + t] * f.centroids[c * dim + t];
            const float score = std::fma(-2.0f, g[i * k + c], norm);
            if (score < best_score) {
                best_score = score;
                best = c;
            }
        }
        differ += best != want[i] ? 1 : 0;
    }
    EXPECT_GT(differ, 0u);
}

// Training repeats bit for bit under any products: the coarse centroids and
// the codebook of an IVF-PQ index, its lists and so its whole file, on
// tie-heavy rows, at one and at three threads. Rows added one at a time go
// to the same lists as a batch.
TEST(KMeans, TrainedIndexFileIsTheSameWhateverOrderTheProductsAreSummedIn) {
    constexpr std::size_t kDim = 16, kRows = 3000;
    const auto rows = tessel_test::tie_heavy(kRows, kDim, 21);
    const auto file = [&](tessel::Metric metric, bool singly = false) {
        tessel::IVFIndex index(kDim, 100, 4, metric);
        index.enable_pq(4, 16);
        index.train(rows, kRows, 4, 3u);
        if (singly) {
            for (std::size_t i = 0; i < kRows; ++i) index.add({rows.data() + i * kDim, kDim});
        } else {
            index.add_batch(rows, kRows);
        }
        std::ostringstream out;
        index.save(out);
        return out.str();
    };
    for (const tessel::Metric metric : {tessel::Metric::L2, tessel::Metric::IP}) {
        tessel::set_num_threads(1);
        const std::string want = file(metric);
        EXPECT_TRUE(file(metric, true) == want) << "added one at a time";
        for (const std::size_t threads : {1u, 3u}) {
            tessel::set_num_threads(threads);
            EXPECT_EQ(file(metric), want) << "BLAS, threads " << threads;
            for (const Products& other : kOtherProducts) {
                const UsingProducts using_them(other.products);
                EXPECT_TRUE(file(metric) == want) << other.name << " threads " << threads;
            }
        }
    }
    tessel::set_num_threads(0);
}

// One-dimensional centroids against the row 0, so each score is the
// centroid's square; more than eight centroids, to cross full groups and a tail.
struct ScoreCase {
    const char* name;
    std::vector<float> centroids;
    std::uint32_t expected;
};

class AssignScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(AssignScores, StrictLessScanFromTheFirstCentroid) {
    const ScoreCase& c = GetParam();
    const float row = 0.0f;
    std::uint32_t out = 1000;
    assign_nearest(&row, 1, 1, c.centroids.data(), c.centroids.size(), 1, &out);
    EXPECT_EQ(out, c.expected);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// k centroids of 9 (score 81) but for the given ones: enough of them for the
// scan's four 32-wide running minima.
std::vector<float> nines_except(std::size_t k, std::initializer_list<std::pair<std::size_t, float>> at) {
    std::vector<float> v(k, 9.0f);
    for (const auto& [i, x] : at) v[i] = x;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignScores,
    ::testing::Values(
        ScoreCase{"MinInTail", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 3, 9}, 17},
        ScoreCase{"MinInSecondGroup", {9, 9, 9, 9, 9, 9, 9, 9, 9, 4, 9, 9, 9, 9, 9, 9, 9}, 9},
        ScoreCase{"TiesAcrossGroups", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, -2, 9, 9, 2, 9, 9, 9, -2}, 11},
        ScoreCase{"NaNFirstKeepsZero", {kNaN, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, 0},
        ScoreCase{"NaNNeverWins", {9, kNaN, 9, kNaN, 9, 9, 9, 9, kNaN, 8, 9, kNaN}, 9},
        // Squares overflow to infinity: all equal, then one finite score below them.
        ScoreCase{"AllInfinite", {1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f}, 0},
        ScoreCase{"FiniteBelowInfinite", {1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 1e20f, 7, 1e20f}, 9},
        // The same smallest score in the third running minimum and, later,
        // in the first: the earlier index wins.
        ScoreCase{"TiesAcrossRunningMinima", nines_except(100, {{82, 1}, {50, 1}, {64, 1}, {96, 1}}), 50},
        ScoreCase{"MinInEightWideTail", nines_except(75, {{3, 2}, {67, 1}, {70, 1}}), 67},
        ScoreCase{"NaNInEveryRunningMinimum",
                  nines_except(71, {{3, kNaN}, {10, kNaN}, {17, kNaN}, {26, kNaN}, {69, 5}}), 69}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReseedEmptyClusters, FarRowsFillEmptyClustersInDistanceOrder) {
    // One dimension; centroids 2 and 3 are empty.
    const std::vector<float> rows = {0, 3, 10, 8, -2, 0.0001f, 1};
    const std::vector<std::uint32_t> assignments = {0, 0, 1, 1, 0, 0, 0};
    std::vector<float> centroids = {0, 10, 99, 99};
    std::vector<std::uint64_t> counts = {5, 2, 0, 0};
    reseed_empty_clusters(rows.data(), rows.size(), 1, 1, centroids.data(), 4, assignments, counts);
    // Distances: 0 (skipped), 9, 0 (skipped), 4, 4, 1e-8 (below the cut), 1.
    // Kept: (4, row 3) and (9, row 1); row 4 ties row 3 and does not evict it.
    // The nearer kept row fills the first empty cluster.
    EXPECT_EQ(centroids, (std::vector<float>{0, 10, 8, 3}));
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{5, 2, 0, 0}));
}

TEST(ReseedEmptyClusters, SplitsMostPopulatedClusterWhenNoRowIsFar) {
    // Five copies of (2, 4), all on their centroid.
    const std::vector<float> rows = {2, 4, 2, 4, 2, 4, 2, 4, 2, 4};
    const std::vector<std::uint32_t> assignments(5, 0);
    std::vector<float> centroids = {2, 4, 7, 7, 7, 7};
    std::vector<std::uint64_t> counts = {5, 0, 0};
    reseed_empty_clusters(rows.data(), 5, 2, 2, centroids.data(), 3, assignments, counts);
    const float up = 1.0009765625f, down = 0.9990234375f;
    // First split: 5 -> 3 kept, 2 moved. Second split of cluster 0 again
    // (3 > 2): 3 -> 2 kept, 1 moved, scaled from the already scaled centroid.
    EXPECT_EQ(centroids, (std::vector<float>{2 * down * down, 4 * down * down, 2 * up, 4 * up,
                                             2 * down * up, 4 * down * up}));
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 2, 1}));
}

TEST(ReseedEmptyClusters, FarRowsFirstThenSplits) {
    const std::vector<float> rows = {1, 1, 1, 4};
    const std::vector<std::uint32_t> assignments(4, 0);
    std::vector<float> centroids = {1, 0, 0};
    std::vector<std::uint64_t> counts = {4, 0, 0};
    reseed_empty_clusters(rows.data(), 4, 1, 1, centroids.data(), 3, assignments, counts);
    EXPECT_EQ(centroids, (std::vector<float>{0.9990234375f, 4, 1.0009765625f}));
    // The far-row cluster keeps count 0; only the split moves counts.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 0, 2}));
}

}  // namespace
