// Seeded data shared by the C++ tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "simd.hpp"

namespace tessel_test {

// l2_distance_avx2 written out the plain way, in the order of this build.
// With AVX2: per lane a fused multiply-add over full blocks of 8,
// s_j = acc_j + acc_(j+4), (s0 + s1) + (s2 + s3), then the tail one rounded
// square at a time. Without it the _avx2 kernel is the scalar one: one
// accumulator in index order.
inline float reference_l2(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    std::size_t i = 0;
#ifdef TESSEL_AVX2
    float acc[8] = {};
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            const float d = a[i + l] - b[i + l];
            acc[l] = std::fma(d, d, acc[l]);
        }
    }
    const float s0 = acc[0] + acc[4], s1 = acc[1] + acc[5];
    const float s2 = acc[2] + acc[6], s3 = acc[3] + acc[7];
    sum = (s0 + s1) + (s2 + s3);
#endif
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        const float square = d * d;
        sum = sum + square;
    }
    return sum;
}

// count standard-normal floats from a seeded generator.
inline std::vector<float> gaussian(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Components on a coarse grid (many exactly equal distances), a quarter of
// them nudged by 2^-20 (near ties), and every tenth row a copy of an earlier one.
inline std::vector<float> tie_heavy(std::size_t rows, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> grid(0, 3);
    std::uniform_int_distribution<int> nudge(0, 7);
    std::vector<float> v(rows * dim);
    for (std::size_t i = 0; i < rows; ++i) {
        float* r = v.data() + i * dim;
        if (i > 0 && i % 10 == 0) {
            const std::size_t src = std::uniform_int_distribution<std::size_t>(0, i - 1)(gen);
            std::copy(v.data() + src * dim, v.data() + (src + 1) * dim, r);
            continue;
        }
        for (std::size_t t = 0; t < dim; ++t) {
            const int n = nudge(gen);
            r[t] = 0.5f * static_cast<float>(grid(gen)) +
                   (n == 0 ? 0x1p-20f : n == 1 ? -0x1p-20f : 0.0f);
        }
    }
    return v;
}

// The message of the E that f throws, or a marker when it throws none.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception of the expected type>";
}

}  // namespace tessel_test
