/*
 * Checks PQCodebook from construction through training, encoding and distances to saving and
 * loading. Expected values come from outside the class: direct k-means runs, sums computed from
 * the centroids, or a search over every possible code. Centroids are addressed as (m * K + c) * d
 * + t for subspace m, centroid c and component t, and distance tables as m * K + c; most checks
 * depend on this layout. Training and fixed seeds make the data repeatable, so many comparisons
 * are exact, and a tolerance is used only where the reference is computed in double.
 */
#include "tessel/pq_codebook.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"

namespace {

using tessel::PQCodebook;

using tessel_test::gaussian;

// Adds one table entry per subspace, taken from that subspace's row of K entries. With K = 5, the
// code {2, 0, 4} reads entries 2, 5 and 14.
float adc(const std::vector<float>& table, const std::vector<std::uint8_t>& code, std::size_t K) {
    float sum = 0.0f;
    for (std::size_t m = 0; m < code.size(); ++m) sum += table[m * K + code[m]];
    return sum;
}

// x must point to at least dim() floats; the table gets one row of K entries for each subspace.
std::vector<float> adc_table(const PQCodebook& pq, const float* x) {
    std::vector<float> table(pq.num_subspaces() * pq.centroids_per_subspace());
    pq.compute_adc_table({x, pq.dim()}, table);
    return table;
}

std::string serialize(const PQCodebook& pq) {
    std::ostringstream out;
    pq.save(out);
    return out.str();
}

class PQ : public ::testing::Test {
protected:
    void TearDown() override { tessel::set_num_threads(0); }
};

struct ShapeCase {
    std::size_t dim, m, k;
    const char* message;
};

class PQShape : public ::testing::TestWithParam<ShapeCase> {};

// Some shapes break several rules at once, and the message shows which check comes first. {8, 0,
// 0} must be refused for its zero subspaces before any division by them, and {8, 3, 0} for 8 % 3
// != 0 before its centroid count is looked at.
TEST_P(PQShape, ConstructorChecksInOrder) {
    const ShapeCase c = GetParam();
    try {
        PQCodebook pq(c.dim, c.m, c.k);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PQShape,
    ::testing::Values(ShapeCase{0, 1, 8, "dim and num_subspaces must be >= 1"},
                      ShapeCase{8, 0, 0, "dim and num_subspaces must be >= 1"},
                      ShapeCase{8, 3, 0, "dim must be divisible by num_subspaces"},
                      ShapeCase{8, 2, 0, "centroids_per_subspace must be in [1, 256]"},
                      ShapeCase{8, 2, 257, "centroids_per_subspace must be in [1, 256]"}));

TEST_F(PQ, FreshCodebookEncodesZerosAndTablesHoldSliceNorms) {
    PQCodebook pq(6, 3, 256);
    EXPECT_EQ(pq.subspace_dim(), 2u);
    const std::vector<float> x = {1, 2, 3, 4, -5, 0.5f};
    // All 256 centroids are zero and so equally near; the tie goes to the lowest code.
    EXPECT_EQ(pq.encode(x), (std::vector<std::uint8_t>{0, 0, 0}));
    const auto table = adc_table(pq, x.data());
    // Against zero centroids each entry is the squared length of the slice: 1 + 4 = 5, 9 + 16 = 25
    // and 25 + 0.25 = 25.25. These values are exact in float, so equality is a fair test.
    for (std::size_t c = 0; c < 256; ++c) {
        EXPECT_EQ(table[c], 5.0f);
        EXPECT_EQ(table[256 + c], 25.0f);
        EXPECT_EQ(table[512 + c], 25.25f);
    }
    // There is no SDC table before training or loading.
    const std::vector<std::uint8_t> code = {0, 0, 0};
    try {
        pq.distance_sdc(code, code);
        FAIL() << "accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "codebook has not been trained");
    }
}

TEST_F(PQ, TrainNeedsAtLeastKRows) {
    const auto data = gaussian(16 * 4, 1);
    PQCodebook pq(4, 2, 16);
    try {
        pq.train(data, 15, 3, 1u);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "training set must have at least centroids_per_subspace_ vectors");
    }
    // The same object is trained after the refused call, so a refusal must leave it usable.
    pq.train(data, 16, 3, 1u);
    // n = K: every row of a slice becomes one of its centroids.
    for (std::size_t i = 0; i < 16; ++i) {
        // Each row's slice has a centroid equal to it at distance 0, so the code leads back to the
        // exact input floats. For m = 1 and code 3 the centroid starts at (16 + 3) * 2 = 38.
        const auto code = pq.encode({data.data() + 4 * i, 4});
        for (std::size_t m = 0; m < 2; ++m) {
            for (std::size_t t = 0; t < 2; ++t) {
                EXPECT_EQ(pq.centroids()[(m * 16 + code[m]) * 2 + t], data[4 * i + 2 * m + t]);
            }
        }
    }
}

// Slice s is k-means on the strided slice with seed + s; the sum wraps, so
// the largest seed gives slice 1 the seed 0.
TEST_F(PQ, EachSliceIsKMeansWithItsOwnSeed) {
    const std::size_t n = 400, D = 9, M = 3, d = 3, K = 8;
    const auto data = gaussian(n * D, 2);
    PQCodebook pq(D, M, K);
    pq.train(data, n, 4, 4294967295u);
    const std::uint32_t seeds[] = {4294967295u, 0u, 1u};
    for (std::size_t s = 0; s < M; ++s) {
        // The reference run reads the slice in place: it starts s * d floats into the first row
        // and steps D floats from row to row.
        const auto ref = tessel::detail::kmeans(data.data() + s * d, n, D, d, K, 4, seeds[s]);
        // A slice owns K * d = 24 consecutive floats, so slice 1 covers the positions from 24 up
        // to 48.
        const std::vector<float> got(pq.centroids().begin() + static_cast<std::ptrdiff_t>(s * K * d),
                                     pq.centroids().begin() + static_cast<std::ptrdiff_t>((s + 1) * K * d));
        EXPECT_EQ(got, ref.centroids) << s;
    }
}

// BLAS runs its own threads whatever the setting; the slice results must not
// depend on how many slices run at once.
TEST_F(PQ, TrainingDoesNotDependOnThreadSetting) {
    const std::size_t n = 3000, D = 32, M = 8, K = 32;
    const auto data = gaussian(n * D, 3);
    tessel::set_num_threads(1);
    PQCodebook one(D, M, K);
    one.train(data, n, 6, 77u);
    tessel::set_num_threads(2);
    PQCodebook two(D, M, K);
    two.train(data, n, 6, 77u);
    EXPECT_EQ(one.centroids(), two.centroids());
    EXPECT_EQ(serialize(one), serialize(two));
}

// A small codebook where every code can be tried.
class SmallPQ : public PQ {
protected:
    // Two floats per slice and five centroids give 5 * 5 * 5 = 125 codes, few enough to compare
    // every pair.
    static constexpr std::size_t kN = 300, kD = 6, kM = 3, kK = 5;
    void SetUp() override {
        data_ = gaussian(kN * kD, 4);
        pq_.train(data_, kN, 5, 11u);
    }
    static std::vector<std::vector<std::uint8_t>> all_codes() {
        std::vector<std::vector<std::uint8_t>> codes;
        for (std::uint8_t a = 0; a < kK; ++a)
            for (std::uint8_t b = 0; b < kK; ++b)
                for (std::uint8_t c = 0; c < kK; ++c) codes.push_back({a, b, c});
        return codes;
    }
    std::vector<float> data_;
    PQCodebook pq_{kD, kM, kK};
};

// Every table entry is its definition bit for bit: from 0, for each
// component in order, one fused multiply-add of the difference with itself,
// whatever registers (8 or 16 lanes) the build and the processor use, for
// centroid counts that fill none, some or all of them.
TEST(PQCodebook, AdcTableEntriesAreTheSequentialFusedSums) {
    // For 8 lanes, 256 fills whole registers, 100 and 17 leave a remainder of 4 and 1, and 5 does
    // not fill one.
    for (const std::size_t K : {256u, 100u, 17u, 5u}) {
        for (const std::size_t d : {1u, 4u, 8u, 13u}) {
            const std::size_t M = 3, dim = M * d;
            PQCodebook pq(dim, M, K);
            // Four rows per centroid stay above the minimum of K rows that train demands.
            pq.train(gaussian(K * 4 * dim, static_cast<std::uint32_t>(K + d)), K * 4, 3, 7u);
            const auto q = gaussian(dim, 9);
            const auto table = adc_table(pq, q.data());
            for (std::size_t m = 0; m < M; ++m) {
                for (std::size_t c = 0; c < K; ++c) {
                    float sum = 0.0f;
                    for (std::size_t t = 0; t < d; ++t) {
                        const float delta = q[m * d + t] - pq.centroids()[(m * K + c) * d + t];
                        // fma rounds once. A separate multiply and add may round twice and differ
                        // in the last bit, which the comparison below would report.
                        sum = std::fma(delta, delta, sum);
                    }
                    // Comparing the bits is stricter than ==, which treats 0.0 and -0.0 as equal.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(table[m * K + c]),
                              std::bit_cast<std::uint32_t>(sum))
                        << "K " << K << " d " << d << " m " << m << " c " << c;
                }
            }
        }
    }
}

