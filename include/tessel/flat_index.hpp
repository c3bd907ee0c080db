// Exact search: every vector kept verbatim, every query scans them all.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

class FlatIndex : public Index {
public:
    // Reserves room for capacity vectors; "dim must be >= 1".
    explicit FlatIndex(std::size_t dim, std::size_t capacity = 1024);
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

    // Reads the kind-1 body that follows the file header.
    static std::unique_ptr<FlatIndex> load_body(std::istream& in);

    // Row-major stored vectors; row i is id i.
    const std::vector<float>& data() const { return data_; }

private:
    std::size_t dim_;
    std::size_t size_;
    std::vector<float> data_;
};

}  // namespace tessel
