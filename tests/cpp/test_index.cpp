/*
 * Checks the batch operations of an index: rows are added in order, each query row's hits land in
 * the matching slot, and a failing row's exception reaches the caller once the workers are idle. A
 * probe index records which rows ran and how many queries are in progress, while a FlatIndex
 * filled with coarse values compares batch results with single queries. The tests change the
 * library's thread count, and the fixture resets it after each of them.
 */
#include "tessel/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/parallel.hpp"

namespace {

// A two-float index that records what the default batch operations do with it.
// Row r of a query batch is {r, 0}; the row marked `failing` throws.
class ProbeIndex : public tessel::Index {
public:
    explicit ProbeIndex(std::size_t rows) : ran_(rows) {}

    void add(std::span<const float> v) override {
        if (v[0] < 0) throw std::invalid_argument("negative row");
        added_.push_back(v[0]);
    }
    std::vector<tessel::Neighbor> query(std::span<const float> v, std::size_t k) const override {
        const auto row = static_cast<std::size_t>(v[0]);
        // Counted up on entry and down on both exits, the throwing one included, so a reading of
        // zero means that no query is still running.
        ++in_flight_;
        ran_[row] = true;
        if (row == failing) {
            // Let the other workers get busy before the failure is recorded.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --in_flight_;
            throw std::domain_error("row " + std::to_string(row));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --in_flight_;
        // k copies of the row number, so slot and k are both visible.
        return std::vector<tessel::Neighbor>(k, {static_cast<std::int64_t>(row), v[1]});
    }
    void save(std::ostream&) const override {}
    std::size_t size() const override { return added_.size(); }
    std::size_t dim() const override { return 2; }

    // The default is the largest size_t, which matches no row, so nothing fails until a test sets
    // it.
    std::size_t failing = static_cast<std::size_t>(-1);
    std::vector<float> added_;
    // One atomic per row, because query is const and runs on several threads at once; the packed
    // bits of a vector<bool> would share bytes and race.
    mutable std::vector<std::atomic<bool>> ran_;
    mutable std::atomic<int> in_flight_{0};
};

// Row r holds r and r / 2, so row 3 is {3, 1.5}. The probe returns the first as the id and the
// second as the distance.
std::vector<float> probe_rows(std::size_t n) {
    std::vector<float> q(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        q[2 * r] = static_cast<float>(r);
        q[2 * r + 1] = 0.5f * static_cast<float>(r);
    }
    return q;
}

class IndexDefaults : public ::testing::Test {
protected:
    // The thread count belongs to the library and not to an index, so without this reset it would
    // carry over into the next test.
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_F(IndexDefaults, AddBatchAddsRowByRowAndKeepsRowsBeforeAFailure) {
    ProbeIndex index(0);
    index.add_batch(std::vector<float>{1, 9, 2, 9, 3, 9}, 3);
    EXPECT_EQ(index.added_, (std::vector<float>{1, 2, 3}));
    index.add_batch({}, 0);
    EXPECT_EQ(index.size(), 3u);
    // 4 is stored, -1 throws and 5 is not reached: the earlier row stays, with no rollback.
    EXPECT_THROW(index.add_batch(std::vector<float>{4, 9, -1, 9, 5, 9}, 3), std::invalid_argument);
    EXPECT_EQ(index.added_, (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(IndexDefaults, QueryBatchEqualsSingleQueriesAtAnyThreadCount) {
    // 101 rows divide evenly over neither 2 nor 3 threads, and the largest k below, 800, exceeds
    // the 700 stored vectors.
    const std::size_t dim = 9, n = 700, rows = 101;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> coord(0, 3);  // coarse values: many ties
    std::vector<float> data(n * dim), queries(rows * dim);
    for (auto& x : data) x = static_cast<float>(coord(gen));
    for (auto& x : queries) x = static_cast<float>(coord(gen));
    tessel::FlatIndex index(dim);
    index.add_batch(data, n);

    for (std::size_t threads : {1u, 2u, 3u}) {
        tessel::set_num_threads(threads);
        for (std::size_t k : {0u, 10u, 800u}) {
            const auto batch = index.query_batch(queries, rows, k);
            ASSERT_EQ(batch.size(), rows);
            for (std::size_t r = 0; r < rows; ++r) {
                const auto single = index.query(std::span(queries.data() + r * dim, dim), k);
                ASSERT_EQ(batch[r].size(), single.size()) << threads << " threads, row " << r;
                for (std::size_t j = 0; j < single.size(); ++j) {
                    EXPECT_EQ(batch[r][j].id, single[j].id);
                    EXPECT_EQ(batch[r][j].distance, single[j].distance);
                }
            }
        }
        EXPECT_TRUE(index.query_batch({}, 0, 5).empty());
    }
}

TEST_F(IndexDefaults, QueryBatchPutsEachRowInItsSlot) {
    tessel::set_num_threads(3);
    const std::size_t n = 50;
    ProbeIndex index(n);
    const auto batch = index.query_batch(probe_rows(n), n, 2);
    ASSERT_EQ(batch.size(), n);
    for (std::size_t r = 0; r < n; ++r) {
        ASSERT_EQ(batch[r].size(), 2u);
        EXPECT_EQ(batch[r][1].id, static_cast<std::int64_t>(r));
        EXPECT_EQ(batch[r][1].distance, 0.5f * static_cast<float>(r));
    }
}

TEST_F(IndexDefaults, FailingRowIsRethrownAfterEveryWorkerStopped) {
    const std::size_t n = 60;
    for (std::size_t threads : {1u, 2u, 3u}) {
        tessel::set_num_threads(threads);
        ProbeIndex index(n);
        // With a single failing row the expected message is the same at each thread count,
        // whichever worker meets it.
        index.failing = 13;
        try {
            index.query_batch(probe_rows(n), n, 1);
            FAIL() << "no exception with " << threads << " threads";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "row 13");
            EXPECT_EQ(index.in_flight_.load(), 0) << threads << " threads";
        }
        if (threads == 1) {
            // Inline, in row order: nothing after the failing row ran.
            for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(index.ran_[r].load(), r <= 13) << "row " << r;
        }
    }
}

}  // namespace
