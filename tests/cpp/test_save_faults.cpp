// save_index made to fail at each step: opening the temporary file, writing
// it, flushing it and renaming it. Every time the file already at the target
// survives untouched, no temporary file is left and the error is the
// documented one. Also: entries planted at the temporary name, and the
// permissions a save passes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

tessel::FlatIndex make_flat(std::size_t dim, std::size_t rows) {
    tessel::FlatIndex index(dim);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> data(dim * rows);
    for (auto& x : data) x = u(gen);
    index.add_batch(data, rows);
    return index;
}

class SaveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tessel_save_faults_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        target_ = dir_ / "index.lumo";
        tmp_ = dir_ / "index.lumo.tmp";
        // The previous save, which every failing save must leave alone.
        tessel::save_index(make_flat(3, 5), target_);
        old_ = read_all(target_);
        ASSERT_FALSE(old_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    void expect_old_file_and_no_tmp() {
        EXPECT_EQ(read_all(target_), old_);
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_))) << tmp_;
    }

    fs::path dir_, target_, tmp_;
    std::string old_;
};

std::string runtime_error_of(const tessel::Index& index, const fs::path& path) {
    try {
        tessel::save_index(index, path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no runtime_error";
}

TEST_F(SaveFaults, OpenFails) {
    // A directory where the temporary file should go cannot be opened for writing.
    fs::create_directory(tmp_);
    EXPECT_EQ(runtime_error_of(make_flat(3, 2), target_), "cannot open " + tmp_.string() + " for writing");
    expect_old_file_and_no_tmp();

    // A missing directory: nothing is created anywhere.
    const fs::path missing = dir_ / "missing" / "index.lumo";
    EXPECT_EQ(runtime_error_of(make_flat(3, 2), missing),
              "cannot open " + missing.string() + ".tmp for writing");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SaveFaults, WritingHitsTheFileSizeLimit) {
    // In a child process whose files may not grow beyond a limit, a save
    // fails while it is written: a 200 KiB image in the middle, a 161-byte
    // one at the closing flush. SIGXFSZ is ignored, so the write itself
    // reports the failure.
    struct Case {
        std::size_t dim, rows;
        rlim_t limit;
    };
    for (const Case c : {Case{64, 800, 16 * 1024}, Case{16, 2, 64}}) {
        const auto image = make_flat(c.dim, c.rows);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = c.limit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            const std::string error = runtime_error_of(image, target_);
            ::_exit(error == "failed to write " + tmp_.string() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 3: setrlimit failed";
        expect_old_file_and_no_tmp();

        // Without the limit the same save goes through.
        tessel::save_index(image, target_);
        EXPECT_EQ(read_all(target_).size(), 9u + 24u + c.dim * c.rows * 4u);
        tessel::save_index(make_flat(3, 5), target_);
    }
}

// Whatever already sits at the temporary name is never written through: the
// save replaces it with a file of its own, leaves every other name alone and
// publishes a plain file owned by the saver.
TEST_F(SaveFaults, APlantedTemporaryIsNeverWrittenThrough) {
    const fs::path victim = dir_ / "victim";
    const std::string secret = "not to be overwritten";
    const auto image = make_flat(3, 4);
    const std::string want = [&] {
        std::ostringstream out;
        image.save(out);
        return out.str();
    }();
    enum Plant { kSymlink, kHardLink, kFifo, kStale, kForeignOpen, kDanglingSymlink };
    for (const Plant plant : {kSymlink, kHardLink, kFifo, kStale, kForeignOpen, kDanglingSymlink}) {
        SCOPED_TRACE(plant);
        std::ofstream(victim, std::ios::binary) << secret;
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        int held = -1;
        switch (plant) {
            case kSymlink: fs::create_symlink(victim, tmp_); break;
            case kHardLink: fs::create_hard_link(victim, tmp_); break;
            case kFifo: ASSERT_EQ(::mkfifo(tmp_.c_str(), 0666), 0); break;
            case kStale: std::ofstream(tmp_, std::ios::binary) << "half a file"; break;
            case kDanglingSymlink: fs::create_symlink(dir_ / "nowhere", tmp_); break;
            case kForeignOpen:
                // Another user's world-writable file, kept open by its owner.
                held = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                ASSERT_GE(held, 0);
                ::fchmod(held, 0666);
                if (::geteuid() == 0) {
                    ASSERT_EQ(::fchown(held, 65534, 65534), 0);
                }
                break;
        }
        tessel::save_index(image, target_);

        EXPECT_EQ(read_all(target_), want);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_)));
        EXPECT_EQ(read_all(victim), secret);
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
        struct stat st{};
        ASSERT_EQ(::stat(target_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (held >= 0) {
            // The old owner's descriptor leads to the unlinked file, not the index.
            ASSERT_EQ(::pwrite(held, "XXXX", 4, 0), 4);
            ::close(held);
            EXPECT_EQ(read_all(target_), want);
        }
    }
}

TEST_F(SaveFaults, ASaveKeepsThePermissionsOfTheFileItReplaces) {
    for (const mode_t mode : {0600, 0640, 0444, 0666}) {
        ASSERT_EQ(::chmod(target_.c_str(), mode), 0);
        tessel::save_index(make_flat(3, 2), target_);
        struct stat st{};
        ASSERT_EQ(::stat(target_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    }
    // A new file gets the usual creation mode.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const fs::path fresh = dir_ / "fresh.lumo";
    tessel::save_index(make_flat(3, 2), fresh);
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST_F(SaveFaults, RenameFails) {
    // The target is a directory holding a file: the written temporary file
    // cannot be renamed over it.
    const fs::path target = dir_ / "taken";
    const fs::path tmp = dir_ / "taken.tmp";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "kept";
    try {
        tessel::save_index(make_flat(3, 2), target);
        FAIL() << "saved over a directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), tmp);
        EXPECT_EQ(e.path2(), target);
        EXPECT_TRUE(e.code() == std::errc::is_a_directory || e.code() == std::errc::directory_not_empty)
            << e.code().message();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_all(target / "keep"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    expect_old_file_and_no_tmp();
}

}  // namespace
