// The caller's ids, removal and filtered search, checked against the plain
// reference of each: after any sequence of adds and removals an index answers
// every query (filtered or not, single or batched, at 1 to 3 threads) bit for
// bit like a fresh index of the same kind holding exactly the remaining
// vectors, with the same ids, added in the same order; and it saves and loads
// all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"
#include "tessel/refine_index.hpp"
#include "id_map.hpp"
#include "test_util.hpp"

namespace {

using tessel::IdSet;
using tessel::Index;
using tessel::Neighbor;

constexpr std::size_t kDim = 8;

// Rows around 12 far-apart centres, offsets on a coarse grid: many exact
// ties among the distances to a query, none between the centres, so every
// row's nearest centroid is never in doubt. Every fifth row repeats an
// earlier one.
std::vector<float> tie_heavy_clusters(std::size_t rows, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> centre(0, 11), grid(0, 2);
    std::vector<float> v(rows * kDim);
    for (std::size_t i = 0; i < rows; ++i) {
        float* r = v.data() + i * kDim;
        if (i % 5 == 4) {
            const std::size_t src = std::uniform_int_distribution<std::size_t>(0, i - 1)(gen);
            std::copy_n(v.data() + src * kDim, kDim, r);
            continue;
        }
        const int c = centre(gen);
        for (std::size_t t = 0; t < kDim; ++t) {
            r[t] = 100.0f * static_cast<float>((c >> (t % 4)) & 1) + 40.0f * static_cast<float>(c % 3 == static_cast<int>(t % 3)) +
                   0.5f * static_cast<float>(grid(gen));
        }
    }
    return v;
}

// One kind of index, built empty (IVF trained on the same sample every time,
// so that a fresh one has the same centroids and codebook).
struct Kind {
    std::string name;
    std::function<std::unique_ptr<Index>(std::vector<std::unique_ptr<Index>>& keep)> make;
};

std::vector<Kind> kinds() {
    static const std::vector<float> sample = tie_heavy_clusters(400, 99);
    auto ivf = [](bool pq, tessel::PQDistance mode) {
        return [=](std::vector<std::unique_ptr<Index>>&) -> std::unique_ptr<Index> {
            auto index = std::make_unique<tessel::IVFIndex>(kDim, 100, 7);
            if (pq) index->enable_pq(4, 16);
            index->train(sample, 400, 4, 5);
            index->set_pq_distance(mode);
            return index;
        };
    };
    return {
        {"flat", [](auto&) { return std::make_unique<tessel::FlatIndex>(kDim); }},
        {"ivf raw", ivf(false, tessel::PQDistance::ADC)},
        {"ivf adc", ivf(true, tessel::PQDistance::ADC)},
        {"ivf sdc", ivf(true, tessel::PQDistance::SDC)},
        {"refine flat",
         [](std::vector<std::unique_ptr<Index>>& keep) -> std::unique_ptr<Index> {
             keep.push_back(std::make_unique<tessel::FlatIndex>(kDim));
             return std::make_unique<tessel::RefineIndex>(*keep.back(), 2);
         }},
        {"refine ivf adc",
         [ivf](std::vector<std::unique_ptr<Index>>& keep) -> std::unique_ptr<Index> {
             keep.push_back(ivf(true, tessel::PQDistance::ADC)(keep));
             return std::make_unique<tessel::RefineIndex>(*keep.back(), 3);
         }},
    };
}

void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want,
                 const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].id, want[j].id) << where << ", hit " << j;
        ASSERT_EQ(std::memcmp(&got[j].distance, &want[j].distance, sizeof(float)), 0)
            << where << ", hit " << j;
    }
}

