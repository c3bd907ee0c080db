#include "mapped_arrays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using tessel::detail::maps_array;
using tessel::detail::MappedArray;

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

template <class T>
void expect_same(const MappedArray<T>& a, const std::vector<T>& b) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GE(a.capacity(), a.size());
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
    if (maps_array(a.capacity() * sizeof(T)) && a.capacity() * sizeof(T) >= kHugePage) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % kHugePage, 0u);
    }
}

// Two arrays grown in turn past the heap, mapped and huge-page sizes (so
// that each growth finds the other in the way as often as not), shrunk and
// regrown, copied and moved, always equal to std::vector doing the same.
TEST(MappedArray, GrowsLikeAVectorThroughEverySize) {
    std::mt19937 rng(7);
    MappedArray<std::uint32_t> a, b;
    std::vector<std::uint32_t> ra, rb;
    std::vector<std::uint32_t> chunk;
    std::uint32_t next = 1;
    for (int step = 0; step < 120; ++step) {
        auto [arr, ref] = step % 2 == 0 ? std::tie(a, ra) : std::tie(b, rb);
        switch (rng() % 5) {
            case 0:
            case 1: {  // append up to 1.5 MiB
                chunk.resize(rng() % (3u << 17));
                for (auto& x : chunk) x = next++;
                arr.append(chunk.data(), chunk.data() + chunk.size());
                ref.insert(ref.end(), chunk.begin(), chunk.end());
                break;
            }
            case 2: {  // reserve a quarter more, as the index arrays do
                arr.reserve(arr.capacity() + arr.capacity() / 4 + 1);
                break;
            }
            case 3: {  // shrink by up to a quarter, then grow with a fill value
                const std::size_t keep = ref.size() - rng() % (ref.size() / 4 + 1);
                arr.resize(keep);
                ref.resize(keep);
                const std::size_t grown = keep + rng() % 50000;
                arr.resize(grown, next);
                ref.resize(grown, next);
                ++next;
                break;
            }
            default: {
                for (int i = 0; i < 1000; ++i) {
                    arr.push_back(next);
                    ref.push_back(next++);
                }
            }
        }
        expect_same(arr, ref);
    }
    EXPECT_GT(ra.size() * 4, std::size_t{8} << 20);

    MappedArray<std::uint32_t> copy = a;
    expect_same(copy, ra);
    MappedArray<std::uint32_t> moved = std::move(copy);
    expect_same(moved, ra);
    EXPECT_EQ(copy.size(), 0u);
    moved = b;
    expect_same(moved, rb);
    moved.assign(3, 9u);
    expect_same(moved, std::vector<std::uint32_t>{9, 9, 9});
    expect_same(b, rb);
}

}  // namespace