TEST_F(SmallPQ, AdcTableHoldsSquaredDistancesToCentroids) {
    const auto q = gaussian(kD, 5);
    const auto table = adc_table(pq_, q.data());
    const std::size_t d = kD / kM;
    for (std::size_t m = 0; m < kM; ++m) {
        for (std::size_t c = 0; c < kK; ++c) {
            double ref = 0;
            for (std::size_t t = 0; t < d; ++t) {
                // The cast makes the subtraction run in double, so the reference carries far less
                // rounding error than the table.
                const double diff = double(q[m * d + t]) - pq_.centroids()[(m * kK + c) * d + t];
                ref += diff * diff;
            }
            // The 1 in the tolerance keeps it from shrinking to nothing for distances near zero;
            // for large ones it grows with the distance.
            EXPECT_NEAR(table[m * kK + c], ref, 1e-5 * (1 + ref));
        }
    }
}

TEST_F(SmallPQ, EncodeMinimisesAdcOverAllCodes) {
    const auto codes = all_codes();
    for (std::size_t i = 0; i < 50; ++i) {
        const float* x = data_.data() + i * kD;
        const auto table = adc_table(pq_, x);
        const auto code = pq_.encode({x, kD});
        const float best = adc(table, code, kK);
        // The sum is least when each slice's term is least, so choosing every slice on its own
        // must match the best of all 125 codes. No tolerance is needed: rounded additions in the
        // same order keep the sum of the smaller terms from ending up larger.
        for (const auto& c : codes) EXPECT_LE(best, adc(table, c, kK));
    }
}

