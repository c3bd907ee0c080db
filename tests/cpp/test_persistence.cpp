/*
 * Checks that saved indexes load back unchanged and that damaged input and failed saves are
 * reported and cleaned up. The helpers build small indexes from fixed random rows and turn an
 * index into its byte image, which serves as the reference for what a file must contain. Loading
 * is tried from a stream and from a path, as the two differ on trailing bytes and on the exception
 * type for refused values. Saving to a path goes through a neighbouring file with ".tmp" added, so
 * the tests also look for leftovers of that file.
 */
#include "tessel/io.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace {

namespace fs = std::filesystem;
using tessel::Index;

// Rows lie one after another, d floats each. The fixed seed gives the same rows on every call, so
// an index can be built twice from equal data.
std::vector<float> random_rows(std::size_t n, std::size_t d, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n * d);
    for (auto& x : v) x = dist(gen);
    return v;
}

std::string image_of(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
    // Binary mode keeps the bytes as they are on every platform, and trunc drops any earlier
    // content, which matters because the tests rewrite the same file for each case.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using tessel_test::message_of;

// A fresh directory per test, removed afterwards.
class Persistence : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id keep tests that run at the same time in separate processes out
        // of each other's directory.
        dir_ = fs::temp_directory_path() / (std::string("tessel_persistence_") + info->name() + "_" +
                                            std::to_string(::getpid()));
        // Clears what an earlier run with the same name and process id may have left, so that
        // tests can rely on an empty directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

constexpr std::size_t kDim = 8;
const std::vector<float> kData = random_rows(400, kDim, 11);
const std::vector<float> kQueries = random_rows(6, kDim, 12);

std::unique_ptr<tessel::FlatIndex> small_flat() {
    auto f = std::make_unique<tessel::FlatIndex>(kDim);
    // Takes only the first 50 of the 400 rows, that is 50 * 8 = 400 floats.
    f->add_batch(std::span<const float>(kData.data(), 50 * kDim), 50);
    return f;
}

std::unique_ptr<tessel::IVFIndex> small_ivf(bool pq) {
    auto v = std::make_unique<tessel::IVFIndex>(kDim, 100, 7);
    // PQ is switched on before training, so that the one call to train covers it too; the rows are
    // added last.
    if (pq) v->enable_pq(2, 16);
    v->train(kData, 400, 5, 3u);
    v->add_batch(kData, 400);
    return v;
}

// Every query of `got` equals the same query of `want`, bit for bit.
void expect_same_answers(const Index& got, const Index& want) {
    // The sizes are compared before any element, since the loops below index both results by the
    // sizes of one. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(got.dim(), want.dim());
    ASSERT_EQ(got.size(), want.size());
    const auto a = got.query_batch(kQueries, 6, 10);
    const auto b = want.query_batch(kQueries, 6, 10);
    for (std::size_t q = 0; q < 6; ++q) {
        ASSERT_EQ(a[q].size(), b[q].size());
        for (std::size_t j = 0; j < a[q].size(); ++j) {
            EXPECT_EQ(a[q][j].id, b[q][j].id);
            EXPECT_EQ(a[q][j].distance, b[q][j].distance);
        }
    }
}

TEST_F(Persistence, EveryKindRoundTripsThroughAFile) {
    auto flat = small_flat();
    auto ivf = small_ivf(false);
    auto ivfpq = small_ivf(true);
    auto pq_base = std::make_unique<tessel::IVFIndex>(kDim, 100, 7);
    pq_base->enable_pq(2, 16);
    // The base is trained but given no rows of its own; they go in through the refine index below.
    pq_base->train(kData, 400, 5, 3u);
    tessel::RefineIndex refine(*pq_base, 4);
    refine.add_batch(kData, 400);

    const Index* indexes[] = {flat.get(), ivf.get(), ivfpq.get(), &refine};
    // All four kinds are saved to the same path, so from the second round on the save also
    // replaces the file of another kind.
    for (const Index* index : indexes) {
        const fs::path p = dir_ / "index.lumo";
        tessel::save_index(*index, p);
        EXPECT_FALSE(fs::exists(dir_ / "index.lumo.tmp"));
        EXPECT_EQ(read_file(p), image_of(*index));
        const auto loaded = tessel::load_index(p);
        // typeid of a dereferenced polymorphic object gives its dynamic type, so this shows that
        // load picked the right class from the file.
        EXPECT_EQ(typeid(*loaded), typeid(*index));
        expect_same_answers(*loaded, *index);
        // Saving what was loaded writes the same bytes again.
        EXPECT_EQ(image_of(*loaded), image_of(*index));
    }
}

TEST_F(Persistence, HeaderErrors) {
    const std::string flat = image_of(*small_flat());
    std::string bad_magic = flat, version2 = flat, kind0 = flat, kind5 = flat;
    // Bytes 0, 4 and 8 lie in the magic, the format version and the kind. Each copy breaks one
    // field only, so the message shows which check caught it. The kind is the ninth byte, which is
    // why the 8-byte prefix below still counts as truncated.
    bad_magic[0] = 'X';
    version2[4] = 2;
    kind0[8] = 0;
    kind5[8] = 5;
    const std::pair<std::string, std::string> cases[] = {
        {"", "truncated file"},
        {"LUMO", "truncated file"},
        {flat.substr(0, 8), "truncated file"},
        {bad_magic, "not a lumo index file"},
        {version2, "unsupported format version"},
        {kind0, "unknown index kind"},
        {kind5, "unknown index kind"},
    };
    // Each case goes through both overloads: these errors are runtime_error already, and the path
    // overload must pass them on with the same text.
    for (const auto& [bytes, message] : cases) {
        std::istringstream in(bytes);
        EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::load_index(in); }), message);
        write_file(dir_ / "f", bytes);
        EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::load_index(dir_ / "f"); }), message);
    }
}

