// RefineIndex, IndexType, IndexOptions and make_index.
#include "common.hpp"

namespace lumo {

void bind_refine(nb::module_&) {}
void bind_factory(nb::module_&) {}

}  // namespace lumo
