// The lumo extension module: its frame and the module-level functions.
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "tessel/distance.hpp"
#include "tessel/parallel.hpp"

namespace {

using lumo::Matrix;

template <float (*Kernel)(const float*, const float*, std::size_t)>
lumo::NumpyArray<float> rowwise(const Matrix& a, const Matrix& b) {
    if (a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1)) {
        throw std::invalid_argument("a and b must have the same shape");
    }
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    const lumo::Floats x = lumo::as_span(a), y = lumo::as_span(b);
    std::vector<float> out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i] = Kernel(x.data() + i * cols, y.data() + i * cols, cols);
    return lumo::to_numpy(std::move(out), {rows});
}

// The library's interrupt check: a pending signal runs its Python handler
// (Ctrl-C's raises KeyboardInterrupt), which stops the call. Called with the
// interpreter lock held, as every call holds it.
bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

}  // namespace

NB_MODULE(lumo, m) {
    using namespace nb::literals;
    m.doc() = "lumo: k-nearest-neighbour search over float32 vectors by squared L2 distance "
              "(Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = "0.1.0a4";

    m.def("l2_distance", &rowwise<tessel::l2_distance_avx2>, "a"_a, "b"_a,
          "Squared L2 distance between rows of two (M, D) float32 arrays.");
    m.def("cosine_distance", &rowwise<tessel::cosine_distance_avx2>, "a"_a, "b"_a,
          "Cosine distance between rows of two (M, D) float32 arrays.");
    m.def("set_num_threads", [](std::size_t n) { tessel::set_num_threads(n); }, "n"_a,
          "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
          "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).");
    m.def("num_threads", []() { return tessel::num_threads(); },
          "Thread count parallel work will use (resolves the 0 default to the core count).");

    // A call the check stopped raises the handler's exception (KeyboardInterrupt).
    tessel::set_interrupt_check(&python_signal_pending);
    nb::register_exception_translator([](const std::exception_ptr& e, void*) {
        try {
            std::rethrow_exception(e);
        } catch (const tessel::Interrupted&) {
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    lumo::bind_flat(m);
    lumo::bind_ivf(m);
    lumo::bind_refine(m);
    lumo::bind_pq(m);
    lumo::bind_factory(m);
    lumo::bind_io(m);
    lumo::bind_hnsw(m);
}