// Every answer of a against b's, on the given queries and filters.
void expect_same_answers(const Index& a, const Index& b, const std::vector<float>& queries,
                         const std::vector<IdSet>& filters, const std::string& where) {
    const std::size_t nq = queries.size() / kDim;
    for (const std::size_t k : {1, 6, 25, 1000}) {
        for (std::size_t threads = 1; threads <= 3; ++threads) {
            tessel::set_num_threads(threads);
            const auto batch_a = a.query_batch(queries, nq, k);
            const auto batch_b = b.query_batch(queries, nq, k);
            for (std::size_t i = 0; i < nq; ++i) {
                const std::string at = where + ", k " + std::to_string(k) + ", query " + std::to_string(i);
                expect_same(batch_a[i], batch_b[i], at + " batch");
                if (threads == 1) {
                    expect_same(a.query(std::span(queries.data() + i * kDim, kDim), k), batch_b[i], at);
                }
            }
            for (std::size_t f = 0; f < filters.size(); ++f) {
                const auto fa = a.query_batch_allowed(queries, nq, k, filters[f]);
                const auto fb = b.query_batch_allowed(queries, nq, k, filters[f]);
                for (std::size_t i = 0; i < nq; ++i) {
                    const std::string at = where + ", k " + std::to_string(k) + ", filter " +
                                           std::to_string(f) + ", query " + std::to_string(i);
                    expect_same(fa[i], fb[i], at + " batch");
                    if (threads == 1) {
                        expect_same(a.query_allowed(std::span(queries.data() + i * kDim, kDim), k, filters[f]),
                                    fb[i], at);
                    }
                }
            }
        }
    }
    tessel::set_num_threads(0);
}

std::unique_ptr<Index> reload(const Index& index) {
    std::ostringstream out;
    index.save(out);
    std::istringstream in(out.str());
    auto loaded = tessel::load_index(in);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    return loaded;
}

class IdsAgainstAFreshIndex : public ::testing::TestWithParam<bool> {};

TEST_P(IdsAgainstAFreshIndex, AddsAndRemovalsAnswerLikeTheRemainingVectorsAddedAnew) {
    const bool caller_ids = GetParam();
    const auto data = tie_heavy_clusters(700, 1);
    const auto queries = tie_heavy_clusters(9, 2);
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name + (caller_ids ? ", caller's ids" : ", assigned ids"));
        std::vector<std::unique_ptr<Index>> keep;
        auto index = kind.make(keep);
        std::mt19937 gen(7);
        // The model: every stored row and its id, in insertion order.
        std::vector<std::int64_t> ids;
        std::vector<std::size_t> rows;
        std::int64_t next_assigned = 0;
        std::size_t used = 0;
        auto add = [&](std::size_t n, bool single) {
            const std::span<const float> chunk(data.data() + used * kDim, n * kDim);
            std::vector<std::int64_t> chunk_ids(n);
            for (auto& id : chunk_ids) {
                // Few distinct values: repeated ids, and ids tied with rows.
                id = caller_ids ? std::uniform_int_distribution<std::int64_t>(0, 400)(gen) : next_assigned++;
            }
            if (caller_ids) {
                index->add_with_ids(chunk, n, chunk_ids);
            } else if (single) {
                for (std::size_t i = 0; i < n; ++i) index->add(chunk.subspan(i * kDim, kDim));
            } else {
                index->add_batch(chunk, n);
            }
            for (std::size_t i = 0; i < n; ++i) {
                ids.push_back(chunk_ids[i]);
                rows.push_back(used + i);
            }
            used += n;
        };
        auto remove = [&](std::size_t count) {
            std::vector<std::int64_t> gone;
            for (std::size_t i = 0; i < count && !ids.empty(); ++i) {
                gone.push_back(ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(gen)]);
            }
            gone.push_back(100000);  // not stored
            const IdSet set(gone);
            std::size_t expected = 0;
            std::vector<std::int64_t> kept_ids;
            std::vector<std::size_t> kept_rows;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (set.contains(ids[i])) {
                    ++expected;
                } else {
                    kept_ids.push_back(ids[i]);
                    kept_rows.push_back(rows[i]);
                }
            }
            ASSERT_EQ(index->remove(set), expected);
            ids = kept_ids;
            rows = kept_rows;
        };
        add(150, false);
        remove(40);
        add(1, true);
        add(2, true);
        add(200, false);
        remove(3);
        add(120, false);
        remove(60);
        ASSERT_EQ(index->size(), ids.size());

        // The fresh index: the remaining rows, in order, given their ids.
        std::vector<std::unique_ptr<Index>> fresh_keep;
        auto fresh = kind.make(fresh_keep);
        std::vector<float> remaining;
        for (const std::size_t r : rows) remaining.insert(remaining.end(), data.begin() + r * kDim, data.begin() + (r + 1) * kDim);
        fresh->add_with_ids(remaining, rows.size(), ids);

        // Filters: a third of the stored ids and one that is not stored; a
        // single stored id; nothing stored.
        std::vector<IdSet> filters;
        std::vector<std::int64_t> third;
        for (std::size_t i = 0; i < ids.size(); i += 3) third.push_back(ids[i]);
        third.push_back(-5);
        filters.emplace_back(third);
        filters.emplace_back(std::vector<std::int64_t>{ids[ids.size() / 2]});
        filters.emplace_back(std::vector<std::int64_t>{100000, 100001});

        expect_same_answers(*index, *fresh, queries, filters, "live");
        const auto loaded = reload(*index);
        EXPECT_EQ(loaded->size(), ids.size());
        EXPECT_EQ(loaded->id_mode(), index->id_mode());
        expect_same_answers(*loaded, *fresh, queries, filters, "loaded");
        // The loaded index goes on from where the saved one was.
        if (!caller_ids) {
            const std::int64_t next = next_assigned;
            auto again = reload(*index);
            again->add(std::span(data.data(), kDim));
            index->add(std::span(data.data(), kDim));
            const auto hit = again->query_allowed(std::span(data.data(), kDim), 1, IdSet(std::vector<std::int64_t>{next}));
            ASSERT_EQ(hit.size(), 1u);
            EXPECT_EQ(hit[0].id, next);
            expect_same(again->query(std::span(queries.data(), kDim), 30), index->query(std::span(queries.data(), kDim), 30),
                        "after a further add");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IdsAgainstAFreshIndex, ::testing::Bool());

