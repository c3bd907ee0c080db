// HNSWIndex against exact search: recall, distances bit for bit, filters,
// removal against a graph built afresh, every copy of repeated rows reached;
// determinism at any thread count; the file form and its faults.
#include "tessel/hnsw_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tessel/factory.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"
#include "tessel/refine_index.hpp"
#include "test_util.hpp"

namespace {

using tessel::FlatIndex;
using tessel::HNSWIndex;
using tessel::IdSet;
using tessel::Metric;
using tessel::Neighbor;

// 13 components: a tail past the blocks of 8 in every kernel.
constexpr std::size_t kDim = 13;

// Rows around 40 random centres.
std::vector<float> clustered(std::size_t rows, std::uint32_t seed, std::size_t dim = kDim) {
    // One generator drives centres and rows, so a seed fixes the whole set. Another seed moves the
    // centres as well: queries made with their own seed do not sit on the clusters of the stored
    // rows.
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(40 * dim);
    // Centres spread with deviation 4 against 1 around each centre, so the groups are distinct but
    // can still touch.
    for (float& c : centres) c = 4.0f * normal(gen);
    std::vector<float> v(rows * dim);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t c = gen() % 40;
        for (std::size_t t = 0; t < dim; ++t) v[i * dim + t] = centres[c * dim + t] + normal(gen);
    }
    return v;
}

// `rows` copies of `distinct` standard-normal vectors, each as often as the
// others (give or take one), in random order.
std::vector<float> repeated(std::size_t distinct, std::size_t rows, std::size_t dim, std::uint32_t seed) {
    // The seed fixes both the base vectors and, through the second generator below, the order of
    // the copies, so a case can be rebuilt exactly.
    const auto base = tessel_test::gaussian(distinct * dim, seed);
    std::vector<std::size_t> which(rows);
    for (std::size_t i = 0; i < rows; ++i) which[i] = i % distinct;
    std::mt19937 gen(seed);
    std::shuffle(which.begin(), which.end(), gen);
    std::vector<float> v(rows * dim);
    for (std::size_t i = 0; i < rows; ++i) {
        std::copy_n(base.begin() + static_cast<std::ptrdiff_t>(which[i] * dim), dim, v.begin() + static_cast<std::ptrdiff_t>(i * dim));
    }
    return v;
}

// The distinct rows among the first `first` rows.
std::vector<std::vector<float>> distinct_rows(const std::vector<float>& v, std::size_t dim, std::size_t first) {
    std::vector<std::vector<float>> out;
    // `first` may exceed the number of rows; the minimum keeps the slice below inside v.
    for (std::size_t i = 0; i < std::min(first, v.size() / dim); ++i) {
        std::vector<float> r(v.begin() + static_cast<std::ptrdiff_t>(i * dim), v.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        // Rows are compared by float value, not by bytes: 0.0 and -0.0 count as equal, so rows
        // that differ only in the sign of a zero give one entry. The linear search suits the few
        // distinct rows the tests ask for.
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
    }
    return out;
}

// How many nodes the level-0 lists lead to from the entry point (the
// earliest node of the highest level).
std::size_t reached_from_entry(const HNSWIndex& index) {
    // Without this an empty index would have node 0 asked for its level.
    if (index.size() == 0) return 0;
    std::size_t entry = 0;
    for (std::size_t n = 0; n < index.size(); ++n) {
        // The strict comparison keeps the earliest node among equals: levels 0, 2, 1, 2 give node
        // 1.
        if (index.level_of(n) > index.level_of(entry)) entry = n;
    }
    std::vector<bool> seen(index.size());
    std::vector<std::size_t> todo{entry};
    // Nodes are marked when pushed, not when popped, so each is stacked once and count is the
    // number of distinct nodes reached.
    seen[entry] = true;
    std::size_t count = 0;
    while (!todo.empty()) {
        const std::size_t n = todo.back();
        todo.pop_back();
        ++count;
        // Links are followed in their stored direction only. A node that links to others but that
        // no reached node links to is not counted, which is the fault the callers look for when
        // they compare the result with size().
        for (const std::uint32_t v : index.neighbors(n, 0)) {
            if (!seen[v]) {
                seen[v] = true;
                todo.push_back(v);
            }
        }
    }
    return count;
}

// A view into v, not a copy: v must outlive it. Two calls with the same arguments view the same
// storage, so begin() of one and end() of the other form a valid range, as some tests below use
// them.
std::span<const float> row(const std::vector<float>& v, std::size_t i, std::size_t dim = kDim) {
    return {v.data() + i * dim, dim};
}

// The saved bytes serve as the index's identity in these tests: comparing two images compares
// settings, ids and links at once.
std::string image(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// Loads from a byte span over the string, which the caller keeps alive during the call.
std::unique_ptr<tessel::Index> load(const std::string& bytes) {
    return tessel::load_index(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// The cases compare the message and not just the type of the error, so a file refused for another
// reason than the intended one fails the test.
std::string load_error(const std::string& bytes) {
    return tessel_test::message_of<std::runtime_error>([&] { load(bytes); });
}

// The share of the exact k nearest ids that each query found.
double recall(const tessel::Index& index, const tessel::Index& exact, const std::vector<float>& queries,
              std::size_t k, const IdSet* allowed = nullptr) {
    // The number of queries follows from the vector's length, which must be a multiple of the
    // index's dimension.
    const std::size_t nq = queries.size() / index.dim();
    const auto got = allowed ? index.query_batch_allowed(queries, nq, k, *allowed) : index.query_batch(queries, nq, k);
    const auto want = allowed ? exact.query_batch_allowed(queries, nq, k, *allowed) : exact.query_batch(queries, nq, k);
    std::size_t found = 0, total = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        // A multiset, since a caller may give several rows one id. Each hit uses up one entry:
        // wanted 3, 3, 9 against got 3, 9, 9 counts 2 of 3, not 3.
        std::multiset<std::int64_t> ids;
        for (const Neighbor& h : want[i]) ids.insert(h.id);
        for (const Neighbor& h : got[i]) {
            const auto it = ids.find(h.id);
            if (it != ids.end()) {
                ids.erase(it);
                ++found;
            }
        }
        total += want[i].size();
    }
    // When the exact search finds nothing there is nothing to miss, and 0 / 0 is avoided.
    return total == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(total);
}

// Distances are compared by their bytes, so 0.0 and -0.0 differ while two NaNs of the same bits
// agree. A failed ASSERT leaves this helper only; the calling test goes on.
void expect_same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b, const std::string& where) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t j = 0; j < a.size(); ++j) {
        ASSERT_EQ(a[j].id, b[j].id) << where << ", hit " << j;
        ASSERT_EQ(std::memcmp(&a[j].distance, &b[j].distance, sizeof(float)), 0) << where << ", hit " << j;
    }
}

