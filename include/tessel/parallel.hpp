// The process-wide worker-thread setting and parallel_for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {

// A check that long calls (train, add_batch, add_with_ids, query_batch and
// its filtered form, codebook training) run between their steps, on the
// thread that called them only: when it returns true the call stops by
// throwing Interrupted and leaves the index as it was. Null, the default,
// checks nothing. The Python module installs one that notices a pending
// Ctrl-C. While workers run, the calling thread runs the check at least
// every kCheckInterval, and the workers stop at their next step.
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

// How often a caller waiting for its workers runs the interrupt check.
inline constexpr std::chrono::milliseconds kCheckInterval{20};

// The stop flags a thread answers to: that of the parallel_for it works in,
// then those of the calls around it, on its own thread or the one that
// started it (each outlives the threads it starts).
struct StopScope {
    const std::atomic<bool>* stop;
    const StopScope* outer;
};
const StopScope* stop_scope();
// Makes scope the thread's innermost for its lifetime; spawned marks a
// thread parallel_for started, which never runs the interrupt check itself.
class EnterStopScope {
public:
    EnterStopScope(const StopScope* scope, bool spawned);
    ~EnterStopScope();
    EnterStopScope(const EnterStopScope&) = delete;
    EnterStopScope& operator=(const EnterStopScope&) = delete;

private:
    const StopScope* saved_;
    bool saved_spawned_;
};

// Throws Interrupted when a parallel_for this thread works in is stopping
// (one of its calls failed, or its caller was interrupted); on the thread
// that called the library, also runs the interrupt check. Long steps call
// it between their parts.
void check_interrupt();

// Calls f(i) once for every i in [0, n) on up to num_threads() threads, and
// no more than max_threads, the caller included. Fresh threads per call;
// indices are claimed one at a time. The first exception thrown by f is
// rethrown after every thread has joined; once it is recorded no index is
// claimed and check_interrupt throws in the steps still running, so long
// calls of f end soon. A caller whose own indices are done waits for the
// others in short waits, running check_interrupt between them.
template <class F>
void parallel_for(std::size_t n, F&& f, std::size_t max_threads) {
    const std::size_t threads = std::min({num_threads(), n, max_threads});
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::move(e);
        stop.store(true);
    };
    auto worker = [&]() {
        while (!stop.load(std::memory_order_relaxed)) {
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

    const StopScope scope{&stop, stop_scope()};
    const EnterStopScope enter(&scope, false);
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++running;
            }
            try {
                workers.emplace_back([&] {
                    {
                        const EnterStopScope mark(&scope, true);
                        worker();
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    --running;
                    finished.notify_all();
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        // A thread that cannot be started stops the others at their next
        // step; they are still joined before the failure leaves this call.
        record(std::current_exception());
    }
    worker();
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
        if (finished.wait_for(lock, kCheckInterval, [&] { return running == 0; })) break;
        if (stop.load()) continue;
        lock.unlock();
        try {
            check_interrupt();
        } catch (...) {
            record(std::current_exception());
        }
        lock.lock();
    }
    lock.unlock();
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
