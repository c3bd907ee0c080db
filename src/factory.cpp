#include "tessel/factory.hpp"

#include <stdexcept>

#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"

namespace tessel {

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options) {
    switch (type) {
        case IndexType::Flat: return std::make_unique<FlatIndex>(dim, options.capacity);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, options.nlist, options.nprobe);
            // A refused quantizer setting leaves with the exception; the
            // unique_ptr destroys the half-built index on the way out.
            if (options.pq_subspaces != 0) index->enable_pq(options.pq_subspaces, options.pq_centroids);
            return index;
        }
    }
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace tessel