// Requires strictly ascending (distance, id) pairs. Two hits with one id at one distance would
// fail, as would a NaN between neighbours, so it suits indexes with distinct ids and finite data.
void expect_ranked(const std::vector<Neighbor>& hits, std::size_t k) {
    ASSERT_LE(hits.size(), k);
    for (std::size_t j = 1; j < hits.size(); ++j) {
        ASSERT_TRUE(hits[j - 1].distance < hits[j].distance ||
                    (hits[j - 1].distance == hits[j].distance && hits[j - 1].id < hits[j].id));
    }
}

// The thread count belongs to the library and not to an index, so a test that changes it would
// pass it on to the next. TearDown puts it back to 0 even when a failed ASSERT ends the test
// early.
class HNSWThreads : public ::testing::Test {
protected:
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST(HNSWIndex, ConstructorRefusesBadSettings) {
    // M is tried just outside either end of its range, with 1 and 1025. The last case goes through
    // the setter, which must refuse 0 with the constructor's own message.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { HNSWIndex(0); }, "dim must be >= 1"},
        {[] { HNSWIndex(4, 1); }, "M must be in [2, 1024]"},
        {[] { HNSWIndex(4, 1025); }, "M must be in [2, 1024]"},
        {[] { HNSWIndex(4, 16, 0); }, "ef_construction must be >= 1"},
        {[] { HNSWIndex(4, 16, 200, 0); }, "ef_search must be >= 1"},
        {[] { HNSWIndex(4).set_ef_search(0); }, "ef_search must be >= 1"},
    };
    for (const auto& [make, message] : cases) {
        EXPECT_EQ(tessel_test::message_of<std::invalid_argument>(make), message);
    }
    // The other side of the limits: M 2 and both beam widths 1 are the smallest values accepted.
    const HNSWIndex fixed(4, 2, 1, 1, Metric::IP, 7u);
    EXPECT_EQ(fixed.seed(), 7u);
    EXPECT_EQ(fixed.M(), 2u);
    // Without a seed each index draws its own and keeps it.
    EXPECT_NE(HNSWIndex(4).seed(), HNSWIndex(4).seed());
}

// Checks recall as the beam grows, then the distance of every hit. Both indexes assign their own
// ids from the same rows in the same order, so an id names the same vector in each.
TEST(HNSWIndex, FindsTheExactNeighboursAtTheirExactDistances) {
    const auto rows = clustered(3000, 1);
    const auto queries = clustered(60, 2);
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::Cosine}) {
        HNSWIndex index(kDim, 8, 100, 16, metric, 3u);
        FlatIndex flat(kDim, metric);
        index.add_batch(rows, 3000);
        flat.add_batch(rows, 3000);
        // Starts at 0 so that the first width passes the comparison below. Each wider beam may
        // lose at most 0.01 against the one before, and after the loop this holds the recall at
        // width 256.
        double last = 0;
        for (const std::size_t ef : {16, 64, 256}) {
            index.set_ef_search(ef);
            const double r = recall(index, flat, queries, 10);
            EXPECT_GE(r, last - 0.01) << "ef " << ef;
            last = r;
        }
        EXPECT_GE(last, metric == Metric::IP ? 0.9 : 0.97) << static_cast<int>(metric);
        // Every hit at the distance the exact scan reports for that vector.
        index.set_ef_search(32);
        for (std::size_t i = 0; i < 60; ++i) {
            // Asking the flat index for all 3000 rows gives a distance for every id, so the lookup
            // below finds any id the graph can rightly return; an unknown id makes at() throw and
            // the test fail.
            const auto every = flat.query(row(queries, i), 3000);
            std::map<std::int64_t, float> exact;
            for (const Neighbor& h : every) exact[h.id] = h.distance;
            const auto hits = index.query(row(queries, i), 10);
            ASSERT_EQ(hits.size(), 10u);
            expect_ranked(hits, 10);
            for (const Neighbor& h : hits) {
                ASSERT_EQ(std::memcmp(&h.distance, &exact.at(h.id), sizeof(float)), 0);
            }
        }
    }
}

