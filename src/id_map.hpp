// The ids of an index whose vectors sit in rows (insertion order, compacted
// on removal): flat and refine. Every row has an assigned sequence number
// (0, 1, 2, ... in insertion order, never reused); an index that assigns its
// own ids reports it, one that carries the caller's reports theirs. Sequence
// numbers are not stored per row: only the removed ones are, so an index
// that assigns its own ids costs nothing per vector, and the caller's ids
// cost 8 bytes per vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <span>
#include <unordered_map>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel::detail {

// Drops rows (ascending, distinct) of width elements each from v, the rows
// that stay moving down in order; frees the memory once most of it is unused.
template <class T>
void erase_rows(std::vector<T>& v, std::span<const std::size_t> rows, std::size_t width = 1) {
    if (rows.empty()) return;
    const std::size_t count = v.size() / width;
    std::size_t out = rows.front(), skip = 0;
    for (std::size_t r = rows.front(); r < count; ++r) {
        if (skip < rows.size() && rows[skip] == r) {
            ++skip;
            continue;
        }
        std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(r * width), width,
                    v.begin() + static_cast<std::ptrdiff_t>(out * width));
        ++out;
    }
    v.resize(out * width);
    if (v.capacity() > 2 * v.size()) v.shrink_to_fit();
}

// The checks of an add of n rows, with the caller's ids or without, into an
// index in the given mode: std::invalid_argument and nothing changes.
void check_add_ids(IdMode mode, std::size_t n, const std::span<const std::int64_t>* ids);

// The hash of an id in a standard container: std::hash of an integer is the
// integer itself, which ids can be chosen to make collide; this is the keyed
// mix.
struct IdHash {
    std::uint64_t key = id_hash_key();
    std::size_t operator()(std::int64_t id) const noexcept {
        return mix_id(static_cast<std::uint64_t>(id), key);
    }
};

// How a set laid its ids out, for tests: the longest run of occupied table
// slots (what a lookup, hit or miss, reads at most) and how many bits of
// its filter are set.
struct IdSetLayout {
    static std::size_t longest_run(const IdSet& set);
    static std::size_t filter_bits(const IdSet& set);
};

// Where the wanted ids are stored: offered every stored (id, place) in
// storage order, it keeps the first place of each wanted id.
class IdFinder {
public:
    explicit IdFinder(std::span<const std::int64_t> wanted) : wanted_(wanted), set_(wanted) {}
    const IdSet& wanted() const { return set_; }
    void offer(std::int64_t id, std::size_t place) { first_.try_emplace(id, place); }
    // The place of every wanted id, in the order asked; std::out_of_range
    // "unknown id" when one was never offered.
    std::vector<std::size_t> places() const;

private:
    std::span<const std::int64_t> wanted_;
    IdSet set_;
    std::unordered_map<std::int64_t, std::size_t, IdHash> first_;
};

class IdMap {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    IdMode mode() const { return mode_; }
    std::size_t rows() const { return static_cast<std::size_t>(next_) - removed_.size(); }
    // Nothing removed and no caller's ids: row r has id r.
    bool plain() const { return mode_ != IdMode::caller && removed_.empty(); }
    // Rows ever appended: the next assigned sequence number.
    std::uint64_t sequences() const { return next_; }

    // Room for n more rows, so that append cannot fail.
    void reserve(std::size_t n);
    // n more rows, with the caller's ids or (ids null) assigned ones; the
    // first rows set the mode. Checked by check_add_ids before.
    void append(std::size_t n, const std::int64_t* ids);

    // The id the caller sees for row.
    std::int64_t id_of(std::size_t row) const {
        return mode_ == IdMode::caller ? ids_[row] : sequence_of(row);
    }
    std::int64_t sequence_of(std::size_t row) const;
    // The row with sequence number s, or kNone.
    std::size_t row_of_sequence(std::int64_t s) const;
    // The rows whose id is in set, ascending.
    std::vector<std::size_t> rows_in(const IdSet& set) const;
    // Drops rows (ascending, distinct).
    void remove_rows(std::span<const std::size_t> rows);
    // The caller's ids of every row, or null.
    const std::int64_t* caller_ids() const { return mode_ == IdMode::caller ? ids_.data() : nullptr; }

    // Only when !plain(): mode byte, the next sequence number, the removed
    // ones and, for the caller's ids, every row's.
    void write(std::ostream& out) const;
    // Reads what write wrote for an index of `rows` rows, checking it.
    static IdMap read(std::istream& in, std::size_t rows);
    // The map of a file without it: rows ids 0 .. rows - 1.
    static IdMap dense(std::size_t rows);

private:
    IdMode mode_ = IdMode::unset;
    std::uint64_t next_ = 0;
    std::vector<std::int64_t> removed_;  // removed sequence numbers, ascending
    std::vector<std::int64_t> ids_;      // the caller's id of every row
};

// For an index whose count rows lie in insertion order, ids given by map
// (null while row r has id r): the rows whose id is in set, ascending, and
// reconstruct()'s answer from rows of dim floats at data.
std::vector<std::size_t> rows_with_ids(const IdMap* map, std::size_t count, const IdSet& set);
std::vector<float> reconstruct_rows(const IdMap* map, std::size_t count, const float* data,
                                    std::size_t dim, std::span<const std::int64_t> ids);

}  // namespace tessel::detail
