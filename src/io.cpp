#include "tessel/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Creates the temporary file afresh. Whatever already sits at its name (a
// stale file, a link planted by someone else, a FIFO) is unlinked, never
// opened: writing through it could clobber another file or hang. The file is
// then created exclusively and without following links, so an entry that
// reappears in between makes the open fail. A directory is left alone and
// fails the open. Returns -1 on failure.
int create_fresh(const std::filesystem::path& tmp, mode_t mode) {
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
    int fd;
    do {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
    int fd = -1;
    try {
        fd = create_fresh(tmp, replaces ? S_IRUSR | S_IWUSR : 0666);
        if (fd < 0) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
        bool written = !replaces || ::fchmod(fd, old.st_mode & 0777) == 0;
        {
            FdBuf buf(fd);
            std::ostream out(&buf);
            index.save(out);
            written = written && out && buf.flush();
        }
        // The rename must not publish data that still lives only in the page
        // cache: after a power loss the target could be empty or partial.
        written = ::fsync(fd) == 0 && written;
        const int closed = ::close(fd);
        fd = -1;
        if (!written || closed != 0) throw std::runtime_error("failed to write " + tmp.string());
        std::filesystem::rename(tmp, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    // The rename itself is durable only once the directory entry is.
    sync_directory(path.parent_path());
}

}  // namespace tessel
