// Index and FlatIndex, and the index methods shared by every index class.
#include <limits>
#include <new>

#include "common.hpp"
#include "tessel/flat_index.hpp"

namespace lumo {

void index_add(tessel::Index& self, const Matrix& data) {
    if (data.shape(1) != self.dim()) {
        throw std::invalid_argument("vector dimension does not match index dimension");
    }
    self.add_batch(as_span(data), data.shape(0));
}

Hits index_query(const tessel::Index& self, const Vector& query, std::size_t k) {
    if (query.shape(0) != self.dim()) {
        throw std::invalid_argument("query dimension does not match index dimension");
    }
    const std::vector<tessel::Neighbor> hits = self.query(as_span(query), k);
    std::vector<std::int64_t> ids(hits.size());
    std::vector<float> distances(hits.size());
    for (std::size_t j = 0; j < hits.size(); ++j) {
        ids[j] = hits[j].id;
        distances[j] = hits[j].distance;
    }
    const std::size_t n = hits.size();
    return {to_numpy(std::move(ids), {n}), to_numpy(std::move(distances), {n})};
}

Hits index_batch_query(const tessel::Index& self, const Matrix& query, std::size_t k) {
    if (query.shape(1) != self.dim()) {
        throw std::invalid_argument("query dimension does not match index dimension");
    }
    const std::size_t rows = query.shape(0);
    // rows * k must not wrap before the vectors see it; checked before any
    // query runs, so an impossible result costs nothing.
    if (k != 0 && rows > std::numeric_limits<std::size_t>::max() / k) {
        throw std::length_error("batch_query result is too large");
    }
    const auto results = self.query_batch(as_span(query), rows, k);
    std::vector<std::int64_t> ids(rows * k, -1);
    std::vector<float> distances(rows * k, std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < rows; ++i) {
        const auto& hits = results[i];
        for (std::size_t j = 0; j < hits.size() && j < k; ++j) {
            ids[i * k + j] = hits[j].id;
            distances[i * k + j] = hits[j].distance;
        }
    }
    return {to_numpy(std::move(ids), {rows, k}), to_numpy(std::move(distances), {rows, k})};
}

void bind_flat(nb::module_& m) {
    using namespace nb::literals;
    // The common base: no constructor; save is registered on it by bind_io.
    nb::class_<tessel::Index>(m, "Index");

    auto flat = nb::class_<tessel::FlatIndex, tessel::Index>(m, "FlatIndex");
    flat.def(
        "__init__",
        [](tessel::FlatIndex* self, std::size_t dim) { new (self) tessel::FlatIndex(dim, 1024); },
        "dim"_a, "Construct FlatIndex with vector dimension");
    def_index_methods(flat);
}

}  // namespace lumo
