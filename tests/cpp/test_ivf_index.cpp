/*
 * Tests the inverted-file index from its settings to its file format, in raw and in
 * product-quantized (PQ) mode. An index is built, optionally put in PQ mode, trained, filled and
 * queried, in that order, and the state tests check that calls out of turn are refused. Search
 * results are compared with slow reference scans that score each stored entry, and equality is
 * exact because both sides use the same kernels. The loader is tested with bodies written field by
 * field, which are then edited, cut short or randomly changed. Saving and loading also serve as a
 * way to copy an index.
 */
#include "tessel/ivf_index.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/distance.hpp"
#include "tessel/io.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"
#include "tessel/pq_codebook.hpp"

namespace {

using tessel::InvertedList;
using tessel::IVFIndex;
using tessel::Neighbor;
using tessel::PQDistance;

// One more than the largest number of vectors an index may hold, 4294967295.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

using tessel_test::gaussian;

// Returns a view into m without a range check, so m must outlive the span and hold at least (i +
// 1) * dim values. For i = 2 and dim = 8 the view covers elements 16 to 23.
std::span<const float> row(const std::vector<float>& m, std::size_t i, std::size_t dim) {
    return {m.data() + i * dim, dim};
}

// Catches E and the types derived from it, while others escape and fail the test. Both
// std::invalid_argument and std::length_error derive from std::logic_error, so asking for
// logic_error accepts them too and the message has to tell them apart.
template <class E>
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "no exception of the expected type";
}

std::string saved(const IVFIndex& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// Reads a whole file image and expects nothing to be left after the body. Exceptions from the
// loader pass through to the caller, which is what the load error tests rely on.
std::unique_ptr<IVFIndex> loaded(const std::string& bytes) {
    std::istringstream in(bytes);
    EXPECT_EQ(tessel::detail::read_header(in), tessel::detail::kKindIVF);
    auto index = IVFIndex::load_body(in);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    return index;
}

// Compares ids in storage order, not as sets, so two indexes match only if their lists were filled
// in the same sequence. A cluster without entries has a null list, and both sides must agree on
// that before either pointer is used. The ASSERT lines leave only this helper, and the calling
// test goes on.
void expect_same_lists(const IVFIndex& a, const IVFIndex& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t c = 0; c < a.nlist(); ++c) {
        const InvertedList* la = a.list(c);
        const InvertedList* lb = b.list(c);
        ASSERT_EQ(la == nullptr, lb == nullptr) << "cluster " << c;
        if (!la) continue;
        EXPECT_EQ(la->ids, lb->ids) << "cluster " << c;
        EXPECT_EQ(la->vectors, lb->vectors) << "cluster " << c;
        EXPECT_EQ(la->codes, lb->codes) << "cluster " << c;
    }
}

// Distances are compared for exact equality, with no tolerance: the paths under comparison must do
// the same float operations in the same order.
void expect_same_hits(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t j = 0; j < a.size(); ++j) {
        EXPECT_EQ(a[j].id, b[j].id) << "hit " << j;
        EXPECT_EQ(a[j].distance, b[j].distance) << "hit " << j;
    }
}

// Exact k-NN under the (distance, id) order, with the kernel the index uses.
std::vector<Neighbor> brute_force(const std::vector<float>& data, std::size_t dim,
                                  std::span<const float> q, std::size_t k) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t i = 0; i < data.size() / dim; ++i) {
        all.emplace_back(tessel::l2_distance_avx2(q.data(), data.data() + i * dim, dim),
                         static_cast<std::int64_t>(i));
    }
    // Pairs compare by distance first and then by id, which gives the order expected of the index.
    // With distances 4, 1 and 1 for ids 0, 1 and 2 the result is 1, 2, 0.
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, id] : all) out.push_back({id, d});
    return out;
}

// Every stored entry scored the way the PQ query scores it, over all lists.
std::vector<Neighbor> pq_reference(const IVFIndex& index, std::span<const float> q, std::size_t k) {
    // Requires an index in PQ mode, since the codebook pointer is dereferenced unchecked.
    const tessel::PQCodebook& pq = *index.pq();
    const std::size_t dim = index.dim(), m = pq.num_subspaces(), ksub = pq.centroids_per_subspace();
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t c = 0; c < index.nlist(); ++c) {
        const InvertedList* list = index.list(c);
        if (!list) continue;
        // Codes describe a vector relative to its cluster's centroid, so the query needs a new
        // residual, table and code for each list.
        std::vector<float> residual(dim);
        for (std::size_t t = 0; t < dim; ++t) residual[t] = q[t] - index.centroids()[c * dim + t];
        std::vector<float> table(m * ksub);
        pq.compute_adc_table(residual, table);
        const auto qcode = pq.encode(residual);
        for (std::size_t j = 0; j < list->ids.size(); ++j) {
            std::span<const std::uint8_t> code(list->codes.data() + j * m, m);
            float d = 0.0f;
            if (index.pq_distance() == PQDistance::ADC) {
                // The table holds ksub entries per slice. With 4 slices of 16 centroids, code 5 in
                // slice 2 is entry 2 * 16 + 5 = 37. Adding in slice order matters, as float sums
                // depend on the order and the result is compared exactly.
                for (std::size_t s = 0; s < m; ++s) d += table[s * ksub + code[s]];
            } else {
                // This mode compares two codes, so the query residual is quantized as well, while
                // the table above keeps the query side exact.
                d = pq.distance_sdc(qcode, code);
            }
            all.emplace_back(d, list->ids[j]);
        }
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, id] : all) out.push_back({id, d});
    return out;
}

