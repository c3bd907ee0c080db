// Index.save and load.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/unique_ptr.h>

#include "common.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace lumo {

void bind_io(nb::module_& m) {
    using namespace nb::literals;
    // save lives on Index itself, so every index class inherits it.
    nb::handle index_type = nb::type<tessel::Index>();
    nb::cpp_function_def(
        [](const tessel::Index& self, const std::filesystem::path& path) {
            const Claim claim(self, Access::shared);
            tessel::save_index(self, path);
        },
        nb::scope(index_type), nb::name("save"), nb::is_method(), "path"_a,
        "Save the index to a file; load it back with lumo.load(path)");

    nb::cpp_function_def(
        [](const tessel::Index& self) {
            const Claim claim(self, Access::shared);
            return make_bytes(tessel::saved_size(self),
                              [&](std::span<std::byte> out) { tessel::save_to(self, out); });
        },
        nb::scope(index_type), nb::name("to_bytes"), nb::is_method(),
        "The index as the bytes save writes; lumo.loads(data) reads them back");

    // The owning pointer is handed to a new object of the loaded class.
    m.def("load", [](const std::filesystem::path& path) { return tessel::load_index(path); }, "path"_a,
          "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex, RefineIndex or HNSWIndex");
    m.def(
        "loads",
        [](nb::handle data) {
            const ByteView view(data);
            return tessel::load_index(view.bytes());
        },
        "data"_a,
        "Load an index from the bytes of Index.to_bytes() or of a saved file (bytes, bytearray, "
        "memoryview or a uint8 array); returns a FlatIndex, IVFIndex, RefineIndex or HNSWIndex");

    // Pickling and copying go through the bytes: an unpickled or copied
    // index owns everything, a RefineIndex its own copy of the base too.
    nb::setattr(index_type, "__getstate__", index_type.attr("to_bytes"));
    def_setstate<tessel::FlatIndex>();
    def_setstate<tessel::IVFIndex>();
    def_setstate<tessel::RefineIndex>();
}

ByteView::ByteView(nb::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw nb::type_error("expected bytes, bytearray, memoryview or a uint8 array");
    }
    if (view_.itemsize != 1 || view_.ndim > 1) {
        PyBuffer_Release(&view_);
        throw nb::type_error("expected bytes, bytearray, memoryview or a uint8 array");
    }
}

}  // namespace lumo
