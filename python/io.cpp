// Index.save and load.
#include <filesystem>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/unique_ptr.h>

#include "common.hpp"
#include "tessel/io.hpp"

namespace lumo {

void bind_io(nb::module_& m) {
    using namespace nb::literals;
    // save lives on Index itself, so every index class inherits it.
    nb::handle index_type = nb::type<tessel::Index>();
    nb::cpp_function_def(
        [](const tessel::Index& self, const std::filesystem::path& path) { tessel::save_index(self, path); },
        nb::scope(index_type), nb::name("save"), nb::is_method(), "path"_a,
        "Save the index to a file; load it back with lumo.load(path)");

    // The owning pointer is handed to a new object of the loaded class.
    m.def("load", [](const std::filesystem::path& path) { return tessel::load_index(path); }, "path"_a,
          "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex");
}

}  // namespace lumo
