// Files found by fuzzing the loader, rebuilt byte by byte: each once crashed,
// read out of bounds or allocated far beyond its own size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/pq_codebook.hpp"

namespace {

// Little-endian file bytes, field by field.
class Bytes {
public:
    Bytes& header(std::uint8_t kind) {
        data_ += "LUMO";
        return u32(1).u8(kind);
    }
    Bytes& u8(std::uint8_t v) { return pod(v); }
    Bytes& u32(std::uint32_t v) { return pod(v); }
    Bytes& u64(std::uint64_t v) { return pod(v); }
    Bytes& floats(std::size_t count, float value) {
        u64(count);
        for (std::size_t i = 0; i < count; ++i) pod(value);
        return *this;
    }
    // An IVF body prefix up to and including has_pq.
    Bytes& ivf_prefix(std::uint64_t dim, std::uint64_t size, bool trained, bool pq) {
        header(tessel::detail::kKindIVF).u64(dim).u64(100).u64(1).u64(size);
        u8(trained ? 1 : 0).u8(0);
        if (trained) {
            floats(dim * 100, 0.25f);
        } else {
            u64(0);
        }
        return u8(pq ? 1 : 0);
    }
    const std::string& str() const { return data_; }

private:
    template <class T>
    Bytes& pod(T v) {
        char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        data_.append(raw, sizeof(T));
        return *this;
    }
    std::string data_;
};

std::string runtime_error_of(const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        tessel::load_index(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no runtime_error";
}

TEST(FuzzRegression, HugeIvfDimensionReservesNothingUpFront) {
    // An untrained, empty IVF index may claim any dimension: it used to reserve
    // dim * nlist floats (here 4 TiB) before reading a single centroid.
    constexpr std::uint64_t kDim = std::uint64_t{1} << 40;
    Bytes empty;
    empty.ivf_prefix(kDim, 0, false, false);
    for (int c = 0; c < 100; ++c) empty.u64(0).u64(0);
    std::istringstream in(empty.str());
    const auto index = tessel::load_index(in);
    EXPECT_EQ(index->dim(), kDim);
    EXPECT_EQ(index->size(), 0u);
    std::ostringstream out;
    index->save(out);
    EXPECT_EQ(out.str(), empty.str());

    // Trained, it needs the centroids the file does not have.
    Bytes trained;
    trained.header(tessel::detail::kKindIVF).u64(kDim).u64(100).u64(1).u64(0).u8(1).u8(0);
    trained.u64(kDim * 100);
    EXPECT_EQ(runtime_error_of(trained.str()), "truncated file");
}

TEST(FuzzRegression, CodebookShapeBeyondAnyVectorIsACorruptFile) {
    // K * D wraps past what a vector can hold: once a length error, now a
    // file problem like any other short file.
    constexpr std::uint64_t kDim = std::uint64_t{1} << 62;
    const auto load = [](const std::string& bytes) -> std::string {
        std::istringstream in(bytes);
        try {
            tessel::PQCodebook::load(in);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no runtime_error";
    };
    EXPECT_EQ(load(Bytes().u64(kDim).u64(1).u64(8).u64(0).str()),
              "corrupt file: unexpected number of centroids");
    EXPECT_EQ(load(Bytes().u64(kDim).u64(1).u64(8).u64(kDim).str()), "truncated file");
    // The constructor itself still refuses the shape with a length error.
    EXPECT_THROW(tessel::PQCodebook(kDim, 1, 8), std::length_error);

    // The same codebook inside an IVF body.
    Bytes ivf;
    ivf.ivf_prefix(2, 0, false, true).u64(kDim).u64(1).u64(8).u64(0);
    EXPECT_EQ(runtime_error_of(ivf.str()), "corrupt file: unexpected number of centroids");
}

TEST(FuzzRegression, PqCodeBytesMustIndexTheCodebook) {
    // K = 4: code byte 4 would index past the ADC and SDC tables.
    const auto file = [](std::uint8_t code) {
        Bytes b;
        b.ivf_prefix(2, 1, true, true).u64(2).u64(1).u64(4).floats(8, 0.5f);
        b.u64(1).u32(0).u64(1).u8(code);  // list 0: id 0, one code byte
        for (int c = 1; c < 100; ++c) b.u64(0).u64(0);
        return b.str();
    };
    EXPECT_EQ(runtime_error_of(file(4)), "corrupt file: IVF code out of range");
    EXPECT_EQ(runtime_error_of(file(255)), "corrupt file: IVF code out of range");

    std::istringstream in(file(3));
    auto index = tessel::load_index(in);
    const std::vector<float> q = {0.25f, 0.25f};
    for (const auto mode : {tessel::PQDistance::ADC, tessel::PQDistance::SDC}) {
        dynamic_cast<tessel::IVFIndex&>(*index).set_pq_distance(mode);
        const auto hits = index->query(q, 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, 0);
    }
}

}  // namespace
