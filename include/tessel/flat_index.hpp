// Exact search: every vector kept verbatim, every query scans them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

namespace detail {
class IdMap;
struct FlatRows;
}

class FlatIndex : public Index {
public:
    // Reserves room for capacity vectors; "dim must be >= 1".
    explicit FlatIndex(std::size_t dim, std::size_t capacity = 1024);
    // The same, measuring by metric.
    FlatIndex(std::size_t dim, Metric metric, std::size_t capacity = 1024);
    FlatIndex(const FlatIndex& other);
    FlatIndex(FlatIndex&& other) noexcept;
    FlatIndex& operator=(const FlatIndex& other);
    FlatIndex& operator=(FlatIndex&& other) noexcept;
    ~FlatIndex() override;

    void add(std::span<const float> vector) override;
    // All n rows or, when they cannot be stored, none.
    void add_batch(std::span<const float> data, std::size_t n) override;
    std::vector<Neighbor> query(std::span<const float> vector, std::size_t k) const override;
    // The same hits as query() for every row, computed for blocks of queries
    // against blocks of rows on the worker threads of parallel_for.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k) const override;
    void save(std::ostream& out) const override;
    std::size_t size() const override { return size_; }
    std::size_t dim() const override { return dim_; }

    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    // Compacts the rows that remain, in their order.
    std::size_t remove(const IdSet& ids) override;
    // Exactly the k nearest allowed vectors.
    std::vector<Neighbor> query_allowed(std::span<const float> vector, std::size_t k,
                                        const IdSet& allowed) const override;
    std::vector<std::vector<Neighbor>> query_batch_allowed(std::span<const float> queries,
                                                           std::size_t n, std::size_t k,
                                                           const IdSet& allowed) const override;
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    IdMode id_mode() const override;
    Metric metric() const override { return metric_; }
    std::uint64_t changes() const override { return changes_; }

    // Reads the kind-1 body that follows the file header.
    static std::unique_ptr<FlatIndex> load_body(std::istream& in);
    // The same for a header of the given format version.
    static std::unique_ptr<FlatIndex> load_body(std::istream& in, std::uint32_t version);

    // Row-major stored vectors in insertion order (unit length for Cosine),
    // removed rows compacted away; row i has id i until the first removal or
    // the caller's ids.
    const std::vector<float>& data() const { return data_; }
    // The id of a stored row.
    std::int64_t id_of_row(std::size_t row) const;
    // Rows ever added, removed ones included: the id an add without ids
    // gives the next vector.
    std::uint64_t next_id() const;

private:
    // Appends n rows (copied out first if they alias the index's own); all
    // or none.
    void append_rows(const float* rows, std::size_t n);
    // The caller's id of every row, or null.
    const std::int64_t* caller_ids() const;
    // The rows whose id is in ids, ascending.
    std::vector<std::size_t> rows_in(const IdSet& ids) const;
    // What a scan reads: every row, or the picked rows only.
    detail::FlatRows scanned_rows(const std::vector<std::size_t>* pick) const;
    // Hits ranked by row with each row replaced by its id; rows and the ids
    // assigned to them ascend together, so the order stands.
    std::vector<Neighbor> with_ids(std::vector<Neighbor> hits) const;

    std::size_t dim_;
    std::size_t size_;
    Metric metric_ = Metric::L2;
    std::vector<float> data_;
    // Null while row i has id i: the ids after a removal or the caller's.
    std::unique_ptr<detail::IdMap> ids_;
    std::uint64_t changes_ = 0;
};

}  // namespace tessel
