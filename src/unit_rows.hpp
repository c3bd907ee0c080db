// Cosine indexes keep their vectors at unit length and normalise queries.
#pragma once

#include <cstddef>
#include <vector>

#include "tessel/index.hpp"

namespace tessel::detail {

// out = x / |x| for n rows of dim floats, the norm taken in double and each
// component rounded once; a row whose norm is below kCosineTinyNorm (or not
// a number) is copied as it is. out may be x.
void normalize_rows(const float* x, std::size_t n, std::size_t dim, float* out);

// The n rows as the index measures them: x itself, or for Cosine their unit
// forms in storage.
const float* metric_rows(Metric metric, const float* x, std::size_t n, std::size_t dim,
                         std::vector<float>& storage);

}  // namespace tessel::detail