TEST(HNSWIndex, SmallAndEmptyIndexes) {
    HNSWIndex index(kDim, 4, 10, 1, Metric::L2, 1u);
    const std::vector<float> q(kDim, 0.5f);
    // Queried before the first add: an empty index gives no hits rather than an error, and the
    // query must leave the id mode undecided, as the next check shows.
    EXPECT_TRUE(index.query(q, 5).empty());
    EXPECT_EQ(index.id_mode(), tessel::IdMode::unset);
    const auto rows = tessel_test::tie_heavy(40, kDim, 5);
    // One row alone, then the other 39, so that the ids run from 0 to 39 as in the flat index that
    // takes all 40 at once.
    index.add(row(rows, 0));
    EXPECT_EQ(index.query(q, 5).size(), 1u);
    index.add_batch(std::span(rows).subspan(kDim), 39);
    // k past ef_search widens the beam: every vector comes back, in order.
    FlatIndex flat(kDim);
    flat.add_batch(rows, 40);
    expect_same(index.query(q, 100), flat.query(q, 100), "k = 100");
    EXPECT_TRUE(index.query(q, 0).empty());
}

TEST_F(HNSWThreads, TheGraphAndItsFileDoNotDependOnThreads) {
    const auto rows = clustered(2500, 4);
    const auto queries = clustered(40, 5);
    std::string first;
    std::vector<std::vector<Neighbor>> answers;
    for (std::size_t threads = 1; threads <= 3; ++threads) {
        tessel::set_num_threads(threads);
        HNSWIndex index(kDim, 6, 40, 10, Metric::L2, 11u);
        // The rows arrive as 700, 1 and 1799, so a large first batch, a single add and a batch
        // onto an existing graph are all covered. The split is the same for each thread count;
        // only the number of threads may vary between the images.
        index.add_batch(rows, 700);
        index.add(row(rows, 700));
        index.add_batch(std::span(rows).subspan(701 * kDim), 2500 - 701);
        const std::string bytes = image(index);
        const auto batch = index.query_batch(queries, 40, 7);
        // The run on one thread sets the reference. Its batch is then compared with itself, but
        // its file and single queries are still checked in the same way as for the other counts.
        if (threads == 1) {
            first = bytes;
            answers = batch;
        }
        EXPECT_EQ(bytes, first) << threads << " threads";
        for (std::size_t i = 0; i < 40; ++i) {
            expect_same(batch[i], answers[i], "batch");
            expect_same(index.query(row(queries, i), 7), answers[i], "single");
        }
    }
}

// A batch runs its rows grouped by where their walks enter level 0, in runs
// per thread; every row must still get exactly its single query's answer.
TEST_F(HNSWThreads, ABatchAnswersEveryRowAsItsSingleQuery) {
    const auto rows = clustered(3000, 21);
    auto queries = clustered(300, 22);
    // Query 7 has one NaN component and query 9 is infinite throughout, so their distances give
    // the walk no useful order. Query 11 is a copy of row 100, an exact hit. Batch and single
    // query must agree on all three, bits of the distances included.
    queries[7 * kDim + 3] = std::numeric_limits<float>::quiet_NaN();
    std::fill_n(queries.begin() + 9 * kDim, kDim, std::numeric_limits<float>::infinity());
    std::copy_n(rows.begin() + 100 * kDim, kDim, queries.begin() + 11 * kDim);
    std::vector<std::int64_t> ids(3000);
    // 10007 is prime and more than the number of rows, so the ids are distinct; they run 0, 7919,
    // 5831, 3743 and so on. Id order thus differs from insertion order, and a mix-up of node
    // numbers and ids shows.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 10007);
    for (const Metric metric : {Metric::L2, Metric::Cosine}) {
        HNSWIndex index(kDim, 4, 40, 12, metric, 3u);  // M 4: several upper levels
        index.add_with_ids(rows, 3000, ids);
        for (std::size_t threads = 1; threads <= 3; ++threads) {
            tessel::set_num_threads(threads);
            const auto batch = index.query_batch(queries, 300, 10);
            ASSERT_EQ(batch.size(), 300u);
            // The single queries run at the same thread count as the batch, so each pass compares
            // the two paths under one setting.
            for (std::size_t i = 0; i < 300; ++i) {
                expect_same(batch[i], index.query(row(queries, i), 10), "row " + std::to_string(i));
            }
        }
    }
}

TEST(HNSWIndex, InsertionInRoundsKeepsTheRecallOfOneByOne) {
    const auto rows = clustered(4000, 6);
    const auto queries = clustered(100, 7);
    // Both indexes have the same settings and seed, so the way the rows are inserted is the
    // difference under test.
    HNSWIndex batch(kDim, 8, 60, 10, Metric::L2, 2u), single(kDim, 8, 60, 10, Metric::L2, 2u);
    batch.add_batch(rows, 4000);
    for (std::size_t i = 0; i < 4000; ++i) single.add(row(rows, i));
    FlatIndex flat(kDim);
    flat.add_batch(rows, 4000);
    // 100 queries of 10 hits make 1000 in all, so the margin of 0.02 allows the batch 20 hits
    // fewer.
    EXPECT_GE(recall(batch, flat, queries, 10), recall(single, flat, queries, 10) - 0.02);
}

