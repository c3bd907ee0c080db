#include "adc_scan.hpp"

#include <algorithm>

#include "simd.hpp"

namespace tessel::detail {

namespace {

#ifdef TESSEL_AVX2
// Bytes s0 .. s0 + 15 of eight codes, regrouped by subspace: on return,
// by_s[u] holds byte s0 + u of codes 0..7 as eight 32-bit lanes.
inline void transpose_codes16(const std::uint8_t* codes, std::size_t m, std::size_t s0,
                              __m256i by_s[16]) {
    __m128i r[8];
    for (std::size_t j = 0; j < 8; ++j) {
        r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + j * m + s0));
    }
    // 8 x 16 bytes -> 16 x 8 bytes in three rounds of interleaving.
    __m128i a[8], b[8];
    for (std::size_t j = 0; j < 4; ++j) {
        a[2 * j] = _mm_unpacklo_epi8(r[2 * j], r[2 * j + 1]);      // s 0..7, codes 2j, 2j+1
        a[2 * j + 1] = _mm_unpackhi_epi8(r[2 * j], r[2 * j + 1]);  // s 8..15
    }
    for (std::size_t h = 0; h < 2; ++h) {      // low or high half of the subspaces
        for (std::size_t g = 0; g < 2; ++g) {  // codes 0..3 or 4..7
            b[4 * h + 2 * g] = _mm_unpacklo_epi16(a[4 * g + h], a[4 * g + 2 + h]);
            b[4 * h + 2 * g + 1] = _mm_unpackhi_epi16(a[4 * g + h], a[4 * g + 2 + h]);
        }
    }
    // b[4h + 2g + q] holds subspaces 8h + 4q .. 8h + 4q + 3, four bytes (codes
    // 4g .. 4g + 3) each.
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t q = 0; q < 2; ++q) {
            const __m128i lo = _mm_unpacklo_epi32(b[4 * h + q], b[4 * h + 2 + q]);
            const __m128i hi = _mm_unpackhi_epi32(b[4 * h + q], b[4 * h + 2 + q]);
            const std::size_t u = 8 * h + 4 * q;
            by_s[u] = _mm256_cvtepu8_epi32(lo);
            by_s[u + 1] = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(lo, lo));
            by_s[u + 2] = _mm256_cvtepu8_epi32(hi);
            by_s[u + 3] = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(hi, hi));
        }
    }
}
#endif

}  // namespace

// ADC score of each code: the table entries of its bytes summed from base in
// subspace order. Eight codes at a time share one vector of sums, one lane
// per code, fed by gathers from the table; each lane adds its entries in
// subspace order exactly as the scalar sum does.
void score_adc(const float* table, std::size_t m, std::size_t ksub, const std::uint8_t* codes,
               std::size_t n, float* out, float base) {
    std::size_t j = 0;
#ifdef TESSEL_AVX2
    for (; j + 8 <= n; j += 8) {
        const std::uint8_t* block = codes + j * m;
        __m256 sum = _mm256_set1_ps(base);
        std::size_t s = 0;
        for (; s + 16 <= m; s += 16) {
            __m256i by_s[16];
            transpose_codes16(block, m, s, by_s);
            for (std::size_t u = 0; u < 16; ++u) {
                sum = _mm256_add_ps(sum, _mm256_i32gather_ps(table + (s + u) * ksub, by_s[u], 4));
            }
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, sum);
        for (; s < m; ++s) {
            const float* row = table + s * ksub;
            for (std::size_t l = 0; l < 8; ++l) lanes[l] += row[block[l * m + s]];
        }
        std::copy(lanes, lanes + 8, out + j);
    }
#endif
    for (; j < n; ++j) {
        const std::uint8_t* c = codes + j * m;
        float sum = base;
        for (std::size_t s = 0; s < m; ++s) sum += table[s * ksub + c[s]];
        out[j] = sum;
    }
}

}  // namespace tessel::detail
