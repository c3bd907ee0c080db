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
#include <span>
#include <streambuf>
#include <string>
#include <utility>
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
// The same for the whole file image in memory: every check of the path
// form, with the same messages, reading the bytes where they lie.
std::unique_ptr<Index> load_index(std::span<const std::byte> bytes);
// The size of the file image save writes, counted without storing it.
std::size_t saved_size(const Index& index);
// The file image written into out, which must hold exactly saved_size
// bytes (std::logic_error "index changed while saving" otherwise).
void save_to(const Index& index, std::span<std::byte> out);
// Writes path + ".tmp" (created afresh, never through an entry already at
// that name), syncs it and renames it over path; a replaced file passes its
// permission bits on. When that name is held by another save running, by an
// entry this save may not remove, or is too long, a fresh name beside path
// takes its place.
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
inline constexpr std::uint8_t kKindHNSW = 4;

// Writes magic, version and kind.
void write_header(std::ostream& out, std::uint8_t kind, std::uint32_t version = kFormatVersion);
// Checks magic and version (1, or 1 with extensions) and returns the kind
// byte, which names a known kind ("unknown index kind" otherwise); the
// version goes to *version.
std::uint8_t read_header(std::istream& in, std::uint32_t* version = nullptr);

[[noreturn]] void throw_truncated();

// A read-only stream buffer over bytes in memory.
class MemoryBuf : public std::streambuf {
public:
    explicit MemoryBuf(std::span<const std::byte> bytes) {
        char* first = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
        setg(first, first, first + bytes.size());
    }
};

// read(in) over the whole of bytes, by the rules of a whole file: a value
// refused by a constructor or setter becomes "corrupt file: " + its message,
// and bytes left after the image are refused.
template <class Read>
auto read_whole(std::istream& in, Read&& read) {
    try {
        auto value = read(in);
        if (in.peek() != std::istream::traits_type::eof()) {
            throw std::runtime_error("corrupt file: unexpected data after the index");
        }
        return value;
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
}

template <class Read>
auto read_whole(std::span<const std::byte> bytes, Read&& read) {
    MemoryBuf buf(bytes);
    std::istream in(&buf);
    return read_whole(in, std::forward<Read>(read));
}

// The bytes that write(out) puts on a stream: counted, or stored into a
// buffer of exactly that size.
template <class Write>
std::size_t count_written(Write&& write);
template <class Write>
void write_into(std::span<std::byte> out, Write&& write);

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

// Any contiguous array with data() and size().
template <class V>
void write_vec(std::ostream& out, const V& v) {
    write_vec(out, v.data(), v.size());
}

// Reads a length-prefixed array whose count may not exceed max_count. The
// payload is read in bounded chunks, so a short file claiming a huge count
// fails as truncated after allocating about its own size. V is std::vector
// or another array with its reserve, capacity, resize and data.
template <class T, class V = std::vector<T>>
V read_vec(std::istream& in, std::size_t max_count) {
    static_assert(std::is_same_v<typename V::value_type, T>);
    static_assert(std::is_trivially_copyable_v<T>);
    const auto count = read_pod<std::uint64_t>(in);
    if (count > max_count) throw std::runtime_error("corrupt file: vector length exceeds expected size");
    constexpr std::size_t kChunk = (std::size_t{1} << 20) / sizeof(T);
    V v;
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

class CountingBuf : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) ++count_;
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t count_ = 0;
};

// Writes into a fixed span; a write past its end fails the stream.
class SpanBuf : public std::streambuf {
public:
    explicit SpanBuf(std::span<std::byte> out) {
        char* first = reinterpret_cast<char*>(out.data());
        setp(first, first + out.size());
    }
    bool full() const { return pptr() == epptr(); }
};

template <class Write>
std::size_t count_written(Write&& write) {
    CountingBuf buf;
    std::ostream out(&buf);
    write(out);
    return buf.count();
}

template <class Write>
void write_into(std::span<std::byte> bytes, Write&& write) {
    SpanBuf buf(bytes);
    std::ostream out(&buf);
    write(out);
    if (!out || !buf.full()) throw std::logic_error("index changed while saving");
}

}  // namespace detail
}  // namespace tessel
