/*
 * Holds the thread-count setting and lets long loops be cancelled. EnterStopScope installs a stop
 * scope on the current thread and restores the previous one; check_interrupt polls that chain,
 * then the process-wide callback.
 */
#include "tessel/parallel.hpp"

namespace tessel {

namespace {
// A plain process-wide setting, meant to be set before parallel work starts.
std::size_t g_num_threads = 0;
std::atomic<InterruptCheck> g_interrupt_check{nullptr};
thread_local bool t_spawned_worker = false;
thread_local const detail::StopScope* t_stop_scope = nullptr;
}  // namespace

void set_num_threads(std::size_t n) { g_num_threads = n; }

std::size_t num_threads() {
    // Zero means unset: the hardware count applies, or 1 when it is unknown.
    if (g_num_threads != 0) return g_num_threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

void set_interrupt_check(InterruptCheck check) { g_interrupt_check.store(check); }

namespace detail {

const StopScope* stop_scope() { return t_stop_scope; }

EnterStopScope::EnterStopScope(const StopScope* scope, bool spawned)
    : saved_(t_stop_scope), saved_spawned_(t_spawned_worker) {
    t_stop_scope = scope;
    // Once set, the mark survives nested scopes entered with spawned false.
    t_spawned_worker = t_spawned_worker || spawned;
}

EnterStopScope::~EnterStopScope() {
    t_stop_scope = saved_;
    t_spawned_worker = saved_spawned_;
}

void check_interrupt() {
    // Walks outward, so a stop in an enclosing scope also ends nested work.
    for (const StopScope* s = t_stop_scope; s != nullptr; s = s->outer) {
        if (s->stop->load(std::memory_order_relaxed)) throw Interrupted();
    }
    // Threads marked as spawned never run the callback; only the stop flags above reach them.
    if (t_spawned_worker) return;
    const InterruptCheck check = g_interrupt_check.load(std::memory_order_relaxed);
    if (check != nullptr && check()) throw Interrupted();
}

}  // namespace detail

}  // namespace tessel
