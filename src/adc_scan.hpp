// Scoring PQ codes against an ADC table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::detail {

// out[j] = the sum, from base and in subspace order s, of table[s * ksub +
// code_j[s]] for the n codes of m bytes each at codes.
void score_adc(const float* table, std::size_t m, std::size_t ksub, const std::uint8_t* codes,
               std::size_t n, float* out, float base = 0.0f);

}  // namespace tessel::detail
