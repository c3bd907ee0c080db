// Index and FlatIndex, and the index methods shared by every index class.
#include <algorithm>
#include <fstream>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include <nanobind/stl/string.h>

#include "common.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace lumo {

using namespace nb::literals;

// Values beyond int64 cannot be ids of this library ("ids must be >= 0").
// numpy.require copies an array that is not aligned (see Floats).
std::vector<std::int64_t> to_ids(nb::handle obj) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(obj);
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) throw std::invalid_argument("ids must be a 1-D array");
    const std::size_t n = nb::cast<std::size_t>(arr.attr("size"));
    if (n == 0) return {};
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u") throw nb::type_error("ids must be integers");
    std::vector<std::int64_t> ids(n);
    if (kind == "u") {
        nb::object wide = np.attr("require")(arr, np.attr("uint64"), "CA");
        const auto view = nb::cast<nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig>>(wide);
        for (std::size_t i = 0; i < n; ++i) {
            if (view.data()[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::invalid_argument("ids must be >= 0");
            }
            ids[i] = static_cast<std::int64_t>(view.data()[i]);
        }
        return ids;
    }
    nb::object wide = np.attr("require")(arr, np.attr("int64"), "CA");
    const auto view = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig>>(wide);
    std::copy(view.data(), view.data() + n, ids.begin());
    return ids;
}

namespace {

Hits to_hits(const std::vector<tessel::Neighbor>& hits) {
    std::vector<std::int64_t> ids(hits.size());
    std::vector<float> distances(hits.size());
    for (std::size_t j = 0; j < hits.size(); ++j) {
        ids[j] = hits[j].id;
        distances[j] = hits[j].distance;
    }
    const std::size_t n = hits.size();
    return {to_numpy(std::move(ids), {n}), to_numpy(std::move(distances), {n})};
}

Hits to_padded_hits(const std::vector<std::vector<tessel::Neighbor>>& results, std::size_t rows,
                    std::size_t k) {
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

void check_add_shape(const tessel::Index& self, const Matrix& data) {
    if (data.shape(1) != self.dim()) {
        throw std::invalid_argument("vector dimension does not match index dimension");
    }
}

void check_query_length(const tessel::Index& self, std::size_t length) {
    if (length != self.dim()) {
        throw std::invalid_argument("query dimension does not match index dimension");
    }
}

// Bytes of memory the system reports as available (MemAvailable), or
// unlimited when it reports none.
std::size_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib > std::numeric_limits<std::size_t>::max() / 1024 ? std::numeric_limits<std::size_t>::max()
                                                                       : kib * 1024;
        }
    }
    return std::numeric_limits<std::size_t>::max();
}

// rows * k must not wrap before the vectors see it; checked before any query
// runs, so an impossible result costs nothing.
void check_batch_size(std::size_t rows, std::size_t k) {
    if (k != 0 && rows > std::numeric_limits<std::size_t>::max() / k) {
        throw std::length_error("batch_query result is too large");
    }
}

// The padded result (an int64 id and a float32 distance per slot) must fit
// in the memory the system has free, beside the hits it is made from and a
// sixteenth of it for everything else: a larger result would have the
// process killed by the kernel rather than fail. Checked once the queries
// have answered, before the arrays exist; a slot count no array can hold
// is left to the arrays' own length error.
void check_result_fits(std::size_t rows, std::size_t k,
                       const std::vector<std::vector<tessel::Neighbor>>& results) {
    // An empty result still has a row stride of 8k bytes, which must be an
    // int64 (a row or more fails as the vector of hits is sized).
    if (rows == 0 && k > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / 8) {
        throw std::length_error("batch_query result is too large");
    }
    const std::size_t slots = rows * k;
    if (slots > std::vector<std::int64_t>().max_size()) return;
    std::size_t hits = 0;
    for (const auto& r : results) hits += r.size();
    const long double need = static_cast<long double>(slots) * 12.0L + static_cast<long double>(hits) * 16.0L;
    // Small results are not worth reading the system's figures for.
    constexpr long double kAlwaysFits = 64.0L * 1024 * 1024;
    if (need > kAlwaysFits && need > static_cast<long double>(available_memory()) * 15.0L / 16.0L) {
        PyErr_SetString(PyExc_MemoryError, "batch_query result does not fit in the available memory");
        throw nb::python_error();
    }
}

}  // namespace

void index_add(tessel::Index& self, const Matrix& data, nb::handle ids) {
    check_add_shape(self, data);
    if (ids.is_none()) {
        const Claim claim(self, Access::exclusive);
        self.add_batch(as_span(data), data.shape(0));
        return;
    }
    const std::vector<std::int64_t> values = to_ids(ids);
    const Claim claim(self, Access::exclusive);
    self.add_with_ids(as_span(data), data.shape(0), values);
}

std::size_t index_remove(tessel::Index& self, nb::handle ids) {
    const tessel::IdSet set(to_ids(ids));
    const Claim claim(self, Access::exclusive);
    return self.remove(set);
}

