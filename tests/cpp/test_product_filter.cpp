// The matrix-product filter of the flat batch: its bounds bracket the exact
// kernel's distance, whatever order the product sums in, and the
// batch that uses it returns the per-query reference bit for bit on data
// chosen to make the bound loose or wrong if it were: huge and tiny
// magnitudes, cancellation against a large common offset, rows all nearly
// equidistant (the filter must keep many), NaN and infinity.
#include "product_filter.hpp"

#include <gtest/gtest.h>

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pair_block.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/parallel.hpp"
#include "test_util.hpp"

namespace {

using tessel::detail::DotPair;
using tessel::detail::L2Pair;
using tessel::detail::ProductBound;
using tessel::detail::squared_norms;

using Fill = std::function<float(std::mt19937&, std::size_t row, std::size_t col)>;

struct Kind {
    const char* name;
    Fill fill;
};

// Rows of the data sets below; queries come from the same generator.
const Kind kKinds[] = {
    {"gaussian", [](std::mt19937& g, std::size_t, std::size_t) {
         return std::normal_distribution<float>(0.0f, 1.0f)(g);
     }},
    // A common offset of 1e4 with noise of 1e-3: the distances are tiny next
    // to the norms, so the product cancels almost every digit.
    {"offset", [](std::mt19937& g, std::size_t, std::size_t) {
         return 1e4f + std::uniform_real_distribution<float>(-1e-3f, 1e-3f)(g);
     }},
    // Squares near and past float's range: products and distances overflow.
    {"huge", [](std::mt19937& g, std::size_t, std::size_t) {
         return std::uniform_real_distribution<float>(-3e18f, 3e18f)(g);
     }},
    // Products deep in the subnormal range.
    {"tiny", [](std::mt19937& g, std::size_t, std::size_t) {
         return std::uniform_real_distribution<float>(-1e-22f, 1e-22f)(g);
     }},
    // Magnitudes from 1e-30 to 1e15 side by side.
    {"mixed", [](std::mt19937& g, std::size_t, std::size_t) {
         const float e = std::uniform_real_distribution<float>(-30.0f, 15.0f)(g);
         return (g() & 1 ? 1.0f : -1.0f) * std::pow(10.0f, e);
     }},
    // Every row nearly equidistant from every query: one-hot rows at the same
    // height, differing in the last bits.
    {"equidistant", [](std::mt19937& g, std::size_t row, std::size_t col) {
         return col == row % 64 ? 1.0f + static_cast<float>(g() % 4) * 1e-7f : 0.0f;
     }},
    // Small integers: exact ties everywhere.
    {"ties", [](std::mt19937& g, std::size_t, std::size_t) {
         return static_cast<float>(g() % 3);
     }},
};

std::vector<float> make(const Fill& fill, std::size_t rows, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < dim; ++c) v[r * dim + c] = fill(gen, r, c);
    }
    return v;
}

// Dot products summed three ways: BLAS's, forwards and backwards in float.
std::vector<float> products(const std::vector<float>& x, const std::vector<float>& q,
                            std::size_t rows, std::size_t queries, std::size_t dim, int way) {
    std::vector<float> g(rows * queries);
    if (way == 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                    static_cast<int>(queries), static_cast<int>(dim), 1.0f, x.data(),
                    static_cast<int>(dim), q.data(), static_cast<int>(dim), 0.0f, g.data(),
                    static_cast<int>(queries));
        return g;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < queries; ++j) {
            float s = 0.0f;
            for (std::size_t t = 0; t < dim; ++t) {
                const std::size_t c = way == 1 ? t : dim - 1 - t;
                s += x[r * dim + c] * q[j * dim + c];
            }
            g[r * queries + j] = s;
        }
    }
    return g;
}