// Ids that folded or low-bit hashes send to one slot: a set of them answers
// like a std::set, and its table and filter spread them about as random ids
// spread (the longest run of occupied slots is 40 to 90 for those, the whole
// set when every id collides; nearly every id sets a bit of its own).
TEST(IdSet, CraftedIdsNeitherCollideNorMisanswer) {
    constexpr std::int64_t n = std::int64_t{1} << 17;
    std::mt19937_64 gen(3);
    const std::pair<const char*, std::function<std::int64_t(std::int64_t)>> patterns[] = {
        {"(i << 32) | i", [](std::int64_t i) { return (i << 32) | i; }},
        {"i << 32", [](std::int64_t i) { return i << 32; }},
        {"multiples of 2^40", [](std::int64_t i) { return i << 40; }},
        {"high bits only", [](std::int64_t i) { return (i << 46) | 7; }},
        {"dense", [](std::int64_t i) { return i; }},
        {"random", [&](std::int64_t) { return static_cast<std::int64_t>(gen() >> 1); }},
    };
    for (const auto& [name, id_of] : patterns) {
        SCOPED_TRACE(name);
        std::vector<std::int64_t> ids(n);
        for (std::int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = id_of(i);
        // Every other one stored: the rest, and their neighbours, are asked
        // for as ids outside the set.
        std::vector<std::int64_t> stored;
        for (std::size_t i = 0; i < ids.size(); i += 2) stored.push_back(ids[i]);
        const IdSet set(stored);
        const std::set<std::int64_t> reference(stored.begin(), stored.end());
        ASSERT_EQ(set.size(), reference.size());
        EXPECT_TRUE(std::equal(set.ids().begin(), set.ids().end(), reference.begin()));

        std::vector<std::int64_t> asked = ids;
        for (std::size_t i = 0; i < ids.size(); i += 7) asked.push_back(ids[i] + 1);
        asked.push_back(-1);
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const bool in = reference.count(asked[i]) != 0;
            if (in) want.push_back(i);
            ASSERT_EQ(set.contains(asked[i]), in) << asked[i];
        }
        EXPECT_EQ(set.positions_in(asked.data(), asked.size()), want);
        // The same ids as uint32, as an IVF list stores them.
        std::vector<std::uint32_t> asked32(asked.size());
        std::vector<std::size_t> want32;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            asked32[i] = static_cast<std::uint32_t>(asked[i]);
            if (reference.count(asked32[i]) != 0) want32.push_back(i);
        }
        EXPECT_EQ(set.positions_in(asked32.data(), asked32.size()), want32);

        EXPECT_LE(tessel::detail::IdSetLayout::longest_run(set), 200u);
        EXPECT_GE(tessel::detail::IdSetLayout::filter_bits(set), set.size() * 3 / 4);
    }
}

