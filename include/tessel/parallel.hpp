// The process-wide worker-thread setting and parallel_for.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {

// A check that long calls (train, add_batch, add_with_ids, query_batch and
// its filtered form) run between their steps, on the thread that called
// them only: when it returns true the call stops by throwing Interrupted and
// leaves the index as it was. Null, the default, checks nothing. The Python
// module installs one that notices a pending Ctrl-C.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// What a call stopped by the interrupt check throws.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Stores the worker-thread count, unchecked; 0 means one per hardware thread.
void set_num_threads(std::size_t n);
// The resolved thread count: the setting, or the hardware count; at least 1.
std::size_t num_threads();

namespace detail {

// Runs the interrupt check, unless this is a thread parallel_for started;
// throws Interrupted when it asks to stop.
void check_interrupt();
// Marks the threads parallel_for starts.
struct SpawnedWorker {
    SpawnedWorker();
};

// Calls f(i) once for every i in [0, n) on up to num_threads() threads, and
// no more than max_threads, the caller included. Fresh threads per call;
// indices are claimed one at a time. The first exception thrown by f is
// rethrown after every thread has joined, and no index is claimed after it
// was recorded.
template <class F>
void parallel_for(std::size_t n, F&& f, std::size_t max_threads) {
    const std::size_t threads = std::min({num_threads(), n, max_threads});
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }

    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::move(e);
    };
    auto worker = [&]() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (failure) return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                f(i);
            } catch (...) {
                record(std::current_exception());
                return;
            }
        }
    };

    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            workers.emplace_back([&worker] {
                const SpawnedWorker mark;
                worker();
            });
        }
    } catch (...) {
        // A thread that cannot be started stops the others at their next
        // claim; they are still joined before the failure leaves this call.
        record(std::current_exception());
    }
    worker();
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

// The same on up to num_threads() threads.
template <class F>
void parallel_for(std::size_t n, F&& f) {
    parallel_for(n, std::forward<F>(f), SIZE_MAX);
}

}  // namespace detail
}  // namespace tessel
