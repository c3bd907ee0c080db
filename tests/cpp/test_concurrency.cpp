// Const operations on one index from many native threads at once: every
// thread sees exactly the sequential answers, and batch queries give the same
// slots whatever the worker count. Run under ThreadSanitizer by make test-tsan.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"
#include "tessel/refine_index.hpp"

namespace {

using tessel::Index;
using tessel::Neighbor;

constexpr std::size_t kDim = 8;
constexpr std::size_t kRows = 600;
constexpr std::size_t kQueries = 40;
constexpr std::size_t kK = 7;

using tessel_test::gaussian;

// Bit-exact comparison: the same ids in the same order, identical floats.
bool same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id) return false;
        if (std::memcmp(&a[i].distance, &b[i].distance, sizeof(float)) != 0) return false;
    }
    return true;
}

// Runs work(t) on kThreads native threads at once; each returns its count of
// mismatches, which must all be zero.
constexpr std::size_t kThreads = 4;
void expect_no_mismatch_on_threads(const std::string& name, const std::function<int(std::size_t)>& work) {
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { mismatches[t] = work(t); });
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << name << " thread " << t;
}

struct ThreadCount {
    explicit ThreadCount(std::size_t n) { tessel::set_num_threads(n); }
    ~ThreadCount() { tessel::set_num_threads(0); }
};

// Every kind the library has, filled with the same rows. The refine wrapper
// borrows its base, so the bases live here too.
struct Kinds {
    std::vector<float> data = gaussian(kRows * kDim, 1);
    std::vector<float> queries = gaussian(kQueries * kDim, 2);
    // Declared before the wrappers that borrow them, so destroyed after.
    std::vector<std::unique_ptr<Index>> bases;
    std::vector<std::pair<std::string, std::unique_ptr<Index>>> all;

    Kinds() {
        auto flat = std::make_unique<tessel::FlatIndex>(kDim);
        flat->add_batch(data, kRows);
        all.emplace_back("flat", std::move(flat));

        for (const bool pq : {false, true}) {
            for (const auto mode : {tessel::PQDistance::ADC, tessel::PQDistance::SDC}) {
                if (!pq && mode == tessel::PQDistance::SDC) continue;
                auto ivf = std::make_unique<tessel::IVFIndex>(kDim, 100, 8);
                if (pq) ivf->enable_pq(4, 16);
                ivf->train(data, kRows, 4, 7);
                ivf->set_pq_distance(mode);
                ivf->add_batch(data, kRows);
                all.emplace_back(std::string("ivf") + (pq ? (mode == tessel::PQDistance::ADC ? " adc" : " sdc") : " raw"),
                                 std::move(ivf));
            }
        }

        auto base = std::make_unique<tessel::IVFIndex>(kDim, 100, 4);
        base->enable_pq(2, 16);
        base->train(data, kRows, 4, 9);
        auto refine = std::make_unique<tessel::RefineIndex>(*base, 3);
        refine->add_batch(data, kRows);
        bases.push_back(std::move(base));
        all.emplace_back("refine", std::move(refine));

        auto graph = std::make_unique<tessel::HNSWIndex>(kDim, 6, 40, 12, tessel::Metric::L2, 3);
        graph->add_batch(data, kRows);
        all.emplace_back("hnsw", std::move(graph));
    }

    // A filter the graph walks (half the ids) and one it scans (a tenth).
    static std::vector<tessel::IdSet> filters() {
        std::vector<std::int64_t> half, tenth;
        for (std::int64_t id = 0; id < static_cast<std::int64_t>(kRows); ++id) {
            if (id % 2 == 0) half.push_back(id);
            if (id % 10 == 3) tenth.push_back(id);
        }
        return {tessel::IdSet(half), tessel::IdSet(tenth)};
    }

    std::span<const float> query(std::size_t i) const { return {queries.data() + i * kDim, kDim}; }
};

const Kinds& kinds() {
    static const Kinds k;
    return k;
}