// A trained index over seeded Gaussian rows, optionally in PQ mode.
struct Trained {
    // These sizes let one data set serve both modes: 3000 rows are enough for the 100 lists and
    // for codebooks of 16 centroids per slice.
    static constexpr std::size_t kDim = 8, kRows = 3000, kNlist = 100;
    std::vector<float> data = gaussian(kRows * kDim, 11);
    std::unique_ptr<IVFIndex> index;

    // Trains but adds nothing, so each test decides which rows to store. The tests hold this
    // struct as const and can still change the index, because constness does not extend through
    // the unique_ptr.
    explicit Trained(bool pq, std::size_t nprobe = 10) {
        index = std::make_unique<IVFIndex>(kDim, kNlist, nprobe);
        if (pq) index->enable_pq(4, 16);
        index->train(data, kRows, 5, 7u);
    }
};

class IVF : public ::testing::Test {
protected:
    // Returns the library's thread count to its starting setting after tests that change it, also
    // when an assertion ends them early.
    void TearDown() override { tessel::set_num_threads(0); }
};

// ---------------------------------------------------------------- settings

struct CtorCase {
    std::size_t dim, nlist, nprobe;
    const char* message;
};

class IVFConstructor : public ::testing::TestWithParam<CtorCase> {};

// The order of the checks shows in the cases that break several rules at once. {0, 50, 0} breaks
// all three and reports nlist, {0, 100, 0} breaks two and reports dim, and {8, 100, 0} is left
// with nprobe.
TEST_P(IVFConstructor, ChecksNlistThenDimThenNprobe) {
    const CtorCase c = GetParam();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { IVFIndex(c.dim, c.nlist, c.nprobe); }),
              c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, IVFConstructor,
    ::testing::Values(CtorCase{8, 99, 1, "nlist must be in [100, 65535]"},
                      CtorCase{8, 65536, 1, "nlist must be in [100, 65535]"},
                      CtorCase{0, 50, 0, "nlist must be in [100, 65535]"},
                      CtorCase{0, 100, 0, "dim must be >= 1"},
                      CtorCase{8, 100, 0, "nprobe must be >= 1"}));

TEST_F(IVF, ConstructorAcceptsBoundsAndNprobeAboveNlist) {
    EXPECT_NO_THROW(IVFIndex(8, 100, 1));
    EXPECT_NO_THROW(IVFIndex(8, 65535, 1));
    // The constructor keeps an nprobe above nlist as given, whereas set_nprobe refuses 101 for the
    // same nlist in the next test.
    IVFIndex index(8, 100, 500);
    EXPECT_EQ(index.nprobe(), 500u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.dim(), 8u);
    EXPECT_FALSE(index.is_trained());
    EXPECT_EQ(index.pq_distance(), PQDistance::ADC);
    EXPECT_EQ(index.pq(), nullptr);
}

TEST_F(IVF, SetNprobeRefusesZeroAndAboveNlist) {
    IVFIndex index(8, 100, 7);
    // The two values just outside the range [1, 100]. A refused call must leave the earlier
    // setting of 7 in force.
    for (std::size_t bad : {std::size_t{0}, std::size_t{101}}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { index.set_nprobe(bad); }),
                  "nprobe must be in [1, nlist]");
        EXPECT_EQ(index.nprobe(), 7u);
    }
    index.set_nprobe(100);
    EXPECT_EQ(index.nprobe(), 100u);
}

TEST_F(IVF, EnablePqLastCallWinsAndAFailingCallKeepsTheOld) {
    IVFIndex index(8, 100, 1);
    index.enable_pq(4, 16);
    index.enable_pq(2, 256);
    ASSERT_NE(index.pq(), nullptr);
    EXPECT_EQ(index.pq()->num_subspaces(), 2u);
    EXPECT_EQ(index.pq()->centroids_per_subspace(), 256u);
    // 8 is not divisible by 3, so the call throws, and the codebook settings of the last
    // successful call must survive it.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { index.enable_pq(3, 16); }),
              "dim must be divisible by num_subspaces");
    EXPECT_EQ(index.pq()->num_subspaces(), 2u);
    EXPECT_EQ(index.pq()->centroids_per_subspace(), 256u);
}

// ---------------------------------------------------------------- state machine

TEST_F(IVF, StateMachine) {
    const std::size_t dim = 8;
    const auto data = gaussian(200 * dim, 3);
    IVFIndex index(dim, 100, 4);

    EXPECT_EQ(error_of<std::logic_error>([&] { index.add(row(data, 0, dim)); }),
              "train() has not be run yet");
    EXPECT_EQ(error_of<std::logic_error>([&] { index.add_batch(data, 2); }),
              "train() has not be run yet");
    // Even k = 0, which needs no search, is refused before training, so the state check comes
    // ahead of the shortcut for an empty result.
    EXPECT_EQ(error_of<std::logic_error>([&] { index.query(row(data, 0, dim), 0); }),
              "train() has not be run yet");
    EXPECT_EQ(index.size(), 0u);

    // 99 rows are one too few for 100 lists. The refused call leaves the index untrained, so the
    // next one with exactly 100 rows can still succeed.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { index.train(data, 99, 2, 1u); }),
              "training set must have at least nlist vectors");
    EXPECT_FALSE(index.is_trained());
    index.train(data, 100, 2, 1u);
    EXPECT_TRUE(index.is_trained());
    EXPECT_EQ(index.centroids().size(), 100 * dim);

    // Training closes the configuration phase: the codebook can no longer be replaced and a second
    // training is refused, although no vector has been stored yet.
    EXPECT_EQ(error_of<std::logic_error>([&] { index.enable_pq(4, 16); }),
              "enable_pq must be called before train()/add()");
    EXPECT_EQ(error_of<std::logic_error>([&] { index.train(data, 200, 2, 1u); }),
              "train() has already been called");
    EXPECT_TRUE(index.query(row(data, 0, dim), 5).empty());  // trained, no vectors

    index.add(row(data, 0, dim));
    // Vectors present: this check comes before the trained one.
    EXPECT_EQ(error_of<std::logic_error>([&] { index.train(data, 200, 2, 1u); }),
              "train() cannot be called after add()");
}

