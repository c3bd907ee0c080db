#include "tessel/io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

#include "index_kinds.hpp"

namespace tessel::detail {

void throw_truncated() { throw std::runtime_error("truncated file"); }

void write_header(std::ostream& out, std::uint8_t kind, std::uint32_t version) {
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
    write_pod<std::uint32_t>(out, version);
    write_pod<std::uint8_t>(out, kind);
}

std::uint8_t read_header(std::istream& in, std::uint32_t* version) {
    std::array<char, 4> magic{};
    in.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    if (!in) throw_truncated();
    if (magic != kMagic) throw std::runtime_error("not a lumo index file");
    const auto stored = read_pod<std::uint32_t>(in);
    constexpr std::uint32_t kAllExtensions = kExtensionIds | kExtensionMetric;
    if (stored != kFormatVersion && (stored & ~kAllExtensions) != kFormatExtended) {
        throw std::runtime_error("unsupported format version");
    }
    const auto kind = read_pod<std::uint8_t>(in);
    if (find_kind(kind) == nullptr) throw std::runtime_error("unknown index kind");
    if (version != nullptr) *version = stored;
    return kind;
}

std::uint32_t version_of(FileForm form) {
    if (!form.ids && !form.metric) return kFormatVersion;
    return kFormatExtended | (form.ids ? kExtensionIds : 0u) | (form.metric ? kExtensionMetric : 0u);
}

FileForm form_of(std::uint32_t version) {
    if (version == kFormatVersion) return {};
    return {(version & kExtensionIds) != 0, (version & kExtensionMetric) != 0};
}

void write_metric(std::ostream& out, Metric metric) {
    write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(metric));
}

Metric read_metric(std::istream& in) {
    const auto stored = read_pod<std::uint8_t>(in);
    if (stored != static_cast<std::uint8_t>(Metric::IP) &&
        stored != static_cast<std::uint8_t>(Metric::Cosine)) {
        throw std::runtime_error("corrupt file: invalid metric");
    }
    return static_cast<Metric>(stored);
}

}  // namespace tessel::detail

namespace tessel {

namespace {

// An output stream buffer writing straight to a file descriptor; a failed
// write turns the stream bad.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

    // Writes what is buffered; false if any write failed.
    bool flush() { return sync() == 0; }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Large pieces skip the buffer.
        if (n >= static_cast<std::streamsize>(sizeof buffer_)) {
            if (!drain() || !write_all(s, static_cast<std::size_t>(n))) return 0;
            return n;
        }
        return std::streambuf::xsputn(s, n);
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        const bool ok = write_all(pbase(), n);
        setp(buffer_, buffer_ + sizeof buffer_);
        return ok;
    }

    bool write_all(const char* s, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, s, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            s += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    int fd_;
    char buffer_[1 << 16];
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name still leads to the file st describes.
bool names(const std::filesystem::path& name, const struct stat& st) {
    struct stat now{};
    return ::lstat(name.c_str(), &now) == 0 && same_file(now, st);
}

// Creates name exclusively and without following a link: an entry already
// there, of any kind, fails the open instead of being written through.
int create_exclusive(const std::filesystem::path& name, mode_t mode) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Saves to one path share the name path.tmp. The save writing under it holds
// an exclusive flock on its file from the creation to the rename; another
// save removes a file found there only while holding that lock itself, so it
// never takes away a file that a running save will rename.

// Takes the lock on the file just created at tmp and records what it is.
// False if another save got hold of it first, took it for a dead save's
// file, and removes it.
bool claim(int fd, const std::filesystem::path& tmp, struct stat& st) {
    // A file system without locks leaves only the second check.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    return ::fstat(fd, &st) == 0 && names(tmp, st);
}

// Removes what an earlier save left at tmp, if nothing can still be using it;
// true when the name may be tried again. Another user's entry, a directory
// and a file that a running save holds stay where they are.
bool clear_stale(const std::filesystem::path& tmp) {
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) != 0) return errno == ENOENT;
    if (st.st_uid != ::geteuid() || S_ISDIR(st.st_mode)) return false;
    // A link, FIFO or socket is never a save's file.
    if (!S_ISREG(st.st_mode)) return ::unlink(tmp.c_str()) == 0 || errno == ENOENT;
    // NFS grants an exclusive lock only to a descriptor open for writing.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(tmp.c_str(), O_RDONLY | flags);
    if (fd < 0) return errno == ENOENT;
    struct stat held{};
    const bool removed = ::fstat(fd, &held) == 0 && same_file(held, st) &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 && names(tmp, held) &&
                         ::unlink(tmp.c_str()) == 0;
    ::close(fd);
    return removed;
}

