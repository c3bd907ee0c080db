// NaN distances in every ranking: they order after every number (+infinity
// included), equal NaNs by id, and never corrupt a heap, selection or sort.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/pq_codebook.hpp"
#include "tessel/refine_index.hpp"

namespace {

using tessel::FlatIndex;
using tessel::Neighbor;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    return ids;
}

using tessel_test::gaussian;

// Rows 0, 2, 5 hold a NaN; 4 is infinitely far; 1, 3, 6 are ordinary.
std::vector<float> mixed_rows() {
    return {kNaN, 0,  //
            1,    0,  //
            0,    kNaN,
            0,    0,  //
            kInf, 0,  //
            kNaN, kNaN,
            2,    0};
}

TEST(NaNOrder, FlatRanksNaNAfterEveryNumberAndNaNsById) {
    FlatIndex index(2);
    const auto rows = mixed_rows();
    index.add_batch(rows, 7);
    const std::vector<float> q = {0, 0};
    for (std::size_t k = 1; k <= 8; ++k) {
        const std::vector<std::int64_t> all = {3, 1, 6, 4, 0, 2, 5};
        const std::vector<std::int64_t> want(all.begin(), all.begin() + std::min<std::size_t>(k, 7));
        EXPECT_EQ(ids_of(index.query(q, k)), want) << "k " << k;
    }
    const auto hits = index.query(q, 7);
    EXPECT_EQ(hits[3].distance, kInf);
    EXPECT_TRUE(std::isnan(hits[4].distance));

    // A NaN query: every distance is NaN, so the rows come back in id order.
    const std::vector<float> nan_query = {kNaN, 0};
    EXPECT_EQ(ids_of(index.query(nan_query, 3)), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(NaNOrder, RefineOverFlatRanksNaNLast) {
    FlatIndex base(2);
    tessel::RefineIndex refine(base, 2);
    const auto rows = mixed_rows();
    refine.add_batch(rows, 7);
    const std::vector<float> q = {0, 0};
    EXPECT_EQ(ids_of(refine.query(q, 7)), (std::vector<std::int64_t>{3, 1, 6, 4, 0, 2, 5}));
    EXPECT_EQ(ids_of(refine.query(q, 3)), (std::vector<std::int64_t>{3, 1, 6}));
}

TEST(NaNOrder, IVFNeverProbesANaNCentroidBeforeANumberAndDropsNaNHits) {
    constexpr std::size_t kDim = 4, kRows = 400;
    const auto data = gaussian(kRows * kDim, 11);
    tessel::IVFIndex trained(kDim, 100, 1);
    trained.train(data, kRows, 5, 3);
    trained.add_batch(data, kRows);

    // Centroid 0 poisoned in the file: header 9 bytes, four uint64 fields,
    // two flag bytes and the centroid count precede the first centroid float.
    std::ostringstream out;
    trained.save(out);
    std::string bytes = out.str();
    const std::size_t first_centroid = 9 + 4 * 8 + 2 + 8;
    std::memcpy(bytes.data() + first_centroid, &kNaN, sizeof kNaN);
    std::istringstream in(bytes);
    auto loaded = tessel::load_index(in);
    auto& ivf = dynamic_cast<tessel::IVFIndex&>(*loaded);

    // One probe: the query's nearest numeric centroid, as without the NaN
    // one, never the NaN centroid that comes first.
    std::size_t compared = 0;
    for (std::size_t i = 0; i < kRows; i += 7) {
        const std::span<const float> x(data.data() + i * kDim, kDim);
        if (tessel::detail::nearest_centroid(x.data(), trained.centroids().data(), 100, kDim) == 0) {
            continue;
        }
        const auto want = trained.query(x, 5);
        const auto got = ivf.query(x, 5);
        ASSERT_EQ(ids_of(got), ids_of(want)) << "row " << i;
        ++compared;
    }
    EXPECT_GT(compared, 40u);

    // A NaN query scores every stored vector NaN, and NaN is never admitted.
    const std::vector<float> nan_query = {kNaN, 0, 0, 0};
    ivf.set_nprobe(100);
    EXPECT_TRUE(ivf.query(nan_query, 10).empty());
}

// Vectors infinitely far from the query are hits like any other: an IVF
// query returns min(k, vectors in the probed lists) hits, +inf ranked as a
// number, exactly the distances a flat index returns.
TEST(NaNOrder, IVFReturnsVectorsAtInfiniteDistance) {
    constexpr std::size_t kDim = 4;
    const auto train = gaussian(200 * kDim, 17);
    auto rows = gaussian(300 * kDim, 18);
    // Every third row so far out that its squared distance overflows.
    for (std::size_t i = 0; i < 300; i += 3) std::fill_n(rows.begin() + i * kDim, kDim, 1e20f);
    const std::vector<float> huge(300 * kDim, 1e20f);
    const std::vector<float> origin(kDim, 0.0f);
    const std::vector<float>* const datasets[] = {&rows, &huge};
    for (const bool pq : {false, true}) {
        for (const std::vector<float>* data : datasets) {
            tessel::IVFIndex ivf(kDim, 100, 100);
            if (pq) ivf.enable_pq(2, 8);
            ivf.train(train, 200, 3, 5);
            ivf.add_batch(*data, 300);
            FlatIndex flat(kDim);
            flat.add_batch(*data, 300);
            for (const std::size_t k : {3, 100, 150, 299, 400}) {
                SCOPED_TRACE(testing::Message() << "pq " << pq << " k " << k);
                const auto got = ivf.query(origin, k);
                ASSERT_EQ(got.size(), std::min<std::size_t>(k, 300));
                EXPECT_EQ(ivf.query_batch(origin, 1, k)[0].size(), got.size());
                if (pq) continue;  // codes of such rows score as any code does
                if (data == &huge) {
                    EXPECT_EQ(got.back().distance, kInf);
                }
                const auto want = flat.query(origin, k);
                for (std::size_t r = 0; r < got.size(); ++r) {
                    ASSERT_EQ(got[r].distance, want[r].distance) << "rank " << r;
                }
            }
        }
    }
}

// Training on rows holding NaN or infinity is refused before anything
// changes: one such row would poison a centroid and every distance to it.
TEST(NaNOrder, TrainingRefusesNonFiniteRowsAndChangesNothing) {
    constexpr std::size_t kDim = 4, kRows = 300;
    const auto clean = gaussian(kRows * kDim, 19);
    const std::string message = "training data must be finite";
    for (const float bad : {kNaN, kInf, -kInf}) {
        auto data = clean;
        data[123 * kDim + 3] = bad;
        SCOPED_TRACE(bad);

        EXPECT_EQ(tessel_test::message_of<std::invalid_argument>(
                      [&] { tessel::detail::kmeans(data.data(), kRows, kDim, kDim, 8, 3, 1u); }),
                  message);

        tessel::PQCodebook pq(kDim, 2, 8);
        pq.train(clean, kRows, 3, 1u);
        std::ostringstream before;
        pq.save(before);
        EXPECT_EQ(tessel_test::message_of<std::invalid_argument>([&] { pq.train(data, kRows, 3, 2u); }),
                  message);
        std::ostringstream after;
        pq.save(after);
        EXPECT_EQ(after.str(), before.str());

        for (const bool with_pq : {false, true}) {
            tessel::IVFIndex ivf(kDim, 100, 4);
            if (with_pq) ivf.enable_pq(2, 8);
            std::ostringstream untrained;
            ivf.save(untrained);
            EXPECT_EQ(tessel_test::message_of<std::invalid_argument>(
                          [&] { ivf.train(data, kRows, 3, 1u); }),
                      message);
            EXPECT_FALSE(ivf.is_trained());
            std::ostringstream still;
            ivf.save(still);
            EXPECT_EQ(still.str(), untrained.str());
            // Clean data trains it as if nothing had happened.
            ivf.train(clean, kRows, 3, 1u);
            EXPECT_TRUE(ivf.is_trained());
        }
    }
}

TEST(NaNOrder, PQEncodeSkipsANaNCentroid) {
    constexpr std::size_t kDim = 4;
    const auto data = gaussian(64 * kDim, 5);
    tessel::PQCodebook pq(kDim, 2, 8);
    pq.train(data, 64, 5, 1);
    std::ostringstream out;
    pq.save(out);
    std::string bytes = out.str();
    // Centroid 0 of slice 0 begins right after the four uint64 fields.
    std::memcpy(bytes.data() + 32, &kNaN, sizeof kNaN);
    std::istringstream in(bytes);
    const auto poisoned = tessel::PQCodebook::load(in);
    for (std::size_t i = 0; i < 64; ++i) {
        const std::span<const float> x(data.data() + i * kDim, kDim);
        const auto code = poisoned.encode(x);
        EXPECT_NE(code[0], 0) << "row " << i;
        EXPECT_EQ(code[1], pq.encode(x)[1]) << "row " << i;
    }
}

TEST(NaNOrder, KMeansReseedTakesANaNDistanceAsTheFarthest) {
    // Row 1 is far from its own centroid, rows 2 and 3 belong to a NaN
    // centroid; the one empty cluster takes row 2, the lowest row among the
    // NaN distances, which count as farther than any number.
    const std::vector<float> rows = {0, 100, 3, 5};
    std::vector<float> centroids = {0, kNaN, -1};
    const std::vector<std::uint32_t> assignments = {0, 0, 1, 1};
    std::vector<std::uint64_t> counts = {2, 2, 0};
    tessel::detail::reseed_empty_clusters(rows.data(), 4, 1, 1, centroids.data(), 3, assignments,
                                          counts);
    EXPECT_EQ(centroids[2], 3.0f);
}

}  // namespace
