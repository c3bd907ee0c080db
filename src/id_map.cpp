/*
 * Translates between rows, assigned sequence numbers and caller ids. Both directions of the
 * sequence translation binary search removed_, so they rest on that list staying strictly
 * ascending: remove_rows merges into it in order, and read refuses a file that breaks it. append
 * checks nothing itself, so check_add_ids and reserve come before it. Lookups by id start from an
 * IdSet and yield rows, which reconstruct_rows puts back into the order the ids were asked in.
 */
#include "id_map.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "tessel/io.hpp"

namespace tessel::detail {

// An unset mode passes with or without ids, since append settles it afterwards. A null pointer
// means no ids were given, while an empty span counts as given. Repeated ids are let through, so
// one id can belong to several rows.
void check_add_ids(IdMode mode, std::size_t n, const std::span<const std::int64_t>* ids) {
    if (ids == nullptr) {
        if (mode == IdMode::caller && n > 0) {
            throw std::invalid_argument("ids are required: this index carries the caller's ids");
        }
        return;
    }
    if (mode == IdMode::assigned) throw std::invalid_argument("this index assigns its own ids");
    if (ids->size() != n) throw std::invalid_argument("ids length does not match the number of rows");
    for (const std::int64_t id : *ids) {
        if (id < 0) throw std::invalid_argument("ids must be >= 0");
    }
}

void IdMap::reserve(std::size_t n) {
    if (mode_ == IdMode::caller || (mode_ == IdMode::unset && n > 0)) {
        const std::size_t needed = ids_.size() + n;
        // At least doubling keeps many small adds from copying the ids each time: with 100 ids in
        // a capacity of 100, one more row reserves 200, not 101.
        if (needed > ids_.capacity()) ids_.reserve(std::max(needed, 2 * ids_.capacity()));
    }
}

void IdMap::append(std::size_t n, const std::int64_t* ids) {
    // An empty add returns before the mode is chosen, so the next one can still go either way.
    if (n == 0) return;
    if (mode_ == IdMode::unset) mode_ = ids != nullptr ? IdMode::caller : IdMode::assigned;
    if (ids != nullptr) ids_.insert(ids_.end(), ids, ids + n);
    next_ += n;
}

std::int64_t IdMap::sequence_of(std::size_t row) const {
    // removed_[i] - i kept sequence numbers lie below removed_[i]; that count
    // never falls as i grows, so the removed numbers at or below row's
    // sequence number are the first j with removed_[i] - i <= row.
    std::size_t lo = 0, hi = removed_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<std::size_t>(removed_[mid]) - mid <= row) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // lo is the number of removed sequence numbers to step over. With removed_ {1, 3}, row 1 ends
    // at lo = 1 and gives 2, row 2 ends at lo = 2 and gives 4.
    return static_cast<std::int64_t>(row + lo);
}

std::size_t IdMap::row_of_sequence(std::int64_t s) const {
    if (s < 0 || static_cast<std::uint64_t>(s) >= next_) return kNone;
    const auto it = std::lower_bound(removed_.begin(), removed_.end(), s);
    if (it != removed_.end() && *it == s) return kNone;
    // The inverse of sequence_of: subtract the removed numbers below s. With removed_ {1, 3}, s =
    // 4 is row 2.
    return static_cast<std::size_t>(s) - static_cast<std::size_t>(it - removed_.begin());
}

std::vector<std::size_t> IdMap::rows_in(const IdSet& set) const {
    std::vector<std::size_t> rows;
    if (mode_ == IdMode::caller) {
        // Caller ids are in no known order, so this scans every row; the other branch costs one
        // binary search per wanted id.
        rows = set.positions_in(ids_.data(), ids_.size());
    } else {
        // Ascending ids give ascending rows.
        for (const std::int64_t id : set.ids()) {
            const std::size_t r = row_of_sequence(id);
            if (r != kNone) rows.push_back(r);
        }
    }
    return rows;
}

void IdMap::remove_rows(std::span<const std::size_t> rows) {
    if (rows.empty()) return;
    std::vector<std::int64_t> gone(rows.size());
    // The numbers are worked out before removed_ changes, since sequence_of reads it. Ascending
    // rows give ascending numbers, which the merge needs, and a live row's number is not in
    // removed_ yet, so no duplicate arises.
    for (std::size_t i = 0; i < rows.size(); ++i) gone[i] = sequence_of(rows[i]);
    std::vector<std::int64_t> merged(removed_.size() + gone.size());
    std::merge(removed_.begin(), removed_.end(), gone.begin(), gone.end(), merged.begin());
    if (mode_ == IdMode::caller) erase_rows(ids_, rows);
    removed_ = std::move(merged);
}

