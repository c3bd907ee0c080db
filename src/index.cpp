#include "tessel/index.hpp"

#include "tessel/parallel.hpp"

namespace tessel {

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
