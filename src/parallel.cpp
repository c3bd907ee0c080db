#include "tessel/parallel.hpp"

namespace tessel {

namespace {
// A plain process-wide setting, meant to be set before parallel work starts.
std::size_t g_num_threads = 0;
std::atomic<InterruptCheck> g_interrupt_check{nullptr};
thread_local bool t_spawned_worker = false;
}  // namespace

void set_num_threads(std::size_t n) { g_num_threads = n; }

std::size_t num_threads() {
    if (g_num_threads != 0) return g_num_threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

void set_interrupt_check(InterruptCheck check) { g_interrupt_check.store(check); }

namespace detail {

SpawnedWorker::SpawnedWorker() { t_spawned_worker = true; }

void check_interrupt() {
    if (t_spawned_worker) return;
    const InterruptCheck check = g_interrupt_check.load(std::memory_order_relaxed);
    if (check != nullptr && check()) throw Interrupted();
}

}  // namespace detail

}  // namespace tessel