TEST_F(IVF, FailedCodebookTrainingLeavesTheIndexUntrainedAndSavable) {
    const std::size_t dim = 8;
    const auto data = gaussian(300 * dim, 5);
    IVFIndex index(dim, 100, 4);
    // 150 rows satisfy the 100 lists but not the 256 centroids per slice, so the failure comes
    // from the codebook. No list centroids may stay behind, because an untrained index with
    // centroids is a shape the loader rejects. The later call with 300 rows meets both limits.
    index.enable_pq(4, 256);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { index.train(data, 150, 2, 1u); }),
              "training set must have at least centroids_per_subspace_ vectors");
    EXPECT_FALSE(index.is_trained());
    EXPECT_TRUE(index.centroids().empty());
    auto copy = loaded(saved(index));
    EXPECT_FALSE(copy->is_trained());
    index.train(data, 300, 2, 1u);
    EXPECT_TRUE(index.is_trained());
}

TEST_F(IVF, SameSeedSameTrainingAndCodebookGetsSeedPlusOneWrapping) {
    const std::size_t dim = 8, n = 600;
    const auto data = gaussian(n * dim, 9);
    IVFIndex a(dim, 100, 4), b(dim, 100, 4);
    a.enable_pq(2, 16);
    b.enable_pq(2, 16);
    // The largest 32-bit seed. The codebook gets the seed plus one, which wraps around to 0 in
    // unsigned arithmetic, as the comparison below confirms.
    a.train(data, n, 3, 4294967295u);
    b.train(data, n, 3, 4294967295u);
    EXPECT_EQ(a.centroids(), b.centroids());
    EXPECT_EQ(a.pq()->centroids(), b.pq()->centroids());

    // The codebook learned the residuals against the assigned centroids,
    // with the seed wrapped to 0.
    std::vector<std::uint32_t> labels(n);
    // Repeats the assignment with the trained centroids: labels[i] becomes the number of the
    // centroid nearest to row i, and the loop below subtracts that centroid.
    tessel::detail::assign_nearest(data.data(), n, dim, a.centroids().data(), 100, dim,
                                   labels.data());
    std::vector<float> residuals(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < dim; ++t) {
            residuals[i * dim + t] = data[i * dim + t] - a.centroids()[labels[i] * dim + t];
        }
    }
    // A codebook trained separately on the same residuals, with the same number of iterations and
    // seed 0, must match bit for bit. That ties down both the training input and the seed passed
    // on by the index.
    tessel::PQCodebook expected(dim, 2, 16);
    expected.train(residuals, n, 3, 0u);
    EXPECT_EQ(a.pq()->centroids(), expected.centroids());
}

// ---------------------------------------------------------------- insertion

TEST_F(IVF, AddAndAddBatchStoreIdenticalIdsListsAndPayloads) {
    for (const bool pq : {false, true}) {
        SCOPED_TRACE(pq ? "pq" : "raw");
        const Trained t(pq);
        // Both indexes are loaded from one image, so they start with the same centroids and
        // codebook and can differ only through the way the rows are added.
        const std::string image = saved(*t.index);
        auto one = loaded(image);
        auto batch = loaded(image);
        const std::size_t n = 1000;
        for (std::size_t i = 0; i < n; ++i) one->add(row(t.data, i, Trained::kDim));
        batch->add_batch(t.data, n);
        expect_same_lists(*one, *batch);
        EXPECT_EQ(batch->size(), n);

        // Raw payloads are the input bits; PQ lists hold num_subspaces bytes per id.
        std::size_t total = 0;
        // The lists together must account for all n rows, so a row that was dropped or stored
        // twice shows up in the total. In raw mode list->ids[j] is also the row number in the
        // input, which is how each stored vector finds its source.
        for (std::size_t c = 0; c < Trained::kNlist; ++c) {
            const InvertedList* list = batch->list(c);
            if (!list) continue;
            total += list->ids.size();
            if (pq) {
                // Four slices take one byte each, so a list with 3 ids has 12 code bytes and no
                // raw vectors.
                EXPECT_EQ(list->codes.size(), list->ids.size() * 4);
                EXPECT_TRUE(list->vectors.empty());
            } else {
                for (std::size_t j = 0; j < list->ids.size(); ++j) {
                    EXPECT_TRUE(std::equal(list->vectors.begin() + j * Trained::kDim,
                                           list->vectors.begin() + (j + 1) * Trained::kDim,
                                           t.data.begin() + list->ids[j] * Trained::kDim));
                }
            }
        }
        EXPECT_EQ(total, n);
    }
}

TEST_F(IVF, AddBatchContinuesIdsInRowOrder) {
    const Trained t(false);
    IVFIndex& index = *t.index;
    index.add_batch(t.data, 5);
    // The span reaches to the end of the data, far beyond 3 rows: the count decides how many are
    // read. These are rows 5 to 7 of the same array, so id and row number still agree.
    index.add_batch(std::span<const float>(t.data).subspan(5 * Trained::kDim), 3);
    index.add_batch(t.data, 0);
    EXPECT_EQ(index.size(), 8u);
    // Row i of the second batch is the vector with id 5 + i.
    for (std::size_t i = 5; i < 8; ++i) {
        const auto hits = index.query(row(t.data, i, Trained::kDim), 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, static_cast<std::int64_t>(i));
        EXPECT_EQ(hits[0].distance, 0.0f);
    }
}

