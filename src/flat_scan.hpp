// The scans of a flat index: stored rows against one query or a batch, each
// pair by the metric's kernel, the best k kept by (distance, key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/index.hpp"

namespace tessel::detail {

// The rows a scan reads and how it reports them. Scan row r is stored at
// data + row * dim, row being r or, when pick is given, pick[r] (ascending).
// A hit's id is the caller's id keys[row] when keys is given, else the
// stored row itself. Stored rows ascend as they are offered, so ties at the
// k-th distance keep the lower rows; the caller's ids need not ascend, so
// there a tie may still enter by a lower id.
struct FlatRows {
    const float* data;
    std::size_t dim;
    std::size_t count;
    const std::size_t* pick;
    const std::int64_t* keys;
    Metric metric;  // Cosine rows and queries are unit length already
};

// The k best rows for one query.
std::vector<Neighbor> flat_query(const FlatRows& rows, const float* query, std::size_t k);
// The same for n queries, bit for bit: blocks of queries against blocks of
// rows on the worker threads, in register tiles that stop early once no row
// of theirs can enter.
std::vector<std::vector<Neighbor>> flat_query_batch(const FlatRows& rows, const float* queries,
                                                    std::size_t n, std::size_t k);

}  // namespace tessel::detail