// Every file that calls can write loads, saves the same bytes and goes on as
// the index that wrote it: the same row added to both gives the same file
// again. Graphs and a wrapper over one included.
TEST(Ids, EveryFileTheCallsWriteLoadsAndGoesOnAsTheSavedIndex) {
    const auto data = tie_heavy_clusters(40, 11);
    auto all_kinds = kinds();
    all_kinds.push_back({"hnsw", [](auto&) { return std::make_unique<tessel::HNSWIndex>(kDim, 4, 20, 20, tessel::Metric::L2, 1u); }});
    all_kinds.push_back({"refine hnsw", [](std::vector<std::unique_ptr<Index>>& keep) -> std::unique_ptr<Index> {
                             keep.push_back(std::make_unique<tessel::HNSWIndex>(kDim, 4, 20, 20, tessel::Metric::L2, 2u));
                             return std::make_unique<tessel::RefineIndex>(*keep.back(), 2);
                         }});
    auto add = [&](Index& index, std::size_t from, std::size_t n) {
        index.add_batch(std::span(data).subspan(from * kDim, n * kDim), n);
    };
    auto add_ids = [&](Index& index, std::vector<std::int64_t> ids) {
        index.add_with_ids(std::span(data).first(ids.size() * kDim), ids.size(), ids);
    };
    auto remove = [](Index& index, std::vector<std::int64_t> ids) { index.remove(IdSet(ids)); };
    const std::pair<const char*, std::function<void(Index&)>> histories[] = {
        {"empty", [](Index&) {}},
        {"added", [&](Index& i) { add(i, 0, 6); }},
        {"highest removed", [&](Index& i) { add(i, 0, 6); remove(i, {5}); }},
        {"all removed", [&](Index& i) { add(i, 0, 6); remove(i, {0, 1, 2, 3, 4, 5}); }},
        {"removed, then added", [&](Index& i) { add(i, 0, 6); remove(i, {1, 5}); add(i, 6, 2); }},
        {"caller's ids", [&](Index& i) { add_ids(i, {9, 3, 3, 70, 0, 12}); }},
        {"caller's ids, some removed", [&](Index& i) { add_ids(i, {9, 3, 3, 70, 0, 12}); remove(i, {3, 12}); }},
        {"caller's ids, all removed", [&](Index& i) { add_ids(i, {9, 3, 70}); remove(i, {3, 9, 70}); }},
    };
    auto image = [](const Index& index) {
        std::ostringstream out;
        index.save(out);
        return out.str();
    };
    auto load = [](const std::string& bytes) {
        std::istringstream in(bytes);
        return tessel::load_index(in);
    };
    const std::span<const float> row(data.data() + 30 * kDim, kDim);
    const std::vector<std::int64_t> next_caller_id{41};
    for (const Kind& kind : all_kinds) {
        for (const auto& [history, calls] : histories) {
            SCOPED_TRACE(kind.name + ", " + history);
            std::vector<std::unique_ptr<Index>> keep;
            auto index = kind.make(keep);
            calls(*index);
            const std::string bytes = image(*index);
            std::unique_ptr<Index> loaded;
            ASSERT_NO_THROW(loaded = load(bytes));
            EXPECT_EQ(image(*loaded), bytes);
            for (Index* i : {index.get(), loaded.get()}) {
                if (i->id_mode() == tessel::IdMode::caller) {
                    i->add_with_ids(row, 1, next_caller_id);
                } else {
                    i->add(row);
                }
            }
            const std::string grown = image(*index);
            EXPECT_EQ(image(*loaded), grown);
            EXPECT_EQ(image(*load(grown)), grown);
        }
    }
}

