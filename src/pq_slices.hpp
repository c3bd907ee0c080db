// The PQ table kernels: one slice of the codebook, stored transposed (comp[t
// * K + c] is component t of centroid c), against query slices. Every sum
// runs over the slice's components in order, one fused multiply-add a step.
#pragma once

#include <cstddef>

namespace tessel::detail {

// out[c] = the squared distance from the d floats at q to centroid c, summed
// from 0.
void adc_slice(const float* q, const float* comp, std::size_t K, std::size_t d, float* out);

// For count query slices (row r at queries + r * query_stride) into rows of
// out (row r at out + r * out_stride): out[c] = -(start[c], or 0 without
// start, + <query slice, centroid c>); each row exactly as alone, several
// sharing every centroid load.
void ip_slices(const float* queries, std::size_t query_stride, std::size_t count, const float* comp,
               std::size_t K, std::size_t d, float* out, std::size_t out_stride, const float* start);

}  // namespace tessel::detail
