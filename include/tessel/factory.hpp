// Builds a flat, IVF or HNSW index from plain settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tessel/index.hpp"

namespace tessel {

enum class IndexType : std::int32_t { Flat = 0, IVF = 1, HNSW = 2 };

struct IndexOptions {
    std::size_t capacity = 1024;     // Flat: vectors reserved up front
    std::size_t nlist = 100;         // IVF: coarse clusters
    std::size_t nprobe = 10;         // IVF: lists scanned per query
    std::size_t pq_subspaces = 0;    // IVF: 0 keeps raw vectors
    std::size_t pq_centroids = 256;  // IVF: centroids per subspace with PQ
    Metric metric = Metric::L2;      // how the index measures distance
    std::size_t hnsw_m = 16;             // HNSW: links per node and level (2M on level 0)
    std::size_t ef_construction = 200;   // HNSW: beam width while inserting
    std::size_t ef_search = 64;          // HNSW: beam width of a query
    std::optional<std::uint64_t> seed;   // HNSW: level draws; none draws one
};

// "unknown IndexType" for any other type; constructor and enable_pq errors
// propagate and nothing is returned.
std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options);

}  // namespace tessel
