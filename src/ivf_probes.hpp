// Which lists an IVF query scans: the nprobe nearest centroids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ranking.hpp"

namespace tessel::detail {

// Scratch space of select_probes, kept between the queries of one thread.
struct ProbeScratch {
    std::vector<std::pair<float, std::uint16_t>> sorted;
    TopK<Keep::best, std::uint16_t> heap{0};
};

// The probe order of one query from its distances to the nlist centroids:
// the nearest (distance, cluster) pairs, fed in cluster order and admitted
// once enough are kept only when strictly nearer than the farthest kept (so
// ties keep the lower cluster id, and a NaN ranks after every number); then
// written farthest first into probes, as many as it has room for
// (min(nprobe, nlist)).
void select_probes(const float* distances, std::size_t nlist, std::span<std::uint16_t> probes,
                   ProbeScratch& scratch);

}  // namespace tessel::detail
