// The interrupt check: run on the calling thread only, between the steps of
// long calls, which then throw Interrupted and leave the index as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_stop_after{0};
std::atomic<bool> g_off_thread{false};
std::thread::id g_caller;

bool check() {
    if (std::this_thread::get_id() != g_caller) g_off_thread = true;
    return ++g_calls > g_stop_after;
}

// Installs the check, stopping at its (stop_after + 1)-th call, on two
// worker threads; removes it again.
struct Armed {
    explicit Armed(int stop_after) {
        g_calls = 0;
        g_stop_after = stop_after;
        g_off_thread = false;
        g_caller = std::this_thread::get_id();
        tessel::set_num_threads(2);
        tessel::set_interrupt_check(&check);
    }
    ~Armed() {
        tessel::set_interrupt_check(nullptr);
        tessel::set_num_threads(0);
    }
};

TEST(Interrupt, LongCallsStopBetweenStepsAndChangeNothing) {
    constexpr std::size_t kDim = 8, kRows = 6000;
    const auto rows = tessel_test::gaussian(kRows * kDim, 1);
    // Training checks at every iteration on the calling thread; the other
    // calls check once as they start, and then as their blocks reach the
    // caller (how many do depends on the workers).
    for (const int after : {0, 3, 8}) {
        tessel::IVFIndex ivf(kDim, 100, 4);
        ivf.enable_pq(2, 16);
        {
            const Armed armed(after);
            EXPECT_THROW(ivf.train(rows, kRows, 50, 1u), tessel::Interrupted);
        }
        EXPECT_FALSE(ivf.is_trained());
        ivf.train(rows, kRows, 2, 1u);
        {
            const Armed armed(0);
            EXPECT_THROW(ivf.add_batch(rows, kRows), tessel::Interrupted);
            EXPECT_THROW(ivf.query_batch(rows, kRows, 5), tessel::Interrupted);
        }
        EXPECT_EQ(ivf.size(), 0u);
        ivf.add_batch(rows, kRows);  // nothing left half done: it adds as usual
        EXPECT_EQ(ivf.size(), kRows);

        tessel::FlatIndex flat(kDim);
        flat.add_batch(rows, kRows);
        {
            const Armed armed(0);
            EXPECT_THROW(flat.query_batch(rows, kRows, 5), tessel::Interrupted);
        }
        EXPECT_FALSE(g_off_thread) << "the check ran on a worker thread";
    }
    // Without a check, nothing is interrupted.
    tessel::FlatIndex flat(kDim);
    flat.add_batch(rows, kRows);
    EXPECT_EQ(flat.query_batch(rows, 10, 1).size(), 10u);
}

// A long step that calls check_interrupt until it throws, for at most 10 s.
// Returns normally (a failure) only if it was never stopped.
std::atomic<int> g_stopped{0};
std::atomic<int> g_started{0};
void long_step() {
    ++g_started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            tessel::detail::check_interrupt();
        } catch (const tessel::Interrupted&) {
            ++g_stopped;
            throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The calling thread's own indices end at once (after the workers have
// started theirs); the workers' steps are long and only stop when told.
void wait_for_workers(int count) {
    while (g_started < count) std::this_thread::yield();
}

// Without a pending interrupt the workers would run their long steps out.
// The caller, idle, runs the check while it waits; the workers' steps stop
// at their next check, also two levels down (a worker that runs a
// parallel_for of its own), and the call throws Interrupted within a
// fraction of the steps' length.
TEST(Interrupt, AWaitingCallerChecksAndStopsLongStepsOnEveryWorker) {
    using tessel::detail::parallel_for;
    const std::thread::id caller = std::this_thread::get_id();
    const auto run = [&](auto&& body) {
        g_started = 0;
        g_stopped = 0;
        const Armed armed(0);
        tessel::set_num_threads(3);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(body(), tessel::Interrupted);
        return std::chrono::steady_clock::now() - start;
    };

    const auto flat = run([&] {
        parallel_for(3, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) return wait_for_workers(2);
            long_step();
        });
    });
    EXPECT_EQ(g_stopped, 2);
    EXPECT_LT(flat, std::chrono::seconds(5));

    const auto nested = run([&] {
        parallel_for(2, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) return wait_for_workers(3);
            parallel_for(3, [&](std::size_t) { long_step(); });
        });
    });
    EXPECT_EQ(g_stopped, 3);
    EXPECT_LT(nested, std::chrono::seconds(5));
    EXPECT_FALSE(g_off_thread) << "the check ran on a worker thread";
}

}  // namespace