TEST(HNSWIndex, IdsFollowTheRulesOfEveryIndex) {
    const auto rows = clustered(300, 8);
    HNSWIndex assigned(kDim, 4, 20, 20, Metric::L2, 1u);
    // The first add settles who gives the ids. After this call a list of ids must be refused, and
    // for the index filled with add_with_ids further down, an add without ids.
    assigned.add_batch(rows, 10);
    const std::vector<std::int64_t> ids{5, 6};
    EXPECT_EQ(tessel_test::message_of<std::invalid_argument>([&] { assigned.add_with_ids(rows, 2, ids); }),
              "this index assigns its own ids");
    HNSWIndex caller(kDim, 4, 20, 20, Metric::L2, 1u);
    // The repeated 3 is legal: rows 1 and 2 both carry it and both must come back, so the hits are
    // gathered in a multiset.
    const std::vector<std::int64_t> mine{70, 3, 3, 9};
    caller.add_with_ids(rows, 4, mine);
    EXPECT_EQ(tessel_test::message_of<std::invalid_argument>([&] { caller.add_batch(rows, 1); }),
              "ids are required: this index carries the caller's ids");
    EXPECT_EQ(caller.id_mode(), tessel::IdMode::caller);
    auto hits = caller.query(row(rows, 1), 4);
    std::multiset<std::int64_t> found;
    for (const Neighbor& h : hits) found.insert(h.id);
    EXPECT_EQ(found, (std::multiset<std::int64_t>{3, 3, 9, 70}));
    // Id 9 belongs to the fourth row, and its components must come back unchanged. Id 4 was never
    // stored, so asking for it throws.
    EXPECT_EQ(caller.reconstruct(std::vector<std::int64_t>{9}), std::vector<float>(row(rows, 3).begin(), row(rows, 3).end()));
    EXPECT_THROW(caller.reconstruct(std::vector<std::int64_t>{4}), std::out_of_range);

    // Removed ids never come back; new ones continue after the highest.
    EXPECT_EQ(assigned.remove(IdSet(std::vector<std::int64_t>{2, 5, 5, 77})), 2u);
    EXPECT_EQ(assigned.remove(IdSet(std::vector<std::int64_t>{2})), 0u);
    // The ten first rows took ids 0 to 9, so these two get 10 and 11 and the gaps at 2 and 5 stay
    // open. The query for 100 then returns the 10 rows left.
    assigned.add_batch(std::span(rows).subspan(10 * kDim), 2);
    std::set<std::int64_t> all;
    for (const Neighbor& h : assigned.query(row(rows, 0), 100)) all.insert(h.id);
    EXPECT_EQ(all, (std::set<std::int64_t>{0, 1, 3, 4, 6, 7, 8, 9, 10, 11}));
}

// Compares a graph after removal with one built from the surviving rows alone, both against an
// exact search over those survivors.
TEST(HNSWIndex, RemovalKeepsTheRecallOfAGraphBuiltFromTheRest) {
    const auto rows = clustered(4000, 9);
    const auto queries = clustered(100, 10);
    std::mt19937 gen(3);
    for (const double share : {0.1, 0.5}) {
        HNSWIndex index(kDim, 8, 60, 40, Metric::L2, 4u);
        index.add_batch(rows, 4000);
        std::vector<std::int64_t> gone, kept_ids;
        std::vector<float> kept;
        for (std::int64_t i = 0; i < 4000; ++i) {
            // Each row goes with probability `share`, about 400 of 4000 rows in the first pass and
            // 2000 in the second. The generator runs on between the passes, so they pick different
            // rows.
            if (std::uniform_real_distribution<double>(0, 1)(gen) < share) {
                gone.push_back(i);
            } else {
                kept_ids.push_back(i);
                kept.insert(kept.end(), row(rows, static_cast<std::size_t>(i)).begin(),
                            row(rows, static_cast<std::size_t>(i)).end());
            }
        }
        EXPECT_EQ(index.remove(IdSet(gone)), gone.size());
        HNSWIndex fresh(kDim, 8, 60, 40, Metric::L2, 4u);
        // The fresh graph and the flat index carry the survivors' original ids. Without them the
        // rows would be renumbered from 0 and could not be matched with the hits of the index that
        // had rows removed.
        fresh.add_with_ids(kept, kept_ids.size(), kept_ids);
        FlatIndex flat(kDim);
        flat.add_with_ids(kept, kept_ids.size(), kept_ids);
        const double removed = recall(index, flat, queries, 10), rebuilt = recall(fresh, flat, queries, 10);
        EXPECT_GE(removed, rebuilt - 0.05) << share;
        // The repaired graph is one the loader accepts, and saves the same.
        const std::string bytes = image(index);
        EXPECT_EQ(image(*load(bytes)), bytes);
    }
    // Removing everything leaves an empty index that takes rows again.
    HNSWIndex index(kDim, 4, 20, 20, Metric::L2, 1u);
    index.add_batch(rows, 50);
    std::vector<std::int64_t> every(50);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(index.remove(IdSet(every)), 50u);
    EXPECT_TRUE(index.query(row(rows, 0), 3).empty());
    index.add_batch(rows, 5);
    // The counter runs on past the 50 removed rows, so the five new ones get ids 50 to 54 and row
    // 4 is found as 54.
    EXPECT_EQ(index.query(row(rows, 4), 1).at(0).id, 54);
}

