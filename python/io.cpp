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

namespace {

// __setstate__ of class T: the object, created without its constructor by
// unpickling or copying, becomes the index the bytes hold.
template <class T>
void def_setstate() {
    using namespace nb::literals;
    nb::cpp_function_def(
        [](T* self, nb::handle state) {
            const ByteView view(state);
            std::unique_ptr<tessel::Index> loaded = tessel::load_index(view.bytes());
            auto* typed = dynamic_cast<T*>(loaded.get());
            if (typed == nullptr) throw nb::type_error("the bytes hold another kind of index");
            new (self) T(std::move(*typed));
        },
        nb::scope(nb::type<T>()), nb::name("__setstate__"), nb::is_method(), "state"_a);
}

}  // namespace

void bind_io(nb::module_& m) {
    using namespace nb::literals;
    // save lives on Index itself, so every index class inherits it.
    nb::handle index_type = nb::type<tessel::Index>();
    nb::cpp_function_def(
        [](const tessel::Index& self, const std::filesystem::path& path) { tessel::save_index(self, path); },
        nb::scope(index_type), nb::name("save"), nb::is_method(), "path"_a,
        "Save the index to a file; load it back with lumo.load(path)");

    nb::cpp_function_def(
        [](const tessel::Index& self) {
            return make_bytes(tessel::saved_size(self),
                              [&](std::span<std::byte> out) { tessel::save_to(self, out); });
        },
        nb::scope(index_type), nb::name("to_bytes"), nb::is_method(),
        "The index as the bytes save writes; lumo.loads(data) reads them back");

    // The owning pointer is handed to a new object of the loaded class.
    m.def("load", [](const std::filesystem::path& path) { return tessel::load_index(path); }, "path"_a,
          "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex");
    m.def(
        "loads",
        [](nb::handle data) {
            const ByteView view(data);
            return tessel::load_index(view.bytes());
        },
        "data"_a,
        "Load an index from the bytes of Index.to_bytes() or of a saved file (bytes, bytearray, "
        "memoryview or a uint8 array); returns a FlatIndex, IVFIndex or RefineIndex");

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
