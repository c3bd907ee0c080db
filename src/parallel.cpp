#include "tessel/parallel.hpp"

namespace tessel {

namespace {
// A plain process-wide setting, meant to be set before parallel work starts.
std::size_t g_num_threads = 0;
}  // namespace

void set_num_threads(std::size_t n) { g_num_threads = n; }

std::size_t num_threads() {
    if (g_num_threads != 0) return g_num_threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

}  // namespace tessel
