/*
 * Checks the kernels that compute many distances at once against the plain one-pair kernel,
 * demanding the same bits and not merely close values. Random inputs of widely varying size go
 * through fixed NA by NB blocks, through one query against a run of rows, and, where AVX2 is built
 * in, through a scan carried forward in steps. The helpers are templates over the kernel, so L2
 * and dot product meet the same cases. Separate tests tie the dot distance to a float64 sum and
 * feed in infinities and NaNs.
 */
#include "pair_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tessel/distance.hpp"

namespace {

using tessel::l2_distance_avx2;

// Components spread over many binades: any change of summation order or
// rounding shows in the low bits.
std::vector<float> spread_values(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> scale(-12, 12);
    std::vector<float> v(n);
    // Each normal value is multiplied by a power of two from 2^-12 to 2^12, so 0.75 can become
    // 3072 or about 0.00018. The order in which the two arguments draw from gen is up to the
    // compiler, so tests should compare two computations on these values and not stored results.
    for (auto& x : v) x = std::ldexp(normal(gen), scale(gen));
    return v;
}

// Bit patterns must match; two NaNs count as equal whatever their payloads.
void expect_bits(float got, float want, const std::string& where) {
    // Only the wanted value is tested for NaN: if got alone is NaN, the bit comparison below fails
    // as it should.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << where;
    } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
            << where << ": " << got << " vs " << want;
    }
}

// The sizes sit on and around multiples of 8, the lane count: 1, 3 and 7 have no full lane block,
// 8 and 16 have no tail, and 23 has two blocks and a tail of 7.
const std::size_t kDims[] = {1, 3, 7, 8, 9, 15, 16, 17, 23, 64, 128, 131, 784};

using tessel::detail::DotPair;
using tessel::detail::L2Pair;

template <class K>
std::string kernel_name() {
    return std::is_same_v<K, L2Pair> ? "L2 " : "dot ";
}

template <class K, std::size_t NA, std::size_t NB>
void check_block(std::uint32_t seed) {
    for (std::size_t dim : kDims) {
        // Strides longer than dim, as for vectors picked out of a wider array.
        const std::size_t a_stride = dim + 5, b_stride = dim + 2;
        // The gaps between rows hold random values too, so a kernel that steps by dim instead of
        // the stride gives a wrong result. For dim 7, row 1 of a starts at 12 and row 1 of b at 9.
        const auto a = spread_values(NA * a_stride, seed);
        const auto b = spread_values(NB * b_stride, seed + 1);
        float out[NA * NB];
        tessel::detail::pair_block<K, NA, NB>(a.data(), a_stride, b.data(), b_stride, dim, out);
        for (std::size_t i = 0; i < NA; ++i) {
            for (std::size_t j = 0; j < NB; ++j) {
                // Results lie row by row, with pair (i, j) at i * NB + j; in a 2x3 block, pair (1,
                // 2) is out[5].
                expect_bits(out[i * NB + j],
                            K::pair(a.data() + i * a_stride, b.data() + j * b_stride, dim),
                            kernel_name<K>() + std::to_string(NA) + "x" + std::to_string(NB) + " dim " +
                                std::to_string(dim) + " pair " + std::to_string(i) + "," +
                                std::to_string(j));
            }
        }
    }
}

// Block shapes are template arguments, so each one has to be listed to be compiled and tested; a
// shape newly used by a scan needs a line here.
template <class K>
void check_blocks() {
    check_block<K, 1, 1>(1);
    check_block<K, 1, 4>(2);
    check_block<K, 1, 8>(3);
    check_block<K, 4, 1>(4);
    check_block<K, 8, 1>(5);
    check_block<K, 2, 3>(6);
    check_block<K, 2, 5>(10);
    check_block<K, 2, 6>(11);
    check_block<K, 6, 2>(12);
    check_block<K, 3, 4>(7);
    check_block<K, 4, 3>(8);
    check_block<K, 4, 4>(9);
}

TEST(PairBlock, EveryPairIsBitIdenticalToTheSingleKernel) {
    check_blocks<L2Pair>();
    check_blocks<DotPair>();
}

// The inner-product distance is 1 - <a, b> up to float32 accumulation.
TEST(PairBlock, DotDistanceIsOneMinusTheInnerProduct) {
    for (std::size_t dim : kDims) {
        const auto a = spread_values(dim, 40);
        const auto b = spread_values(dim, 41);
        double dot = 0.0, scale = 0.0;
        for (std::size_t t = 0; t < dim; ++t) {
            dot += static_cast<double>(a[t]) * b[t];
            // Positive and negative terms can cancel, so the tolerance follows the sum of their
            // magnitudes: terms 1000 and -999 leave a dot product of 1 but allow an error of about
            // 0.002.
            scale += std::abs(static_cast<double>(a[t]) * b[t]);
        }
        EXPECT_NEAR(tessel::detail::dot_distance(a.data(), b.data(), dim), 1.0 - dot,
                    1e-6 * (1.0 + scale))
            << "dim " << dim;
    }
    // With no components the sum is empty and the distance exactly 1; the null pointers must not
    // be read.
    EXPECT_EQ(tessel::detail::dot_distance(nullptr, nullptr, 0), 1.0f);
}