TEST_F(IVF, RefusesToGrowPastTheIdRangeBeforeChangingAnything) {
    const Trained t(false);
    IVFIndex& index = *t.index;
    const char* message = "IVFIndex cannot hold more than 4294967295 vectors";
    // The count is refused before a single row is read.
    EXPECT_EQ(error_of<std::length_error>([&] { index.add_batch(row(t.data, 0, 8), kTwo32); }),
              message);
    EXPECT_EQ(index.size(), 0u);
    index.add_batch(t.data, 5);
    // 5 stored vectors plus 2^32 - 5 new ones make 2^32, one above the limit. The check therefore
    // has to include the current size, as the new count alone would be accepted.
    EXPECT_EQ(
        error_of<std::length_error>([&] { index.add_batch(row(t.data, 0, 8), kTwo32 - 5); }),
        message);
    EXPECT_EQ(index.size(), 5u);
    // The index must still save and load after the refusals, with the same bytes as the result.
    EXPECT_EQ(saved(index), saved(*loaded(saved(index))));
}

TEST_F(IVF, SameStoredResultAndQueriesAtOneAndTwoThreads) {
    const Trained t(true, 8);
    const std::string image = saved(*t.index);
    auto one = loaded(image), two = loaded(image);
    // The thread count is set right before each call because it applies to the library as a whole,
    // not to one of the two indexes.
    tessel::set_num_threads(1);
    one->add_batch(t.data, Trained::kRows);
    tessel::set_num_threads(2);
    two->add_batch(t.data, Trained::kRows);
    expect_same_lists(*one, *two);

    const auto queries = gaussian(40 * Trained::kDim, 21);
    for (const PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        one->set_pq_distance(mode);
        tessel::set_num_threads(1);
        const auto serial = one->query_batch(queries, 40, 10);
        tessel::set_num_threads(2);
        const auto parallel = one->query_batch(queries, 40, 10);
        ASSERT_EQ(serial.size(), 40u);
        for (std::size_t i = 0; i < 40; ++i) {
            expect_same_hits(serial[i], parallel[i]);
            // The single query is the reference for both batches, so an error shared by the serial
            // and the parallel batch would also show.
            expect_same_hits(serial[i], one->query(row(queries, i, Trained::kDim), 10));
        }
    }
}

// ---------------------------------------------------------------- search

TEST_F(IVF, RawSearchOverEveryListIsExactSearch) {
    const Trained t(false, 500);  // nprobe above nlist probes every list
    t.index->add_batch(t.data, Trained::kRows);
    // Saving writes an nprobe of at most nlist, since the loader refuses larger values. The copy
    // still probes each of the 100 lists, so its hits must equal those of the index it came from.
    auto all = loaded(saved(*t.index));
    EXPECT_EQ(all->nprobe(), 100u);  // stored as nlist
    const auto queries = gaussian(20 * Trained::kDim, 17);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto q = row(queries, i, Trained::kDim);
        const auto expected = brute_force(t.data, Trained::kDim, q, 10);
        expect_same_hits(t.index->query(q, 10), expected);
        expect_same_hits(all->query(q, 10), expected);
    }
    // A stored vector finds itself first, at distance 0.
    const auto self = t.index->query(row(t.data, 123, Trained::kDim), 3);
    EXPECT_EQ(self[0].id, 123);
    EXPECT_EQ(self[0].distance, 0.0f);
}

TEST_F(IVF, PqSearchOverEveryListMatchesItsScoringRule) {
    // An nprobe of 100 covers all the lists, so the reference scan, which skips none, sees the
    // same candidates as the query.
    const Trained t(true, 100);
    t.index->add_batch(t.data, Trained::kRows);
    const auto queries = gaussian(20 * Trained::kDim, 19);
    for (const PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        t.index->set_pq_distance(mode);
        for (std::size_t i = 0; i < 20; ++i) {
            const auto q = row(queries, i, Trained::kDim);
            const auto got = t.index->query(q, 10);
            const auto expected = pq_reference(*t.index, q, 10);
            ASSERT_EQ(got.size(), expected.size());
            // Equal scores at the k-th place may keep different ids; all
            // before them are fixed by the (distance, id) order.
            for (std::size_t j = 0; j < got.size(); ++j) {
                EXPECT_EQ(got[j].distance, expected[j].distance);
                // expected is sorted, so its last distance is the one at the k-th place. With
                // distances 1, 2, 3, 3 and k = 3, either entry at 3 may take the last place, while
                // the ids at 1 and 2 are settled.
                if (got[j].distance < expected.back().distance) {
                    EXPECT_EQ(got[j].id, expected[j].id);
                }
            }
        }
    }
}

