/*
 * Builds indexes through make_index and casts them to their concrete classes to see which settings
 * arrived. The tests go from the default options to chosen ones and then to bad ones, where
 * message_of catches the expected exception and its text is compared in full.
 */
#include "tessel/factory.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

#include <stdexcept>
#include <string>

#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"

namespace {

using tessel::IndexOptions;
using tessel::IndexType;

using tessel_test::message_of;

TEST(Factory, DefaultsBuildEmptyFlatAndUntrainedRawIVF) {
    const IndexOptions defaults;
    // The defaults are written as literals, so changing one in IndexOptions has to be matched
    // here.
    EXPECT_EQ(defaults.capacity, 1024u);
    EXPECT_EQ(defaults.nlist, 100u);
    EXPECT_EQ(defaults.nprobe, 10u);
    EXPECT_EQ(defaults.pq_subspaces, 0u);
    EXPECT_EQ(defaults.pq_centroids, 256u);

    auto flat = tessel::make_index(IndexType::Flat, 8, defaults);
    auto* f = dynamic_cast<tessel::FlatIndex*>(flat.get());
    // The pointer cast gives null for a wrong class; the assertion stops the test before f is
    // used.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dim(), 8u);
    EXPECT_EQ(f->size(), 0u);

    auto ivf = tessel::make_index(IndexType::IVF, 8, defaults);
    auto* v = dynamic_cast<tessel::IVFIndex*>(ivf.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->dim(), 8u);
    EXPECT_EQ(v->nlist(), 100u);
    EXPECT_EQ(v->nprobe(), 10u);
    EXPECT_FALSE(v->is_trained());
    EXPECT_EQ(v->pq(), nullptr);
}

TEST(Factory, OptionsReachTheConstructors) {
    IndexOptions o;
    o.capacity = 7;
    o.nlist = 256;
    o.nprobe = 3;
    // With pq_subspaces 0 the centroid count is never looked at.
    o.pq_centroids = 0;
    auto flat = tessel::make_index(IndexType::Flat, 4, o);
    // The vector's capacity counts floats, not rows: 7 rows * dim 4 = 28. A wrong class makes the
    // reference cast throw std::bad_cast.
    EXPECT_EQ(dynamic_cast<tessel::FlatIndex&>(*flat).data().capacity(), 28u);
    auto raw = tessel::make_index(IndexType::IVF, 8, o);
    auto& r = dynamic_cast<tessel::IVFIndex&>(*raw);
    EXPECT_EQ(r.nlist(), 256u);
    EXPECT_EQ(r.nprobe(), 3u);
    EXPECT_EQ(r.pq(), nullptr);

    // The same options object now turns PQ on; 8 dimensions divide evenly into 4 subspaces of 2.
    o.pq_subspaces = 4;
    o.pq_centroids = 16;
    auto pq = tessel::make_index(IndexType::IVF, 8, o);
    const auto* codebook = dynamic_cast<tessel::IVFIndex&>(*pq).pq();
    ASSERT_NE(codebook, nullptr);
    EXPECT_EQ(codebook->num_subspaces(), 4u);
    EXPECT_EQ(codebook->centroids_per_subspace(), 16u);
}

TEST(Factory, ErrorsPropagateAndNothingIsReturned) {
    IndexOptions o;
    // The values 3 and -1 lie on either side of the accepted types, and the valid dim leaves the
    // type as the only fault.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { tessel::make_index(static_cast<IndexType>(3), 8, o); }),
              "unknown IndexType");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { tessel::make_index(static_cast<IndexType>(-1), 8, o); }),
              "unknown IndexType");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tessel::make_index(IndexType::Flat, 0, o); }),
              "dim must be >= 1");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tessel::make_index(IndexType::IVF, 0, o); }),
              "dim must be >= 1");
    // With dim valid again, 50 fails only the lower bound of 100.
    o.nlist = 50;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tessel::make_index(IndexType::IVF, 8, o); }),
              "nlist must be in [100, 65535]");
    // enable_pq refuses after the index was built; the index goes with the exception.
    o.nlist = 100;
    // 8 is not divisible by 3, which leaves a remainder of 2.
    o.pq_subspaces = 3;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tessel::make_index(IndexType::IVF, 8, o); }),
              "dim must be divisible by num_subspaces");
}

}  // namespace