// Flat search, filtered or not, is exactly the brute-force search of the
// allowed rows, ties by id, with the caller's ids as well as assigned ones
// (the caller's ids do not ascend with the rows: a later row tied at the
// k-th distance may still enter by its lower id).
TEST(Ids, FlatSearchIsTheBruteForceSearchOfTheAllowedRows) {
    const auto data = tie_heavy_clusters(500, 3);
    const auto queries = tie_heavy_clusters(6, 4);
    std::mt19937 gen(9);
    for (const bool caller_ids : {false, true}) {
        tessel::FlatIndex index(kDim);
        std::vector<std::int64_t> ids(500);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = caller_ids ? std::uniform_int_distribution<std::int64_t>(0, 300)(gen) : static_cast<std::int64_t>(i);
        }
        if (caller_ids) {
            index.add_with_ids(data, 500, ids);
        } else {
            index.add_batch(data, 500);
        }
        for (const std::size_t share : {1, 10, 50, 100}) {
            std::vector<std::int64_t> allowed;
            for (std::int64_t id = 0; id < 500; id += 100 / static_cast<std::int64_t>(share)) allowed.push_back(id);
            const IdSet set(allowed);
            const bool everything = share == 100;
            for (std::size_t q = 0; q < 6; ++q) {
                const float* x = queries.data() + q * kDim;
                std::vector<Neighbor> want;
                for (std::size_t i = 0; i < 500; ++i) {
                    if (set.contains(ids[i])) want.push_back({ids[i], tessel_test::reference_l2(data.data() + i * kDim, x, kDim)});
                }
                std::sort(want.begin(), want.end(), [](const Neighbor& a, const Neighbor& b) {
                    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
                });
                want.resize(std::min<std::size_t>(want.size(), 10));
                const std::string where = "share " + std::to_string(share) + ", query " + std::to_string(q);
                expect_same(index.query_allowed(std::span(x, kDim), 10, set), want, where);
                if (everything) {
                    expect_same(index.query(std::span(x, kDim), 10), want, where);
                    expect_same(index.query_batch(queries, 6, 10)[q], want, where + " batch");
                }
            }
        }
    }
}

TEST(Ids, AddChecksRefuseTheWrongIdsAndAddNothing) {
    const auto data = tie_heavy_clusters(4, 5);
    const std::vector<std::int64_t> two = {1, 2}, negative = {1, -1, 2, 3};
    tessel::FlatIndex assigned(kDim);
    assigned.add_batch(data, 4);
    tessel::FlatIndex caller(kDim);
    caller.add_with_ids(std::span(data.data(), 2 * kDim), 2, two);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { assigned.add_with_ids(data, 2, two); }, "this index assigns its own ids"},
        {[&] { caller.add_batch(data, 4); }, "ids are required: this index carries the caller's ids"},
        {[&] { caller.add(std::span(data.data(), kDim)); }, "ids are required: this index carries the caller's ids"},
        {[&] { caller.add_with_ids(data, 4, two); }, "ids length does not match the number of rows"},
        {[&] { caller.add_with_ids(data, 4, negative); }, "ids must be >= 0"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(tessel_test::message_of<std::invalid_argument>(call), message);
    }
    EXPECT_EQ(assigned.size(), 4u);
    EXPECT_EQ(caller.size(), 2u);
}

// A base changed behind the wrapper is caught even when its size is back
// where it was: one row added and another removed.
TEST(Ids, ARefineWrapperNoticesABaseChangedBackToItsSize) {
    const auto data = tie_heavy_clusters(20, 6);
    tessel::FlatIndex base(kDim);
    tessel::RefineIndex r(base, 2);
    r.add_batch(data, 10);
    base.add(std::span(data.data() + 10 * kDim, kDim));
    base.remove(IdSet(std::vector<std::int64_t>{3}));
    ASSERT_EQ(base.size(), r.size());
    const std::string message = "base index was changed outside the RefineIndex";
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { r.query(std::span(data.data(), kDim), 3); }), message);
    std::ostringstream out;
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { r.save(out); }), message);
    EXPECT_TRUE(out.str().empty());
}

