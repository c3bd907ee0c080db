// HNSWIndex.
#include <cstdint>
#include <new>
#include <optional>

#include <nanobind/stl/optional.h>  // the optional seed

#include "common.hpp"
#include "tessel/hnsw_index.hpp"

namespace lumo {

// Registers HNSWIndex as a subclass of Index, so save, to_bytes, reconstruct and the repr come
// from the base. Index must already be registered, which is why module setup calls bind_flat
// first.
void bind_hnsw(nb::module_& m) {
    using namespace nb::literals;
    using tessel::HNSWIndex;

    nb::class_<HNSWIndex, tessel::Index> cls(
        m, "HNSWIndex",
        "Graph search: a hierarchical navigable small world graph of float32 vectors; a query "
        "descends greedily through the upper levels and searches the bottom level with a beam of "
        "ef_search nodes");
    cls.def(
        "__init__",
        [](HNSWIndex* self, std::size_t dim, std::size_t M, std::size_t ef_construction,
           std::size_t ef_search, const MetricArg& metric, std::optional<std::uint64_t> seed) {
            // nanobind passes __init__ storage that holds no object yet, so the index is built in
            // place. The metric may be given by position here, while FlatIndex and IVFIndex take
            // it by keyword only.
            new (self) HNSWIndex(dim, M, ef_construction, ef_search, metric.resolve(), seed);
        },
        "dim"_a, "M"_a = 16, "ef_construction"_a = 200, "ef_search"_a = 64,
        "metric"_a.sig("Metric.L2") = MetricArg{}, "seed"_a = nb::none(),
        "Construct HNSWIndex with vector dimension, links per node (2M on the bottom level), "
        "beam width while inserting and while searching; seed fixes the graph (None draws one)");
    def_index_methods(cls);
    cls.def_prop_rw(
        "ef_search", [](const HNSWIndex& self) { return self.ef_search(); },
        [](HNSWIndex& self, std::size_t value) {
            // Queries run under a shared claim, so the width changes only under an exclusive one.
            const Claim claim(self, Access::exclusive);
            self.set_ef_search(value);
        },
        "Beam width of a query (at least k); larger finds more of the true neighbours, slower");
    cls.def_prop_ro("M", &HNSWIndex::M, "Links per node on the upper levels (2M on the bottom level)");
    cls.def_prop_ro("ef_construction", &HNSWIndex::ef_construction, "Beam width while inserting");
    cls.def_prop_ro("seed", &HNSWIndex::seed, "The seed of the level draws, saved with the index");
    // Done here because bind_io, which does the same for the other index classes, runs before
    // bind_hnsw, when this class is not registered yet. The matching __getstate__ is inherited
    // from Index.
    def_setstate<HNSWIndex>();
}

}  // namespace lumo
