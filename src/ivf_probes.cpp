#include "ivf_probes.hpp"

#include <cmath>

#include "simd.hpp"

namespace tessel::detail {

namespace {

using Probe = std::pair<float, std::uint16_t>;

// Most centroids are no nearer than the farthest kept pair: eight at a time
// are compared with it, and a block with none below it is passed over, as
// the single comparisons would pass over each of its centroids. Returns the
// first centroid still to be compared one by one. (Below a NaN every number
// is nearer: those go one by one.)
std::size_t skip_farther_blocks(const float* distances, std::size_t c, std::size_t nlist,
                                float farthest) {
#ifdef TESSEL_AVX2
    if (!std::isnan(farthest)) {
        const __m256 bound = _mm256_set1_ps(farthest);
        while (c + 8 <= nlist &&
               _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(distances + c), bound,
                                                _CMP_LT_OQ)) == 0) {
            c += 8;
        }
    }
#else
    (void)distances;
    (void)nlist;
    (void)farthest;
#endif
    return c;
}

// Up to this many probes are kept in a sorted array instead of the heap.
constexpr std::size_t kSortedProbes = 64;

// The kept pairs in ascending (distance, cluster) order, a newcomer inserted
// after every pair it does not rank below (equal distances came earlier with
// lower cluster ids) and admitted, once the array is full, only when
// strictly below the largest. That keeps the same pairs as the heap, and the
// probe order is the array backwards.
void select_sorted(const float* distances, std::size_t nlist, std::span<std::uint16_t> probes,
                   std::vector<Probe>& kept) {
    const std::size_t keep = probes.size();
    kept.resize(keep);
    std::size_t size = 0;
    auto insert = [&](float d, std::size_t c) {
        std::size_t pos = size;
        while (pos > 0 && distance_less(d, kept[pos - 1].first)) {
            if (pos < keep) kept[pos] = kept[pos - 1];
            --pos;
        }
        kept[pos] = Probe{d, static_cast<std::uint16_t>(c)};
    };
    std::size_t c = 0;
    for (; c < nlist && size < keep; ++c) {
        insert(distances[c], c);
        ++size;
    }
    while (c < nlist) {
        c = skip_farther_blocks(distances, c, nlist, kept[keep - 1].first);
        if (c == nlist) break;
        const std::size_t end = std::min(nlist, c + 8);
        for (; c < end; ++c) {
            if (distance_less(distances[c], kept[keep - 1].first)) insert(distances[c], c);
        }
    }
    for (std::size_t p = 0; p < keep; ++p) probes[p] = kept[keep - 1 - p].second;
}

}  // namespace

void select_probes(const float* distances, std::size_t nlist, std::span<std::uint16_t> probes,
                   ProbeScratch& scratch) {
    const std::size_t keep = probes.size();
    if (keep <= kSortedProbes) {
        select_sorted(distances, nlist, probes, scratch.sorted);
        return;
    }
    auto& heap = scratch.heap;
    heap.reset(keep);
    std::size_t c = 0;
    for (; c < nlist && c < keep; ++c) heap.offer(distances[c], static_cast<std::uint16_t>(c));
    while (c < nlist) {
        c = skip_farther_blocks(distances, c, nlist, heap.bound());
        if (c == nlist) break;
        const std::size_t end = std::min(nlist, c + 8);
        for (; c < end; ++c) heap.offer(distances[c], static_cast<std::uint16_t>(c));
    }
    const auto& kept = heap.sorted();
    for (std::size_t p = 0; p < keep; ++p) probes[p] = kept[keep - 1 - p].second;
}

}  // namespace tessel::detail
