/*
 * Checks the low-level readers and writers of the index file format against byte strings built by
 * hand. Small helpers assemble a header or a counted array, a string stream feeds it to the
 * reader, and the result is either the value with the stream position after it or the exact error
 * message. The array tests run for three element types and cover the bound on the count, short
 * input, and claims far larger than the data that follows.
 */
#include "tessel/io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tessel::detail::read_header;
using tessel::detail::read_vec;

// Copies the value's bytes in host order. The literal byte strings in the tests below are
// little-endian, so the two agree on a little-endian host.
template <class T>
void append(std::string& s, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    s.append(bytes, sizeof(T));
}

// Gives nine bytes: four of magic, four of version and one of kind. The arguments are not checked,
// so invalid headers can be built too.
std::string header(std::uint32_t version, std::uint8_t kind) {
    std::string s = "LUMO";
    append(s, version);
    append(s, kind);
    return s;
}

// Runs f and returns the runtime_error message it throws ("" when it does not).
template <class F>
std::string runtime_message(F&& f) {
    // Other exception types pass through and fail the test. An allocation failure or a
    // std::length_error is therefore not mistaken for the reader's own error.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Header, WriterEmitsMagicVersionAndKind) {
    for (std::uint8_t kind : {1, 2, 3}) {
        std::ostringstream out;
        tessel::detail::write_header(out, kind);
        // The explicit length 8 keeps the zero bytes of the version, at which a plain C string
        // would end.
        EXPECT_EQ(out.str(), std::string("LUMO\x01\x00\x00\x00", 8) + char(kind));
        std::istringstream in(out.str() + "rest");
        EXPECT_EQ(read_header(in), kind);
        // The check stops right after the kind byte.
        EXPECT_EQ(in.tellg(), std::streampos(9));
    }
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    std::string message;
};

class HeaderErrors : public ::testing::TestWithParam<HeaderCase> {};

// Compares the whole message, so a case that fails for a different reason than its own does not
// pass. The two-byte "XY" shows the order of checks: the missing bytes are reported before the
// wrong magic.
TEST_P(HeaderErrors, ThrowsRuntimeError) {
    std::istringstream in(GetParam().bytes);
    EXPECT_EQ(runtime_message([&] { read_header(in); }), GetParam().message);
}

