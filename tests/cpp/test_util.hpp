// Seeded data shared by the C++ tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tessel_test {

// count standard-normal floats from a seeded generator.
inline std::vector<float> gaussian(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

}  // namespace tessel_test
