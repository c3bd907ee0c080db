// save_index made to fail at each step: opening the temporary file, writing
// it, flushing it and renaming it. Every time the file already at the target
// survives untouched, no temporary file is left and the error is the
// documented one. Also: entries planted at the temporary name, by the saver
// and by other users, names at the file system's length limit, concurrent
// saves to one path, and the permissions a save passes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"

namespace {

namespace fs = std::filesystem;

// Users that exist nowhere but in these tests: the owner of a planted entry
// and an unprivileged saver.
constexpr uid_t kOtherUid = 65534;
constexpr uid_t kSaverUid = 65533;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

tessel::FlatIndex make_flat(std::size_t dim, std::size_t rows) {
    tessel::FlatIndex index(dim);
    std::mt19937 gen(static_cast<std::uint32_t>(3 + rows));
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> data(dim * rows);
    for (auto& x : data) x = u(gen);
    index.add_batch(data, rows);
    return index;
}

std::string image_of(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

std::string runtime_error_of(const tessel::Index& index, const fs::path& path) {
    try {
        tessel::save_index(index, path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no runtime_error";
}

// Runs body in a child process; its return value, or 128 + the signal that
// ended it.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drops root for good, in a child.
bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Makes every file write beyond limit bytes fail with EFBIG, in a child.
bool limit_file_size(rlim_t limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = limit;
    return ::setrlimit(RLIMIT_FSIZE, &r) == 0;
}

bool lift_file_size_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = r.rlim_max;
    return ::setrlimit(RLIMIT_FSIZE, &r) == 0;
}

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t n = lead < 0x80          ? 1
                              : lead >> 5 == 0x6   ? 2
                              : lead >> 4 == 0xE   ? 3
                              : lead >> 3 == 0x1E  ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t j = 1; j < n; ++j) {
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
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

TEST_F(SaveFaults, OpenFails) {
    // A missing directory, and a regular file where a directory should be:
    // the error names the temporary path and nothing is created anywhere.
    const fs::path missing = dir_ / "missing" / "index.lumo";
    const fs::path under_a_file = target_ / "index.lumo";
    for (const fs::path& p : {missing, under_a_file}) {
        EXPECT_EQ(runtime_error_of(make_flat(3, 2), p), "cannot open " + p.string() + ".tmp for writing");
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    expect_old_file_and_no_tmp();

    // A directory the saver may not write to (root may write anywhere, so
    // as root the save runs as another user).
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const bool root = ::geteuid() == 0;
    if (!root) fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    const int status = in_child([&] {
        if (root && !become(kSaverUid)) return 3;
        return runtime_error_of(make_flat(3, 2), target_) == "cannot open " + tmp_.string() + " for writing" ? 0 : 1;
    });
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(status, 0) << "1: wrong error, 3: could not change user";
    expect_old_file_and_no_tmp();
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"index.lumo"});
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

// Whatever already sits at the temporary name is never written through. The
// saver's own leftovers (a file, a link, a FIFO) are removed. A directory, a
// file that a running save holds locked, and any entry of another user stay
// exactly as they were: the save writes under a fresh name instead. Either
// way it publishes a plain file owned by the saver and leaves no other name.
TEST_F(SaveFaults, APlantedTemporaryIsNeverWrittenThrough) {
    const fs::path victim = dir_ / "victim";
    const std::string secret = "not to be overwritten";
    const auto image = make_flat(3, 4);
    const std::string want = image_of(image);
    enum Plant { kSymlink, kHardLink, kFifo, kStaleHeldOpen, kDanglingSymlink, kDirectory, kLocked };
    for (const bool foreign : {false, true}) {
        // Only root can leave an entry owned by someone else.
        if (foreign && ::geteuid() != 0) continue;
        for (const Plant plant :
             {kSymlink, kHardLink, kFifo, kStaleHeldOpen, kDanglingSymlink, kDirectory, kLocked}) {
            SCOPED_TRACE(std::string(foreign ? "another user's " : "own ") + std::to_string(plant));
            std::ofstream(victim, std::ios::binary) << secret;
            fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
            int held = -1;
            switch (plant) {
                case kSymlink: fs::create_symlink(victim, tmp_); break;
                case kHardLink: fs::create_hard_link(victim, tmp_); break;
                case kFifo: ASSERT_EQ(::mkfifo(tmp_.c_str(), 0666), 0); break;
                case kDanglingSymlink: fs::create_symlink(dir_ / "nowhere", tmp_); break;
                case kDirectory:
                    fs::create_directory(tmp_);
                    std::ofstream(tmp_ / "keep") << "kept";
                    break;
                case kStaleHeldOpen:
                case kLocked:
                    // A world-writable file kept open by its owner; a running
                    // save also holds the lock.
                    held = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                    ASSERT_GE(held, 0);
                    ASSERT_EQ(::write(held, "half a file", 11), 11);
                    ::fchmod(held, 0666);
                    if (plant == kLocked) {
                        ASSERT_EQ(::flock(held, LOCK_EX), 0);
                    }
                    break;
            }
            if (foreign) {
                ASSERT_EQ(::lchown(tmp_.c_str(), kOtherUid, kOtherUid), 0);
            }
            struct stat before{};
            ASSERT_EQ(::lstat(tmp_.c_str(), &before), 0);
            const std::string held_bytes = S_ISREG(before.st_mode) ? read_all(tmp_) : "";

            tessel::save_index(image, target_);

            EXPECT_EQ(read_all(target_), want);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
            struct stat st{};
            ASSERT_EQ(::stat(target_.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(read_all(victim), secret);
            EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
            const bool kept = foreign || plant == kDirectory || plant == kLocked;
            struct stat after{};
            const bool there = ::lstat(tmp_.c_str(), &after) == 0;
            EXPECT_EQ(there, kept);
            if (kept && there) {
                EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mode == before.st_mode &&
                            after.st_uid == before.st_uid && after.st_size == before.st_size);
                if (S_ISREG(after.st_mode)) {
                    EXPECT_EQ(read_all(tmp_), held_bytes);
                }
                if (plant == kDirectory) {
                    EXPECT_EQ(entries(tmp_), std::vector<std::string>{"keep"});
                }
            }
            EXPECT_EQ(fs::hard_link_count(victim), kept && plant == kHardLink ? 2u : 1u);
            std::vector<std::string> names = {"index.lumo", "victim"};
            if (kept) names.insert(names.begin() + 1, "index.lumo.tmp");
            EXPECT_EQ(entries(dir_), names);
            if (held >= 0) {
                // The old owner's descriptor leads to its own file, not the index.
                ASSERT_EQ(::pwrite(held, "XXXX", 4, 0), 4);
                ::close(held);
                EXPECT_EQ(read_all(target_), want);
            }
            fs::remove_all(tmp_);
        }
    }
}

// In a sticky world-writable directory nobody may remove another user's
// entry, so a file another user left at i.lumo.tmp could block every save
// there. A third user's saves go through beside it, and one that fails
// removes only its own file.
TEST_F(SaveFaults, AnotherUsersTemporaryCannotBlockASave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as three users";
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path target = shared / "i.lumo";
    const fs::path tmp = shared / "i.lumo.tmp";
    std::ofstream(tmp, std::ios::binary) << "someone else's";
    ASSERT_EQ(::chown(tmp.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
    const auto big = make_flat(64, 800);
    const auto image = make_flat(16, 40);

    const int status = in_child([&] {
        if (!become(kSaverUid)) return 3;
        if (::access(shared.c_str(), W_OK | X_OK) != 0) return 4;
        // Fails while it writes, under a fresh name in the same directory.
        if (!limit_file_size(16 * 1024)) return 5;
        const std::string error = runtime_error_of(big, target);
        const std::string prefix = "failed to write " + shared.string() + "/i.lumo.";
        if (error.rfind(prefix, 0) != 0 || error.size() != prefix.size() + 16 || !error.ends_with(".tmp")) return 1;
        if (entries(shared) != std::vector<std::string>{"i.lumo.tmp"}) return 2;
        // A new file, then one replacing it.
        if (!lift_file_size_limit()) return 5;
        tessel::save_index(big, target);
        tessel::save_index(image, target);
        return 0;
    });
    if (status == 4) GTEST_SKIP() << "another user cannot reach " << shared;
    ASSERT_EQ(status, 0) << "1: wrong error, 2: a file left or removed, 3: could not change user";

    EXPECT_EQ(entries(shared), (std::vector<std::string>{"i.lumo", "i.lumo.tmp"}));
    EXPECT_EQ(read_all(target), image_of(image));
    EXPECT_EQ(read_all(tmp), "someone else's");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kSaverUid);
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUid);
}

// Names up to the file system's limit of 255 bytes save and load, though
// name.tmp is too long for the longest: their temporary file then has a fresh
// name that fits, cut where a character begins (seen in the error of a save
// that fails while it writes).
TEST_F(SaveFaults, NamesUpToTheLengthLimitSave) {
    ASSERT_EQ(::pathconf(dir_.c_str(), _PC_NAME_MAX), 255);
    std::string wide;
    for (int i = 0; i < 85; ++i) wide += "\xe6\x96\x87";  // U+6587, three bytes
    const auto big = make_flat(64, 800);
    const auto image = make_flat(5, 7);
    for (const std::string& name : {std::string(251, 'n'), std::string(252, 'n'), std::string(255, 'n'), wide}) {
        SCOPED_TRACE(name.size());
        const fs::path target = dir_ / name;
        const int status = in_child([&] {
            if (!limit_file_size(16 * 1024)) return 3;
            const std::string error = runtime_error_of(big, target);
            const std::string prefix = "failed to write " + dir_.string() + "/";
            if (error.rfind(prefix, 0) != 0) return 1;
            const std::string written = error.substr(prefix.size());
            if (name.size() + 4 <= 255) return written == name + ".tmp" ? 0 : 1;
            return written.size() <= 255 && written.ends_with(".tmp") && valid_utf8(written) &&
                           written.compare(0, 64, name, 0, 64) == 0
                       ? 0
                       : 2;
        });
        EXPECT_EQ(status, 0) << "1: wrong error, 2: a bad temporary name, 3: setrlimit failed";
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"index.lumo"});

        tessel::save_index(big, target);
        tessel::save_index(image, target);
        EXPECT_EQ(image_of(*tessel::load_index(target)), image_of(image));
        EXPECT_EQ(entries(dir_), (std::vector<std::string>{"index.lumo", name}));
        fs::remove(target);
    }
}

// Two processes save different indexes to one path as fast as they can
// while this one loads it: every load finds one of the files complete,
// every save succeeds and no temporary file is left.
TEST_F(SaveFaults, ConcurrentSavesStayAtomic) {
    const std::vector<tessel::FlatIndex> indexes = {make_flat(64, 1500), make_flat(64, 1000)};
    const std::string images[] = {image_of(indexes[0]), image_of(indexes[1]), old_};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<pid_t> savers;
    for (const auto& index : indexes) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                try {
                    tessel::save_index(index, target_);
                } catch (...) {
                    failed = 1;
                }
            }
            ::_exit(failed);
        }
        savers.push_back(pid);
    }
    std::size_t loads = 0;
    std::vector<std::string> failures;
    while (std::chrono::steady_clock::now() < deadline) {
        ++loads;
        try {
            const auto loaded = tessel::load_index(target_);
            std::string image(tessel::saved_size(*loaded), '\0');
            tessel::save_to(*loaded, std::as_writable_bytes(std::span(image)));
            if (std::find(std::begin(images), std::end(images), image) == std::end(images)) {
                failures.push_back("another index");
            }
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    for (const pid_t pid : savers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed, status " << status;
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << loads << " loads failed, first: " << failures[0];
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"index.lumo"});
}