TEST_F(IVF, ScoringModeChangesPqScoresButNotProbedListsAndNothingInRawMode) {
    const auto queries = gaussian(5 * Trained::kDim, 23);
    {
        const Trained t(true, 5);
        t.index->add_batch(t.data, Trained::kRows);
        bool any_score_differs = false;
        for (std::size_t i = 0; i < 5; ++i) {
            const auto q = row(queries, i, Trained::kDim);
            t.index->set_pq_distance(PQDistance::ADC);
            // With k equal to the number of stored rows nothing is cut off, so the hits are the
            // full content of the probed lists. Equal id sets then mean that both modes probed the
            // same lists, and a size below 3000 shows that some lists were left out.
            const auto adc = t.index->query(q, Trained::kRows);
            t.index->set_pq_distance(PQDistance::SDC);
            const auto sdc = t.index->query(q, Trained::kRows);
            std::set<std::int64_t> adc_ids, sdc_ids;
            for (const auto& h : adc) adc_ids.insert(h.id);
            for (const auto& h : sdc) sdc_ids.insert(h.id);
            EXPECT_EQ(adc_ids, sdc_ids);
            EXPECT_LT(adc.size(), Trained::kRows);
            for (std::size_t j = 0; j < adc.size(); ++j) {
                // Compares scores by rank, not by id. Both results are sorted, so a difference at
                // one rank means that the two sets of scores differ.
                any_score_differs |= adc[j].distance != sdc[j].distance;
            }
        }
        EXPECT_TRUE(any_score_differs);
    }
    {
        const Trained t(false, 5);
        t.index->add_batch(t.data, Trained::kRows);
        const auto q = row(queries, 0, Trained::kDim);
        const auto adc = t.index->query(q, 10);
        t.index->set_pq_distance(PQDistance::SDC);
        // Raw lists hold no codes, so the setting is accepted but has no effect on the hits.
        expect_same_hits(adc, t.index->query(q, 10));
    }
}

TEST_F(IVF, KZeroIsEmptyAndAnUnreservableKIsALengthError) {
    const Trained t(false);
    t.index->add_batch(t.data, 50);
    const auto q = row(t.data, 0, Trained::kDim);
    EXPECT_TRUE(t.index->query(q, 0).empty());
    // Only 50 vectors are stored, so a k of 1000 can find no more than a k of 50 does. Both return
    // the content of the probed lists.
    EXPECT_EQ(t.index->query(q, 1000).size(), t.index->query(q, 50).size());
    // Twice 2^62 still fits in 64 bits and twice the maximum does not, so the error must appear
    // whether or not a doubled k wraps around.
    for (const std::size_t k : {std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()}) {
        EXPECT_THROW(t.index->query(q, k), std::length_error);
    }
}

// ---------------------------------------------------------------- crafted bodies

// An IVF file written field by field. The default is a trained raw index of
// dimension 2 with nlist 100, centroid c at (1000 + c, 0), and three vectors.
struct Body {
    struct Record {
        std::vector<std::uint32_t> ids;
        std::vector<float> floats;
        std::vector<std::uint8_t> codes;
    };
    // The size is written as it stands and is not derived from the lists, so a test can make the
    // two disagree. The same holds for the flags and the centroids.
    std::uint64_t dim = 2, nlist = 100, nprobe = 1, size = 3;
    std::uint8_t trained = 1, pq_distance = 0, has_pq = 0;
    std::vector<float> centroids;
    std::string codebook;  // serialized form, written when has_pq is set
    std::vector<Record> lists;

    Body() {
        centroids.assign(nlist * dim, 0.0f);
        for (std::size_t c = 0; c < nlist; ++c) centroids[c * dim] = 1000.0f + c;
        lists.resize(nlist);
        // Each record lists its ids, then its floats, then its codes. Here ids 0 and 2 lie at
        // (1000, 0) and (1000, 1), and id 1 lies on centroid 5 at (1005, 0).
        lists[0] = {{0, 2}, {1000, 0, 1000, 1}, {}};
        lists[5] = {{1}, {1005, 0}, {}};
    }

    // Writes two coordinates, so it is meant for bodies that keep dimension 2. Calls must come
    // before bytes().
    void set_centroid(std::size_t c, float x, float y) {
        centroids[c * dim] = x;
        centroids[c * dim + 1] = y;
    }

    // A one-slice codebook of two centroids per slice for dimension 2.
    void make_pq() {
        // Converts the lists as they are at this moment, so it has to run after the ids are set
        // and before a test edits the codes.
        has_pq = 1;
        std::ostringstream out;
        // Dimension, number of slices and centroids per slice, 8 bytes each. The codebook errors
        // below edit this string at offsets 0 and 8.
        for (std::uint64_t v : {std::uint64_t{2}, std::uint64_t{1}, std::uint64_t{2}}) {
            tessel::detail::write_pod(out, v);
        }
        const std::vector<float> cents = {0, 0, 1, 1};
        tessel::detail::write_vec(out, cents);
        codebook = out.str();
        for (auto& r : lists) {
            // One slice means one byte per id, and the value 1 selects the second of the two
            // centroids. The floats are dropped because a PQ record stores codes in their place.
            r.codes.assign(r.ids.size(), 1);
            r.floats.clear();
        }
    }

    // Writes the fields in file order, without any check. After the 9-byte header come dim at
    // offset 9, nlist at 17, nprobe at 25 and size at 33, then the two one-byte settings and the
    // counted arrays. The tests that cut or change bytes depend on these offsets.
    std::string bytes() const {
        using tessel::detail::write_pod;
        using tessel::detail::write_vec;
        std::ostringstream out;
        tessel::detail::write_header(out, tessel::detail::kKindIVF);
        for (std::uint64_t v : {dim, nlist, nprobe, size}) write_pod(out, v);
        write_pod(out, trained);
        write_pod(out, pq_distance);
        write_vec(out, centroids);
        write_pod(out, has_pq);
        out << codebook;
        for (const auto& r : lists) {
            write_vec(out, r.ids);
            // A record has two arrays, the ids and one payload, and has_pq decides which payload
            // that is. Both are written even when empty, so each cluster takes up at least 16
            // bytes.
            if (has_pq) {
                write_vec(out, r.codes);
            } else {
                write_vec(out, r.floats);
            }
        }
        return out.str();
    }
};