// Copies of one vector lie at one distance from everything: the graph must
// still reach every one of them, and all the rest. With every node reached,
// a query for all n vectors (a beam of n) is the exact answer.
TEST_F(HNSWThreads, EveryCopyOfARepeatedVectorIsReached) {
    std::vector<float> signed_zeros(3 * 2000, 1.0f);
    std::mt19937 gen(4);
    // The first component is zero with a random sign: the rows are equal by value but not by
    // bytes, and the graph must still reach all of them.
    for (std::size_t i = 0; i < 2000; ++i) signed_zeros[3 * i] = (gen() & 1) != 0 ? 0.0f : -0.0f;
    auto mixed = clustered(1500, 19);  // half of them copies of 20 rows
    // Starts past the 20 source rows, so they are never overwritten; each later row becomes a copy
    // of one of them with an even chance.
    for (std::size_t i = 20; i < 1500; ++i) {
        if ((gen() & 1) != 0) std::copy_n(mixed.begin() + (gen() % 20) * kDim, kDim, mixed.begin() + i * kDim);
    }
    // per_add is the number of rows in each add_batch call. With 7 the 2000 rows take 286 calls,
    // the last of them with 5 rows, so copies also meet earlier copies across many separate adds.
    struct Case {
        const char* name;
        std::vector<float> rows;
        std::size_t dim, M, ef_construction, per_add;
        Metric metric;
    };
    const Case cases[] = {
        {"one vector", std::vector<float>(5000, 1.0f), 1, 2, 4, 5000, Metric::L2},
        {"one vector, zeros of either sign", signed_zeros, 3, 4, 10, 7, Metric::Cosine},
        {"10 vectors x 300", repeated(10, 3000, 16, 0), 16, 16, 200, 3000, Metric::L2},
        // Beams too narrow to find the copies there are.
        {"100 vectors x 20, ef_construction 4", repeated(100, 2000, kDim, 1), kDim, 4, 4, 2000, Metric::Cosine},
        // No copy is its own nearest.
        {"40 vectors x 50, inner product", repeated(40, 2000, kDim, 1), kDim, 8, 40, 50, Metric::IP},
        {"half of them copies", mixed, kDim, 8, 40, 400, Metric::L2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.rows.size() / c.dim;
        const auto build = [&] {
            auto index = std::make_unique<HNSWIndex>(c.dim, c.M, c.ef_construction, 16, c.metric, 6u);
            for (std::size_t at = 0; at < n; at += c.per_add) {
                index->add_batch(std::span(c.rows).subspan(at * c.dim), std::min(c.per_add, n - at));
            }
            return index;
        };
        // The same build on three threads and on one must save the same bytes. Those bytes are
        // then loaded, so the checks below run on an index read from a file, with `built` kept
        // beside it as the one that saw the adds.
        tessel::set_num_threads(3);
        const std::string first = image(*build());
        tessel::set_num_threads(1);
        const auto built = build();
        ASSERT_EQ(image(*built), first);
        const auto loaded = load(first);
        auto& index = dynamic_cast<HNSWIndex&>(*loaded);
        ASSERT_EQ(image(index), first);
        // Both get the same width because ef_search is part of the saved file: setting it on one
        // alone would make the images compared at the end differ.
        index.set_ef_search(64);
        built->set_ef_search(64);
        EXPECT_EQ(reached_from_entry(index), n);
        FlatIndex flat(c.dim, c.metric);
        flat.add_batch(c.rows, n);
        std::vector<std::int64_t> two_in_three;
        // Ids equal row numbers here, so the filter leaves out 0, 3, 6 and so on, and copies of
        // one vector fall on both sides of it.
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 3 != 0) two_in_three.push_back(static_cast<std::int64_t>(i));
        }
        const IdSet allowed(two_in_three);
        // Taking the distinct vectors of the first 50 rows bounds the cost, since each one is
        // queried with a beam as wide as the index.
        for (const auto& v : distinct_rows(c.rows, c.dim, 50)) {
            expect_same(index.query(v, n), flat.query(v, n), "every vector");
            // Two in three allowed: the walk, past the copies left out,
            // still finds 10 allowed ones.
            const auto some = index.query_allowed(v, 10, allowed);
            const auto want = flat.query_allowed(v, 10, allowed);
            // The hits come sorted, so equal first and last distances mean that all ten tie. Which
            // of the tied copies the walk returns is then open, so the loop below checks the
            // filter and the distance but not the ids.
            if (want.back().distance != want.front().distance) continue;  // fewer than 10 copies
            ASSERT_EQ(some.size(), 10u);
            for (const Neighbor& h : some) {
                EXPECT_TRUE(allowed.contains(h.id));
                EXPECT_EQ(std::memcmp(&h.distance, &want[0].distance, sizeof(float)), 0);
            }
        }
        // The loaded index finds the copies as the one that noted them did.
        const std::span<const float> again = std::span(c.rows).first(std::min<std::size_t>(n, 300) * c.dim);
        built->add_batch(again, again.size() / c.dim);
        index.add_batch(again, again.size() / c.dim);
        EXPECT_TRUE(image(index) == image(*built));
    }
}