TEST_F(SmallPQ, SdcIsSymmetricWithZeroDiagonal) {
    const auto codes = all_codes();
    const std::size_t d = kD / kM;
    for (const auto& a : codes) {
        EXPECT_EQ(pq_.distance_sdc(a, a), 0.0f);
        for (const auto& b : codes) {
            const float ab = pq_.distance_sdc(a, b);
            const float ba = pq_.distance_sdc(b, a);
            // Both directions must agree in every bit, not just to within rounding.
            EXPECT_EQ(std::memcmp(&ab, &ba, sizeof ab), 0);
        }
        // Against the distance between the two reconstructions.
        const auto& b = codes[(a[0] * 7 + a[1] * 3 + a[2]) % codes.size()];
        // One partner is picked from the digits of a, to avoid the slow reference for every pair.
        // For a = {1, 2, 3} the index is 7 + 6 + 3 = 16, the code {0, 3, 1}.
        double ref = 0;
        for (std::size_t m = 0; m < kM; ++m) {
            for (std::size_t t = 0; t < d; ++t) {
                const double diff = double(pq_.centroids()[(m * kK + a[m]) * d + t]) -
                                    pq_.centroids()[(m * kK + b[m]) * d + t];
                ref += diff * diff;
            }
        }
        EXPECT_NEAR(pq_.distance_sdc(a, b), ref, 1e-5 * (1 + ref));
    }
}

TEST_F(PQ, OneCentroidPerSliceGivesZeroCodesAndZeroSdc) {
    const auto data = gaussian(50 * 4, 6);
    PQCodebook pq(4, 2, 1);
    pq.train(data, 50, 3, 1u);
    // With a single centroid 0 is the only code, whichever row is encoded; this one is the third.
    const auto code = pq.encode({data.data() + 8, 4});
    EXPECT_EQ(code, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(pq.distance_sdc(code, code), 0.0f);
}

TEST_F(PQ, FullByteRangeOfCodes) {
    const std::size_t n = 600;
    const auto data = gaussian(n * 2, 7);
    // Each slice is a single float here, and 256 is the largest count whose codes, 0 to 255, fit
    // in one byte.
    PQCodebook pq(2, 2, 256);
    pq.train(data, n, 4, 5u);
    // With n < 2K nearly every centroid owns a training row, so codes reach
    // the top of the byte range.
    std::uint8_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (auto c : pq.encode({data.data() + 2 * i, 2})) top = std::max(top, c);
    }
    // Codes cut to seven bits would stop at 127 and fail here.
    EXPECT_GT(top, 250);
}

TEST_F(SmallPQ, SaveLoadRoundTripsBitForBit) {
    const std::string bytes = serialize(pq_);
    // Four 8-byte header fields and 3 * 5 * 2 = 30 floats of 4 bytes make 32 + 120 = 152 bytes.
    ASSERT_EQ(bytes.size(), 32 + 4 * kM * kK * (kD / kM));
    std::uint64_t header[4];
    std::memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(header[0], kD);
    EXPECT_EQ(header[1], kM);
    EXPECT_EQ(header[2], kK);
    EXPECT_EQ(header[3], kM * kK * (kD / kM));

    std::istringstream in(bytes);
    const PQCodebook loaded = PQCodebook::load(in);
    // tellg returns -1 on a failed stream, so this shows both that every byte was used and that
    // load did not try to read beyond them.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded.centroids(), pq_.centroids());
    EXPECT_EQ(serialize(loaded), bytes);
    const auto q = gaussian(kD, 8);
    EXPECT_EQ(adc_table(loaded, q.data()), adc_table(pq_, q.data()));
    // The file has room for the header and the centroids only, so load has to rebuild the SDC
    // table from the centroids; every pair of codes checks it.
    for (const auto& a : all_codes()) {
        for (const auto& b : all_codes()) {
            const float x = loaded.distance_sdc(a, b), y = pq_.distance_sdc(a, b);
            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
        }
    }
}

