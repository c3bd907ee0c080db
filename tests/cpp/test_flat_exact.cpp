// The flat scans (single query and blocked batch) against a plain reference of
// the per-query algorithm: the kernel's L2 arithmetic written out, then the
// bounded heap fed with rows in ascending order. Ids and distances
// must agree bit for bit, on data full of exact ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/parallel.hpp"
#include "test_util.hpp"

namespace {

using tessel::FlatIndex;
using tessel::Neighbor;

using tessel_test::reference_l2;

// Distances order as numbers, every NaN after every number; ties by row.
bool closer(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

struct Pair {
    float distance;
    std::size_t row;
};

bool pair_before(const Pair& x, const Pair& y) {
    if (closer(x.distance, y.distance)) return true;
    if (closer(y.distance, x.distance)) return false;
    return x.row < y.row;
}

// The per-query definition: a max-heap of at most k pairs, rows offered in
// ascending order, an entry displaced only by a strictly closer distance.
std::vector<Neighbor> reference_query(const std::vector<float>& data, std::size_t dim, const float* q,
                                      std::size_t k) {
    const std::size_t n = data.size() / dim;
    std::vector<Pair> heap;
    for (std::size_t i = 0; i < n && k > 0; ++i) {
        const float d = reference_l2(data.data() + i * dim, q, dim);
        if (heap.size() < k) {
            heap.push_back({d, i});
            std::push_heap(heap.begin(), heap.end(), pair_before);
        } else if (closer(d, heap.front().distance)) {
            std::pop_heap(heap.begin(), heap.end(), pair_before);
            heap.back() = {d, i};
            std::push_heap(heap.begin(), heap.end(), pair_before);
        }
    }
    std::vector<Neighbor> result(heap.size());
    for (std::size_t slot = result.size(); slot-- > 0;) {
        result[slot] = {static_cast<std::int64_t>(heap.front().row), heap.front().distance};
        std::pop_heap(heap.begin(), heap.end(), pair_before);
        heap.pop_back();
    }
    return result;
}

void expect_bitwise(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want,
                    const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].id, want[j].id) << where << ", hit " << j;
        if (std::isnan(want[j].distance)) {
            ASSERT_TRUE(std::isnan(got[j].distance)) << where << ", hit " << j;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j].distance),
                      std::bit_cast<std::uint32_t>(want[j].distance))
                << where << ", hit " << j;
        }
    }
}

// Small integers in [0, 3] scaled by 1/8 or 3 (exact ties between many rows),
// every fifth row a copy of an earlier one, plus a few tiny offsets that make
// near-ties differing only in the last bits.
std::vector<float> tie_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> coord(0, 3);
    std::uniform_int_distribution<int> scale(0, 1);
    std::vector<float> v(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = v.data() + i * dim;
        if (i >= 5 && i % 5 == 0) {
            std::uniform_int_distribution<std::size_t> earlier(0, i - 1);
            const float* src = v.data() + earlier(gen) * dim;
            std::copy(src, src + dim, row);
            continue;
        }
        const float s = scale(gen) ? 3.0f : 0.125f;
        for (std::size_t j = 0; j < dim; ++j) row[j] = s * static_cast<float>(coord(gen));
        if (i % 7 == 3) row[i % dim] += 1e-6f;
    }
    return v;
}

struct ExactCase {
    std::size_t dim, rows, queries, k;
};

// Dims with and without an 8-lane tail, long enough that the batch works in
// several row blocks with a partial last block and a partial last row tile;
// query counts that leave partial query tiles, one or several query blocks.
const ExactCase kCases[] = {
    {128, 1301, 1, 10}, {128, 1301, 7, 1},    {131, 1201, 258, 10}, {21, 3500, 37, 50},
    {5, 700, 13, 700},  {784, 250, 6, 3},     {16, 4, 5, 10},       {9, 2, 3, 1},
};

class FlatExact : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { tessel::set_num_threads(GetParam()); }
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(FlatExact, QueryAndQueryBatchMatchTheReferenceBitForBit) {
    for (const ExactCase& c : kCases) {
        const auto data = tie_rows(c.rows, c.dim, static_cast<std::uint32_t>(c.dim + c.rows));
        // Queries drawn like the rows, some of them copies of stored rows.
        auto queries = tie_rows(c.queries, c.dim, static_cast<std::uint32_t>(c.queries));
        for (std::size_t q = 0; q < c.queries; q += 3) {
            std::copy_n(data.data() + (q * 11 % c.rows) * c.dim, c.dim, queries.data() + q * c.dim);
        }
        FlatIndex index(c.dim);
        index.add_batch(data, c.rows);

        const auto batch = index.query_batch(queries, c.queries, c.k);
        ASSERT_EQ(batch.size(), c.queries);
        for (std::size_t q = 0; q < c.queries; ++q) {
            const float* v = queries.data() + q * c.dim;
            const auto want = reference_query(data, c.dim, v, c.k);
            const std::string where = "dim " + std::to_string(c.dim) + " rows " +
                                      std::to_string(c.rows) + " k " + std::to_string(c.k) +
                                      " query " + std::to_string(q);
            expect_bitwise(index.query(std::span(v, c.dim), c.k), want, where + " (query)");
            expect_bitwise(batch[q], want, where + " (query_batch)");
        }
    }
}

// At dim 140 the batch drops rows between steps of its scan: the NaN and
// infinite components also sit past the first step and in the 8-lane tail,
// where a row looks finite until late.
TEST_P(FlatExact, NaNAndInfiniteDistancesRankLastInBothPaths) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const std::size_t dim : {12u, 140u}) {
        const std::size_t rows = 60, nq = 9;
        auto data = tie_rows(rows, dim, 3);
        for (std::size_t i : {0u, 7u, 8u, 31u, 59u}) data[i * dim + i % dim] = nan;
        for (std::size_t i : {2u, 40u}) data[i * dim + 1] = inf;
        for (std::size_t i : {13u, 44u}) data[i * dim + dim - 2] = nan;
        data[21 * dim + dim * 3 / 4] = inf;
        auto queries = tie_rows(nq, dim, 4);
        queries[4 * dim + 3] = nan;  // every distance of query 4 is NaN
        queries[6 * dim + dim - 1] = inf;
        FlatIndex index(dim);
        index.add_batch(data, rows);
        for (std::size_t k : {1u, 4u, 57u, 60u, 61u}) {
            const auto batch = index.query_batch(queries, nq, k);
            for (std::size_t q = 0; q < nq; ++q) {
                const float* v = queries.data() + q * dim;
                const auto want = reference_query(data, dim, v, k);
                const std::string where =
                    "dim " + std::to_string(dim) + " k " + std::to_string(k) + " query " + std::to_string(q);
                expect_bitwise(index.query(std::span(v, dim), k), want, where + " (query)");
                expect_bitwise(batch[q], want, where + " (query_batch)");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, FlatExact, ::testing::Values(1u, 2u, 3u));

}  // namespace