// The ids are converted (which may run Python code) before the claim.
Hits index_query(const tessel::Index& self, const Vector& query, std::size_t k, nb::handle allowed) {
    check_query_length(self, query.shape(0));
    std::vector<tessel::Neighbor> hits;
    if (allowed.is_none()) {
        const Claim claim(self, Access::shared);
        hits = self.query(as_span(query), k);
    } else {
        const tessel::IdSet set(to_ids(allowed));
        const Claim claim(self, Access::shared);
        hits = self.query_allowed(as_span(query), k, set);
    }
    return to_hits(hits);
}

Hits index_batch_query(const tessel::Index& self, const Matrix& query, std::size_t k,
                       nb::handle allowed) {
    check_query_length(self, query.shape(1));
    const std::size_t rows = query.shape(0);
    check_batch_size(rows, k);
    std::vector<std::vector<tessel::Neighbor>> results;
    if (allowed.is_none()) {
        const Claim claim(self, Access::shared);
        results = self.query_batch(as_span(query), rows, k);
    } else {
        const tessel::IdSet set(to_ids(allowed));
        const Claim claim(self, Access::shared);
        results = self.query_batch_allowed(as_span(query), rows, k, set);
    }
    check_result_fits(rows, k, results);
    return to_padded_hits(results, rows, k);
}

std::string describe(const tessel::Index& index) {
    std::string settings;
    std::string name = "Index";
    if (const auto* ivf = dynamic_cast<const tessel::IVFIndex*>(&index)) {
        name = "IVFIndex";
        settings = ", nlist=" + std::to_string(ivf->nlist()) + ", nprobe=" + std::to_string(ivf->nprobe());
        if (const tessel::PQCodebook* pq = ivf->pq()) {
            settings += ", pq=" + std::to_string(pq->num_subspaces()) + "x" +
                        std::to_string(pq->centroids_per_subspace()) +
                        (ivf->pq_distance() == tessel::PQDistance::ADC ? " ADC" : " SDC");
        }
        settings += ivf->is_trained() ? ", trained" : ", untrained";
    } else if (const auto* refine = dynamic_cast<const tessel::RefineIndex*>(&index)) {
        return "RefineIndex(k_factor=" + std::to_string(refine->k_factor()) +
               ", size=" + std::to_string(refine->size()) + ", base=" + describe(refine->base()) + ")";
    } else if (const auto* hnsw = dynamic_cast<const tessel::HNSWIndex*>(&index)) {
        name = "HNSWIndex";
        settings = ", M=" + std::to_string(hnsw->M()) + ", ef_construction=" +
                   std::to_string(hnsw->ef_construction()) + ", ef_search=" + std::to_string(hnsw->ef_search());
    } else if (dynamic_cast<const tessel::FlatIndex*>(&index) != nullptr) {
        name = "FlatIndex";
    }
    const tessel::Metric metric = index.metric();
    const std::string metric_text = metric == tessel::Metric::L2   ? ""
                                    : metric == tessel::Metric::IP ? ", metric=IP"
                                                                   : ", metric=Cosine";
    return name + "(dim=" + std::to_string(index.dim()) + settings + metric_text +
           ", size=" + std::to_string(index.size()) + ")";
}

void bind_flat(nb::module_& m) {
    using namespace nb::literals;
    nb::enum_<tessel::Metric>(m, "Metric",
                              "How an index measures distance; smaller is closer. L2: squared "
                              "Euclidean distance. IP: 1 - <q, x>. Cosine: 1 - cos(q, x).")
        .value("L2", tessel::Metric::L2)
        .value("IP", tessel::Metric::IP)
        .value("Cosine", tessel::Metric::Cosine);

    // The common base: no constructor; save is registered on it by bind_io.
    nb::class_<tessel::Index>(m, "Index",
                              "The base of every index class: FlatIndex, IVFIndex and RefineIndex")
        .def_prop_ro("metric", &tessel::Index::metric,
                     "The index's Metric (a RefineIndex re-ranks with its base's)")
        .def("__len__", [](const tessel::Index& self) { return self.size(); })
        .def("__repr__", &describe)
        .def(
            "reconstruct",
            [](const tessel::Index& self, nb::handle ids) {
                const std::vector<std::int64_t> wanted = to_ids(ids);
                std::vector<float> rows;
                try {
                    const Claim claim(self, Access::shared);
                    rows = self.reconstruct(wanted);
                } catch (const std::out_of_range& e) {
                    throw nb::key_error(e.what());
                }
                return to_numpy(std::move(rows), {wanted.size(), self.dim()});
            },
            "ids"_a,
            "The stored vectors of the given ids as an (n, dim) float32 array (unit length under "
            "Cosine; for PQ codes the decoded approximation); KeyError for an id not stored");

    auto flat = nb::class_<tessel::FlatIndex, tessel::Index>(
        m, "FlatIndex", "Exact search: every vector kept as float32, every query scans them all");

    flat.def(
        "__init__",
        [](tessel::FlatIndex* self, std::size_t dim, const MetricArg& metric) {
            new (self) tessel::FlatIndex(dim, metric.resolve(), 1024);
        },
        "dim"_a, nb::kw_only(), "metric"_a.sig("Metric.L2") = MetricArg{},
        "Construct FlatIndex with vector dimension");
    def_index_methods(flat);
}

}  // namespace lumo