void IdMap::write(std::ostream& out) const {
    write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(mode_));
    write_pod<std::uint64_t>(out, next_);
    write_vec(out, removed_);
    if (mode_ == IdMode::caller) write_vec(out, ids_);
}

IdMap IdMap::read(std::istream& in, std::size_t rows) {
    IdMap map;
    const auto mode = read_pod<std::uint8_t>(in);
    if (mode != static_cast<std::uint8_t>(IdMode::assigned) &&
        mode != static_cast<std::uint8_t>(IdMode::caller)) {
        throw std::runtime_error("corrupt file: invalid id mode");
    }
    map.mode_ = static_cast<IdMode>(mode);
    map.next_ = read_pod<std::uint64_t>(in);
    // A map is written once a row was added: its mode is set and the next
    // sequence number past 0.
    if (map.next_ == 0 || map.next_ < rows ||
        map.next_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error("corrupt file: invalid id count");
    }
    // The check above rules out next_ < rows, which would wrap this subtraction. Numbers handed
    // out less rows left is the count removed: 10 and 7 make 3.
    map.removed_ = read_vec<std::int64_t>(in, static_cast<std::size_t>(map.next_ - rows));
    if (map.removed_.size() != map.next_ - rows) throw std::runtime_error("corrupt file: invalid id count");
    for (std::size_t i = 0; i < map.removed_.size(); ++i) {
        const std::int64_t s = map.removed_[i];
        // Strictly ascending also excludes duplicates, which would make the searches count one
        // removed row twice.
        if (s < 0 || static_cast<std::uint64_t>(s) >= map.next_ || (i > 0 && s <= map.removed_[i - 1])) {
            throw std::runtime_error("corrupt file: invalid removed id");
        }
    }
    if (map.mode_ == IdMode::caller) {
        map.ids_ = read_vec<std::int64_t>(in, rows);
        if (map.ids_.size() != rows) throw std::runtime_error("corrupt file: invalid id count");
        for (const std::int64_t id : map.ids_) {
            if (id < 0) throw std::runtime_error("corrupt file: negative id");
        }
    }
    return map;
}

IdMap IdMap::dense(std::size_t rows) {
    IdMap map;
    // With no rows the mode stays open, so the first append can still choose it.
    map.mode_ = rows > 0 ? IdMode::assigned : IdMode::unset;
    map.next_ = rows;
    return map;
}

std::size_t IdSetLayout::longest_run(const IdSet& set) {
    const std::vector<std::int64_t>& table = set.table_;
    // At most half full: start after an empty slot, so that no run is cut
    // where the table wraps around.
    const auto empty = std::find(table.begin(), table.end(), -1);
    if (empty == table.end()) return table.size();
    const std::size_t start = static_cast<std::size_t>(empty - table.begin());
    std::size_t longest = 0, run = 0;
    // Steps 1 to size visit each slot once and finish on the empty start slot. The mask wraps the
    // index, so in a table of 8 the occupied slots 7 and 0 form one run of 2.
    for (std::size_t i = 1; i <= table.size(); ++i) {
        if (table[(start + i) & set.table_mask_] >= 0) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    return longest;
}

std::size_t IdSetLayout::filter_bits(const IdSet& set) {
    std::size_t count = 0;
    for (const std::uint64_t word : set.bits_) count += static_cast<std::size_t>(std::popcount(word));
    return count;
}

std::vector<std::size_t> IdFinder::places() const {
    std::vector<std::size_t> places;
    places.reserve(wanted_.size());
    for (const std::int64_t id : wanted_) {
        const auto it = first_.find(id);
        if (it == first_.end()) throw std::out_of_range("unknown id");
        places.push_back(it->second);
    }
    return places;
}

std::vector<std::size_t> rows_with_ids(const IdMap* map, std::size_t count, const IdSet& set) {
    if (map != nullptr) return map->rows_in(set);
    std::vector<std::size_t> rows;
    for (const std::int64_t id : set.ids()) {
        if (id >= 0 && static_cast<std::uint64_t>(id) < count) rows.push_back(static_cast<std::size_t>(id));
    }
    return rows;
}

std::vector<float> reconstruct_rows(const IdMap* map, std::size_t count, const float* data,
                                    std::size_t dim, std::span<const std::int64_t> ids) {
    IdFinder finder(ids);
    // Only matching rows are offered, lowest first, so of several rows with one id the lowest is
    // returned.
    for (const std::size_t row : rows_with_ids(map, count, finder.wanted())) {
        finder.offer(map != nullptr ? map->id_of(row) : static_cast<std::int64_t>(row), row);
    }
    std::vector<float> out;
    out.reserve(ids.size() * dim);
    for (const std::size_t row : finder.places()) out.insert(out.end(), data + row * dim, data + (row + 1) * dim);
    return out;
}

}  // namespace tessel::detail
