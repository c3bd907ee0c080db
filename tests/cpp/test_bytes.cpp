// Index images in memory (saved_size, save_to, load_index over bytes) and
// reconstruct.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace {

constexpr std::size_t kDim = 6;

// The span borrows s, so s must outlive it; a temporary such as want + "x" lives until the full
// expression around the call ends.
std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string image(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

TEST(Bytes, TheImageInMemoryIsTheFileAndLoadsByItsRules) {
    const auto rows = tessel_test::gaussian(300 * kDim, 1);
    std::vector<std::unique_ptr<tessel::Index>> kinds;
    kinds.push_back(std::make_unique<tessel::FlatIndex>(kDim));
    auto ivf = std::make_unique<tessel::IVFIndex>(kDim, 100, 3, tessel::Metric::IP);
    ivf->enable_pq(3, 16);
    ivf->train(rows, 300, 2, 1u);
    kinds.push_back(std::move(ivf));
    tessel::FlatIndex base(kDim);
    // The wrapper borrows base, and its constructor refuses one that already holds rows, so the
    // rows go in through add_batch in the loop below.
    kinds.push_back(std::make_unique<tessel::RefineIndex>(base, 2));
    for (auto& index : kinds) {
        index->add_batch(rows, 300);
        const std::string want = image(*index);
        ASSERT_EQ(tessel::saved_size(*index), want.size());
        std::string got(want.size(), '\0');
        tessel::save_to(*index, std::span<std::byte>(reinterpret_cast<std::byte*>(got.data()), got.size()));
        EXPECT_EQ(got, want);
        // Saving the reloaded index must give the same bytes again, so a field that loading drops
        // or alters shows up here.
        EXPECT_EQ(image(*tessel::load_index(as_bytes(want))), want);

        // save_to wants a buffer of exactly saved_size bytes: even one spare byte is refused.
        std::string longer(want.size() + 1, '\0');
        EXPECT_THROW(tessel::save_to(*index, std::span<std::byte>(reinterpret_cast<std::byte*>(longer.data()),
                                                                   longer.size())),
                     std::logic_error);
        EXPECT_EQ(tessel_test::message_of<std::runtime_error>(
                      [&] { tessel::load_index(as_bytes(want + "x")); }),
                  "corrupt file: unexpected data after the index");
        // The cuts fall at 0, 7, 14 and so on, so the empty image is included; as 7 is odd,
        // successive cuts land at every offset within an 8-byte field.
        for (std::size_t n = 0; n < want.size(); n += 7) {
            EXPECT_EQ(tessel_test::message_of<std::runtime_error>(
                          [&] { tessel::load_index(as_bytes(want.substr(0, n))); }),
                      "truncated file")
                << n;
        }
    }
    // A value a constructor refuses is corruption, as from a file.
    tessel::IVFIndex raw(kDim, 100, 3);
    std::string bytes = image(raw);
    // nlist was 100, which fits in its lowest byte, so overwriting that byte alone gives 50, under
    // the minimum of 100.
    bytes[9 + 8] = 50;  // nlist 50
    EXPECT_EQ(tessel_test::message_of<std::runtime_error>([&] { tessel::load_index(as_bytes(bytes)); }),
              "corrupt file: nlist must be in [100, 65535]");
}

TEST(Bytes, ReconstructGivesTheStoredRowOfEachId) {
    const auto rows = tessel_test::gaussian(300 * kDim, 2);
    const auto row = [&](std::size_t r) {
        return std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(r * kDim),
                                  rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * kDim));
    };
    const auto concat = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    tessel::FlatIndex flat(kDim);
    // Rows 0 to 3 get the ids 7, 3, 3 and 9, so asking for 3, 9, 3 returns rows 1, 3, 1: the order
    // of the request is kept and a repeated id is answered each time.
    const std::vector<std::int64_t> ids{7, 3, 3, 9};  // 3 twice: the first copy answers
    flat.add_with_ids(rows, 4, ids);
    EXPECT_EQ(flat.reconstruct(std::vector<std::int64_t>{3, 9, 3}), concat(concat(row(1), row(3)), row(1)));
    EXPECT_THROW(flat.reconstruct(std::vector<std::int64_t>{4}), std::out_of_range);

    tessel::IVFIndex ivf(kDim, 100, 3);
    ivf.train(rows, 300, 2, 1u);
    ivf.add_batch(rows, 300);
    // Removing id 5 does not renumber the rest, so id 299 still names row 299 although only 299
    // rows remain.
    ivf.remove(tessel::IdSet(std::vector<std::int64_t>{5}));
    EXPECT_EQ(ivf.reconstruct(std::vector<std::int64_t>{299, 0}), concat(row(299), row(0)));
    EXPECT_THROW(ivf.reconstruct(std::vector<std::int64_t>{5}), std::out_of_range);

    tessel::FlatIndex base(kDim);
    tessel::RefineIndex refine(base, 2);
    refine.add_batch(rows, 10);
    EXPECT_EQ(refine.reconstruct(std::vector<std::int64_t>{9}), row(9));
    // Ten rows added without ids are numbered 0 to 9, so 10 is the first id not held.
    EXPECT_THROW(refine.reconstruct(std::vector<std::int64_t>{10}), std::out_of_range);
}

}  // namespace
