// The index file: header, kind codes, length-prefixed arrays and their bounded
// reader, and whole-file load and atomic save.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

// Reads a header and a body from the stream's position; bytes after the body
// stay unread.
std::unique_ptr<Index> load_index(std::istream& in);
// Loads a whole file: a value refused by a constructor or setter becomes
// "corrupt file: " + its message, and trailing bytes are refused.
std::unique_ptr<Index> load_index(const std::filesystem::path& path);
// Writes path + ".tmp" (created afresh, never through an entry already at
// that name), syncs it and renames it over path; a replaced file passes its
// permission bits on.
void save_index(const Index& index, const std::filesystem::path& path);

namespace detail {

static_assert(std::endian::native == std::endian::little,
              "the index file stores native little-endian values");

inline constexpr std::array<char, 4> kMagic{'L', 'U', 'M', 'O'};
inline constexpr std::uint32_t kFormatVersion = 1;
// Version 1 with extensions: 0x00010000 plus one bit for each extension the
// body carries. Ids (bit 0): the index carries the caller's ids or has had
// vectors removed, and its body holds the ids as well. Metric (bit 1): the
// index measures by IP or Cosine, and its body opens with the metric byte.
// A reader of version 1 only refuses such a file ("unsupported format
// version") rather than misreading it, as it refuses every other number.
inline constexpr std::uint32_t kFormatExtended = 0x00010000;
inline constexpr std::uint32_t kExtensionIds = 0x1;
inline constexpr std::uint32_t kExtensionMetric = 0x2;
inline constexpr std::uint32_t kFormatVersionIds = kFormatExtended | kExtensionIds;

// What a body holds beyond version 1.
struct FileForm {
    bool ids = false;
    bool metric = false;
};
// 1 for a plain body, else the extended version naming the extensions.
std::uint32_t version_of(FileForm form);
// The extensions of a version read_header accepted.
FileForm form_of(std::uint32_t version);
// The metric byte that opens a body with the metric extension: IP or Cosine
// ("corrupt file: invalid metric" otherwise; L2 bodies never carry it).
void write_metric(std::ostream& out, Metric metric);
Metric read_metric(std::istream& in);

inline constexpr std::uint8_t kKindFlat = 1;
inline constexpr std::uint8_t kKindIVF = 2;
inline constexpr std::uint8_t kKindRefine = 3;

// Writes magic, version and kind.
void write_header(std::ostream& out, std::uint8_t kind, std::uint32_t version = kFormatVersion);
// Checks magic and version (1, or 1 with extensions) and returns the kind
// byte, which names a known kind ("unknown index kind" otherwise); the
// version goes to *version.
std::uint8_t read_header(std::istream& in, std::uint32_t* version = nullptr);

[[noreturn]] void throw_truncated();

// One fixed-width value; a short read is "truncated file".
template <class T>
T read_pod(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    if (!in) throw_truncated();
    return value;
}

template <class T>
void write_pod(std::ostream& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A length-prefixed array: uint64 count, then the elements.
template <class T>
void write_vec(std::ostream& out, const T* data, std::size_t count) {
    write_pod<std::uint64_t>(out, count);
    if (count > 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
}

template <class T>
void write_vec(std::ostream& out, const std::vector<T>& v) {
    write_vec(out, v.data(), v.size());
}

// Reads a length-prefixed array whose count may not exceed max_count. The
// payload is read in bounded chunks, so a short file claiming a huge count
// fails as truncated after allocating about its own size.
template <class T>
std::vector<T> read_vec(std::istream& in, std::size_t max_count) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto count = read_pod<std::uint64_t>(in);
    if (count > max_count) throw std::runtime_error("corrupt file: vector length exceeds expected size");
    constexpr std::size_t kChunk = (std::size_t{1} << 20) / sizeof(T);
    std::vector<T> v;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t step = std::min<std::size_t>(kChunk, count - done);
        if (done + step > v.capacity()) {
            v.reserve(std::min<std::size_t>(count, std::max(2 * v.capacity(), done + step)));
        }
        v.resize(done + step);
        in.read(reinterpret_cast<char*>(v.data() + done), static_cast<std::streamsize>(step * sizeof(T)));
        if (!in) throw_truncated();
        done += step;
    }
    return v;
}

}  // namespace detail
}  // namespace tessel
