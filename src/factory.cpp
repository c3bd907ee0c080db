/*
 * Builds an index of the requested type by searching the table of index kinds; an unlisted type
 * throws std::invalid_argument.
 */
#include "tessel/factory.hpp"

#include <stdexcept>

#include "index_kinds.hpp"

namespace tessel {

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options) {
    for (const detail::IndexKind& kind : detail::index_kinds()) {
        if (kind.type == type) return kind.make(dim, options);
    }
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace tessel
