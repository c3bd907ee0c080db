#include "tessel/kmeans.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <utility>

#include "assign.hpp"
#include "blas_threads.hpp"
#include "ranking.hpp"
#include "tessel/distance.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

// Rows closer than this to their centroid are not worth moving to an empty cluster.
constexpr float kFarThreshold = 1e-6f;
// Split factors 1 + 2^-10 and 1 - 2^-10: exact in float32.
constexpr float kSplitUp = 1.0009765625f;
constexpr float kSplitDown = 0.9990234375f;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

}  // namespace

std::uint64_t bounded_draw(std::mt19937& gen, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t r = b - a;
    if (r < kTwo32 - 1) {
        // Lemire: the high word of x * u is uniform in [0, u) once the low
        // word is at least 2^32 mod u.
        const std::uint64_t u = r + 1;
        std::uint64_t p = static_cast<std::uint64_t>(gen()) * u;
        if ((p & 0xFFFFFFFFu) < u) {
            const std::uint64_t t = (kTwo32 - u) % u;
            while ((p & 0xFFFFFFFFu) < t) p = static_cast<std::uint64_t>(gen()) * u;
        }
        return a + (p >> 32);
    }
    if (r == kTwo32 - 1) return a + static_cast<std::uint64_t>(gen());
    // Wider than one output: a uniform high word, a raw low word, and
    // rejection of everything past r.
    for (;;) {
        const std::uint64_t h = bounded_draw(gen, 0, r >> 32) << 32;
        const std::uint64_t v = h + static_cast<std::uint64_t>(gen());
        if (v >= h && v <= r) return a + v;
    }
}

std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim) {
    float best_dist = 3.4028235e38f;  // largest finite float32
    std::size_t best = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const float d = l2_distance_avx2(x, centroids + c * dim, dim);
        if (d < best_dist) {
            best_dist = d;
            best = c;
        }
    }
    return best;
}

void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& assignments,
                           std::vector<std::uint64_t>& counts) {
    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] == 0) empty.push_back(c);
    }
    if (empty.empty()) return;
    const std::size_t m = empty.size();

    // The m rows farthest from their own centroid, held in a min-heap on
    // (distance, row) so the least distant kept row is the one to evict. A
    // NaN distance counts as farther than every number (detail::distance_less).
    using Candidate = std::pair<float, std::size_t>;
    const auto after = [](const Candidate& a, const Candidate& b) { return detail::PairLess{}(b, a); };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(after)> far(after);
    for (std::size_t i = 0; i < n; ++i) {
        const float d = l2_distance_avx2(data + i * stride, centroids + assignments[i] * dim, dim);
        if (d < kFarThreshold) continue;
        if (far.size() < m) {
            far.emplace(d, i);
        } else if (distance_less(far.top().first, d)) {
            far.pop();
            far.emplace(d, i);
        }
    }

    std::size_t j = 0;
    for (; j < m && !far.empty(); ++j) {
        const float* row = data + far.top().second * stride;
        std::copy(row, row + dim, centroids + empty[j] * dim);
        far.pop();
    }

    // No far rows left: split the most populated cluster in two.
    for (; j < m; ++j) {
        const std::size_t b = static_cast<std::size_t>(
            std::max_element(counts.begin(), counts.end()) - counts.begin());
        float* src = centroids + b * dim;
        float* dst = centroids + empty[j] * dim;
        for (std::size_t t = 0; t < dim; ++t) dst[t] = src[t] * kSplitUp;
        for (std::size_t t = 0; t < dim; ++t) src[t] *= kSplitDown;
        counts[empty[j]] = counts[b] / 2;
        counts[b] -= counts[empty[j]];
    }
}

void check_finite_rows(const float* data, std::size_t n, std::size_t stride, std::size_t dim) {
    constexpr std::uint32_t kExponent = 0x7F800000u;  // all ones: infinity or NaN
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * stride;
        bool bad = false;
        for (std::size_t t = 0; t < dim; ++t) {
            bad |= (std::bit_cast<std::uint32_t>(row[t]) & kExponent) == kExponent;
        }
        if (bad) throw std::invalid_argument("training data must be finite");
    }
}

KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    Workers workers, bool by_inner_product, bool final_assignments) {
    if (k == 0) throw std::invalid_argument("kmeans: k must be >= 1");
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    check_finite_rows(data, n, stride, dim);

    std::uint32_t seed_value;
    if (seed) {
        seed_value = *seed;
    } else {
        std::random_device device;
        seed_value = static_cast<std::uint32_t>(device());
    }
    std::mt19937 gen(seed_value);

    // Partial Fisher-Yates: the first k slots become k distinct row indices.
    std::vector<std::uint64_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t i = 0; i < k; ++i) std::swap(order[i], order[bounded_draw(gen, i, n - 1)]);

    KMeansResult result;
    result.centroids.resize(k * dim);
    for (std::size_t c = 0; c < k; ++c) {
        const float* row = data + order[c] * stride;
        std::copy(row, row + dim, result.centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
    }
    result.assignments.assign(n, 0);

    Assigner assigner(n, k, workers, by_inner_product);
    // Set once for every iteration's products.
    const BlasOnCallingThread blas(true);
    std::vector<float> sums(k * dim);
    std::vector<std::uint64_t> counts(k);
    // A lane per worker once the pass is worth a thread: about a million
    // row components or more.
    const std::size_t update_lanes =
        workers == Workers::shared && n * dim >= (std::size_t{1} << 20) ? std::min(num_threads(), k) : 1;
    for (std::size_t iter = 0; iter < max_iters; ++iter) {
        check_interrupt();
        assigner.run(data, stride, result.centroids.data(), dim, result.assignments.data());

        // Each lane owns a range of centroids and adds their rows in row
        // order, so every mean is the sequential one whatever the lanes.
        parallel_for(update_lanes, [&](std::size_t lane) {
            const std::size_t c0 = k * lane / update_lanes, c1 = k * (lane + 1) / update_lanes;
            std::fill(sums.begin() + static_cast<std::ptrdiff_t>(c0 * dim),
                      sums.begin() + static_cast<std::ptrdiff_t>(c1 * dim), 0.0f);
            std::fill(counts.begin() + static_cast<std::ptrdiff_t>(c0),
                      counts.begin() + static_cast<std::ptrdiff_t>(c1), 0);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t c = result.assignments[i];
                if (c < c0 || c >= c1) continue;
                const float* row = data + i * stride;
                float* sum = sums.data() + c * dim;
                for (std::size_t t = 0; t < dim; ++t) sum[t] += row[t];
                ++counts[c];
            }
            for (std::size_t c = c0; c < c1; ++c) {
                if (counts[c] == 0) continue;
                const float count = static_cast<float>(counts[c]);
                float* sum = sums.data() + c * dim;
                for (std::size_t t = 0; t < dim; ++t) sum[t] /= count;
            }
        });
        reseed_empty_clusters(data, n, stride, dim, sums.data(), k, result.assignments, counts);
        result.centroids.swap(sums);
    }

    if (final_assignments) {
        assigner.run(data, stride, result.centroids.data(), dim, result.assignments.data());
    } else {
        result.assignments = {};
    }
    return result;
}

}  // namespace tessel::detail
