// Seeded data shared by the C++ benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

// Rows around `centres` Gaussian centres (the same for every call), each
// cluster with its own spread drawn from [spread_lo, spread_hi]: most rows are
// far from a query's neighbours, as in real data.
inline std::vector<float> clustered_rows(std::size_t n, std::size_t dim, std::uint32_t seed,
                                         std::size_t centres = 64, float spread_lo = 0.5f,
                                         float spread_hi = 0.5f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::mt19937 centre_gen(7);
    std::vector<float> centre(centres * dim), spread(centres);
    for (auto& x : centre) x = normal(centre_gen);
    std::uniform_real_distribution<float> spread_of(spread_lo, spread_hi);
    for (auto& s : spread) s = spread_of(centre_gen);
    std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
    std::vector<float> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = pick(gen);
        for (std::size_t t = 0; t < dim; ++t) {
            rows[i * dim + t] = centre[c * dim + t] + normal(gen) * spread[c];
        }
    }
    return rows;
}

}  // namespace bench
