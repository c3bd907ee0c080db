// Index.save and load.
#include "common.hpp"

namespace lumo {

void bind_io(nb::module_&) {}

}  // namespace lumo