// Removal repairs the rings of the copies too, however many of a ring go.
TEST(HNSWIndex, RemovalKeepsEveryRemainingCopyReached) {
    // 3000 rows over 10 vectors make 300 copies of each, so each ring is long enough to lose many
    // members and still have some left.
    constexpr std::size_t kRows = 3000, kD = 16;
    const auto rows = repeated(10, kRows, kD, 2);
    HNSWIndex index(kD, 8, 40, 16, Metric::L2, 3u);
    FlatIndex flat(kD);
    index.add_batch(rows, kRows);
    flat.add_batch(rows, kRows);
    const auto vectors = distinct_rows(rows, kD, kRows);
    ASSERT_EQ(vectors.size(), 10u);
    // The ids of the copies of vector v still stored.
    const auto copies_of = [&](std::size_t v) {
        std::vector<std::int64_t> ids;
        // The flat index returns every row still stored, and a squared distance of exactly 0 picks
        // the copies. Ties come in id order, so the list runs from the earliest copy to the
        // newest.
        for (const Neighbor& h : flat.query(vectors[v], flat.size())) {
            if (h.distance == 0.0f) ids.push_back(h.id);
        }
        return ids;
    };
    std::mt19937 gen(5);
    std::vector<std::int64_t> half;
    for (std::size_t i = 0; i < kRows; ++i) {
        if ((gen() & 1) != 0) half.push_back(static_cast<std::int64_t>(i));
    }
    // The ring of a row runs from its earliest copy to the newest, then back
    // in order of age: the second earliest is the last reached.
    auto all_but_one = copies_of(0);
    // The list holds the ids to remove, so erasing its second element spares the second earliest
    // copy.
    all_but_one.erase(all_but_one.begin() + 1);
    std::size_t entry = 0;
    for (std::size_t n = 0; n < index.size(); ++n) {
        if (index.level_of(n) > index.level_of(entry)) entry = n;
    }
    auto entry_and_vector_1 = copies_of(1);
    // The links speak of nodes and remove() takes ids, hence the translation. The entry is found
    // before any removal, while the node numbers still match the index.
    entry_and_vector_1.push_back(index.id_of_node(entry));
    // The removals add up on one index. A later list can name ids that an earlier one already
    // took; these are passed over, and the flat index, given the same lists, says what must
    // remain.
    for (const auto& gone : {half, all_but_one, entry_and_vector_1}) {
        index.remove(IdSet(gone));
        flat.remove(IdSet(gone));
        ASSERT_EQ(index.size(), flat.size());
        // Checked apart from the queries, because it looks at the links alone: after each repair
        // every remaining node must still be reachable on level 0.
        EXPECT_EQ(reached_from_entry(index), index.size());
        for (const auto& v : vectors) expect_same(index.query(v, index.size()), flat.query(v, index.size()), "after removal");
        const std::string bytes = image(index);
        EXPECT_EQ(image(*load(bytes)), bytes);
    }
    // The repaired rings take new copies.
    index.add_batch(std::span(rows).first(300 * kD), 300);
    flat.add_batch(std::span(rows).first(300 * kD), 300);
    EXPECT_EQ(reached_from_entry(index), index.size());
    for (const auto& v : vectors) expect_same(index.query(v, index.size()), flat.query(v, index.size()), "added again");
}

TEST_F(HNSWThreads, FiltersKeepOnlyAllowedIdsAndScanFewExactly) {
    const auto rows = clustered(5000, 11);
    const auto queries = clustered(50, 12);
    std::vector<std::int64_t> ids(5000);
    // Distinct ids out of row order, so a filter that tested node numbers in place of ids would
    // let the wrong rows through.
    for (std::size_t i = 0; i < 5000; ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 10007);
    for (const Metric metric : {Metric::L2, Metric::Cosine}) {
        HNSWIndex index(kDim, 8, 60, 20, metric, 5u);
        FlatIndex flat(kDim, metric);
        index.add_with_ids(rows, 5000, ids);
        flat.add_with_ids(rows, 5000, ids);
        // Steps of 100, 10 and 2 allow 50, 500 and 2500 of the 5000 rows, which takes the filter
        // from very narrow to half of the index.
        for (const std::size_t every : {100, 10, 2}) {
            std::vector<std::int64_t> allowed_ids;
            for (std::size_t i = 0; i < 5000; i += every) allowed_ids.push_back(ids[i]);
            const IdSet allowed(allowed_ids);
            tessel::set_num_threads(2);
            const auto batch = index.query_batch_allowed(queries, 50, 10, allowed);
            for (std::size_t i = 0; i < 50; ++i) {
                const auto one = index.query_allowed(row(queries, i), 10, allowed);
                expect_same(batch[i], one, "batch");
                for (const Neighbor& h : one) ASSERT_TRUE(allowed.contains(h.id));
                // One in a hundred: scanned, exactly the exact answer.
                if (every == 100) expect_same(one, flat.query_allowed(row(queries, i), 10, allowed), "scan");
            }
            // The walk keeps ef allowed hits: no worse than an unfiltered query.
            const double r = recall(index, flat, queries, 10, &allowed);
            EXPECT_GE(r, recall(index, flat, queries, 10) - 0.02) << every;
        }
    }
}

TEST(HNSWIndex, SavesAndLoadsAndGoesOnAsBefore) {
    const auto rows = clustered(600, 13);
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::Cosine}) {
        for (const bool with_ids : {false, true}) {
            HNSWIndex index(kDim, 5, 30, 12, metric, 9u);
            if (with_ids) {
                std::vector<std::int64_t> ids(400);
                // Ids repeat: 400 rows over 37 ids give ids 0 to 29 eleven rows each and 30 to 36
                // ten each.
                for (std::size_t i = 0; i < 400; ++i) ids[i] = static_cast<std::int64_t>(i % 37);
                index.add_with_ids(rows, 400, ids);
            } else {
                index.add_batch(rows, 400);
            }
            // With the caller's ids this takes 11 + 11 + 10 = 32 rows, with assigned ids only 3.
            // Saving after a removal puts a repaired graph through the file, not just a freshly
            // built one.
            index.remove(IdSet(std::vector<std::int64_t>{1, 2, 30}));
            const std::string bytes = image(index);
            auto loaded = load(bytes);
            auto& copy = dynamic_cast<HNSWIndex&>(*loaded);
            EXPECT_EQ(image(copy), bytes);
            EXPECT_EQ(copy.seed(), 9u);
            EXPECT_EQ(copy.ef_search(), 12u);
            EXPECT_EQ(copy.metric(), metric);
            // The same rows added to both give the same graph: the level
            // draws go on from the saved counter.
            const std::span<const float> more = std::span(rows).subspan(400 * kDim);
            if (with_ids) {
                // All 200 new rows share the id 5, which is stored already; the loaded index must
                // accept repeats as the first one does.
                const std::vector<std::int64_t> ids(200, 5);
                index.add_with_ids(more, 200, ids);
                copy.add_with_ids(more, 200, ids);
            } else {
                index.add_batch(more, 200);
                copy.add_batch(more, 200);
            }
            EXPECT_EQ(image(copy), image(index));
        }
    }
}

