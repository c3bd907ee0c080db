#include "tessel/refine_index.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/distance.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "test_util.hpp"

namespace {

using tessel::Index;
using tessel::Neighbor;
using tessel::RefineIndex;

std::vector<float> random_rows(std::size_t n, std::size_t d, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n * d);
    for (auto& x : v) x = dist(gen);
    return v;
}

// A scripted base: stores rows, records how it is called, and answers a query
// with every row in reverse insertion order under a made-up distance, cut to
// the requested count (or to `answer_limit`, to play a base that finds less).
class ScriptedIndex : public Index {
public:
    explicit ScriptedIndex(std::size_t d) : d_(d) {}

    void add(std::span<const float> v) override {
        ++single_adds;
        if (fail_adds) throw std::runtime_error("base refused");
        rows_.insert(rows_.end(), v.data(), v.data() + d_);
    }
    void add_batch(std::span<const float> data, std::size_t n) override {
        ++batch_adds;
        if (fail_adds) throw std::runtime_error("base refused");
        rows_.insert(rows_.end(), data.data(), data.data() + n * d_);
    }
    std::vector<Neighbor> query(std::span<const float>, std::size_t k) const override {
        last_k = k;
        std::vector<Neighbor> out;
        for (std::size_t i = size(); i-- > 0 && out.size() < std::min(k, answer_limit);) {
            out.push_back({static_cast<std::int64_t>(i), -1.0f * static_cast<float>(out.size())});
        }
        out.insert(out.end(), extra_ids.begin(), extra_ids.end());
        return out;
    }
    void save(std::ostream&) const override {}
    std::size_t size() const override { return rows_.size() / d_; }
    std::size_t dim() const override { return d_; }

    bool fail_adds = false;
    int single_adds = 0;
    int batch_adds = 0;
    std::size_t answer_limit = std::numeric_limits<std::size_t>::max();
    std::vector<Neighbor> extra_ids;
    mutable std::size_t last_k = 0;

private:
    std::size_t d_;
    std::vector<float> rows_;
};

// The k best rows by exact (distance, id), computed the plain way.
std::vector<Neighbor> brute_force(const std::vector<float>& rows, std::size_t d, const float* q,
                                  std::size_t k) {
    std::vector<Neighbor> all;
    for (std::size_t i = 0; i < rows.size() / d; ++i) {
        all.push_back({static_cast<std::int64_t>(i), tessel::l2_distance_avx2(q, rows.data() + i * d, d)});
    }
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    all.resize(std::min(k, all.size()));
    return all;
}

void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
        EXPECT_EQ(got[i].distance, want[i].distance) << "rank " << i;
    }
}

template <class E>
void expect_throw_message(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(RefineIndex, ConstructorChecksInOrder) {
    ScriptedIndex filled(4);
    const auto row = random_rows(1, 4, 1);
    filled.add(row);
    // The base's emptiness is checked before k_factor.
    expect_throw_message<std::invalid_argument>([&] { RefineIndex r(filled, 0); },
                                                "base index must be empty");
    ScriptedIndex empty(4);
    expect_throw_message<std::invalid_argument>([&] { RefineIndex r(empty, 0); },
                                                "k_factor must be >= 1");

    // A wrapper is never a base: such a file could not be loaded back. This
    // comes before every other check.
    RefineIndex inner(empty, 2);
    expect_throw_message<std::invalid_argument>([&] { RefineIndex r(inner, 0); },
                                                "RefineIndex base must be Flat or IVF");

    // A base emptied by removals would hand out ids past the wrapper's rows,
    // one emptied of the caller's ids none at all; loaded ones as well.
    const auto rows = random_rows(200, 4, 2);
    tessel::FlatIndex flat(4);
    flat.add_batch(rows, 3);
    flat.remove(tessel::IdSet(std::vector<std::int64_t>{0, 1, 2}));
    tessel::IVFIndex ivf(4, 100, 3);
    ivf.train(rows, 200, 2, 1);
    ivf.add(std::span(rows.data(), 4));
    ivf.remove(tessel::IdSet(std::vector<std::int64_t>{0}));
    tessel::HNSWIndex hnsw(4, 2, 8, 8, tessel::Metric::L2, 1u);
    hnsw.add(std::span(rows.data(), 4));
    hnsw.remove(tessel::IdSet(std::vector<std::int64_t>{0}));
    tessel::FlatIndex caller(4);
    caller.add_with_ids(std::span(rows.data(), 4), 1, std::vector<std::int64_t>{7});
    caller.remove(tessel::IdSet(std::vector<std::int64_t>{7}));
    std::ostringstream saved;
    flat.save(saved);
    std::istringstream in(saved.str());
    const auto loaded = tessel::load_index(in);
    for (Index* used : {static_cast<Index*>(&flat), static_cast<Index*>(&ivf), static_cast<Index*>(&hnsw),
                        static_cast<Index*>(&caller), loaded.get()}) {
        ASSERT_EQ(used->size(), 0u);
        expect_throw_message<std::invalid_argument>([&] { RefineIndex r(*used, 2); },
                                                    "base index must never have held vectors");
    }

    RefineIndex r(empty, 3);
    EXPECT_EQ(r.k_factor(), 3u);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.dim(), 4u);
    EXPECT_EQ(&r.base(), &empty);
    expect_throw_message<std::invalid_argument>([&] { r.set_k_factor(0); }, "k_factor must be >= 1");
    EXPECT_EQ(r.k_factor(), 3u);
    r.set_k_factor(7);
    EXPECT_EQ(r.k_factor(), 7u);
}