TEST_F(SaveFaults, ASaveKeepsThePermissionsOfTheFileItReplaces) {
    // Under the usual temporary name, and under a fresh one when a directory
    // sits there.
    for (const bool blocked : {false, true}) {
        if (blocked) fs::create_directory(tmp_);
        for (const mode_t mode : {0600, 0640, 0444, 0666}) {
            ASSERT_EQ(::chmod(target_.c_str(), mode), 0);
            tessel::save_index(make_flat(3, 2), target_);
            struct stat st{};
            ASSERT_EQ(::stat(target_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode << (blocked ? " blocked" : "");
        }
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
    // cannot be renamed over it. Written under the usual name, or under a
    // fresh one when a directory sits there, which stays.
    const fs::path target = dir_ / "taken";
    const fs::path tmp = dir_ / "taken.tmp";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "kept";
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        if (blocked) fs::create_directory(tmp);
        try {
            tessel::save_index(make_flat(3, 2), target);
            FAIL() << "saved over a directory";
        } catch (const fs::filesystem_error& e) {
            if (blocked) {
                EXPECT_EQ(e.path1().parent_path(), dir_);
                EXPECT_TRUE(e.path1().filename().string().starts_with("taken.")) << e.path1();
                EXPECT_NE(e.path1(), tmp);
            } else {
                EXPECT_EQ(e.path1(), tmp);
            }
            EXPECT_EQ(e.path2(), target);
            EXPECT_TRUE(e.code() == std::errc::is_a_directory || e.code() == std::errc::directory_not_empty)
                << e.code().message();
        }
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(read_all(target / "keep"), "kept");
        EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), blocked);
        EXPECT_EQ(entries(dir_), blocked ? (std::vector<std::string>{"index.lumo", "taken", "taken.tmp"})
                                         : (std::vector<std::string>{"index.lumo", "taken"}));
        expect_old_file_and_no_tmp();
    }
}

}  // namespace
