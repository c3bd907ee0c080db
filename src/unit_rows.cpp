/*
 * Brings rows to unit length for Cosine; the other metrics get their input pointer back, so the
 * result points either into x or into storage and lasts only as long as that does.
 */
#include "unit_rows.hpp"

#include <algorithm>
#include <cmath>

namespace tessel::detail {

void normalize_rows(const float* x, std::size_t n, std::size_t dim, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = x + i * dim;
        float* dst = out + i * dim;
        double squares = 0.0;
        for (std::size_t t = 0; t < dim; ++t) squares += static_cast<double>(row[t]) * row[t];
        const double norm = std::sqrt(squares);
        // Written as a negation so that a NaN norm, which fails the comparison, also takes the
        // copy path.
        if (!(norm >= kCosineTinyNorm)) {
            if (dst != row) std::copy(row, row + dim, dst);
            continue;
        }
        for (std::size_t t = 0; t < dim; ++t) dst[t] = static_cast<float>(row[t] / norm);
    }
}

const float* metric_rows(Metric metric, const float* x, std::size_t n, std::size_t dim,
                         std::vector<float>& storage) {
    if (metric != Metric::Cosine) return x;
    storage.resize(n * dim);
    normalize_rows(x, n, dim, storage.data());
    return storage.data();
}

}  // namespace tessel::detail
