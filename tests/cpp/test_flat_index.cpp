/*
 * Tests the flat index in memory and in its file form. Queries are compared with a brute-force
 * sort over the same kernel, on integer data full of ties and on random floats, so both the
 * distances and the order of equal ones are fixed. The file tests build the expected bytes by hand
 * with append, then save, load and save again; the error cases feed damaged bodies straight to
 * load_body and compare the message. The loader helper reads the header first, because load_body
 * begins at the dim field.
 */
#include "tessel/flat_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/distance.hpp"
#include "tessel/io.hpp"

namespace {

using tessel::FlatIndex;
using tessel::Neighbor;

// Appends the object's bytes as they lie in memory, with the width taken from T. Callers name
// std::uint64_t for the file's fields because a bare literal such as 3 would deduce int and add
// only 4 bytes.
template <class T>
void append(std::string& s, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    s.append(bytes, sizeof(T));
}

// Brute force: every row scored with the same kernel, sorted by (distance, id).
std::vector<Neighbor> reference_query(const std::vector<float>& data, std::size_t dim, const float* q,
                                      std::size_t k) {
    const std::size_t n = data.size() / dim;
    std::vector<Neighbor> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The id is the row number, which matches an index filled in order from empty. Using the
        // index's own kernel lets the distances be compared without a tolerance.
        all[i] = {static_cast<std::int64_t>(i), tessel::l2_distance_avx2(data.data() + i * dim, q, dim)};
    }
    // Needs distances free of NaN: a NaN would compare as equivalent to every number and break the
    // strict weak ordering std::sort requires.
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    // Without the min, k = n + 1 would grow the list by a default entry instead of leaving it at
    // n.
    all.resize(std::min(k, n));
    return all;
}

void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    // Guards the indexing below. A failed assertion leaves only this helper, so the calling test
    // carries on with its next comparison.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].id, want[j].id) << "hit " << j;
        EXPECT_EQ(got[j].distance, want[j].distance) << "hit " << j;
    }
}

std::vector<float> small_integer_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    // Coordinates in {0, 1, 2}: many rows share a distance, so ties are common.
    std::mt19937 gen(seed);
    // At dim 3 a squared distance is an integer from 0 to 3 * 4 = 12, so 400 rows share at most 13
    // distances and the id decides much of the order.
    std::uniform_int_distribution<int> coord(0, 2);
    std::vector<float> v(n * dim);
    for (auto& x : v) x = static_cast<float>(coord(gen));
    return v;
}

TEST(FlatIndex, ConstructionChecksDimAndOnlyReserves) {
    try {
        FlatIndex bad(0);
        FAIL() << "dim 0 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "dim must be >= 1");
    }
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{1024}}) {
        FlatIndex index(7, capacity);
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.dim(), 7u);
        // Capacity is given in rows but reserved in floats: 1024 rows of dim 7 need room for 7168,
        // while size() stays 0.
        EXPECT_GE(index.data().capacity(), 7 * capacity);
    }
    // dim * capacity beyond any vector, also when the product would wrap.
    EXPECT_THROW(FlatIndex(4, std::numeric_limits<std::size_t>::max() / 4 + 1), std::length_error);
    // With a 64-bit size_t this product is 2^62 - 2: it does not wrap, but at 4 bytes a float it
    // exceeds what a vector can hold. The case before it is 4 * 2^62, which wraps to 0 and would
    // pass a check made on the product alone.
    EXPECT_THROW(FlatIndex(2, std::numeric_limits<std::size_t>::max() / 8), std::length_error);
}

TEST(FlatIndex, QueryMatchesBruteForceWithTies) {
    const std::size_t dim = 3, n = 400;
    const auto data = small_integer_rows(n, dim, 7);
    FlatIndex index(dim, 16);  // grows past its reservation
    index.add_batch(data, n);
    ASSERT_EQ(index.size(), n);
    EXPECT_EQ(index.data(), data);

    const auto queries = small_integer_rows(20, dim, 8);
    // The last three values surround the row count: one row left out, all rows returned, and a k
    // larger than the index.
    for (std::size_t k : {std::size_t{1}, std::size_t{5}, std::size_t{37}, n - 1, n, n + 1}) {
        for (std::size_t q = 0; q < 20; ++q) {
            SCOPED_TRACE("k " + std::to_string(k) + " query " + std::to_string(q));
            expect_same(index.query(std::span(queries.data() + q * dim, dim), k),
                        reference_query(data, dim, queries.data() + q * dim, k));
        }
    }
}

