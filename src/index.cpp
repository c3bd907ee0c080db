#include "tessel/index.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "tessel/parallel.hpp"

namespace tessel {

IdSet::IdSet(std::span<const std::int64_t> ids) : sorted_(ids.begin(), ids.end()) {
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    if (sorted_.empty()) return;
    // About 16 bits per id (at most 2^27 bits), so that an id outside the
    // set passes its bit about once in 16.
    const unsigned log_bits = std::clamp<unsigned>(
        static_cast<unsigned>(std::bit_width(sorted_.size() * 16 - 1)), 6, 27);
    shift_ = 64 - log_bits;
    bits_.assign((std::size_t{1} << log_bits) / 64, 0);
    for (const std::int64_t id : sorted_) {
        const std::uint64_t h = slot(id);
        bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
}

bool IdSet::contains_sorted(std::int64_t id) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), id);
}

void Index::add_with_ids(std::span<const float>, std::size_t, std::span<const std::int64_t>) {
    throw std::logic_error("this index does not support ids");
}

std::size_t Index::remove(const IdSet&) { throw std::logic_error("this index does not support ids"); }

std::vector<Neighbor> Index::query_allowed(std::span<const float>, std::size_t, const IdSet&) const {
    throw std::logic_error("this index does not support ids");
}

std::vector<std::vector<Neighbor>> Index::query_batch_allowed(std::span<const float> queries,
                                                              std::size_t n, std::size_t k,
                                                              const IdSet& allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::size_t i) {
        results[i] = query_allowed(std::span<const float>(queries.data() + i * d, d), k, allowed);
    });
    return results;
}

void Index::add_batch(std::span<const float> data, std::size_t n) {
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) add(std::span<const float>(data.data() + i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    // Each item writes only its own slot; a failure discards the whole batch.
    detail::parallel_for(n, [&](std::size_t i) {
        results[i] = query(std::span<const float>(queries.data() + i * d, d), k);
    });
    return results;
}

}  // namespace tessel