TEST(RefineIndex, AddsGoToBaseFirstAndFailuresLeaveWrapperUnchanged) {
    const std::size_t d = 3;
    ScriptedIndex base(d);
    RefineIndex r(base, 2);
    const auto rows = random_rows(5, d, 2);
    r.add(std::span<const float>(rows.data(), d));
    r.add_batch(std::span<const float>(rows.data() + d, 4 * d), 4);
    EXPECT_EQ(base.single_adds, 1);
    EXPECT_EQ(base.batch_adds, 1);  // the base's own batch path, not add per row
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(base.size(), 5u);

    base.fail_adds = true;
    EXPECT_THROW(r.add(std::span<const float>(rows.data(), d)), std::runtime_error);
    EXPECT_THROW(r.add_batch(rows, 5), std::runtime_error);
    EXPECT_EQ(r.size(), 5u);

    // The raw copy still matches the five rows: the query over all of them is exact.
    expect_same(r.query(std::span<const float>(rows.data() + 2 * d, d), 5),
                brute_force(rows, d, rows.data() + 2 * d, 5));
}

TEST(RefineIndex, QueryReScoresExactlyAndSelectsByDistanceThenId) {
    const std::size_t d = 8, n = 200;
    ScriptedIndex base(d);
    RefineIndex r(base, 4);
    auto rows = random_rows(n, d, 3);
    // Duplicated rows give exact ties, which must come out by ascending id.
    std::copy(rows.begin(), rows.begin() + d, rows.begin() + 50 * d);
    std::copy(rows.begin(), rows.begin() + d, rows.begin() + 120 * d);
    r.add_batch(rows, n);

    // The base reports every row with a bogus distance, in reverse order, so
    // only exact re-scoring can produce the brute-force answer.
    const auto queries = random_rows(5, d, 4);
    for (std::size_t qi = 0; qi < 5; ++qi) {
        const float* q = qi == 0 ? rows.data() : queries.data() + qi * d;
        for (std::size_t k : {1u, 3u, 10u, 50u}) {
            const auto got = r.query(std::span<const float>(q, d), k);
            EXPECT_EQ(base.last_k, std::min<std::size_t>(k * 4, n));
            // Candidates are the last k*4 rows, so the reference is over those.
            const std::size_t m = std::min<std::size_t>(k * 4, n);
            std::vector<Neighbor> want;
            for (std::size_t i = n - m; i < n; ++i) {
                want.push_back({static_cast<std::int64_t>(i),
                                tessel::l2_distance_avx2(q, rows.data() + i * d, d)});
            }
            std::sort(want.begin(), want.end(), [](const Neighbor& a, const Neighbor& b) {
                return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
            });
            want.resize(std::min(k, want.size()));
            expect_same(got, want);
        }
    }

    // With every row a candidate the answer is the exact one, ties by id.
    r.set_k_factor(1000);
    const auto top = r.query(std::span<const float>(rows.data(), d), 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].id, 0);
    EXPECT_EQ(top[1].id, 50);
    EXPECT_EQ(top[2].id, 120);
    EXPECT_EQ(top[0].distance, 0.0f);
    EXPECT_EQ(top[2].distance, 0.0f);
    expect_same(r.query(std::span<const float>(queries.data(), d), 17),
                brute_force(rows, d, queries.data(), 17));
}

