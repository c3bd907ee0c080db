#pragma once

#include <cmath>

namespace tessel::detail {

// The order every ranking of distances uses: the usual < on numbers, with
// every NaN after every number (+infinity included) and all NaNs equivalent.
// That is a strict weak order, so a NaN that reaches a heap, a selection or a
// sort cannot break it; on NaN-free input it is exactly <.
inline bool distance_less(float a, float b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// Lexicographic (distance, tie-breaker) order of a pair under distance_less;
// on NaN-free input the same as the pair's own <.
struct PairLess {
    template <class Pair>
    bool operator()(const Pair& a, const Pair& b) const {
        if (distance_less(a.first, b.first)) return true;
        if (distance_less(b.first, a.first)) return false;
        return a.second < b.second;
    }
};

}  // namespace tessel::detail
