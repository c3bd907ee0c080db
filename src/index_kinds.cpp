/*
 * Ties each kind byte to the functions that load and build its class, through one constant table.
 * Small adapters give the differing constructors and loaders a common signature, so callers work
 * with plain function pointers and an Index.
 */
#include "index_kinds.hpp"

#include <algorithm>
#include <array>

#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/refine_index.hpp"

namespace tessel::detail {

namespace {

// Converts the concrete result to a pointer to Index, so that every instantiation fits the table's
// load_body field.
template <class T>
std::unique_ptr<Index> load_as_index(std::istream& in, std::uint32_t version) {
    return T::load_body(in, version);
}

std::unique_ptr<Index> make_flat(std::size_t dim, const IndexOptions& options) {
    return std::make_unique<FlatIndex>(dim, options.metric, options.capacity);
}

// With pq_subspaces at 0 the quantizer stays off and pq_centroids is ignored.
std::unique_ptr<Index> make_ivf(std::size_t dim, const IndexOptions& options) {
    auto index = std::make_unique<IVFIndex>(dim, options.nlist, options.nprobe, options.metric);
    // A refused quantizer setting leaves with the exception; the unique_ptr
    // destroys the half-built index on the way out.
    if (options.pq_subspaces != 0) index->enable_pq(options.pq_subspaces, options.pq_centroids);
    return index;
}

std::unique_ptr<Index> make_hnsw(std::size_t dim, const IndexOptions& options) {
    return std::make_unique<HNSWIndex>(dim, options.hnsw_m, options.ef_construction, options.ef_search,
                                       options.metric, options.seed);
}

// RefineIndex can be loaded but not made from options, hence its empty type and null make; check
// type before calling make.
const std::array<IndexKind, 4> kKinds{{
    {kKindFlat, "FlatIndex", &load_as_index<FlatIndex>, true, IndexType::Flat, &make_flat},
    {kKindIVF, "IVFIndex", &load_as_index<IVFIndex>, true, IndexType::IVF, &make_ivf},
    {kKindRefine, "RefineIndex", &load_as_index<RefineIndex>, false, std::nullopt, nullptr},
    {kKindHNSW, "HNSWIndex", &load_as_index<HNSWIndex>, true, IndexType::HNSW, &make_hnsw},
}};

}  // namespace

std::span<const IndexKind> index_kinds() { return kKinds; }

// Null for an unknown byte is what lets read_header reject the file before load_index dereferences
// the result.
const IndexKind* find_kind(std::uint8_t code) {
    const auto it = std::find_if(kKinds.begin(), kKinds.end(),
                                 [code](const IndexKind& kind) { return kind.code == code; });
    return it == kKinds.end() ? nullptr : &*it;
}

}  // namespace tessel::detail
