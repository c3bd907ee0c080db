// How every result is ranked, in one place: the (distance, id) order with
// NaN after every number, the one top-k collector that flat, IVF, refine and
// probe selection keep their best pairs in, and the first-minimum search of
// k-means assignment and PQ encoding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "simd.hpp"
#include "tessel/index.hpp"

namespace tessel::detail {

// The order every ranking of distances uses: the usual < on numbers, with
// every NaN after every number (+infinity included) and all NaNs equivalent.
// That is a strict weak order, so a NaN that reaches a heap, a selection or a
// sort cannot break it; on NaN-free input it is exactly <.
inline bool distance_less(float a, float b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// Lexicographic (distance, tie-breaker) order of a pair under distance_less;
// on NaN-free input the same as the pair's own <.
struct PairLess {
    template <class Pair>
    bool operator()(const Pair& a, const Pair& b) const {
        if (distance_less(a.first, b.first)) return true;
        if (distance_less(b.first, a.first)) return false;
        return a.second < b.second;
    }
};

// How a TopK decides which of the pairs offered it keeps.
enum class Keep {
    // The k best pairs of all offered, in any offer order: a bounded max-heap
    // that a pair enters while it holds fewer than k, afterwards only when
    // the pair ranks strictly before the worst it holds.
    best,
    // The IVF rule: up to 2k pairs are held, cut back to the best k whenever
    // there are 2k, and the k-th distance of the last cut becomes a threshold
    // that only distances strictly below it pass. Of pairs tied at a cut the
    // first offered therefore win. Before the first cut every numeric
    // distance (+inf included) enters; a NaN distance never does.
    scan_order,
};

// The best pairs (distance, id) offered to it, under PairLess.
//
// bound(): a pair at distance d can enter only if !(d >= bound()). Under
// Keep::best it is the worst distance held once k pairs are held, NaN (which
// lets everything through) before that and while that distance is NaN. A
// caller may have the bound published into a slot of its own, so that the
// bounds of several collectors sit side by side.
template <Keep Rule, class Id = std::int64_t>
class TopK {
public:
    using Pair = std::pair<float, Id>;

    explicit TopK(std::size_t k) { reset(k); }
    // At most `offers` pairs will ever be offered, so a k far beyond that
    // reserves no more than it; the bound goes to *bound_slot if given.
    TopK(std::size_t k, std::size_t offers, float* bound_slot = nullptr) : bound_slot_(bound_slot) {
        reset(k, offers);
    }

    // Empties the collector for a new k, keeping its storage.
    void reset(std::size_t k, std::size_t offers = std::numeric_limits<std::size_t>::max()) {
        k_ = k;
        items_.clear();
        if constexpr (Rule == Keep::best) {
            items_.reserve(std::min(k, offers));
            publish(std::numeric_limits<float>::quiet_NaN());
        } else {
            items_.reserve(std::min(2 * k, offers));
            pruned_ = false;
            publish(std::numeric_limits<float>::infinity());
        }
    }

    float bound() const { return bound_slot_ != nullptr ? *bound_slot_ : own_bound_; }

    // Under Keep::best, for offers whose ids do not ascend: a pair tied with
    // the worst held may still enter (by a lower id), so the bound published
    // is the next float above the worst distance (NaN, letting everything
    // through, when that is infinite).
    void let_ties_enter() { ties_enter_ = true; }

    void offer(float distance, Id id) {
        if constexpr (Rule == Keep::best) {
            const PairLess before;
            if (items_.size() < k_) {
                items_.emplace_back(distance, id);
                std::push_heap(items_.begin(), items_.end(), before);
                if (items_.size() == k_) publish_worst();
            } else if (k_ != 0 && before(Pair{distance, id}, items_.front())) {
                std::pop_heap(items_.begin(), items_.end(), before);
                items_.back() = Pair{distance, id};
                std::push_heap(items_.begin(), items_.end(), before);
                publish_worst();
            }
        } else {
            const float threshold = bound();
            // Both comparisons are false for NaN.
            if (pruned_ ? !(threshold > distance) : !(distance <= threshold)) return;
            items_.emplace_back(distance, id);
            if (items_.size() >= 2 * k_) {
                cut();
                publish(items_[k_ - 1].first);
                pruned_ = true;
            }
        }
    }

    // offer(scores[j], ids[j]) for j = 0..n-1 in order. Eight scores at a
    // time are compared with the bound first; it changes only when a pair
    // enters, so passing over a block none of whose scores can enter is what
    // the single offers would do.
    template <class StoredId>
    void offer_all(const float* scores, const StoredId* ids, std::size_t n) {
        std::size_t j = 0;
#ifdef TESSEL_AVX2
        for (; j + 8 <= n; j += 8) {
            const __m256 block = _mm256_loadu_ps(scores + j);
            const __m256 bound = _mm256_set1_ps(this->bound());
            __m256 open;
            if constexpr (Rule == Keep::best) {
                open = _mm256_cmp_ps(block, bound, _CMP_NGE_UQ);
            } else {
                // Ordered compares: false for NaN, as in offer.
                open = pruned_ ? _mm256_cmp_ps(bound, block, _CMP_GT_OQ)
                               : _mm256_cmp_ps(block, bound, _CMP_LE_OQ);
            }
            if (_mm256_movemask_ps(open) == 0) continue;
            for (std::size_t u = j; u < j + 8; ++u) offer(scores[u], static_cast<Id>(ids[u]));
        }
#endif
        for (; j < n; ++j) offer(scores[j], static_cast<Id>(ids[j]));
    }

    // The pairs kept, ascending under PairLess. Offers after this need a
    // reset() first.
    const std::vector<Pair>& sorted() {
        if constexpr (Rule == Keep::best) {
            std::sort_heap(items_.begin(), items_.end(), PairLess{});
        } else {
            if (items_.size() > k_) cut();
            std::sort(items_.begin(), items_.end(), PairLess{});
        }
        return items_;
    }

    // The hits ascending by (distance, id). Offers after this need a reset()
    // first.
    std::vector<Neighbor> take() {
        const std::vector<Pair>& pairs = sorted();
        std::vector<Neighbor> result;
        result.reserve(pairs.size());
        for (const auto& [distance, id] : pairs) {
            result.push_back(Neighbor{static_cast<std::int64_t>(id), distance});
        }
        return result;
    }

private:
    // Keeps the best k of the pairs held.
    void cut() {
        std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                         items_.end(), PairLess{});
        items_.resize(k_);
    }

    void publish(float bound) { *(bound_slot_ != nullptr ? bound_slot_ : &own_bound_) = bound; }

    void publish_worst() {
        const float worst = items_.front().first;
        if (!ties_enter_) {
            publish(worst);
        } else {
            publish(std::isfinite(worst) ? std::nextafter(worst, std::numeric_limits<float>::infinity())
                                         : std::numeric_limits<float>::quiet_NaN());
        }
    }

    std::size_t k_ = 0;
    float* bound_slot_ = nullptr;
    float own_bound_ = 0.0f;
    bool pruned_ = false;
    bool ties_enter_ = false;
    std::vector<Pair> items_;
};

// The lowest index of the smallest value at(0..n) (load(i): values i..i+7
// as one vector), a NaN ranking after
// every number; 0 when every entry is NaN (or n is 0). The smallest number
// is found lane-wise first, four running minima hiding the latency of minps
// (which keeps its second operand when the first is NaN; the smallest value
// is the same whichever order it is reached in, a zero's sign aside, and
// -0 == +0 in the search), then its first occurrence.
template <class Load, class At>
inline std::size_t first_minimum_of(std::size_t n, [[maybe_unused]] Load load, At at) {
    float best = std::numeric_limits<float>::infinity();
    std::size_t c = 0;
#ifdef TESSEL_AVX2
    __m256 min0 = _mm256_set1_ps(best), min1 = min0, min2 = min0, min3 = min0;
    for (; c + 32 <= n; c += 32) {
        min0 = _mm256_min_ps(load(c), min0);
        min1 = _mm256_min_ps(load(c + 8), min1);
        min2 = _mm256_min_ps(load(c + 16), min2);
        min3 = _mm256_min_ps(load(c + 24), min3);
    }
    for (; c + 8 <= n; c += 8) min0 = _mm256_min_ps(load(c), min0);
    const __m256 lane_min = _mm256_min_ps(_mm256_min_ps(min0, min1), _mm256_min_ps(min2, min3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, lane_min);
    for (const float x : lanes) best = x < best ? x : best;
#endif
    for (; c < n; ++c) best = at(c) < best ? at(c) : best;

    std::size_t i = 0;
#ifdef TESSEL_AVX2
    const __m256 target = _mm256_set1_ps(best);
    for (; i + 8 <= n; i += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(load(i), target, _CMP_EQ_OQ));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        if (at(i) == best) return i;
    }
    return 0;  // every entry NaN
}


// The lowest index of the smallest entry of v[0..n), by the rule above.
inline std::size_t first_minimum(const float* v, std::size_t n) {
#ifdef TESSEL_AVX2
    const auto load = [v](std::size_t i) { return _mm256_loadu_ps(v + i); };
#else
    const auto load = [](std::size_t) { return 0; };
#endif
    return first_minimum_of(n, load, [v](std::size_t i) { return v[i]; });
}

// first_minimum of a[i] - b[i], each difference computed as it is read.
inline std::size_t first_minimum_difference(const float* a, const float* b, std::size_t n) {
#ifdef TESSEL_AVX2
    const auto load = [a, b](std::size_t i) {
        return _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    };
#else
    const auto load = [](std::size_t) { return 0; };
#endif
    return first_minimum_of(n, load, [a, b](std::size_t i) { return a[i] - b[i]; });
}

}  // namespace tessel::detail
