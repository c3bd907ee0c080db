// PQCodebook.
#include "common.hpp"

namespace lumo {

void bind_pq(nb::module_&) {}

}  // namespace lumo