TEST(Concurrency, BatchQueryIsTheSameForOneToEightThreads) {
    for (const auto& [name, index] : kinds().all) {
        std::vector<std::vector<Neighbor>> reference;
        {
            ThreadCount one(1);
            reference = index->query_batch(kinds().queries, kQueries, kK);
        }
        for (std::size_t i = 0; i < kQueries; ++i) {
            ASSERT_TRUE(same(reference[i], index->query(kinds().query(i), kK))) << name << " row " << i;
        }
        for (std::size_t threads = 2; threads <= 8; ++threads) {
            ThreadCount count(threads);
            const auto batch = index->query_batch(kinds().queries, kQueries, kK);
            ASSERT_EQ(batch.size(), kQueries);
            for (std::size_t i = 0; i < kQueries; ++i) {
                ASSERT_TRUE(same(batch[i], reference[i])) << name << " threads " << threads << " row " << i;
            }
        }
    }
}

TEST(Concurrency, NativeThreadsQueryAndSaveOneIndexAtOnce) {
    ThreadCount workers(2);  // each batch query starts workers of its own
    const auto filters = Kinds::filters();
    for (const auto& [name, index] : kinds().all) {
        std::vector<std::vector<Neighbor>> reference(kQueries);
        for (std::size_t i = 0; i < kQueries; ++i) reference[i] = index->query(kinds().query(i), kK);
        std::vector<std::vector<std::vector<Neighbor>>> filtered(filters.size());
        for (std::size_t f = 0; f < filters.size(); ++f) {
            filtered[f] = index->query_batch_allowed(kinds().queries, kQueries, kK, filters[f]);
        }
        std::ostringstream image;
        index->save(image);

        expect_no_mismatch_on_threads(name, [&](std::size_t t) {
            // Different threads walk the rows in different orders, and one
            // of them also saves while the others query.
            int mismatches = 0;
            for (std::size_t step = 0; step < kQueries; ++step) {
                const std::size_t i = (step * (2 * t + 1)) % kQueries;
                if (!same(index->query(kinds().query(i), kK), reference[i])) ++mismatches;
            }
            const auto batch = index->query_batch(kinds().queries, kQueries, kK);
            for (std::size_t i = 0; i < kQueries; ++i) {
                if (!same(batch[i], reference[i])) ++mismatches;
            }
            for (std::size_t f = 0; f < filters.size(); ++f) {
                const std::size_t i = (t * 7 + f) % kQueries;
                if (!same(index->query_allowed(kinds().query(i), kK, filters[f]), filtered[f][i])) ++mismatches;
            }
            if (t == 0) {
                std::ostringstream out;
                index->save(out);
                if (out.str() != image.str()) ++mismatches;
            }
            return mismatches;
        });
    }
}

// The SDC table is built by the first query that needs it: threads whose
// first queries race on a freshly loaded index all get the answers of an
// index whose table already exists.
TEST(Concurrency, TheSDCTableIsBuiltOnceWhenFirstQueriesRace) {
    for (const auto& [name, index] : kinds().all) {
        const auto* ivf = dynamic_cast<const tessel::IVFIndex*>(index.get());
        if (ivf == nullptr || ivf->pq_distance() != tessel::PQDistance::SDC) continue;
        std::vector<std::vector<Neighbor>> reference(kQueries);
        for (std::size_t i = 0; i < kQueries; ++i) reference[i] = index->query(kinds().query(i), kK);
        std::ostringstream image;
        index->save(image);
        for (int round = 0; round < 5; ++round) {
            std::istringstream in(image.str());
            const auto loaded = tessel::load_index(in);
            expect_no_mismatch_on_threads(name, [&](std::size_t t) {
                int mismatches = 0;
                for (std::size_t step = 0; step < kQueries; ++step) {
                    const std::size_t i = (step + 11 * t) % kQueries;
                    if (!same(loaded->query(kinds().query(i), kK), reference[i])) ++mismatches;
                }
                return mismatches;
            });
        }
    }
}

}  // namespace