TEST_F(PQ, UntrainedCodebookSavesZeros) {
    const PQCodebook pq(4, 2, 3);
    std::istringstream in(serialize(pq));
    const auto loaded = PQCodebook::load(in);
    EXPECT_EQ(loaded.centroids(), std::vector<float>(12, 0.0f));
    const std::vector<std::uint8_t> a = {0, 2}, b = {1, 1};
    // A codebook fresh from the constructor throws here, but a loaded one has its SDC table even
    // if it was never trained. All centroids are zero, so any two codes are at distance 0.
    EXPECT_EQ(loaded.distance_sdc(a, b), 0.0f);
}

// Builds a saved form by hand: four 8-byte fields in the machine's byte order, then zero floats.
// The claimed count and the number of floats written are separate arguments, so a case can make
// them disagree.
std::string form(std::uint64_t dim, std::uint64_t m, std::uint64_t k, std::uint64_t count,
                 std::size_t floats) {
    std::string s;
    for (std::uint64_t v : {dim, m, k, count}) s.append(reinterpret_cast<const char*>(&v), 8);
    s.append(4 * floats, '\0');
    return s;
}

struct LoadCase {
    const char* name;
    std::string bytes;
    const char* message;
    // Tells which exception is due: true for shapes refused with the constructor's own messages,
    // false for short or inconsistent files.
    bool invalid_argument;
};

class PQLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PQLoad, RejectsMalformedForms) {
    const LoadCase& c = GetParam();
    std::istringstream in(c.bytes);
    // Neither of the two caught types derives from the other, so the order of the handlers does
    // not matter. Any other exception, such as a failed allocation, goes uncaught and fails the
    // test.
    try {
        PQCodebook::load(in);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(c.invalid_argument);
        EXPECT_STREQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.invalid_argument);
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Holds 32 + 4 * 12 = 80 bytes. The cuts below at 5, 12, 20 and 28 each end inside a different
// header field, and the last one drops a single byte of the final float.
const std::string kValid = form(4, 2, 3, 12, 12);

// The shape 4, 2, 3 calls for 2 * 3 * 2 = 12 centroid floats, so counts of 13 and 11 miss it by
// one on either side. The huge case claims 2^40 * 256 = 2^48 floats, a consistent count, but
// supplies 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, PQLoad,
    ::testing::Values(
        LoadCase{"Empty", "", "truncated file", false},
        LoadCase{"InDim", kValid.substr(0, 5), "truncated file", false},
        LoadCase{"InNumSubspaces", kValid.substr(0, 12), "truncated file", false},
        LoadCase{"InCentroidsPerSubspace", kValid.substr(0, 20), "truncated file", false},
        LoadCase{"InCount", kValid.substr(0, 28), "truncated file", false},
        LoadCase{"InCentroids", kValid.substr(0, kValid.size() - 1), "truncated file", false},
        LoadCase{"CountAboveBound", form(4, 2, 3, 13, 13),
                 "corrupt file: vector length exceeds expected size", false},
        LoadCase{"CountBelowBound", form(4, 2, 3, 11, 11),
                 "corrupt file: unexpected number of centroids", false},
        LoadCase{"ZeroSubspaces", form(4, 0, 3, 0, 0), "dim and num_subspaces must be >= 1", true},
        LoadCase{"NotDivisible", form(5, 2, 3, 0, 0), "dim must be divisible by num_subspaces",
                 true},
        LoadCase{"TooManyCentroids", form(4, 2, 257, 0, 0),
                 "centroids_per_subspace must be in [1, 256]", true},
        // A huge claimed shape with a short payload fails on the payload.
        LoadCase{"HugeShapeShortPayload", form(std::uint64_t{1} << 40, 1, 256, std::uint64_t{1} << 48, 4),
                 "truncated file", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The shape needs 4 * 2^62 = 2^64 floats, which wraps to 0 in 64 bits. The stored count is 0 too,
// so a plain product would match it and the form would be accepted.
TEST(PQLoadShape, SizeThatWouldWrapIsACorruptFile) {
    // No file can hold such a codebook: it fails as short, not as a length error.
    std::istringstream in(form(std::uint64_t{1} << 62, 1, 4, 0, 0));
    try {
        PQCodebook::load(in);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "corrupt file: unexpected number of centroids");
    }
}

}  // namespace
