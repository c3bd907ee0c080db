// PQCodebook.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <vector>

#include <nanobind/stl/optional.h>  // seed=None

#include "common.hpp"
#include "tessel/io.hpp"
#include "tessel/pq_codebook.hpp"

namespace lumo {

namespace {

using tessel::PQCodebook;

// Run before check_code_values by both distance functions: they read one byte per slice, so a
// shorter code would be read past its end.
void check_code_length(const Codes& code, const PQCodebook& pq) {
    if (code.shape(0) != pq.num_subspaces()) {
        throw std::invalid_argument("code length must equal num_subspaces");
    }
}

// Code bytes index the tables directly: a byte of K or more would read
// another slice's entries, or past the end of a table.
void check_code_values(const Codes& code, const PQCodebook& pq) {
    // With K = 16 the bytes 0 to 15 pass and 16 is refused; with K = 256 every byte value passes,
    // since a uint8 stops at 255.
    const std::size_t k = pq.centroids_per_subspace();
    for (std::size_t m = 0; m < code.shape(0); ++m) {
        if (code.data()[m] >= k) {
            throw std::invalid_argument("code value must be below centroids_per_subspace");
        }
    }
}

// Checks the width, which the flat span passed on does not carry, then trains under an exclusive
// claim. encode, compute_adc_table and distance_sdc take shared claims, so none of them sees
// centroids or tables half rebuilt.
void train(PQCodebook& self, const Matrix& data, std::size_t max_iters,
           std::optional<std::uint32_t> seed) {
    if (data.shape(1) != self.dim()) {
        throw std::invalid_argument("training vector dimension does not match codebook dimension");
    }
    const Claim claim(self, Access::exclusive);
    self.train(as_span(data), data.shape(0), max_iters, seed);
}

NumpyArray<std::uint8_t> encode(const PQCodebook& self, const Vector& vec) {
    if (vec.shape(0) != self.dim()) {
        throw std::invalid_argument("vector dimension does not match codebook dimension");
    }
    // Declared outside the block so that the claim ends before the numpy array is made.
    std::vector<std::uint8_t> code;
    {
        const Claim claim(self, Access::shared);
        code = self.encode(as_span(vec));
    }
    return to_numpy(std::move(code), {self.num_subspaces()});
}

// Returns a flat table of num_subspaces * K floats in which slice m owns the K entries from m * K
// on. With 4 slices and K = 256 that is 1024 entries, and slice 2 starts at 512. distance_adc
// relies on this layout.
NumpyArray<float> compute_adc_table(const PQCodebook& self, const Vector& query) {
    if (query.shape(0) != self.dim()) {
        throw std::invalid_argument("query dimension does not match codebook dimension");
    }
    const std::size_t size = self.num_subspaces() * self.centroids_per_subspace();
    // The library fills a buffer given by the caller, so the table has its full size before the
    // call.
    std::vector<float> table(size, 0.0f);
    {
        const Claim claim(self, Access::shared);
        self.compute_adc_table(as_span(query), table);
    }
    return to_numpy(std::move(table), {size});
}

// The library has no ADC member: the sum is taken here, in float32 and in
// slice order, as the IVF search takes it.
float distance_adc(const PQCodebook& self, const Vector& table, const Codes& code) {
    // No claim is taken: the distances come from the caller's table, and the codebook supplies
    // only its slice count and K. The table and the code must stem from the same training of this
    // codebook, as the length test compares sizes alone.
    const std::size_t k = self.centroids_per_subspace();
    if (table.shape(0) != self.num_subspaces() * k) {
        throw std::invalid_argument("table must come from compute_adc_table");
    }
    check_code_length(code, self);
    // With the length equal to num_subspaces and each byte below K, the highest index the sum can
    // reach is num_subspaces * K - 1, the table's last entry.
    check_code_values(code, self);
    const Floats entries = as_span(table);
    float sum = 0.0f;
    // For K = 16 and the code (3, 0, 5) this adds entries 3, 16 and 37, the last being 2 * 16 + 5.
    for (std::size_t m = 0; m < self.num_subspaces(); ++m) sum += entries.data()[m * k + code.data()[m]];
    return sum;
}

// Both codes are checked for length and values, since each selects entries of the SDC table. The
// checks come before the claim, which is needed because train rebuilds that table.
float distance_sdc(const PQCodebook& self, const Codes& query_code, const Codes& code) {
    check_code_length(query_code, self);
    check_code_length(code, self);
    check_code_values(query_code, self);
    check_code_values(code, self);
    const Claim claim(self, Access::shared);
    return self.distance_sdc(as_span(query_code), as_span(code));
}

}  // namespace

// Registers PQCodebook, a class of its own outside the Index hierarchy, which therefore defines
// its own to_bytes and pickling methods instead of inheriting those bind_io puts on Index.
void bind_pq(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<PQCodebook>(m, "PQCodebook",
                           "Product quantizer: num_subspaces slices of dim / num_subspaces "
                           "components, centroids_per_subspace centroids each, one byte of code "
                           "per slice")
        .def(nb::init<std::size_t, std::size_t, std::size_t>(), "dim"_a, "num_subspaces"_a,
             "centroids_per_subspace"_a = 256,
             "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def("train", &train, "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
             "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table")
        .def("encode", &encode, "vec"_a, "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def("compute_adc_table", &compute_adc_table, "query"_a,
             "Distances from each query slice to every centroid; reuse across many codes")
        .def("distance_adc", &distance_adc, "table"_a, "code"_a,
             "Approximate squared L2 between the table's query and a code")
        .def("distance_sdc", &distance_sdc, "query_code"_a, "code"_a,
             "Approximate squared L2 between two codes via the precomputed SDC table")
        .def("dim", &PQCodebook::dim)
        .def("num_subspaces", &PQCodebook::num_subspaces)
        .def("centroids_per_subspace", &PQCodebook::centroids_per_subspace)
        .def(
            "to_bytes",
            [](const PQCodebook& self) {
                // The writer runs twice, first to count the bytes and then to fill a buffer of
                // exactly that size. The claim spans both passes, so training cannot change the
                // contents between them.
                const Claim claim(self, Access::shared);
                const auto write = [&](std::ostream& out) { self.save(out); };
                return make_bytes(tessel::detail::count_written(write), [&](std::span<std::byte> out) {
                    tessel::detail::write_into(out, write);
                });
            },
            "The codebook's serialized form (as inside an index file, without a file header)")
        .def_static(
            "from_bytes",
            [](nb::handle data) {
                // The view is a named local so that the caller's buffer stays held until the
                // codebook has been read from it.
                const ByteView view(data);
                return tessel::detail::read_whole(view.bytes(),
                                                  [](std::istream& in) { return PQCodebook::load(in); });
            },
            "data"_a, "A codebook from the bytes of PQCodebook.to_bytes(), with every check of load")
        // Pickling and copying go through the bytes.
        .def("__getstate__",
             [](nb::handle self) { return self.attr("to_bytes")(); })
        .def("__setstate__",
             [](PQCodebook* self, nb::handle state) {
                 // Unpickling calls this on an object whose __init__ never ran, so the codebook is
                 // constructed in place from the bytes. If load throws, no codebook exists in that
                 // storage.
                 const ByteView view(state);
                 new (self) PQCodebook(tessel::detail::read_whole(
                     view.bytes(), [](std::istream& in) { return PQCodebook::load(in); }));
             });
}

}  // namespace lumo