// Byte offsets of the body of an L2 file without ids: the header is 9 bytes.
constexpr std::size_t kBody = 9;
constexpr std::size_t kField = 8;

// Takes the bytes by value, so the caller's good image stays as it was and each case has a single
// damaged field. The offset is not checked: at plus 8 must lie within the string.
std::string with_u64(std::string bytes, std::size_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

std::string with_u32(std::string bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// Damages one part of a good file at a time and expects the message of the check that should catch
// it. The offsets below mirror the saved layout, so a change of the file form must be followed
// here.
TEST(HNSWIndexFile, RefusesEveryCorruptField) {
    // M = 2: level 0 lists of 4 slots. Node 0 is the entry at the top level.
    HNSWIndex index(3, 2, 8, 4, Metric::L2, 21u);
    const auto rows = clustered(40, 14, 3);
    index.add_batch(rows, 40);
    const std::string good = image(index);
    std::size_t top = 0;
    for (std::size_t n = 0; n < 40; ++n) top = std::max(top, index.level_of(n));
    // The search for upper_node below ends only if some node lies above level 0; without this
    // check it would run past the last node.
    ASSERT_GE(top, 1u) << "the seed should give some node an upper level";
    std::size_t upper_node = 0;
    while (index.level_of(upper_node) == 0) ++upper_node;
    std::size_t plain_node = 0;
    while (index.level_of(plain_node) != 0) ++plain_node;
    std::size_t sparse = 0;  // a node with a free level-0 slot
    while (index.neighbors(sparse, 0).size() == 4) ++sparse;

    // Nine fields of 8 bytes follow the 9-byte header, so this is 9 + 72 = 81.
    const std::size_t levels = kBody + 9 * kField;  // the length of the level bytes
    // Past the length of the level bytes, the 40 level bytes and one more 8-byte field: 81 + 8 +
    // 40 + 8 = 137.
    const std::size_t links0 = levels + kField + 40 + kField;
    // Each node takes 5 words of 4 bytes, its count and then 4 links, so j = 0 is the count and j
    // = 1 the first link. Node 0 starts at 137, its first link is at 141, and node 1 starts at
    // 157.
    const auto slot0 = [&](std::size_t node, std::size_t j) { return links0 + (node * 5 + j) * 4; };
    // One case repeats the first link in the second slot. With fewer than two links that slot
    // would lie past the count, and the case would test another rule.
    ASSERT_GE(index.neighbors(0, 0).size(), 2u);
    const std::uint32_t first = index.neighbors(0, 0)[0];

    std::string level_too_high = good;
    level_too_high[levels + kField + plain_node] = 16;
    std::string level_raised = good;
    // This level is within range, so the file passes the check of the levels and is refused only
    // for its links.
    level_raised[levels + kField + plain_node] = static_cast<char>(top);  // a later top node, lists missing
    // In the case past the count, the stray link names node 1, or node 2 when the sparse node is 1
    // itself, so it cannot be refused as a link of a node to itself.
    const std::pair<std::string, std::string> cases[] = {
        {with_u64(good, kBody, 0), "corrupt file: dim must be >= 1"},
        {with_u64(good, kBody + kField, 1), "corrupt file: M must be in [2, 1024]"},
        {with_u64(good, kBody + 2 * kField, 0), "corrupt file: ef_construction must be >= 1"},
        {with_u64(good, kBody + 3 * kField, 0), "corrupt file: ef_search must be >= 1"},
        {with_u64(good, kBody + 5 * kField, 39), "corrupt file: invalid HNSWIndex shape"},
        {with_u64(good, kBody + 5 * kField, 41), "corrupt file: invalid id count"},
        {with_u64(good, kBody + 6 * kField, 41), "corrupt file: invalid HNSWIndex shape"},
        {with_u64(good, kBody + 6 * kField, std::uint64_t{1} << 62), "corrupt file: invalid HNSWIndex shape"},
        {with_u64(good, kBody + 7 * kField, 1), "corrupt file: invalid HNSWIndex entry point"},
        {with_u64(good, kBody + 8 * kField, top + 1), "corrupt file: invalid HNSWIndex entry point"},
        {with_u64(good, kBody + 8 * kField, 16), "corrupt file: invalid HNSWIndex shape"},
        {level_too_high, "corrupt file: invalid HNSWIndex levels"},
        {level_raised, "corrupt file: invalid HNSWIndex links"},
        {with_u64(good, levels, 39), "corrupt file: invalid HNSWIndex shape"},
        {with_u32(good, slot0(0, 0), 5), "corrupt file: invalid HNSWIndex links"},          // count > 2M
        {with_u32(good, slot0(0, 1), 40), "corrupt file: invalid HNSWIndex links"},         // no such node
        {with_u32(good, slot0(0, 1), 0), "corrupt file: invalid HNSWIndex links"},          // itself
        {with_u32(good, slot0(0, 2), first), "corrupt file: invalid HNSWIndex links"},      // twice
        {with_u32(good, slot0(sparse, 4), sparse == 1 ? 2 : 1), "corrupt file: invalid HNSWIndex links"},  // past the count
        {good + "x", "corrupt file: unexpected data after the index"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(load_error(bytes), message);
    // A node linking on an upper level to a node without that level: the
    // first node of an upper level has the first block of the pool.
    const std::size_t upper = links0 + kField + 40 * 5 * 4 + kField;
    std::string low_target = with_u32(good, upper + 4, static_cast<std::uint32_t>(plain_node));
    // An empty list would leave the planted link past the count. A count of 1 makes it a real
    // link, so that the missing level of its target is what is wrong.
    if (index.neighbors(upper_node, 1).empty()) low_target = with_u32(low_target, upper, 1);
    EXPECT_EQ(load_error(low_target), "corrupt file: invalid HNSWIndex links");
    // Every cut is a truncated file, with ids and a metric too.
    HNSWIndex cosine(3, 2, 8, 4, Metric::Cosine, 21u);
    // Repeated and unordered ids plus a removal give a second file with an id list and a metric,
    // so cuts inside those parts are covered too.
    const std::vector<std::int64_t> ids{4, 8, 8, 1, 0, 2};
    cosine.add_with_ids(rows, 6, ids);
    cosine.remove(IdSet(std::vector<std::int64_t>{1}));
    for (const std::string& bytes : {good, image(cosine)}) {
        ASSERT_EQ(image(*load(bytes)), bytes);
        // Tries every proper prefix, from the empty string to one byte short. Each must be called
        // truncated and not corrupt, so a length field may not be refused merely because the bytes
        // it promises are absent.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            ASSERT_EQ(load_error(bytes.substr(0, n)), "truncated file") << n;
        }
    }
}

TEST(HNSWIndex, RefineAndTheFactoryTakeIt) {
    const auto rows = clustered(800, 15);
    const auto queries = clustered(20, 16);
    HNSWIndex base(kDim, 8, 40, 16, Metric::Cosine, 3u);
    tessel::RefineIndex refine(base, 3);
    refine.add_batch(rows, 800);
    refine.remove(IdSet(std::vector<std::int64_t>{0, 5}));
    FlatIndex flat(kDim, Metric::Cosine);
    flat.add_batch(rows, 800);
    flat.remove(IdSet(std::vector<std::int64_t>{0, 5}));
    // Re-scored candidates of the same graph: at least its own recall.
    HNSWIndex twin(kDim, 8, 40, 16, Metric::Cosine, 3u);
    twin.add_batch(rows, 800);
    twin.remove(IdSet(std::vector<std::int64_t>{0, 5}));
    EXPECT_GE(recall(refine, flat, queries, 5), recall(twin, flat, queries, 5));
    const std::string bytes = image(refine);
    const auto loaded = load(bytes);
    EXPECT_EQ(image(*loaded), bytes);
    for (std::size_t i = 0; i < 20; ++i) expect_same(loaded->query(row(queries, i), 5), refine.query(row(queries, i), 5), "loaded");

    tessel::IndexOptions options;
    options.metric = Metric::Cosine;
    options.hnsw_m = 5;
    options.ef_construction = 7;
    options.ef_search = 9;
    options.seed = 123u;
    const auto made = tessel::make_index(tessel::IndexType::HNSW, kDim, options);
    const auto& hnsw = dynamic_cast<const HNSWIndex&>(*made);
    // Each option has a value unlike the others, so two settings swapped on their way through the
    // factory would show.
    EXPECT_EQ(std::make_tuple(hnsw.M(), hnsw.ef_construction(), hnsw.ef_search(), hnsw.seed(), hnsw.metric()),
              std::make_tuple(std::size_t{5}, std::size_t{7}, std::size_t{9}, std::uint64_t{123}, Metric::Cosine));
    // The factory must let the constructor's refusal through with its message unchanged.
    options.hnsw_m = 1;
    EXPECT_EQ(tessel_test::message_of<std::invalid_argument>(
                  [&] { tessel::make_index(tessel::IndexType::HNSW, kDim, options); }),
              "M must be in [2, 1024]");
}

// Atomic because the add under test runs on two threads and the counter must hold wherever the
// check is called from.
std::atomic<int> g_checks{0};
// Answers false, false, then true for every later call, so the add gets past its start before it
// is stopped. The counter must be set back to 0 before each use.
bool stop_at_third() { return ++g_checks > 2; }

TEST_F(HNSWThreads, AnInterruptedAddChangesNothing) {
    // Copies of earlier rows change the lists of those rows as well.
    for (const auto& rows : {clustered(3000, 17), repeated(50, 3000, kDim, 17)}) {
        tessel::set_num_threads(2);
        HNSWIndex index(kDim, 6, 30, 10, Metric::L2, 8u);
        index.add_batch(rows, 1000);
        // Removing a row first makes ids and node numbers differ, so the state to be restored is
        // not that of a fresh index.
        index.remove(IdSet(std::vector<std::int64_t>{3}));
        const std::string before = image(index);
        // The loop runs twice, and a counter left over from the first pass would stop the second
        // add at its very first check.
        g_checks = 0;
        tessel::set_interrupt_check(&stop_at_third);
        EXPECT_THROW(index.add_batch(std::span(rows).subspan(1000 * kDim), 2000), tessel::Interrupted);
        // Must be cleared before the add further down: the counter is already past 2, so the check
        // would interrupt that one too. EXPECT_THROW does not leave the test on failure, so this
        // line is still reached.
        tessel::set_interrupt_check(nullptr);
        EXPECT_EQ(image(index), before);
        // And the add goes through afterwards as if it had never been tried.
        HNSWIndex twin(kDim, 6, 30, 10, Metric::L2, 8u);
        // The twin goes through the same steps without the interrupted add. Equal images at the
        // end show that the attempt used up no ids and no level draws, which the comparison right
        // after the interruption shows only for the saved state.
        twin.add_batch(rows, 1000);
        twin.remove(IdSet(std::vector<std::int64_t>{3}));
        index.add_batch(std::span(rows).subspan(1000 * kDim), 2000);
        twin.add_batch(std::span(rows).subspan(1000 * kDim), 2000);
        EXPECT_EQ(image(index), image(twin));
    }
}

}  // namespace
