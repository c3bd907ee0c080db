// PQDistance and IVFIndex.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nanobind/stl/optional.h>  // the optional training seed

#include "common.hpp"
#include "tessel/ivf_index.hpp"

namespace lumo {

// Registers PQDistance and IVFIndex, whose base Index must be registered beforehand by bind_flat.
// Methods that change the index (train, enable_pq and the two property setters) take an exclusive
// claim, and list_sizes, which walks the posting lists, takes a shared one. The plain getters take
// none.
void bind_ivf(nb::module_& m) {
    using namespace nb::literals;
    using tessel::IVFIndex;
    using tessel::PQDistance;

    nb::enum_<PQDistance>(m, "PQDistance")
        .value("ADC", PQDistance::ADC)
        .value("SDC", PQDistance::SDC);

    nb::class_<IVFIndex, tessel::Index> cls(
        m, "IVFIndex",
        "Inverted-file search: k-means cells, one posting list per cell of raw vectors or PQ "
        "codes of residuals, nprobe lists scanned per query");
    cls.def(
        "__init__",
        [](IVFIndex* self, std::size_t dim, std::size_t nlist, std::size_t nprobe,
           const MetricArg& metric) {
            // Builds the index in the raw storage nanobind supplies; metric.resolve() runs first,
            // so an exception from it leaves nothing constructed.
            new (self) IVFIndex(dim, nlist, nprobe, metric.resolve());
        },
        "dim"_a, "nlist"_a, "nprobe"_a = 10, nb::kw_only(), "metric"_a.sig("Metric.L2") = MetricArg{},
        "Construct IVFIndex with vector dimension, number of coarse clusters, and search "
        "breadth");
    cls.def(
        "train",
        [](IVFIndex& self, const Matrix& data, std::size_t max_iters,
           std::optional<std::uint32_t> seed) {
            // The library receives a flat span and a row count, never the column count. With dim
            // 8, a 6 x 4 array would arrive as 6 rows but hold 24 floats instead of 48, so the
            // width is compared here, before the claim.
            if (data.shape(1) != self.dim()) {
                throw std::invalid_argument(
                    "training vector dimension does not match index dimension");
            }
            const Claim claim(self, Access::exclusive);
            self.train(as_span(data), data.shape(0), max_iters, seed);
        },
        "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
        "Run k-means over sample vectors to compute coarse centroids");
    cls.def(
        "enable_pq",
        [](IVFIndex& self, std::size_t num_subspaces, std::size_t centroids_per_subspace) {
            // Exclusive because this changes how the index stores its vectors, which no running
            // query may see half done.
            const Claim claim(self, Access::exclusive);
            self.enable_pq(num_subspaces, centroids_per_subspace);
        },
        "num_subspaces"_a, "centroids_per_subspace"_a = 256,
            "Enable PQ compression of residuals. Call before train()/add().");
    cls.def_prop_rw(
        "nprobe", [](const IVFIndex& self) { return self.nprobe(); },
        [](IVFIndex& self, std::size_t value) {
            // A batch query holds its shared claim from start to end, so nprobe cannot change
            // between two of its rows.
            const Claim claim(self, Access::exclusive);
            self.set_nprobe(value);
        },
        "Number of clusters scanned per query; can be changed after training");
    cls.def_prop_rw(
        "pq_distance", [](const IVFIndex& self) { return self.pq_distance(); },
        [](IVFIndex& self, PQDistance value) {
            // Claimed like nprobe: the scoring mode stays the same for the whole of a running
            // query.
            const Claim claim(self, Access::exclusive);
            self.set_pq_distance(value);
        },
        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or "
        "PQDistance.SDC");
    def_index_methods(cls);
    cls.def_prop_ro("nlist", &IVFIndex::nlist, "Number of coarse clusters (posting lists)");
    cls.def_prop_ro("is_trained", &IVFIndex::is_trained, "Whether train() has run");
    cls.def(
        "list_sizes",
        [](const IVFIndex& self) {
            // Held across the loop, so all the sizes describe the same state of the index rather
            // than a mix from before and after an add.
            const Claim claim(self, Access::shared);
            std::vector<std::int64_t> sizes(self.nlist(), 0);
            for (std::size_t c = 0; c < self.nlist(); ++c) {
                // A cell without a list gives a null pointer and keeps the 0 it was filled with:
                // with nlist 4 and lists only for cells 0 and 2, of 5 and 2 vectors, the result is
                // [5, 0, 2, 0].
                if (const tessel::InvertedList* list = self.list(c)) {
                    sizes[c] = static_cast<std::int64_t>(list->size());
                }
            }
            // The shape is taken from nlist() because sizes is being moved from in the same call.
            return to_numpy(std::move(sizes), {self.nlist()});
        },
        "Number of vectors in each posting list, an int64 array of length nlist");
}

}  // namespace lumo