TEST(FlatIndex, QueryMatchesBruteForceOnRandomFloats) {
    const std::size_t dim = 21, n = 1000;  // a dim with an 8-lane tail
    std::mt19937 gen(11);
    std::normal_distribution<float> normal;
    std::vector<float> data(n * dim), queries(10 * dim);
    for (auto& x : data) x = normal(gen);
    for (auto& x : queries) x = normal(gen);
    FlatIndex index(dim);
    // Rows go in one at a time here, while the tie test uses add_batch, so both ways of filling
    // are held to the same reference.
    for (std::size_t i = 0; i < n; ++i) index.add(std::span(data.data() + i * dim, dim));
    for (std::size_t q = 0; q < 10; ++q) {
        expect_same(index.query(std::span(queries.data() + q * dim, dim), 10),
                    reference_query(data, dim, queries.data() + q * dim, 10));
    }
}

TEST(FlatIndex, EdgeCasesOfK) {
    FlatIndex index(2);
    const std::vector<float> q{0.0f, 0.0f};
    EXPECT_TRUE(index.query(q, 5).empty());  // empty index

    // Rows 1 and 3 are identical and nearest; row 2 is farthest.
    const std::vector<float> rows{3, 0, 1, 1, 5, 5, 1, 1};
    // Squared distances from the origin are 9, 2, 50 and 2 for rows 0 to 3, which gives the order
    // 1, 3, 0, 2 expected below.
    index.add_batch(rows, 4);
    EXPECT_TRUE(index.query(q, 0).empty());
    // Rows 1 and 3 tie at 2; with room for one hit the lower id has to win.
    expect_same(index.query(q, 1), {{1, 2.0f}});
    expect_same(index.query(q, 2), {{1, 2.0f}, {3, 2.0f}});
    const std::vector<Neighbor> all{{1, 2.0f}, {3, 2.0f}, {0, 9.0f}, {2, 50.0f}};
    expect_same(index.query(q, 4), all);
    expect_same(index.query(q, 100), all);
    // A k no heap could hold: only min(k, size) entries are ever made.
    expect_same(index.query(q, std::numeric_limits<std::size_t>::max()), all);
}

TEST(FlatIndex, IdsFollowInsertionThroughAddAndAddBatch) {
    // Room for one row only, so the later adds must grow the storage without disturbing the ids
    // already given.
    FlatIndex index(2, 1);
    index.add(std::vector<float>{10, 0});
    index.add_batch(std::vector<float>{20, 0, 30, 0, 40, 0}, 3);
    index.add(std::vector<float>{50, 0});
    ASSERT_EQ(index.size(), 5u);
    for (std::int64_t j = 0; j < 5; ++j) {
        // Query j equals row j: for j = 2 it is (30, 0), the second row of the batch, so id 2 must
        // come back at distance 0.
        const std::vector<float> q{10.0f * static_cast<float>(j + 1), 0.0f};
        const auto hits = index.query(q, 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, j);
        EXPECT_EQ(hits[0].distance, 0.0f);
    }
}

TEST(FlatIndex, AddingOneOfItsOwnRowsCopiesItFirst) {
    FlatIndex index(3, 1);
    index.add(std::vector<float>{1, 2, 3});
    // The span views the index's own buffer, so the row must be saved before growth frees that
    // memory. It is taken afresh in each round because a reallocation invalidates the earlier
    // pointer.
    for (int i = 0; i < 40; ++i) index.add(std::span(index.data().data(), 3));  // reallocates on the way
    ASSERT_EQ(index.size(), 41u);
    for (std::size_t i = 0; i < 41; ++i) {
        EXPECT_EQ(std::vector<float>(index.data().begin() + 3 * i, index.data().begin() + 3 * i + 3),
                  (std::vector<float>{1, 2, 3}));
    }
}

std::string saved(const FlatIndex& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

std::unique_ptr<FlatIndex> load(const std::string& image) {
    std::istringstream in(image);
    // Consumes the 9 header bytes, leaving the stream at dim. A wrong kind is reported, but the
    // body is still read.
    EXPECT_EQ(tessel::detail::read_header(in), tessel::detail::kKindFlat);
    return FlatIndex::load_body(in);
}

TEST(FlatIndexFile, TwoVectorsOfDimThreeHaveTheExactImage) {
    const std::vector<float> rows{1.0f, -2.5f, 0.0f, 3.25f, 1e-3f, -0.0f};
    FlatIndex index(3);
    index.add_batch(rows, 2);

    // The explicit length 9 is needed because the literal contains zero bytes; built from the
    // pointer alone, the string would end after the first \x01.
    std::string want("LUMO\x01\x00\x00\x00\x01", 9);
    append<std::uint64_t>(want, 3);
    append<std::uint64_t>(want, 2);
    // The float count is stored as well as the shape and must equal 3 * 2.
    append<std::uint64_t>(want, 6);
    for (float x : rows) append(want, x);
    const std::string image = saved(index);
    EXPECT_EQ(image.size(), 9u + 8 + 8 + 8 + 24);
    // Comparing bytes also catches a lost sign on -0.0f, which the float comparison of data()
    // below treats as equal to 0.0f.
    EXPECT_EQ(image, want);

    const auto loaded = load(image);
    EXPECT_EQ(loaded->dim(), 3u);
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->data(), rows);
    EXPECT_EQ(saved(*loaded), image);
}