TEST(ProductBound, BracketsTheExactKernel) {
    const std::size_t rows = 64, queries = 9;
    for (const Kind& kind : kKinds) {
        for (const std::size_t dim : {3u, 16u, 131u, 784u}) {
            const auto x = make(kind.fill, rows, dim, 1);
            auto q = make(kind.fill, queries, dim, 2);
            std::copy_n(x.begin(), dim, q.begin());  // a query equal to a row
            std::vector<double> xn(rows), qn(queries);
            squared_norms(x.data(), rows, dim, xn.data());
            squared_norms(q.data(), queries, dim, qn.data());
            const ProductBound bound(dim);
            for (int way = 0; way < 3; ++way) {
                const auto g = products(x, q, rows, queries, dim, way);
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t j = 0; j < queries; ++j) {
                        const float* a = x.data() + r * dim;
                        const float* b = q.data() + j * dim;
                        const float gj = g[r * queries + j];
                        const double l2 = L2Pair::pair(a, b, dim);
                        const double dot = DotPair::pair(a, b, dim);
                        const std::string where = std::string(kind.name) + " dim " +
                                                  std::to_string(dim) + " way " +
                                                  std::to_string(way);
#ifdef TESSEL_AVX2
                        // The four-lane bounds are the scalar ones, bit for bit.
                        double l2_lanes[4], dot_lanes[4];
                        _mm256_storeu_pd(l2_lanes,
                                         bound.l2_low4(_mm256_set1_pd(xn[r]), _mm256_set1_pd(qn[j]),
                                                       _mm_set1_ps(gj)));
                        _mm256_storeu_pd(dot_lanes,
                                         bound.dot_low4(_mm256_set1_pd(std::sqrt(xn[r])),
                                                        _mm256_set1_pd(std::sqrt(qn[j])),
                                                        _mm_set1_ps(gj)));
                        const double l2_low = bound.l2_low(xn[r], qn[j], gj);
                        const double dot_low = bound.dot_low(std::sqrt(xn[r]), std::sqrt(qn[j]), gj);
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(l2_lanes[3]),
                                  std::bit_cast<std::uint64_t>(l2_low)) << where;
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(dot_lanes[3]),
                                  std::bit_cast<std::uint64_t>(dot_low)) << where;
#endif
                        // A NaN bound lets the pair through, or caps nothing.
                        for (const auto& [low, exact, high] :
                             {std::tuple(bound.l2_low(xn[r], qn[j], gj), l2, bound.l2_high(xn[r], qn[j], gj)),
                              std::tuple(bound.dot_low(std::sqrt(xn[r]), std::sqrt(qn[j]), gj), dot,
                                         bound.dot_high(std::sqrt(xn[r]), std::sqrt(qn[j]), gj))}) {
                            if (!std::isnan(low)) {
                                EXPECT_LE(low, exact) << where;
                            }
                            if (!std::isnan(high) && !std::isnan(exact)) {
                                EXPECT_GE(high, exact) << where;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Past the thresholds where the batch takes products (16 queries, 256 rows,
// 16 components), against single queries. 7,000 rows make four chunks, so
// that L2 scans mix products and tiles (which, it chooses by timing).
class ProductBatch : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { tessel::set_num_threads(GetParam()); }
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(ProductBatch, EqualsThePerQueryScanBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Kind& kind : kKinds) {
        for (const auto& [dim, rows] : {std::pair<std::size_t, std::size_t>{24, 7000}, {131, 700}}) {
            const std::size_t nq = 40;
            auto data = make(kind.fill, rows, dim, 5);
            auto queries = make(kind.fill, nq, dim, 6);
            for (std::size_t j = 0; j < nq; j += 4) {
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>((j * 13 % rows) * dim), dim,
                            queries.begin() + static_cast<std::ptrdiff_t>(j * dim));
            }
            data[17 * dim + 2] = nan;
            data[300 * dim + dim - 1] = inf;
            queries[5 * dim + 1] = nan;
            queries[9 * dim] = inf;
            for (const tessel::Metric metric : {tessel::Metric::L2, tessel::Metric::IP}) {
                tessel::FlatIndex index(dim, metric);
                index.add_batch(data, rows);
                for (const std::size_t k : {std::size_t{1}, std::size_t{10}, rows - 1}) {
                    const auto batch = index.query_batch(queries, nq, k);
                    for (std::size_t j = 0; j < nq; ++j) {
                        const auto one = index.query(std::span(queries.data() + j * dim, dim), k);
                        const std::string where = std::string(kind.name) + " dim " +
                                                  std::to_string(dim) + " k " + std::to_string(k) +
                                                  " query " + std::to_string(j);
                        ASSERT_EQ(batch[j].size(), one.size()) << where;
                        for (std::size_t i = 0; i < one.size(); ++i) {
                            EXPECT_EQ(batch[j][i].id, one[i].id) << where;
                            EXPECT_EQ(std::bit_cast<std::uint32_t>(batch[j][i].distance),
                                      std::bit_cast<std::uint32_t>(one[i].distance))
                                << where;
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ProductBatch, ::testing::Values(1u, 3u));

}  // namespace