TEST_F(IVF, CraftedBodyLoadsAndSavesBackByteForByte) {
    for (const bool pq : {false, true}) {
        Body body;
        if (pq) body.make_pq();
        // Values other than the defaults, so a loader that ignored either field would fail the
        // checks. In raw mode the scoring setting has no effect on queries, yet it must survive
        // the round trip.
        body.pq_distance = 1;
        body.nprobe = 7;
        auto index = loaded(body.bytes());
        EXPECT_EQ(index->size(), 3u);
        EXPECT_EQ(index->nprobe(), 7u);
        EXPECT_EQ(index->pq_distance(), PQDistance::SDC);
        EXPECT_EQ(index->pq() != nullptr, pq);
        EXPECT_EQ(index->list(1), nullptr);  // empty records create no list
        ASSERT_NE(index->list(5), nullptr);
        EXPECT_EQ(index->list(0)->ids, (std::vector<std::uint32_t>{0, 2}));
        EXPECT_EQ(saved(*index), body.bytes());
    }
}

TEST_F(IVF, UntrainedRawIndexSavesAs1652BytesAndTrainsAfterLoading) {
    IVFIndex index(8, 100, 10);
    const std::string image = saved(index);
    // 9 header bytes, 4 * 8 for the sizes, 2 for the settings, 8 for the empty centroid array, 1
    // for has_pq and 100 * 16 for the empty lists: 52 + 1600 = 1652.
    EXPECT_EQ(image.size(), 1652u);
    auto copy = loaded(image);
    EXPECT_FALSE(copy->is_trained());
    EXPECT_EQ(copy->nprobe(), 10u);
    const auto data = gaussian(100 * 8, 2);
    copy->train(data, 100, 1, 0u);
    EXPECT_TRUE(copy->is_trained());
}

TEST_F(IVF, UntrainedPqIndexRoundTripsInPqMode) {
    IVFIndex index(8, 100, 10);
    index.enable_pq(4, 16);
    auto copy = loaded(saved(index));
    EXPECT_FALSE(copy->is_trained());
    // The codebook settings are stored before there is any training, so the copy can be trained
    // without another call to enable_pq.
    ASSERT_NE(copy->pq(), nullptr);
    EXPECT_EQ(copy->pq()->num_subspaces(), 4u);
    const auto data = gaussian(200 * 8, 2);
    copy->train(data, 200, 1, 0u);
    EXPECT_TRUE(copy->is_trained());
}

TEST_F(IVF, TrainedIndexRoundTripsWithIdenticalQueries) {
    const auto queries = gaussian(10 * Trained::kDim, 29);
    for (const bool pq : {false, true}) {
        const Trained t(pq, 6);
        t.index->add_batch(t.data, Trained::kRows);
        // PQ mode is tested with SDC, which is not the default, so the scoring setting must be
        // restored for the queries to agree.
        t.index->set_pq_distance(pq ? PQDistance::SDC : PQDistance::ADC);
        const std::string image = saved(*t.index);
        auto copy = loaded(image);
        EXPECT_EQ(saved(*copy), image);
        EXPECT_EQ(copy->centroids(), t.index->centroids());
        expect_same_lists(*copy, *t.index);
        for (std::size_t i = 0; i < 10; ++i) {
            const auto q = row(queries, i, Trained::kDim);
            expect_same_hits(copy->query(q, 10), t.index->query(q, 10));
        }
        // The copy continues where the original stopped.
        copy->add(row(t.data, 0, Trained::kDim));
        // New ids follow from the stored size, so the copy must know it is holding 3000 vectors
        // and reach 3001 here.
        EXPECT_EQ(copy->size(), Trained::kRows + 1);
    }
}

