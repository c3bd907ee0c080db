// save_index made to fail at each step: opening the temporary file, writing
// it, flushing it and renaming it. Every time the file already at the target
// survives untouched, no temporary file is left and the error is the
// documented one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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
    // In a child process whose files may not grow beyond 16 KiB, a 200 KiB
    // image fails while it is written. SIGXFSZ is ignored, so the write
    // itself reports the failure.
    const auto big = make_flat(64, 800);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 16 * 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        const std::string error = runtime_error_of(big, target_);
        ::_exit(error == "failed to write " + tmp_.string() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 3: setrlimit failed";
    expect_old_file_and_no_tmp();

    // Without the limit the same save goes through.
    tessel::save_index(big, target_);
    EXPECT_EQ(read_all(target_).size(), 9u + 24u + 64u * 800u * 4u);
}

TEST_F(SaveFaults, FlushFindsTheDiskFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The temporary name leads to a device that is always full. A small image
    // stays in the stream's buffer until the closing flush, which fails; a
    // large one fails while it is written. The failing save removes the link.
    for (const std::size_t rows : {std::size_t{2}, std::size_t{4000}}) {
        fs::create_symlink("/dev/full", tmp_);
        EXPECT_EQ(runtime_error_of(make_flat(16, rows), target_), "failed to write " + tmp_.string())
            << rows << " rows";
        expect_old_file_and_no_tmp();
    }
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
