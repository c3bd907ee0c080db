// How the index arrays that grow with every add reserve their room.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tessel::detail {

// Room for extra more elements, growing by a quarter at least, so that many
// small adds stay linear (each element is copied about four times over)
// while an array holds about an eighth more than its elements on average,
// not a third as doubling would leave it: these arrays are most of an
// index's memory.
template <class V>
void reserve_for(V& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 4));
}

}  // namespace tessel::detail