TEST_F(IVF, ProbesTheNearestCentroidsAndTheLowerIdAtATie) {
    Body body;
    body.set_centroid(0, 1, 0);  // distance 1 from the origin
    body.set_centroid(3, 0, 2);  // distance 4
    body.set_centroid(7, 2, 0);  // distance 4, loses the tie to cluster 3
    // The three vectors sit on their centroids, one per list, so the ids in a result name the
    // clusters that were probed. The ids still add up to the default size of 3, which the loader
    // checks. The remaining centroids lie at 1001 or beyond and cannot interfere.
    body.lists.assign(100, {});
    body.lists[0] = {{0}, {1, 0}, {}};
    body.lists[3] = {{1}, {0, 2}, {}};
    body.lists[7] = {{2}, {2, 0}, {}};
    auto index = loaded(body.bytes());
    const std::vector<float> origin = {0, 0};
    const auto ids_at = [&](std::size_t nprobe) {
        index->set_nprobe(nprobe);
        std::vector<std::int64_t> ids;
        for (const auto& h : index->query(origin, 10)) ids.push_back(h.id);
        return ids;
    };
    EXPECT_EQ(ids_at(1), (std::vector<std::int64_t>{0}));
    // Clusters 3 and 7 are both at distance 4 and compete for the second probe. Id 1 belongs to
    // cluster 3, so the lower cluster number wins.
    EXPECT_EQ(ids_at(2), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(ids_at(3), (std::vector<std::int64_t>{0, 1, 2}));
}

struct PruneCase {
    const char* name;
    // Each case spreads ids 0, 1 and 2 over the two lists, to match the size of 3 that Body writes
    // by default.
    std::vector<std::uint32_t> far_ids, near_ids;
    std::vector<float> far_x, near_x;  // first coordinates; the second is 0
    std::int64_t expected;
};

class IVFPruning : public ::testing::TestWithParam<PruneCase> {};

// Cluster 1 (centroid distance 1) is scanned before cluster 0 (0.25); k = 1.
TEST_P(IVFPruning, ThresholdIsStrictAndSetOnlyWhenTheBufferFills) {
    const PruneCase p = GetParam();
    Body body;
    body.set_centroid(0, 0.5f, 0);
    body.set_centroid(1, 1, 0);
    body.lists.assign(100, {});
    // Places each vector on the first axis, so its squared distance from the origin is x * x: 1
    // and -1 tie at 1, and 3 gives 9.
    auto fill = [](Body::Record& r, const std::vector<std::uint32_t>& ids, const std::vector<float>& xs) {
        r.ids = ids;
        for (float x : xs) r.floats.insert(r.floats.end(), {x, 0.0f});
    };
    fill(body.lists[1], p.far_ids, p.far_x);
    fill(body.lists[0], p.near_ids, p.near_x);
    auto index = loaded(body.bytes());
    index->set_nprobe(2);
    const std::vector<float> origin = {0, 0};
    const auto hits = index->query(origin, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, p.expected);
    // The winner is at distance 1 in both cases. Only the id tells whether the tied entry was
    // refused or competed.
    EXPECT_EQ(hits[0].distance, 1.0f);
}

// In the first case the far list brings distances 1 and 9, two entries for k = 1, so the threshold
// is in place before id 0 arrives at 1. In the second it brings a single entry, and id 0 is still
// admitted.
INSTANTIATE_TEST_SUITE_P(
    Cases, IVFPruning,
    ::testing::Values(
        // The far list fills the 2k buffer: threshold 1 then refuses id 0 at 1.
        PruneCase{"tie_after_pruning_is_refused", {1, 2}, {0}, {1, 3}, {-1}, 1},
        // No pruning until the near list: both ties compete, the lower id wins.
        PruneCase{"tie_before_pruning_competes", {1}, {0, 2}, {1}, {-1, 3}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IVF, EqualDistancesComeOutInAscendingId) {
    Body body;  // ids 0 and 2 in cluster 0, id 1 in cluster 5
    // Id 2 is stored ahead of id 0 and both are at distance 1 from the query, so the ascending
    // order must come from sorting and not from storage. Id 1 follows at distance 9.
    body.lists[0] = {{2, 0}, {1000, 1, 1000, -1}, {}};
    body.lists[5] = {{1}, {1000, 3}, {}};
    auto index = loaded(body.bytes());
    index->set_nprobe(100);
    const std::vector<float> q = {1000, 0};
    const auto hits = index->query(q, 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].id, 0);
    EXPECT_EQ(hits[1].id, 2);
    EXPECT_EQ(hits[2].id, 1);
}

struct LoadCase {
    const char* name;
    // Applied to a valid default body, so the edit is the only reason for the load to fail.
    std::function<void(Body&)> edit;
    enum Kind { Runtime, Invalid } kind;
    const char* message;
};

class IVFLoadErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IVFLoadErrors, ReportsItsMessage) {
    const LoadCase& c = GetParam();
    Body body;
    c.edit(body);
    const std::string bytes = body.bytes();
    // std::runtime_error and std::invalid_argument are unrelated types, so an error of the wrong
    // kind escapes error_of and fails the case.
    if (c.kind == LoadCase::Runtime) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { loaded(bytes); }), c.message);
    } else {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { loaded(bytes); }), c.message);
    }
}

const char* const kShape = "corrupt file: invalid IVFIndex shape";
const char* const kExceeds = "corrupt file: vector length exceeds expected size";