// A valid flat image after the first 9 bytes, so only the header can be at fault.
const std::string kFlatBody("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderErrors,
    ::testing::Values(
        HeaderCase{"Empty", "", "truncated file"},
        HeaderCase{"ThreeMagicBytes", "LUM", "truncated file"},
        HeaderCase{"MagicOnly", "LUMO", "truncated file"},
        HeaderCase{"InsideVersion", std::string("LUMO\x01\x00", 6), "truncated file"},
        HeaderCase{"NoKind", std::string("LUMO\x01\x00\x00\x00", 8), "truncated file"},
        HeaderCase{"WrongMagic", "LUMP" + header(1, 1).substr(4) + kFlatBody, "not a lumo index file"},
        HeaderCase{"LowercaseMagic", "lumo" + header(1, 1).substr(4) + kFlatBody, "not a lumo index file"},
        HeaderCase{"WrongMagicShortFile", "XY", "truncated file"},
        HeaderCase{"Version0", header(0, 1) + kFlatBody, "unsupported format version"},
        HeaderCase{"Version2", header(2, 1) + kFlatBody, "unsupported format version"},
        HeaderCase{"VersionBigEndian", header(0x01000000u, 1) + kFlatBody, "unsupported format version"},
        HeaderCase{"Kind0", header(1, 0) + kFlatBody, "unknown index kind"},
        HeaderCase{"Kind5", header(1, 5) + kFlatBody, "unknown index kind"},
        HeaderCase{"Kind255", header(1, 255), "unknown index kind"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bounded reader, for every element type the files use.
template <class T>
class ReadVec : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, std::uint32_t, std::uint8_t>;
TYPED_TEST_SUITE(ReadVec, ElementTypes);

// Writes the count as given, apart from the payload's real length, so a test can claim more
// elements than it supplies.
template <class T>
std::string encoded(std::uint64_t count, const std::vector<T>& payload) {
    std::string s;
    append(s, count);
    for (const T& x : payload) append(s, x);
    return s;
}

TYPED_TEST(ReadVec, CountUpToTheBoundRoundTrips) {
    using T = TypeParam;
    // 250 still fits in a uint8_t, so the same values serve all three element types.
    const std::vector<T> values{T(1), T(2), T(250)};
    std::ostringstream out;
    tessel::detail::write_vec(out, values);
    EXPECT_EQ(out.str(), encoded<T>(3, values));

    std::istringstream at_bound(out.str() + "x");
    EXPECT_EQ(read_vec<T>(at_bound, 3), values);
    EXPECT_EQ(at_bound.get(), 'x');  // nothing read past the array

    std::istringstream below_bound(out.str());
    EXPECT_EQ(read_vec<T>(below_bound, 1000), values);
}

TYPED_TEST(ReadVec, CountZeroReadsNothingMore) {
    using T = TypeParam;
    std::istringstream in(encoded<T>(0, {}) + "x");
    EXPECT_TRUE(read_vec<T>(in, 0).empty());
    EXPECT_EQ(in.get(), 'x');
}

TYPED_TEST(ReadVec, CountAboveTheBoundFailsBeforeAllocating) {
    using T = TypeParam;
    // The stream holds all four elements, so only the bound of 3 can be the cause of the error.
    std::istringstream one_over(encoded<T>(4, {T(1), T(2), T(3), T(4)}));
    EXPECT_EQ(runtime_message([&] { read_vec<T>(one_over, 3); }),
              "corrupt file: vector length exceeds expected size");
    // A count no vector could hold: allocating it first would be a length error.
    const auto huge = std::numeric_limits<std::uint64_t>::max();
    std::istringstream max_count(encoded<T>(huge, {}));
    EXPECT_EQ(runtime_message([&] { read_vec<T>(max_count, huge - 1); }),
              "corrupt file: vector length exceeds expected size");
}

TYPED_TEST(ReadVec, ShortInputIsTruncated) {
    using T = TypeParam;
    const std::string full = encoded<T>(3, {T(1), T(2), T(3)});
    // The cuts fall before the count, inside it, one byte short of the end, and right after the
    // 8-byte count. For floats the full string has 8 + 3 * 4 = 20 bytes, so the third cut is at
    // 19.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, full.size() - 1, std::size_t{8}}) {
        std::istringstream in(full.substr(0, cut));
        EXPECT_EQ(runtime_message([&] { read_vec<T>(in, 3); }), "truncated file") << "cut at " << cut;
    }
}

TYPED_TEST(ReadVec, HugeClaimInATinyStreamIsTruncated) {
    using T = TypeParam;
    // 2^40 elements (up to 4 TiB) within the bound, then a few real bytes:
    // zero-filling the claim up front would fail with an allocation error.
    const std::uint64_t claim = std::uint64_t{1} << 40;
    std::istringstream in(encoded<T>(claim, {T(1), T(2), T(3), T(4)}));
    EXPECT_EQ(runtime_message([&] { read_vec<T>(in, claim); }), "truncated file");
}

TEST(ReadVecChunks, PayloadAcrossChunkBoundariesIsExact) {
    // 2.5 MiB of floats spans several read chunks.
    const std::size_t n = 655360;
    std::vector<float> values(n);
    // Each value is distinct and exact in a float, so a chunk that was lost, repeated or misplaced
    // would break the comparison.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i) * 0.5f - 7.0f;
    std::ostringstream out;
    tessel::detail::write_vec(out, values);
    const std::string full = out.str();

    std::istringstream in(full);
    EXPECT_EQ(read_vec<float>(in, n), values);

    // Cut in the last chunk: everything before it was read and still fails.
    std::istringstream cut(full.substr(0, full.size() - 4));
    // Four bytes are one float, so the stream ends exactly between two elements and only the count
    // reveals the loss.
    EXPECT_EQ(runtime_message([&] { read_vec<float>(cut, n); }), "truncated file");
}

TEST(ReadPod, ShortReadIsTruncatedAndExactReadIsNot) {
    // 0x2a in the lowest byte is 42 in little-endian order.
    std::istringstream exact(std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(tessel::detail::read_pod<std::uint32_t>(exact), 42u);
    std::istringstream shorter(std::string("\x2a\0\0", 3));
    EXPECT_EQ(runtime_message([&] { tessel::detail::read_pod<std::uint32_t>(shorter); }), "truncated file");
}

}  // namespace