#ifdef TESSEL_AVX2
// A scan may carry the lanes in steps and look at them in between: the steps
// must end exactly where one pass ends, and every look (eight reductions at
// once) must be the exact reduction of the lanes so far, never above the
// final distance.
TEST(PairBlock, SteppedL2LanesEndBitIdenticalAndLooksNeverExceedTheDistance) {
    constexpr std::size_t NA = 2, NB = 6;
    for (std::size_t dim : kDims) {
        const auto a = spread_values(NA * dim, 30);
        const auto b = spread_values(NB * dim, 31);
        // Only whole groups of 8 go through the stepped part; dim 23 gives 16. Below 8 this is 0,
        // so the loop takes no looks and block_finish does all the work.
        const std::size_t full = dim / 8 * 8;
        for (std::size_t step : {8u, 16u, 24u, 32u}) {
            __m256 acc[NA * NB];
            // block_step adds to what the lanes already hold, so they must start at zero.
            for (auto& x : acc) x = _mm256_setzero_ps();
            std::vector<std::vector<float>> looks;
            for (std::size_t t0 = 0; t0 < full;) {
                const std::size_t t1 = std::min(full, t0 + step);
                tessel::detail::block_step<L2Pair, NA, NB>(a.data(), dim, b.data(), dim, t0, t1, acc);
                // Pairs 0-7, then 4-11 (lanes 4-7 of the second are pairs 8-11).
                float sums[16];
                _mm256_storeu_ps(sums, tessel::detail::l2_reduce8(acc));
                // Starting at acc + 4 keeps the eight accumulators read within the twelve that
                // exist; acc + 8 would run past the end.
                _mm256_storeu_ps(sums + 8, tessel::detail::l2_reduce8(acc + 4));
                std::vector<float> look(sums, sums + 8);
                look.insert(look.end(), sums + 12, sums + 16);
                for (std::size_t p = 0; p < NA * NB; ++p) {
                    expect_bits(look[p], tessel::detail::l2_reduce1(acc[p]), "reduce8 lane");
                }
                looks.push_back(look);
                t0 = t1;
            }
            float out[NA * NB];
            tessel::detail::block_finish<L2Pair, NA, NB>(acc, a.data(), dim, b.data(), dim, full,
                                                         dim, out);
            for (std::size_t p = 0; p < NA * NB; ++p) {
                const std::string where = "dim " + std::to_string(dim) + " step " +
                                          std::to_string(step) + " pair " + std::to_string(p);
                const float want =
                    l2_distance_avx2(a.data() + p / NB * dim, b.data() + p % NB * dim, dim);
                expect_bits(out[p], want, where);
                // Each step adds squares, which are never negative, so a partial sum cannot pass
                // the final one. It may equal it, as the last look does when dim is a multiple of
                // 8.
                for (const auto& look : looks) EXPECT_LE(look[p], want) << where;
            }
        }
    }
}
#endif

template <class K>
void check_one_to_many() {
    for (std::size_t dim : kDims) {
        const auto q = spread_values(dim, 20);
        const auto rows = spread_values(21 * dim, 21);
        for (std::size_t count = 0; count <= 21; ++count) {
            // One extra slot holds -1 as a marker behind the results. For count 0 it is the only
            // slot, so that pass checks that nothing is written at all.
            std::vector<float> out(count + 1, -1.0f);
            tessel::detail::one_to_many<K>(q.data(), rows.data(), count, dim, dim, out.data());
            for (std::size_t r = 0; r < count; ++r) {
                const std::string where = kernel_name<K>() + "dim " + std::to_string(dim) +
                                          " count " + std::to_string(count) + " row " +
                                          std::to_string(r);
                expect_bits(out[r], K::pair(q.data(), rows.data() + r * dim, dim), where);
            }
            EXPECT_EQ(out[count], -1.0f);  // nothing written past count
        }
    }
}

TEST(PairBlock, OneToManyCoversEveryCount) {
    check_one_to_many<L2Pair>();
    check_one_to_many<DotPair>();
}

template <class K>
void check_non_finite() {
    // 19 is two blocks of 8 and a tail of 3, so components 2 and 4 fall in the first block and 17
    // in the tail.
    const std::size_t dim = 19;  // blocks and a tail
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto a = spread_values(3 * dim, 30);
    auto b = spread_values(4 * dim, 31);
    a[0 * dim + 2] = inf;         // row 0: an infinite block component
    a[1 * dim + 17] = nan;        // row 1: a NaN in the tail
    // The NaN arises for L2 only. The dot kernel multiplies the two infinities instead, giving
    // +inf and so a distance of -inf, and both outcomes must match the single kernel.
    b[2 * dim + 2] = inf;         // inf - inf in pair (0, 2): NaN
    b[3 * dim + 4] = -inf;
    float out[12];
    tessel::detail::pair_block<K, 3, 4>(a.data(), dim, b.data(), dim, dim, out);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            expect_bits(out[i * 4 + j], K::pair(a.data() + i * dim, b.data() + j * dim, dim),
                        kernel_name<K>() + "pair " + std::to_string(i) + "," + std::to_string(j));
        }
    }
}

TEST(PairBlock, InfinitiesAndNaNsPropagateAsInTheSingleKernel) {
    check_non_finite<L2Pair>();
    check_non_finite<DotPair>();
}

}  // namespace
