// The interface every index implements, and the hit record of a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace tessel {

// One k-NN hit: the stored vector's id and its squared L2 distance to the query.
struct Neighbor {
    std::int64_t id;
    float distance;
};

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

protected:
    Index() = default;
    Index(const Index&) = default;
    Index& operator=(const Index&) = default;
};

}  // namespace tessel
