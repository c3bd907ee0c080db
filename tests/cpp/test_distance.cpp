/*
 * Checks the scalar, AVX2 and NEON kernels for L2 and cosine distance against each other, a
 * double-precision sum and the shared reference. Seeded random vectors drive a suite over lengths
 * around the block size of 8, while separate tests fix the results for empty input, special cosine
 * vectors and NaN. Equality without tolerance is asked where two paths must round alike; a
 * tolerance is used where the order of summation may differ.
 */
#include "tessel/distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace {

using Kernel = float (*)(const float*, const float*, std::size_t);

std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Widens before subtracting, so neither the differences nor the sum round to float. The length
// comes from a, so b must be at least as long.
double exact_l2(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}

class L2Lengths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(L2Lengths, BlocksAndTailFollowTheirOrder) {
    const std::size_t n = GetParam();
    const auto a = random_vector(n, 1), b = random_vector(n, 2);
    const float avx = tessel::l2_distance_avx2(a.data(), b.data(), n);
    // No tolerance: the reference adds in the kernel's own order, so a changed order of blocks or
    // tail fails here.
    EXPECT_EQ(avx, tessel_test::reference_l2(a.data(), b.data(), n));
    const double exact = exact_l2(a, b);
    // The 1.0 keeps the bound above zero at n = 0, where exact is 0; for long vectors the bound
    // grows with the sum.
    EXPECT_NEAR(avx, exact, 1e-5 * (1.0 + exact));
    EXPECT_NEAR(tessel::l2_distance_scalar(a.data(), b.data(), n), exact, 1e-5 * (1.0 + exact));
    EXPECT_EQ(tessel::l2_distance_neon(a.data(), b.data(), n),
              tessel::l2_distance_scalar(a.data(), b.data(), n));
    EXPECT_EQ(tessel::cosine_distance_neon(a.data(), b.data(), n),
              tessel::cosine_distance_scalar(a.data(), b.data(), n));
    // Symmetric, and zero against itself.
    EXPECT_EQ(avx, tessel::l2_distance_avx2(b.data(), a.data(), n));
    EXPECT_EQ(tessel::l2_distance_avx2(a.data(), a.data(), n), 0.0f);
    EXPECT_EQ(tessel::cosine_distance_avx2(a.data(), b.data(), n),
              tessel::cosine_distance_avx2(b.data(), a.data(), n));
    // An empty vector has cosine distance 1 even to itself, so the check for 0 holds only from n =
    // 1.
    if (n > 0) {
        EXPECT_NEAR(tessel::cosine_distance_avx2(a.data(), a.data(), n), 0.0f, 1e-6);
        EXPECT_NEAR(tessel::cosine_distance_avx2(a.data(), b.data(), n),
                    tessel::cosine_distance_scalar(a.data(), b.data(), n), 1e-5);
    }
}

// Lengths sit around multiples of 8: 16 has no tail, 17 leaves 1 element, 23 = 2 * 8 + 7 leaves
// the longest tail.
INSTANTIATE_TEST_SUITE_P(Boundaries, L2Lengths,
                         ::testing::Values(0, 1, 3, 7, 8, 9, 16, 17, 23, 128, 960, 1001));

TEST(Distance, SmallLengthsAreThePlainSequentialSum) {
    const auto a = random_vector(7, 3), b = random_vector(7, 4);
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(tessel::l2_distance_avx2(a.data(), b.data(), n),
                  tessel::l2_distance_scalar(a.data(), b.data(), n));
    }
}

TEST(Distance, EmptyInputs) {
    const float x = 1.0f;
    for (Kernel k : {tessel::l2_distance_scalar, tessel::l2_distance_avx2, tessel::l2_distance_neon}) {
        EXPECT_EQ(k(&x, &x, 0), 0.0f);
    }
    for (Kernel k : {tessel::cosine_distance_scalar, tessel::cosine_distance_avx2,
                     tessel::cosine_distance_neon}) {
        EXPECT_EQ(k(&x, &x, 0), 1.0f);
    }
}

TEST(Distance, CosineSpecialVectors) {
    const std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9}, neg{-1, -2, -3, -4, -5, -6, -7, -8, -9};
    const std::vector<float> x{1, 0, 0, 0, 0, 0, 0, 0, 0}, y{0, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> zero(9, 0.0f), tiny(4, 1e-6f);
    for (Kernel k : {tessel::cosine_distance_scalar, tessel::cosine_distance_avx2}) {
        // Here neg is -a, so the cosine is -1 and the distance 1 - (-1) = 2.
        EXPECT_NEAR(k(a.data(), neg.data(), 9), 2.0f, 1e-6);
        EXPECT_EQ(k(x.data(), y.data(), 9), 1.0f);
        EXPECT_EQ(k(zero.data(), zero.data(), 9), 1.0f);
        EXPECT_EQ(k(zero.data(), a.data(), 9), 1.0f);
        // The squared norm is 4 * 1e-12, small enough to be treated as a zero vector: the result
        // is 1, although the inputs are identical.
        EXPECT_EQ(k(tiny.data(), tiny.data(), 4), 1.0f);
    }
}

TEST(Distance, NaNPropagates) {
    auto a = random_vector(17, 5);
    const auto b = random_vector(17, 6);
    for (std::size_t pos : {2u, 16u}) {  // in a block and in the tail
        auto c = a;
        c[pos] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(tessel::l2_distance_avx2(c.data(), b.data(), 17)));
        EXPECT_TRUE(std::isnan(tessel::l2_distance_scalar(c.data(), b.data(), 17)));
        EXPECT_TRUE(std::isnan(tessel::cosine_distance_avx2(c.data(), b.data(), 17)));
    }
}

}  // namespace