// Most edits break one rule and keep the others intact, so that the intended check is the one to
// answer. 2^60 * 100 does not fit in 64 bits. 201 centroid floats exceed the bound of 200, while
// 199 pass the bounded reader and fail the shape check. An id list of {0} in cluster 5 stays in
// range and keeps the total at 3, so only the duplicate check can object.
INSTANTIATE_TEST_SUITE_P(
    Cases, IVFLoadErrors,
    ::testing::Values(
        LoadCase{"dim_zero", [](Body& b) { b.dim = 0; }, LoadCase::Runtime, kShape},
        LoadCase{"size_2_32", [](Body& b) { b.size = kTwo32; }, LoadCase::Runtime, kShape},
        LoadCase{"trained_2", [](Body& b) { b.trained = 2; }, LoadCase::Runtime, kShape},
        LoadCase{"nlist_99", [](Body& b) { b.nlist = 99; }, LoadCase::Invalid,
                 "nlist must be in [100, 65535]"},
        LoadCase{"nprobe_0", [](Body& b) { b.nprobe = 0; }, LoadCase::Invalid,
                 "nprobe must be in [1, nlist]"},
        LoadCase{"nprobe_101", [](Body& b) { b.nprobe = 101; }, LoadCase::Invalid,
                 "nprobe must be in [1, nlist]"},
        LoadCase{"dim_times_nlist_overflows", [](Body& b) { b.dim = std::uint64_t{1} << 60; },
                 LoadCase::Runtime, kShape},
        LoadCase{"centroids_too_many", [](Body& b) { b.centroids.push_back(0); },
                 LoadCase::Runtime, kExceeds},
        LoadCase{"pq_distance_2", [](Body& b) { b.pq_distance = 2; }, LoadCase::Runtime, kShape},
        LoadCase{"untrained_with_vectors", [](Body& b) { b.trained = 0; }, LoadCase::Runtime,
                 kShape},
        LoadCase{"untrained_with_centroids",
                 [](Body& b) {
                     // The size and the lists are emptied as well, so the 200 centroid floats are
                     // all that contradicts the untrained flag.
                     b.trained = 0;
                     b.size = 0;
                     b.lists.assign(100, {});
                 },
                 LoadCase::Runtime, kShape},
        LoadCase{"trained_centroids_short", [](Body& b) { b.centroids.pop_back(); },
                 LoadCase::Runtime, kShape},
        LoadCase{"codebook_dim_differs",
                 [](Body& b) {
                     b.make_pq();
                     // The low byte of the little-endian dimension. Cutting at 24 keeps the three
                     // size fields, and a new array of 4 * 2 = 8 floats makes the codebook
                     // consistent in itself, so only its dimension disagrees with the index.
                     b.codebook[0] = 4;  // dim 4, 1 slice, 2 centroids: 8 floats
                     b.codebook.resize(24);
                     std::ostringstream tail;
                     tessel::detail::write_vec(tail, std::vector<float>(8, 0.0f));
                     b.codebook += tail.str();
                 },
                 LoadCase::Runtime, kShape},
        LoadCase{"codebook_error_propagates",
                 [](Body& b) {
                     b.make_pq();
                     // Offset 8 is the low byte of the slice count, which goes from 1 to 0. The
                     // codebook's own error must come through with its type and message unchanged.
                     b.codebook[8] = 0;  // no slices
                 },
                 LoadCase::Invalid, "dim and num_subspaces must be >= 1"},
        LoadCase{"ids_above_size", [](Body& b) { b.lists[0].ids = {0, 1, 2, 1}; },
                 LoadCase::Runtime, kExceeds},
        LoadCase{"raw_payload_short", [](Body& b) { b.lists[5].floats.pop_back(); },
                 LoadCase::Runtime, "corrupt file: IVF vector length mismatch"},
        LoadCase{"raw_payload_long", [](Body& b) { b.lists[5].floats.push_back(0); },
                 LoadCase::Runtime, kExceeds},
        LoadCase{"pq_payload_short",
                 [](Body& b) {
                     b.make_pq();
                     // Leaves one code byte for two ids. One byte too many is caught earlier, by
                     // the bound on the array length, hence the different message in the next
                     // case.
                     b.lists[0].codes.pop_back();
                 },
                 LoadCase::Runtime, "corrupt file: IVF code length mismatch"},
        LoadCase{"pq_payload_long",
                 [](Body& b) {
                     b.make_pq();
                     b.lists[0].codes.push_back(0);
                 },
                 LoadCase::Runtime, kExceeds},
        LoadCase{"id_equal_to_size", [](Body& b) { b.lists[5].ids = {3}; }, LoadCase::Runtime,
                 "corrupt file: IVF id out of range"},
        LoadCase{"total_below_size", [](Body& b) { b.size = 4; }, LoadCase::Runtime, kShape},
        LoadCase{"duplicate_id", [](Body& b) { b.lists[5].ids = {0}; }, LoadCase::Runtime,
                 "corrupt file: IVF duplicate id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IVF, EveryCutInsideTheBodyIsTruncated) {
    for (const bool pq : {false, true}) {
        Body body;
        if (pq) body.make_pq();
        const std::string bytes = body.bytes();
        // Starts after the 9 header bytes and ends one byte short of the full body. Each cut must
        // report truncation and not some error about the fields that were read.
        for (std::size_t cut = 9; cut < bytes.size(); ++cut) {
            ASSERT_EQ(error_of<std::runtime_error>([&] { loaded(bytes.substr(0, cut)); }),
                      "truncated file")
                << "cut at " << cut;
        }
    }
}

// Random byte changes either load into a consistent index or fail with an
// exception; never a crash or an out-of-bounds read (run under the sanitizers).
// The dim field is left alone: a huge dim only makes the constructor's
// reservation fail, which says nothing about the reader.
TEST_F(IVF, MutatedBodiesLoadConsistentlyOrThrow) {
    std::mt19937 gen(99);
    for (const bool pq : {false, true}) {
        Body body;
        if (pq) body.make_pq();
        const std::string original = body.bytes();
        // Offset 17 is the first byte after the 9-byte header and the 8-byte dim field.
        std::uniform_int_distribution<std::size_t> pos(17, original.size() - 1);
        for (int round = 0; round < 2000; ++round) {
            std::string bytes = original;
            // One to four edits per round. They may hit the same position twice or write the value
            // already there, so a round can also leave the body valid.
            const int edits = 1 + static_cast<int>(gen() % 4);
            for (int e = 0; e < edits; ++e) bytes[pos(gen)] = static_cast<char>(gen());
            std::unique_ptr<IVFIndex> index;
            try {
                index = loaded(bytes);
            } catch (const std::exception&) {
                continue;
            }
            // Saved back, it has the same layout (has_pq may be normalised to 1).
            const std::string again = saved(*index);
            EXPECT_EQ(again.size(), bytes.size());
            // The first save may differ from the input in has_pq, but from then on loading and
            // saving must reproduce the same bytes.
            EXPECT_EQ(saved(*loaded(again)), again);
            // An untrained index refuses queries, so only trained ones are searched. The dimension
            // is still 2, as its field was not touched, so the two-value query fits.
            if (index->is_trained()) {
                index->set_nprobe(index->nlist());
                const std::vector<float> q = {1000, 0};
                // Only the number of hits is checked, since changed bytes can turn stored floats
                // into any value, NaN included.
                EXPECT_LE(index->query(q, 5).size(), index->size());
            }
        }
    }
}

}  // namespace
