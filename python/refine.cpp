// RefineIndex, IndexType, IndexOptions and make_index.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/unique_ptr.h>

#include "common.hpp"
#include "tessel/factory.hpp"
#include "tessel/refine_index.hpp"

namespace lumo {

void bind_refine(nb::module_& m) {
    using namespace nb::literals;
    using tessel::RefineIndex;

    nb::class_<RefineIndex, tessel::Index> refine(
        m, "RefineIndex",
        "Re-ranking wrapper: asks its base for k * k_factor candidates and re-scores them exactly "
        "against its own float32 copy of every vector");
    // The wrapper only borrows its base, so the base object lives as long as
    // the wrapper object.
    refine.def(nb::init<tessel::Index&, std::size_t>(), "base"_a, "k_factor"_a = 10,
               nb::keep_alive<1, 2>(),
               "Re-rank an empty, trained approximate index with exact distances. Add vectors "
               "through this wrapper.");
    refine.def_prop_rw(
        "k_factor", [](const RefineIndex& self) { return self.k_factor(); },
        [](RefineIndex& self, std::size_t k_factor) {
            const Claim claim(self, Access::exclusive);
            self.set_k_factor(k_factor);
        },
        "Candidates fetched from base per result (k * k_factor)");
    // By reference into the wrapper: the Python object of a constructed
    // wrapper's base comes back as itself, a loaded wrapper's base as a new
    // object of its own class that keeps the wrapper alive.
    refine.def_prop_ro(
        "base", [](RefineIndex& self) -> tessel::Index& { return self.base(); },
        nb::rv_policy::reference_internal,
        "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
    def_index_methods(refine, "Add matrix of vectors to base and raw storage");

    nb::enum_<tessel::IndexType>(m, "IndexType")
        .value("Flat", tessel::IndexType::Flat)
        .value("IVF", tessel::IndexType::IVF)
        .value("HNSW", tessel::IndexType::HNSW);

    nb::class_<tessel::IndexOptions>(m, "IndexOptions", "Settings for make_index")
        .def(nb::init<>())
        .def_rw("capacity", &tessel::IndexOptions::capacity)
        .def_rw("nlist", &tessel::IndexOptions::nlist)
        .def_rw("nprobe", &tessel::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &tessel::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &tessel::IndexOptions::pq_centroids)
        .def_prop_rw(
            "metric", [](const tessel::IndexOptions& self) { return self.metric; },
            [](tessel::IndexOptions& self, const MetricArg& metric) { self.metric = metric.resolve(); },
            "How the index measures distance: Metric.L2 (default), Metric.IP or Metric.Cosine")
        .def_rw("hnsw_m", &tessel::IndexOptions::hnsw_m, "HNSW: links per node (2M on the bottom level)")
        .def_rw("ef_construction", &tessel::IndexOptions::ef_construction, "HNSW: beam width while inserting")
        .def_rw("ef_search", &tessel::IndexOptions::ef_search, "HNSW: beam width of a query")
        .def_rw("seed", &tessel::IndexOptions::seed, "HNSW: seed of the level draws; None draws one");
}

void bind_factory(nb::module_& m) {
    using namespace nb::literals;
    // One options object, made here and passed by every call that omits opts;
    // make_index only reads it.
    m.def("make_index", &tessel::make_index, "type"_a, "dim"_a,
          nb::arg("opts").sig("IndexOptions()") = tessel::IndexOptions{},
          "Construct a FlatIndex, IVFIndex or HNSWIndex from an IndexType and IndexOptions");
}

}  // namespace lumo