// Every field of the ids part of a file is checked, with its own message.
TEST(Ids, EveryIdsFieldOfAFileIsChecked) {
    const auto data = tie_heavy_clusters(400, 8);
    auto image = [](const Index& index) {
        std::ostringstream out;
        index.save(out);
        return out.str();
    };
    auto patched = [](std::string bytes, std::size_t at, auto value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    auto load_error = [](const std::string& bytes) {
        std::istringstream in(bytes);
        return tessel_test::message_of<std::runtime_error>([&] { tessel::load_index(in); });
    };

    // Flat, 3 rows of 2 floats with the caller's ids: the ids part starts
    // after the 9-byte header, dim, count and the 3 x 2 floats (57 bytes):
    // mode at 57, next at 58, removed at 66 (count) and 74, ids at 82 (count)
    // and 90, 98, 106.
    tessel::FlatIndex flat(2);
    const std::vector<std::int64_t> four = {5, 1, 7, 3};
    flat.add_with_ids(std::span(data.data(), 8), 4, four);
    flat.remove(IdSet(std::vector<std::int64_t>{7}));
    const std::string f = image(flat);
    ASSERT_EQ(f.size(), 114u);
    ASSERT_EQ(load_error(f), "<no exception of the expected type>");

    // IVF raw with assigned ids after a removal: the mode and the next id
    // follow the codebook flag; then the lists.
    tessel::IVFIndex ivf(kDim, 100, 3);
    ivf.train(data, 400, 2, 1);
    ivf.add_batch(std::span(data.data(), 3 * kDim), 3);
    ivf.remove(IdSet(std::vector<std::int64_t>{1}));
    const std::string v = image(ivf);
    const std::size_t mode_at = 9 + 4 * 8 + 2 + 8 + 100 * kDim * 4 + 1;
    ASSERT_EQ(static_cast<unsigned char>(v[mode_at]), 1u);
    tessel::IVFIndex ivf_caller(kDim, 100, 3);
    ivf_caller.train(data, 400, 2, 1);
    const std::vector<std::int64_t> labels = {4, 0, 4};
    ivf_caller.add_with_ids(std::span(data.data(), 3 * kDim), 3, labels);
    const std::string vc = image(ivf_caller);

    // Where the first id of the first list holding one sits (empty lists are
    // two zero counts).
    auto first_id_at = [&](const std::string& bytes) {
        std::size_t at = mode_at + 9;
        for (std::uint64_t count = 0;; at += 16) {
            std::memcpy(&count, bytes.data() + at, 8);
            if (count != 0) return at + 8;
        }
    };
    const std::size_t v_id = first_id_at(v);
    const std::size_t vc_id = first_id_at(vc);

    // A wrapper whose own ids no longer match its base's.
    tessel::FlatIndex base(2);
    tessel::RefineIndex r(base, 2);
    r.add_batch(std::span(data.data(), 8), 4);
    r.remove(IdSet(std::vector<std::int64_t>{2}));
    const std::string w = image(r);
    // The wrapper's removed sequence number is its last 8 bytes.
    const std::string w_shifted = patched(w, w.size() - 8, std::int64_t{1});

    // A wrapper over IVF after removals: the base's next id must be the
    // wrapper's next sequence number, or the next add files its row under an
    // id the wrapper does not know. The base file follows the wrapper's
    // header, k_factor and count.
    tessel::IVFIndex ivf_base(kDim, 100, 3);
    ivf_base.train(data, 400, 2, 1);
    tessel::RefineIndex rv(ivf_base, 2);
    rv.add_batch(std::span(data.data(), 60 * kDim), 60);
    rv.remove(IdSet(std::vector<std::int64_t>{5, 7, 9}));
    const std::string wv = image(rv);
    const std::size_t base_next_at = 9 + 16 + mode_at + 1;
    ASSERT_EQ(load_error(wv), "<no exception of the expected type>");

    // Emptied by removal: the next id stays past the ones removed.
    tessel::IVFIndex emptied(kDim, 100, 3);
    emptied.train(data, 400, 2, 1);
    emptied.add(std::span(data.data(), kDim));
    emptied.remove(IdSet(std::vector<std::int64_t>{0}));
    const std::string ve = image(emptied);

    // Ids blocks no calls write: an untrained IVF index with one (it never
    // held a vector), and an empty flat index carrying the caller's ids
    // that never had a row.
    tessel::IVFIndex untrained(kDim, 100, 3);
    std::string vu = patched(image(untrained), 4, tessel::detail::kFormatVersionIds);
    const std::size_t has_pq_at = 9 + 34 + 8;
    vu.insert(has_pq_at + 1, patched(std::string(9, '\0'), 0, std::uint8_t{1}));
    std::string fe = patched(image(tessel::FlatIndex(2)), 4, tessel::detail::kFormatVersionIds);
    fe += patched(std::string(25, '\0'), 0, std::uint8_t{2});  // caller's, next 0, no removed, no ids

    const std::pair<std::string, std::string> cases[] = {
        {patched(f, 57, std::uint8_t{0}), "corrupt file: invalid id mode"},
        {patched(f, 57, std::uint8_t{3}), "corrupt file: invalid id mode"},
        {patched(f, 58, std::uint64_t{2}), "corrupt file: invalid id count"},
        {patched(f, 58, std::uint64_t{5}), "corrupt file: invalid id count"},
        {patched(f, 74, std::int64_t{4}), "corrupt file: invalid removed id"},
        {patched(f, 74, std::int64_t{-1}), "corrupt file: invalid removed id"},
        {patched(f, 98, std::int64_t{-3}), "corrupt file: negative id"},
        {patched(f, 82, std::uint64_t{2}), "corrupt file: invalid id count"},
        {patched(v, mode_at, std::uint8_t{7}), "corrupt file: invalid id mode"},
        {patched(v, mode_at + 1, std::uint64_t{1}), "corrupt file: invalid id count"},
        {patched(v, mode_at + 1, std::uint64_t{1} << 33), "corrupt file: invalid id count"},
        {patched(v, v_id, std::uint32_t{3}), "corrupt file: IVF id out of range"},
        {patched(vc, mode_at + 1, std::uint64_t{1}), "corrupt file: invalid id count"},
        {patched(vc, vc_id, std::int64_t{-2}), "corrupt file: negative id"},
        {w_shifted, "corrupt file: RefineIndex ids do not match its base"},
        {patched(wv, base_next_at, std::uint64_t{61}), "corrupt file: RefineIndex ids do not match its base"},
        {patched(wv, base_next_at, std::uint64_t{1} << 31), "corrupt file: RefineIndex ids do not match its base"},
        {patched(ve, mode_at + 1, std::uint64_t{0}), "corrupt file: invalid id count"},
        {vu, "corrupt file: invalid id mode"},
        {fe, "corrupt file: invalid id count"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(load_error(bytes), message);

    // Two lists holding the same assigned id.
    tessel::IVFIndex two(kDim, 100, 3);
    two.train(data, 400, 2, 1);
    two.add_batch(std::span(data.data(), 200 * kDim), 200);
    two.remove(IdSet(std::vector<std::int64_t>{199}));
    std::string d = image(two);
    std::size_t at = mode_at + 9, seen = 0;
    std::size_t first = 0;
    while (seen < 2) {
        std::uint64_t count = 0;
        std::memcpy(&count, d.data() + at, 8);
        if (count != 0 && seen++ == 0) {
            first = at + 8;
        } else if (count != 0) {
            std::memcpy(d.data() + at + 8, d.data() + first, 4);  // copy the first list's first id
        }
        at += 8 + 4 * count + 8 + 4 * kDim * count;
    }
    EXPECT_EQ(load_error(d), "corrupt file: IVF duplicate id");
}

}  // namespace
