// PQDistance and IVFIndex.
#include "common.hpp"

namespace lumo {

void bind_ivf(nb::module_&) {}

}  // namespace lumo