// A name for the file "<name>.<12 random characters>.tmp" in the same
// directory, within the file system's limit on a name's length: the start of
// name is kept, cut where a UTF-8 character begins.
std::filesystem::path fresh_name(const std::filesystem::path& target) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::size_t kRandom = 12;
    std::array<unsigned char, kRandom> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
        // Without the kernel's generator: the exclusive create keeps the
        // name safe, it is only easier to guess.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t x = static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter++ * 0x9e3779b97f4a7c15u);
        for (auto& b : bytes) {
            x ^= x >> 31;
            x *= 0xbf58476d1ce4e5b9u;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string suffix = ".";
    for (const unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
    suffix += ".tmp";

    const std::filesystem::path dir = target.parent_path();
    const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    const std::string name = target.filename().string();
    std::size_t keep = std::min(name.size(), name_max > suffix.size() ? name_max - suffix.size() : 0);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return dir / (name.substr(0, keep) + suffix);
}

// The file a save writes, with the identity that tells it from whatever
// later takes its name.
struct Temporary {
    std::filesystem::path name;
    int fd = -1;
    int lock = -1;  // a duplicate of fd that keeps the lock after fd is closed
    struct stat st{};

    // Removes the file if its name still leads to it.
    void remove() const {
        if (names(name, st)) ::unlink(name.c_str());
    }
};

// Creates the temporary file: at tmp when that name can be had, else under
// a fresh name beside the target (tmp is held by a running save or by an
// entry this save may not remove, or is too long for the file system). The
// descriptor is -1 when no file could be created.
Temporary create_temporary(const std::filesystem::path& target, const std::filesystem::path& tmp,
                           mode_t mode) {
    Temporary t{tmp};
    for (int attempt = 0; attempt < 3; ++attempt) {
        t.fd = create_exclusive(tmp, mode);
        if (t.fd < 0) {
            const int err = errno;
            if (err == ENAMETOOLONG) break;
            // Any other failure would repeat under every name in the directory.
            if (err != EEXIST) return {};
            if (!clear_stale(tmp)) break;
            continue;
        }
        if (!claim(t.fd, tmp, t.st)) {
            // The save that holds it now removes it.
            ::close(t.fd);
            break;
        }
        t.lock = ::fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
        if (t.lock >= 0) return t;
        t.remove();
        ::close(t.fd);
        break;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        t.name = fresh_name(target);
        t.fd = create_exclusive(t.name, mode);
        if (t.fd >= 0) {
            ::fstat(t.fd, &t.st);
            return t;
        }
        if (errno != EEXIST) break;
    }
    return {};
}

// Makes a rename in dir durable. A directory that cannot be opened, or a file
// system that cannot sync directories, leaves nothing to do; a failing sync
// is reported.
void sync_directory(std::filesystem::path dir) {
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL && err != ENOTSUP) {
        throw std::filesystem::filesystem_error("cannot sync directory", dir,
                                                std::error_code(err, std::generic_category()));
    }
}

}  // namespace

std::unique_ptr<Index> load_index(std::istream& in) {
    std::uint32_t version = 0;
    const std::uint8_t kind = detail::read_header(in, &version);
    return detail::find_kind(kind)->load_body(in, version);
}

// A value the file holds that a constructor or setter refuses is, from a
// file, corruption like any other (detail::read_whole).
std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open " + path.string() + " for reading");
    return detail::read_whole(in, [](std::istream& s) { return load_index(s); });
}

std::unique_ptr<Index> load_index(std::span<const std::byte> bytes) {
    return detail::read_whole(bytes, [](std::istream& s) { return load_index(s); });
}

std::size_t saved_size(const Index& index) {
    return detail::count_written([&](std::ostream& out) { index.save(out); });
}

void save_to(const Index& index, std::span<std::byte> out) {
    detail::write_into(out, [&](std::ostream& s) { index.save(s); });
}

void save_index(const Index& index, const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A file that is replaced passes on its permission bits, so a private
    // index stays private; a new one gets the usual creation mode.
    struct stat old{};
    const bool replaces = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    Temporary file = create_temporary(path, tmp, replaces ? S_IRUSR | S_IWUSR : 0666);
    if (file.fd < 0) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
    try {
        bool written = !replaces || ::fchmod(file.fd, old.st_mode & 0777) == 0;
        {
            FdBuf buf(file.fd);
            std::ostream out(&buf);
            index.save(out);
            written = written && out && buf.flush();
        }
        // The rename must not publish data that still lives only in the page
        // cache: after a power loss the target could be empty or partial.
        written = ::fsync(file.fd) == 0 && written;
        const int closed = ::close(file.fd);
        file.fd = -1;
        if (!written || closed != 0) throw std::runtime_error("failed to write " + file.name.string());
        std::filesystem::rename(file.name, path);
    } catch (...) {
        if (file.fd >= 0) ::close(file.fd);
        file.remove();
        if (file.lock >= 0) ::close(file.lock);
        throw;
    }
    if (file.lock >= 0) ::close(file.lock);
    // The rename itself is durable only once the directory entry is.
    sync_directory(path.parent_path());
}

}  // namespace tessel