TEST_F(Persistence, TrailingBytesStayUnreadOnAStreamButFailAFile) {
    const std::string bytes = image_of(*small_flat()) + "Z";
    std::istringstream in(bytes);
    const auto loaded = tessel::load_index(in);
    EXPECT_EQ(loaded->size(), 50u);
    // The next byte read is the extra one, so load consumed exactly the index and a caller can
    // keep further data behind it in the same stream.
    EXPECT_EQ(in.get(), 'Z');

    write_file(dir_ / "f", bytes);
    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::load_index(dir_ / "f"); }),
              "corrupt file: unexpected data after the index");
}

TEST_F(Persistence, RefusedValuesBecomeCorruptFileOnlyThroughAPath) {
    std::string bytes = image_of(tessel::IVFIndex(kDim, 100, 7));
    const std::uint64_t nlist = 99;
    // Skips the 9 header bytes and the first 8-byte field of the body, so the write starts at byte
    // 17. The new value 99 is one below the smallest allowed nlist.
    std::memcpy(bytes.data() + 9 + 8, &nlist, sizeof nlist);  // the body's second field

    std::istringstream in(bytes);
    // The stream overload lets the invalid_argument through, while the path overload turns it into
    // a runtime_error with "corrupt file: " in front of the same text.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tessel::load_index(in); }),
              "nlist must be in [100, 65535]");
    write_file(dir_ / "f", bytes);
    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::load_index(dir_ / "f"); }),
              "corrupt file: nlist must be in [100, 65535]");
}

TEST_F(Persistence, MissingFileCannotBeOpened) {
    const fs::path p = dir_ / "nothing.lumo";
    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::load_index(p); }),
              "cannot open " + p.string() + " for reading");
}

TEST_F(Persistence, SaveIntoAMissingDirectoryNamesTheTemporaryFile) {
    const fs::path p = dir_ / "missing" / "b.idx";
    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::save_index(*small_flat(), p); }),
              "cannot open " + (dir_ / "missing" / "b.idx.tmp").string() + " for writing");
    // A failed save must create neither the missing directory nor any other entry beside it.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Persistence, SaveReplacesAnExistingFileCompletely) {
    const fs::path p = dir_ / "b.idx";
    // Much longer than the index, whose 50 rows hold 1600 bytes of floats, so an overwrite in
    // place would leave a tail of x behind and fail the comparison.
    write_file(p, std::string(100000, 'x'));
    const auto flat = small_flat();
    tessel::save_index(*flat, p);
    EXPECT_EQ(read_file(p), image_of(*flat));
    EXPECT_FALSE(fs::exists(dir_ / "b.idx.tmp"));
    // A relative path without a directory part saves in the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the result is
    // read through the absolute path.
    fs::current_path(dir_);
    tessel::save_index(*flat, "rel.idx");
    fs::current_path(cwd);
    EXPECT_EQ(read_file(dir_ / "rel.idx"), image_of(*flat));
}

// An index whose save writes part of its image and then fails, by a bad
// stream or by an exception.
class FailingIndex : public Index {
public:
    // With true, save throws after its partial output; with false, it returns normally and only
    // the stream's badbit tells of the failure.
    explicit FailingIndex(bool throws) : throws_(throws) {}
    void add(std::span<const float>) override {}
    std::vector<tessel::Neighbor> query(std::span<const float>, std::size_t) const override { return {}; }
    void save(std::ostream& out) const override {
        out << std::string(5000, 'p');
        if (throws_) throw std::runtime_error("disk on fire");
        out.setstate(std::ios::badbit);
    }
    std::size_t size() const override { return 0; }
    std::size_t dim() const override { return 1; }

private:
    bool throws_;
};

TEST_F(Persistence, ASaveThatFailsMidwayLeavesTheOldFileAndNoTemporary) {
    const fs::path p = dir_ / "b.idx";
    const std::string old = image_of(*small_flat());
    write_file(p, old);

    // A bad stream raises nothing by itself, so save_index has to check the state and report the
    // temporary file by name. In the second case below the exception from save must arrive with
    // its own text.
    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::save_index(FailingIndex(false), p); }),
              "failed to write " + (dir_ / "b.idx.tmp").string());
    EXPECT_EQ(read_file(p), old);
    EXPECT_FALSE(fs::exists(dir_ / "b.idx.tmp"));

    EXPECT_EQ(message_of<std::runtime_error>([&] { tessel::save_index(FailingIndex(true), p); }),
              "disk on fire");
    EXPECT_EQ(read_file(p), old);
    EXPECT_FALSE(fs::exists(dir_ / "b.idx.tmp"));
}

TEST_F(Persistence, AFailedRenameLeavesTheTargetAndRemovesTheTemporary) {
    // A non-empty directory cannot be replaced by a file.
    const fs::path p = dir_ / "taken";
    fs::create_directories(p / "inside");
    // The temporary file sits next to the directory and can be written; the failure comes only at
    // the rename, and the filesystem_error reaches the caller.
    EXPECT_THROW(tessel::save_index(*small_flat(), p), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(p / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
}

}  // namespace
