/*
 * Checks the parallel loop's contract from the outside: which threads run the items, how often
 * each index runs, and what happens when an item throws. Each test sets the process-wide thread
 * count first, then passes a lambda that records thread ids, indices or counters, and asserts on
 * those records once the loop has returned. The tests share that one setting, so the fixture
 * resets it between them.
 */
#include "tessel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Restores the process-wide setting after each test.
class Parallel : public ::testing::Test {
protected:
    // Zero selects the hardware default. GoogleTest calls this even when a failed ASSERT ends the
    // test body early, so a count of 8 can't leak into the next test.
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_F(Parallel, SettingResolvesToHardwareOrStoredValue) {
    tessel::set_num_threads(0);
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; the setting must then resolve
    // to 1.
    EXPECT_EQ(tessel::num_threads(), hw == 0 ? 1u : hw);
    tessel::set_num_threads(3);
    EXPECT_EQ(tessel::num_threads(), 3u);
}

TEST_F(Parallel, OneThreadRunsInlineInAscendingOrder) {
    tessel::set_num_threads(1);
    const auto caller = std::this_thread::get_id();
    // A plain vector needs no lock here because every call is expected on the calling thread.
    std::vector<std::size_t> order;
    tessel::detail::parallel_for(50, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    ASSERT_EQ(order.size(), 50u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST_F(Parallel, ThreadCountIsCappedByItemsAndCallerWorks) {
    tessel::set_num_threads(8);
    std::mutex m;
    std::set<std::thread::id> seen;
    // With fewer than three threads the count never reaches 3, so the test hangs instead of
    // failing an assertion.
    std::atomic<int> arrived{0};
    // Every item waits until all three have started, so each runs on its own thread.
    tessel::detail::parallel_for(3, [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
        }
        // Counted after the lock is released: spinning with the mutex held would keep the other
        // items from arriving.
        ++arrived;
        while (arrived.load() < 3) std::this_thread::yield();
    });
    EXPECT_EQ(seen.size(), 3u);
    // The caller takes one of the three items itself.
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
}

TEST_F(Parallel, MaxThreadsCapsTheThreadCount) {
    tessel::set_num_threads(8);
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<int> arrived{0};
    std::vector<std::atomic<int>> hits(100);
    // The first three items wait for each other, so three threads run them;
    // a fourth would take the items after them meanwhile.
    tessel::detail::parallel_for(hits.size(), [&](std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
        }
        ++hits[i];
        if (i < 3) {
            ++arrived;
            while (arrived.load() < 3) std::this_thread::yield();
        }
    }, 3);
    EXPECT_EQ(seen.size(), 3u);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    // A cap of one runs inline, in order.
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    tessel::detail::parallel_for(20, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    }, 1);
    ASSERT_EQ(order.size(), 20u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST_F(Parallel, EveryIndexRunsExactlyOnce) {
    for (std::size_t threads : {2u, 3u, 8u}) {
        tessel::set_num_threads(threads);
        std::vector<std::atomic<int>> hits(1000);
        tessel::detail::parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
    int calls = 0;
    tessel::detail::parallel_for(0, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(Parallel, FirstFailureIsRethrownAfterAllWorkersStop) {
    tessel::set_num_threads(4);
    // Raised on entry and lowered on both ways out; the throwing path must do it before the throw,
    // which skips the last line.
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    try {
        tessel::detail::parallel_for(10000, [&](std::size_t i) {
            ++running;
            ++started;
            if (i == 5) {
                --running;
                throw std::out_of_range("item 5");
            }
            // Slows the other items so that item 5 fails while most are unclaimed: 10000 items at
            // 50 us over 4 threads need at least 125 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --running;
        });
        FAIL() << "expected an exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "item 5");
        EXPECT_EQ(running.load(), 0);  // no worker still inside f
    }
    // Claims stop soon after the failure: far fewer than all items ran.
    EXPECT_LT(started.load(), 10000);
}

TEST_F(Parallel, InlineFailureStopsAtTheFailingIndex) {
    tessel::set_num_threads(1);
    std::vector<std::size_t> ran;
    EXPECT_THROW(tessel::detail::parallel_for(10, [&](std::size_t i) {
                     ran.push_back(i);
                     if (i == 3) throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    // Index 3 is listed because it is recorded before the throw; 4 to 9 never start.
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
