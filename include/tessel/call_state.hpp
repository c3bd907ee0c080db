// Which calls are running on one object, for a caller that must refuse a
// call that would conflict with one already running.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessel::detail {

// Sharing calls (queries, saves) may overlap each other; an exclusive call
// (anything that changes the object) overlaps nothing. The Python module
// claims every call here: the interrupt check runs signal handlers inside
// long calls, and a handler, or another thread that runs while one waits,
// may reach the same object. One atomic word; a copy starts with no calls.
class CallState {
public:
    CallState() = default;
    CallState(const CallState&) noexcept {}
    CallState& operator=(const CallState&) noexcept { return *this; }

    bool try_share() noexcept {
        std::uint32_t word = word_.load(std::memory_order_relaxed);
        do {
            if (word & kExclusive) return false;
        } while (!word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return true;
    }
    void end_share() noexcept { word_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        std::uint32_t idle = 0;
        return word_.compare_exchange_strong(idle, kExclusive, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void end_exclusive() noexcept { word_.store(0, std::memory_order_release); }

private:
    static constexpr std::uint32_t kExclusive = std::uint32_t{1} << 31;
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace tessel::detail
