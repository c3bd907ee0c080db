// Seeded data shared by the C++ tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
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
