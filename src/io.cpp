#include "tessel/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace tessel::detail {

void throw_truncated() { throw std::runtime_error("truncated file"); }

void write_header(std::ostream& out, std::uint8_t kind) {
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
    write_pod<std::uint32_t>(out, kFormatVersion);
    write_pod<std::uint8_t>(out, kind);
}

std::uint8_t read_header(std::istream& in) {
    std::array<char, 4> magic{};
    in.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    if (!in) throw_truncated();
    if (magic != kMagic) throw std::runtime_error("not a lumo index file");
    if (read_pod<std::uint32_t>(in) != kFormatVersion) {
        throw std::runtime_error("unsupported format version");
    }
    const auto kind = read_pod<std::uint8_t>(in);
    if (kind != kKindFlat && kind != kKindIVF && kind != kKindRefine) {
        throw std::runtime_error("unknown index kind");
    }
    return kind;
}

}  // namespace tessel::detail

namespace tessel {

namespace {

// Flushes a written file's data to stable storage.
bool sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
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
    switch (detail::read_header(in)) {
        case detail::kKindFlat: return FlatIndex::load_body(in);
        case detail::kKindIVF: return IVFIndex::load_body(in);
        case detail::kKindRefine: return RefineIndex::load_body(in);
        default: throw std::runtime_error("unknown index kind");
    }
}

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open " + path.string() + " for reading");
    std::unique_ptr<Index> index;
    try {
        index = load_index(in);
    } catch (const std::invalid_argument& e) {
        // A value the file holds was refused by a constructor or setter: from
        // a file, that is corruption like any other.
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
    if (in.peek() != std::ifstream::traits_type::eof()) {
        throw std::runtime_error("corrupt file: unexpected data after the index");
    }
    return index;
}

void save_index(const Index& index, const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    try {
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out.is_open()) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
            index.save(out);
            out.close();
            if (!out) throw std::runtime_error("failed to write " + tmp.string());
        }
        // The rename must not publish data that still lives only in the page
        // cache: after a power loss the target could be empty or partial.
        if (!sync_file(tmp)) throw std::runtime_error("failed to write " + tmp.string());
        std::filesystem::rename(tmp, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    // The rename itself is durable only once the directory entry is.
    sync_directory(path.parent_path());
}

}  // namespace tessel