TEST(FlatIndexFile, LoadedIndexAnswersLikeTheSavedOne) {
    const std::size_t dim = 5, n = 300;
    const auto data = small_integer_rows(n, dim, 3);
    FlatIndex index(dim);
    index.add_batch(data, n);
    const auto loaded = load(saved(index));
    ASSERT_EQ(loaded->size(), n);
    const auto queries = small_integer_rows(15, dim, 4);
    for (std::size_t q = 0; q < 15; ++q) {
        const std::span<const float> v(queries.data() + q * dim, dim);
        expect_same(loaded->query(v, 12), index.query(v, 12));
    }
}

TEST(FlatIndexFile, EmptyIndexRoundTrips) {
    const std::string image = saved(FlatIndex(4));
    std::string want("LUMO\x01\x00\x00\x00\x01", 9);
    append<std::uint64_t>(want, 4);
    append<std::uint64_t>(want, 0);
    // An empty index still writes its float count, so the file is the 9 header bytes and three
    // 8-byte fields, 33 bytes in all.
    append<std::uint64_t>(want, 0);
    EXPECT_EQ(image, want);
    const auto loaded = load(image);
    EXPECT_EQ(loaded->dim(), 4u);
    EXPECT_EQ(loaded->size(), 0u);
    EXPECT_TRUE(loaded->query(std::vector<float>(4, 0.0f), 3).empty());
}

// A kind-1 body, fields as given, then `floats` real floats of payload.
std::string body(std::uint64_t dim, std::uint64_t count, std::uint64_t float_count, std::size_t floats) {
    // The float count and the real payload are separate arguments, so a case can make the file
    // claim more than it holds.
    std::string s;
    append(s, dim);
    append(s, count);
    append(s, float_count);
    for (std::size_t i = 0; i < floats; ++i) append(s, static_cast<float>(i));
    return s;
}

// The name becomes part of the test's name, so it must be unique and limited to letters and
// digits.
struct BodyCase {
    const char* name;
    std::string bytes;
    std::string message;
};

class FlatBodyErrors : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FlatBodyErrors, ThrowsRuntimeError) {
    std::istringstream in(GetParam().bytes);
    // Only runtime_error is caught. A std::length_error or std::bad_alloc from an oversized claim
    // would escape and fail the test.
    try {
        FlatIndex::load_body(in);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().message.c_str());
    }
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// In a body, dim is at bytes 0 to 7, count at 8 to 15, the float count at 16 to 23 and the payload
// from 24; the substr calls cut at or inside these. Both overflow cases multiply to exactly 2^64,
// which wraps to 0. A shape of 1 * kMax still fits, so it passes the shape check and fails on the
// data length. HugeClaimTinyFile agrees with itself, 128 * 2^40 = 2^47, so only the missing
// payload gives it away.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatBodyErrors,
    ::testing::Values(
        BodyCase{"Empty", "", "truncated file"},
        BodyCase{"InsideDim", body(3, 2, 6, 6).substr(0, 5), "truncated file"},
        BodyCase{"NoCount", body(3, 2, 6, 6).substr(0, 8), "truncated file"},
        BodyCase{"InsideCount", body(3, 2, 6, 6).substr(0, 12), "truncated file"},
        BodyCase{"DimZero", body(0, 2, 0, 0), "corrupt file: invalid FlatIndex shape"},
        BodyCase{"DimZeroCountZero", body(0, 0, 0, 0), "corrupt file: invalid FlatIndex shape"},
        BodyCase{"ShapeOverflows", body(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, 0),
                 "corrupt file: invalid FlatIndex shape"},
        BodyCase{"ShapeOverflowsByOne", body(2, kMax / 2 + 1, 0, 0), "corrupt file: invalid FlatIndex shape"},
        BodyCase{"NoFloatCount", body(3, 2, 6, 6).substr(0, 16), "truncated file"},
        BodyCase{"FloatCountOneMore", body(3, 2, 7, 7), "corrupt file: vector length exceeds expected size"},
        BodyCase{"FloatCountOneLess", body(3, 2, 5, 5), "corrupt file: FlatIndex data length mismatch"},
        BodyCase{"FloatCountZero", body(3, 2, 0, 0), "corrupt file: FlatIndex data length mismatch"},
        BodyCase{"LargestShapeNoData", body(1, kMax, 0, 0), "corrupt file: FlatIndex data length mismatch"},
        BodyCase{"InsideData", body(3, 2, 6, 6).substr(0, 24 + 23), "truncated file"},
        BodyCase{"HugeClaimTinyFile", body(128, std::uint64_t{1} << 40, std::uint64_t{1} << 47, 4),
                 "truncated file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
