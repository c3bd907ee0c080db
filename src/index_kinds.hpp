// The registry of index kinds: every class that has a file form, with its kind
// byte, how its body is read and how the factory builds it. The header check,
// load_index, the refine loader and make_index all consult it, so a new kind
// is one entry here plus its class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>

#include "tessel/factory.hpp"
#include "tessel/index.hpp"

namespace tessel::detail {

struct IndexKind {
    std::uint8_t code;  // the kind byte of the file header
    const char* name;
    // Reads the body that follows a header of the given version.
    std::unique_ptr<Index> (*load_body)(std::istream& in, std::uint32_t version);
    // Whether a RefineIndex file may nest this kind as its base.
    bool refine_base;
    // The factory's type for this kind, if make_index builds it.
    std::optional<IndexType> type;
    std::unique_ptr<Index> (*make)(std::size_t dim, const IndexOptions& options);
};

// Every kind, in kind-byte order.
std::span<const IndexKind> index_kinds();
// The kind with this byte, or null.
const IndexKind* find_kind(std::uint8_t code);

}  // namespace tessel::detail
