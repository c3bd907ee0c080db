// The table of exact copies: the earliest node of every distinct row.
#include <cstring>

#include "hnsw_graph.hpp"
#include "hnsw_search.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

using hnsw::duplicates;

std::uint64_t HNSWCopies::key(const float* row, std::size_t dim) {
    // Eight independent chains, one per component of a block of eight, so
    // that the compiler makes vector steps of them.
    constexpr std::uint32_t kOdd = 0x9E3779B1u;
    std::uint32_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t special = 0;  // all exponent bits set: an infinity or a NaN
    const auto step = [&](std::uint32_t& lane, std::uint32_t bits) {
        special |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
        lane = (lane ^ ((bits << 1) == 0 ? 0u : bits)) * kOdd;
    };
    std::size_t t = 0;
    for (; t + 8 <= dim; t += 8) {
        std::uint32_t bits[8];
        std::memcpy(bits, row + t, sizeof bits);
        for (std::size_t u = 0; u < 8; ++u) step(h[u], bits[u]);
    }
    for (; t < dim; ++t) {
        std::uint32_t bits;
        std::memcpy(&bits, row + t, sizeof bits);
        step(h[t & 7], bits);
    }
    if (special != 0) return 0;
    std::uint64_t x = dim;
    for (const std::uint32_t lane : h) x = splitmix64(x ^ lane);
    return x | 1;
}

void HNSWCopies::clear() {
    slots_ = {};
    count_ = 0;
    built_ = false;
}

void HNSWCopies::build(const HNSWGraph& g, std::size_t count) {
    clear();
    built_ = true;
    reserve(g, count);
    // The keys on the worker threads (a loaded index's first add reads every
    // row), the table in node order.
    std::vector<std::uint64_t> keys(count);
    parallel_for(count, [&](std::size_t n) { keys[n] = key(g.row(static_cast<std::uint32_t>(n)), g.dim); });
    for (std::size_t n = 0; n < count; ++n) note(g, static_cast<std::uint32_t>(n), keys[n]);
}

void HNSWCopies::reserve(const HNSWGraph& g, std::size_t more) {
    // At most half full, so that a miss ends soon.
    std::size_t slots = std::max<std::size_t>(64, slots_.size());
    while (slots < 2 * (count_ + more)) slots *= 2;
    if (slots > slots_.size()) rehash(g, slots);
}

void HNSWCopies::rehash(const HNSWGraph& g, std::size_t slots) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(slots, kNoNode);
    for (const std::uint32_t n : old) {
        if (n != kNoNode) slots_[slot_of(g, g.row(n), key(g.row(n), g.dim))] = n;
    }
}

std::size_t HNSWCopies::slot_of(const HNSWGraph& g, const float* row, std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
        const std::uint32_t n = slots_[i];
        if (n == kNoNode || duplicates(g.row(n), row, g.dim)) return i;
    }
}

std::uint32_t HNSWCopies::find(const HNSWGraph& g, const float* row, std::uint64_t key) const {
    return key == 0 || slots_.empty() ? kNoNode : slots_[slot_of(g, row, key)];
}

void HNSWCopies::note(const HNSWGraph& g, std::uint32_t node, std::uint64_t key) {
    if (key == 0) return;
    reserve(g, 1);
    std::uint32_t& slot = slots_[slot_of(g, g.row(node), key)];
    if (slot == kNoNode) {
        slot = node;
        ++count_;
    }
}

}  // namespace tessel::detail