TEST(RefineIndex, CandidateCountIsCappedAndShortAnswersStayShort) {
    const std::size_t d = 4;
    ScriptedIndex base(d);
    RefineIndex r(base, 10);
    const auto q = random_rows(1, d, 5);

    // Empty wrapper: zero candidates, empty result.
    EXPECT_TRUE(r.query(q, 5).empty());
    EXPECT_EQ(base.last_k, 0u);

    const auto rows = random_rows(30, d, 6);
    r.add_batch(rows, 30);
    EXPECT_EQ(r.query(q, 2).size(), 2u);
    EXPECT_EQ(base.last_k, 20u);
    EXPECT_EQ(r.query(q, 5).size(), 5u);
    EXPECT_EQ(base.last_k, 30u);  // 50 capped at the stored count
    // k * k_factor past the size_t range saturates instead of wrapping.
    EXPECT_EQ(r.query(q, std::numeric_limits<std::size_t>::max()).size(), 30u);
    EXPECT_EQ(base.last_k, 30u);
    EXPECT_TRUE(r.query(q, 0).empty());

    // A base that finds fewer than k candidates gives a shorter result.
    base.answer_limit = 3;
    EXPECT_EQ(r.query(q, 5).size(), 3u);

    // Ids without a row in the copy cannot be re-scored and are dropped.
    base.answer_limit = 1;
    base.extra_ids = {{30, 0.0f}, {-1, 0.0f}, {1000, 0.0f}};
    const auto got = r.query(q, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 29);
}

template <class T>
std::string bytes_of(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string image_of(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// What the kind-3 body reader says about these bytes (header included).
std::string load_error(const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        if (tessel::detail::read_header(in) != tessel::detail::kKindRefine) return "<not kind 3>";
        RefineIndex::load_body(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<loaded>";
}

// A base filled directly (not through the wrapper) holds rows the wrapper
// has no copy of: the wrapper neither answers from nor saves such a pair.
TEST(RefineIndex, ABaseChangedOutsideTheWrapperStopsQueriesAndSaves) {
    namespace fs = std::filesystem;
    const std::size_t d = 8;
    const auto rows = random_rows(200, d, 31);
    tessel::FlatIndex base(d);
    RefineIndex r(base, 2);
    r.add_batch(std::span<const float>(rows.data(), 100 * d), 100);
    const fs::path dir = fs::temp_directory_path() / ("tessel_refine_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "r.lumo";
    tessel::save_index(r, path);
    const auto saved = tessel::load_index(path);

    base.add_batch(std::span<const float>(rows.data() + 100 * d, 100 * d), 100);
    const std::string message = "base index was changed outside the RefineIndex";
    const std::span<const float> q(rows.data() + 150 * d, d);
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { r.query(q, 5); }), message);
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { r.query_batch(rows, 3, 5); }), message);
    std::ostringstream out;
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { r.save(out); }), message);
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ(tessel_test::message_of<std::logic_error>([&] { tessel::save_index(r, path); }), message);
    // The earlier file is intact and nothing else was left behind.
    EXPECT_EQ(image_of(*tessel::load_index(path)), image_of(*saved));
    EXPECT_FALSE(fs::exists(dir / "r.lumo.tmp"));
    fs::remove_all(dir);
}

