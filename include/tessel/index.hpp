// The interface every index implements, and the hit record of a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "tessel/call_state.hpp"

namespace tessel {

// One k-NN hit: the stored vector's id and its distance to the query by the
// index's metric.
struct Neighbor {
    std::int64_t id;
    float distance;
};

namespace detail {

// The key of every hash of vector ids, drawn once per process from
// std::random_device: without it, ids cannot be chosen to collide. Results
// never depend on it, only where ids sit in a table.
std::uint64_t id_hash_key();

// A 64-bit mix of id under key (the SplitMix64 finaliser of id ^ key): every
// bit of the id reaches every bit of the result, so ids that differ only in
// some bits, high or low, still spread over a table.
inline std::uint64_t mix_id(std::uint64_t id, std::uint64_t key) {
    std::uint64_t z = id ^ key;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A cheaper keyed hash to 32 bits for a filter in front of a table: the
// halves of id ^ key, the high one multiplied into the low one (a plain sum
// or xor of the halves loses bits of ids whose halves move together), an
// xor-shift (without it the two multiplies are one linear map), then
// Fibonacci hashing. Ids made to collide here only fall through to the
// table, whose slots come from mix_id.
inline std::uint32_t filter_hash(std::uint64_t id, std::uint64_t key) {
    const std::uint64_t z = id ^ key;
    std::uint32_t t = static_cast<std::uint32_t>(z) + static_cast<std::uint32_t>(z >> 32) * 0x85EBCA77u;
    t ^= t >> 16;
    return t * 0x9E3779B1u;
}

struct IdSetLayout;

}  // namespace detail

// A set of vector ids, as a query's filter or a removal's list: built once
// from ids in any order (repeats count once; negative ids, which no vector
// has, are left out), then asked many times. Most ids outside the set stop
// at one bit of a filter (filter_hash); the rest at an open-addressed table
// (mix_id), both keyed by id_hash_key.
class IdSet {
public:
    IdSet() = default;
    explicit IdSet(std::span<const std::int64_t> ids);

    bool contains(std::int64_t id) const {
        if (sorted_.empty() || id < 0) return false;
        const std::uint32_t b = detail::filter_hash(static_cast<std::uint64_t>(id), key_) >> bit_shift_;
        if (((bits_[b >> 6] >> (b & 63)) & 1u) == 0) return false;
        return in_table(id, detail::mix_id(static_cast<std::uint64_t>(id), key_));
    }
    // The positions i < n, ascending, of the ids[i] in the set.
    std::vector<std::size_t> positions_in(const std::int64_t* ids, std::size_t n) const;
    std::vector<std::size_t> positions_in(const std::uint32_t* ids, std::size_t n) const;
    // The ids, ascending and distinct.
    const std::vector<std::int64_t>& ids() const { return sorted_; }
    std::size_t size() const { return sorted_.size(); }
    bool empty() const { return sorted_.empty(); }

private:
    friend struct detail::IdSetLayout;

    // Whether id (>= 0), of mix_id h, is in the table.
    bool in_table(std::int64_t id, std::uint64_t h) const {
        for (std::size_t slot = h >> table_shift_;; slot = (slot + 1) & table_mask_) {
            const std::int64_t held = table_[slot];
            if (held == id) return true;
            if (held < 0) return false;
        }
    }
    template <class Id>
    std::vector<std::size_t> find_positions(const Id* ids, std::size_t n) const;

    // Bits come from the top of filter_hash(id, key_), the same in the
    // vector form of positions_in; slots from the top of mix_id(id, key_).
    std::vector<std::int64_t> sorted_;
    std::vector<std::uint64_t> bits_;  // about 64 bits per id
    std::vector<std::int64_t> table_;  // at most half full; -1 marks an empty slot
    std::uint64_t key_ = 0;
    unsigned bit_shift_ = 31;
    unsigned table_shift_ = 63;
    std::size_t table_mask_ = 0;
};

// Whether an index assigns its own ids (from 0 in insertion order, never
// reusing a removed one) or carries the caller's; the first add with rows
// decides.
enum class IdMode : std::uint8_t { unset = 0, assigned = 1, caller = 2 };

// How an index measures distance; smaller is always closer. L2: squared
// Euclidean distance. IP: 1 - <q, x>. Cosine: 1 - cos(q, x), the index
// keeping its vectors at unit length and normalising every query; a vector
// of norm below kCosineTinyNorm is kept as it is, at distance 1 from all.
enum class Metric : std::uint8_t { L2 = 0, IP = 1, Cosine = 2 };
inline constexpr double kCosineTinyNorm = 1e-10;


// Abstract index. Spans are never length-checked here: every vector read is
// exactly dim() floats from the start of its span, and callers size them.
class Index {
public:
    virtual ~Index() = default;

    virtual void add(std::span<const float> vector) = 0;
    // Default: add() once per row, in row order, on the calling thread. Not
    // transactional: rows before a failing one stay added.
    virtual void add_batch(std::span<const float> data, std::size_t n);
    // At most k hits, ascending by (distance, id), never padded.
    virtual std::vector<Neighbor> query(std::span<const float> vector, std::size_t k) const = 0;
    // Default: query() for every row on the worker threads of parallel_for.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries,
                                                           std::size_t n,
                                                           std::size_t k) const;
    // Writes the complete file image, header included; errors show in the stream.
    virtual void save(std::ostream& out) const = 0;
    virtual std::size_t size() const = 0;
    virtual std::size_t dim() const = 0;

    // ---- The caller's ids, removal and filtered search. An index that
    // carries the caller's ids refuses add and add_batch ("ids are required:
    // this index carries the caller's ids"); one that assigns its own refuses
    // add_with_ids ("this index assigns its own ids"). The defaults here
    // support none of it.

    // Adds n rows with the caller's ids, one per row, each >= 0; the same id
    // may be added more than once. Either every row is added or none.
    virtual void add_with_ids(std::span<const float> data, std::size_t n,
                              std::span<const std::int64_t> ids);
    // Removes every stored vector whose id is in ids; returns how many.
    virtual std::size_t remove(const IdSet& ids);
    // query() among the stored vectors whose id is in allowed only.
    virtual std::vector<Neighbor> query_allowed(std::span<const float> vector, std::size_t k,
                                                const IdSet& allowed) const;
    // Default: query_allowed() for every row on the worker threads.
    virtual std::vector<std::vector<Neighbor>> query_batch_allowed(std::span<const float> queries,
                                                                   std::size_t n, std::size_t k,
                                                                   const IdSet& allowed) const;
    // The stored vector of each id, one row of dim() floats after another:
    // as stored (unit length under Cosine), or for PQ codes their centroid
    // plus the decoded residual, an approximation. Of an id stored twice,
    // the copy stored first. std::out_of_range "unknown id" when an id is not
    // stored; the default supports nothing.
    virtual std::vector<float> reconstruct(std::span<const std::int64_t> ids) const;
    virtual IdMode id_mode() const { return IdMode::assigned; }
    virtual Metric metric() const { return Metric::L2; }
    // Advances with every operation that changes the stored vectors.
    virtual std::uint64_t changes() const { return 0; }

    // The calls running on this index, for callers that refuse conflicting ones.
    detail::CallState& calls() const { return calls_; }

protected:
    Index() = default;
    Index(const Index&) = default;
    Index& operator=(const Index&) = default;

private:
    mutable detail::CallState calls_;
};

}  // namespace tessel