// An add whose base runs out of memory leaves wrapper and base with the rows
// they had, and the pair still saves a file that loads. Run in a child whose
// address space is capped just above what it uses.
TEST(RefineIndex, AnAddThatRunsOutOfMemoryChangesNeither) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    const std::size_t d = 64, n = 400'000;  // 100 MB of rows
    const auto rows = random_rows(n, d, 32);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tessel::FlatIndex base(d, 0);
        RefineIndex r(base, 2);
        r.add_batch(std::span<const float>(rows.data(), 1000 * d), 1000);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::size_t used = 0;
        {
            std::ifstream status("/proc/self/statm");
            status >> used;
        }
        limit.rlim_cur = used * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (150u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        // The wrapper's copy (100 MB) fits, the base's does not.
        bool failed = false;
        try {
            r.add_batch(rows, n);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        if (!failed) ::_exit(4);
        if (r.size() != 1000 || base.size() != 1000) ::_exit(5);
        std::ostringstream out;
        r.save(out);
        std::istringstream in(out.str());
        ::_exit(tessel::load_index(in)->size() == 1000 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: setrlimit failed, 4: the add did not fail, 5: sizes changed, 6: reload";
#endif
}

TEST(RefineIndexFile, LayoutIsHeaderTwoCountsTheBaseFileAndTheRawRows) {
    tessel::FlatIndex base(2);
    RefineIndex r(base, 5);
    const std::vector<float> rows{1, 2, 3, 4, 5, 6};
    r.add_batch(rows, 3);

    const std::string want = std::string("LUMO") + bytes_of<std::uint32_t>(1) + bytes_of<std::uint8_t>(3) +
                             bytes_of<std::uint64_t>(5) + bytes_of<std::uint64_t>(3) + image_of(base) +
                             bytes_of<std::uint64_t>(6) +
                             std::string(reinterpret_cast<const char*>(rows.data()), 24);
    EXPECT_EQ(image_of(r), want);

    // An empty wrapper stores a zero count and no floats.
    tessel::FlatIndex empty_base(2);
    RefineIndex empty(empty_base, 1);
    EXPECT_EQ(image_of(empty).size(), 9u + 16 + image_of(empty_base).size() + 8);
}

TEST(RefineIndexFile, LoadedWrapperOwnsItsBaseAndAnswersTheSame) {
    const std::size_t d = 8;
    const auto rows = random_rows(500, d, 21);
    const auto queries = random_rows(5, d, 22);
    tessel::IVFIndex ivf(d, 100, 4);
    ivf.enable_pq(4, 16);
    ivf.train(rows, 500, 5, 7u);
    RefineIndex r(ivf, 3);
    r.add_batch(rows, 500);

    std::istringstream in(image_of(r));
    ASSERT_EQ(tessel::detail::read_header(in), tessel::detail::kKindRefine);
    auto loaded = RefineIndex::load_body(in);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(loaded->k_factor(), 3u);
    EXPECT_EQ(loaded->size(), 500u);
    EXPECT_EQ(loaded->dim(), d);
    auto* base = dynamic_cast<tessel::IVFIndex*>(&loaded->base());
    ASSERT_NE(base, nullptr);
    EXPECT_NE(base, &ivf);
    for (std::size_t q = 0; q < 5; ++q) {
        const std::span<const float> x(queries.data() + q * d, d);
        expect_same(loaded->query(x, 10), r.query(x, 10));
    }
    // The base is reachable and its settings steer the wrapper.
    base->set_nprobe(100);
    ivf.set_nprobe(100);
    expect_same(loaded->query(std::span<const float>(queries.data(), d), 10),
                r.query(std::span<const float>(queries.data(), d), 10));
    // A loaded wrapper keeps adding in step with its base.
    loaded->add(std::span<const float>(queries.data(), d));
    EXPECT_EQ(loaded->size(), 501u);
    EXPECT_EQ(base->size(), 501u);
    EXPECT_EQ(loaded->query(std::span<const float>(queries.data(), d), 1).at(0).id, 500);
}

TEST(RefineIndexFile, EveryLoadErrorHasItsMessage) {
    tessel::FlatIndex base(2);
    RefineIndex r(base, 5);
    const std::vector<float> rows{1, 2, 3, 4, 5, 6};
    r.add_batch(rows, 3);
    const std::string good = image_of(r);
    const std::string flat = image_of(base);
    const std::string head = good.substr(0, 9);
    const auto body = [&](std::uint64_t k_factor, std::uint64_t count, const std::string& base_file,
                          const std::string& raw) {
        return head + bytes_of(k_factor) + bytes_of(count) + base_file + raw;
    };
    const std::string raw6 = bytes_of<std::uint64_t>(6) + std::string(reinterpret_cast<const char*>(rows.data()), 24);
    ASSERT_EQ(body(5, 3, flat, raw6), good);
    ASSERT_EQ(load_error(good), "<loaded>");

    std::string nested_refine = image_of(r);  // a whole refine file as the base
    std::string nested_kind9 = flat, nested_magic = flat, nested_version = flat;
    nested_kind9[8] = 9;
    nested_magic[1] = 'X';
    nested_version[4] = 7;
    const std::string raw5 = bytes_of<std::uint64_t>(5) + std::string(reinterpret_cast<const char*>(rows.data()), 20);
    const std::string raw7 = bytes_of<std::uint64_t>(7) + std::string(reinterpret_cast<const char*>(rows.data()), 24) +
                             bytes_of<float>(7);

    const std::pair<std::string, std::string> cases[] = {
        {body(0, 3, flat, raw6), "corrupt file: invalid RefineIndex shape"},
        {body(5, 3, nested_refine, raw6), "corrupt file: RefineIndex base must be Flat or IVF"},
        {body(5, 3, nested_kind9, raw6), "unknown index kind"},
        {body(5, 3, nested_magic, raw6), "not a lumo index file"},
        {body(5, 3, nested_version, raw6), "unsupported format version"},
        {body(5, 4, flat, raw6), "corrupt file: invalid RefineIndex shape"},
        {body(5, 2, flat, raw6), "corrupt file: invalid RefineIndex shape"},
        {body(5, 3, flat, raw5), "corrupt file: unexpected number of vectors"},
        {body(5, 3, flat, raw7), "corrupt file: vector length exceeds expected size"},
        {body(5, 3, flat, ""), "truncated file"},
        {good.substr(0, 9 + 12), "truncated file"},
        {good.substr(0, 9 + 16 + 5), "truncated file"},
        {good.substr(0, good.size() - 1), "truncated file"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(load_error(bytes), message);

    // A nested base body's own errors come through unchanged.
    std::string flat_bad = flat;
    const std::uint64_t zero = 0;
    std::memcpy(flat_bad.data() + 9, &zero, sizeof zero);  // the flat dim
    EXPECT_EQ(load_error(body(5, 3, flat_bad, raw6)), "corrupt file: invalid FlatIndex shape");
}

}  // namespace
