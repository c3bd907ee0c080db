// The register tiles of the flat batch: every pair by the exact kernel, rows
// and queries a few at a time, each query's best kept by (distance, key), and
// under L2 a tile that stops as soon as none of its rows can enter.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "pair_block.hpp"
#include "ranking.hpp"
#include "simd.hpp"

namespace tessel::detail {

// One query's best rows, ranked by (distance, id): a row's id is the row
// itself, or the caller's id of the row when keys are given. Rows are
// offered in ascending order, so with row ids the lower of rows tied at the
// k-th distance stay; the caller's ids need not ascend, so a tie may still
// enter and the bound is set for that. Each collector publishes its bound
// into a slot of the caller, where the scans test it for several distances
// at once.
class RowTopK : public TopK<Keep::best> {
public:
    RowTopK(std::size_t k, std::size_t rows, float* bound, const std::int64_t* keys, bool ties_enter)
        : TopK<Keep::best>(k, rows, bound), keys_(keys) {
        if (ties_enter) let_ties_enter();
    }
    void offer(float d, std::size_t row) {
        TopK<Keep::best>::offer(
            d, keys_ != nullptr ? keys_[row] : static_cast<std::int64_t>(row));
    }

private:
    const std::int64_t* keys_;
};
using Candidate = RowTopK::Pair;

// Bit j set for each j < N with !(d[j] >= bound[j]): the distances that may
// enter their heaps. Reads 8 floats from each array.
template <std::size_t N>
inline unsigned may_enter(const float* d, const float* bound) {
    static_assert(N >= 1 && N <= 8);
#ifdef TESSEL_AVX2
    const __m256 ge_fails = _mm256_cmp_ps(_mm256_loadu_ps(d), _mm256_loadu_ps(bound), _CMP_NGE_UQ);
    return static_cast<unsigned>(_mm256_movemask_ps(ge_fails)) & ((1u << N) - 1);
#else
    unsigned mask = 0;
    for (std::size_t j = 0; j < N; ++j) mask |= (!(d[j] >= bound[j]) ? 1u : 0u) << j;
    return mask;
#endif
}

// The same for N distances against one bound.
template <std::size_t N>
inline unsigned may_enter(const float* d, float bound) {
    float bounds[8];
    std::fill_n(bounds, 8, bound);
    return may_enter<N>(d, bounds);
}

#ifdef TESSEL_AVX2

// A tile may stop early: every kStage components (further apart for dims
// past 64 * kStage, so that one 64-bit mask lists the spots) the scan may
// look at the tile's partial distances, and once each of them reaches its
// query's bound none of the tile's rows can enter: a partial distance is at
// most the final one, and a full heap takes nothing at or past its bound.
// A look costs about as much as carrying 16 components, so a block of
// queries keeps only the spots that settle at least 1/kWorthLook of the
// tiles reaching them, judged afresh for every row block of a query tile;
// the spots left out are tried again every kRetryRounds rounds, as the
// bounds tighten.
constexpr std::size_t kStage = 32;
constexpr std::uint32_t kWorthLook = 8;
constexpr std::uint32_t kRetryRounds = 8;

class LookPlan {
public:
    explicit LookPlan(std::size_t dim) {
        const std::size_t full = dim / 8 * 8;
        stride_ = kStage * std::max<std::size_t>(1, (full + 64 * kStage - 1) / (64 * kStage));
        // The spots strictly inside the full blocks.
        const std::size_t inside = full == 0 ? 0 : std::min<std::size_t>(64, (full - 1) / stride_);
        valid_ = inside == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << inside) - 1;
        spots_ = valid_;
    }

    // Spot s lies after component (s + 1) * stride().
    std::size_t stride() const { return stride_; }
    std::uint64_t spots() const { return spots_; }

    void seen(std::size_t s, bool settled) {
        ++seen_[s];
        settled_[s] += settled ? 1u : 0u;
    }

    // Chooses the spots again from what the looks since the last call saw.
    void replan() {
        const bool retry = ++rounds_ % kRetryRounds == 0;
        for (std::size_t s = 0; s < 64; ++s) {
            const bool keep = seen_[s] == 0 ? retry || (spots_ >> s & 1u) != 0
                                            : settled_[s] * kWorthLook >= seen_[s];
            const std::uint64_t bit = std::uint64_t{1} << s;
            spots_ = keep ? spots_ | bit : spots_ & ~bit;
            seen_[s] = settled_[s] = 0;
        }
        spots_ &= valid_;
    }

private:
    std::size_t stride_;
    std::uint64_t valid_;
    std::uint64_t spots_;
    std::uint32_t rounds_ = 0;
    std::uint32_t seen_[64] = {};
    std::uint32_t settled_[64] = {};
};

// True when every pair's partial squared L2 distance in acc (pair i * NQ + j
// against query j) has reached its query's bound; a NaN bound settles nothing.
// bounds is readable 8 wide.
template <std::size_t NR, std::size_t NQ>
[[gnu::always_inline]] inline bool tile_settled(const __m256* acc, const float* bounds) {
    static_assert(NQ <= 8);
    constexpr std::size_t kPairs = NR * NQ;
    const __m256 query_bounds = _mm256_loadu_ps(bounds);
    TESSEL_UNROLL
    for (std::size_t p0 = 0; p0 < kPairs; p0 += 8) {
        // Pair p0 + p's query is (p0 + p) % NQ.
        const __m256i which = _mm256_setr_epi32(
            static_cast<int>((p0 + 0) % NQ), static_cast<int>((p0 + 1) % NQ),
            static_cast<int>((p0 + 2) % NQ), static_cast<int>((p0 + 3) % NQ),
            static_cast<int>((p0 + 4) % NQ), static_cast<int>((p0 + 5) % NQ),
            static_cast<int>((p0 + 6) % NQ), static_cast<int>((p0 + 7) % NQ));
        const __m256 pair_bounds = _mm256_permutevar8x32_ps(query_bounds, which);
        unsigned open;
        if (kPairs - p0 <= 4) {
            __m256 lanes[4];
            TESSEL_UNROLL
            for (std::size_t p = 0; p < 4; ++p) {
                lanes[p] = p0 + p < kPairs ? acc[p0 + p] : _mm256_setzero_ps();
            }
            const __m128 sums = l2_reduce4(lanes[0], lanes[1], lanes[2], lanes[3]);
            open = static_cast<unsigned>(_mm_movemask_ps(
                _mm_cmp_ps(sums, _mm256_castps256_ps128(pair_bounds), _CMP_NGE_UQ)));
        } else {
            __m256 lanes[8];
            TESSEL_UNROLL
            for (std::size_t p = 0; p < 8; ++p) {
                lanes[p] = p0 + p < kPairs ? acc[p0 + p] : _mm256_setzero_ps();
            }
            open = static_cast<unsigned>(_mm256_movemask_ps(
                _mm256_cmp_ps(l2_reduce8(lanes), pair_bounds, _CMP_NGE_UQ)));
        }
        const unsigned valid = kPairs - p0 >= 8 ? 0xFFu : (1u << (kPairs - p0)) - 1;
        if ((open & valid) != 0) return false;
    }
    return true;
}

#else

struct LookPlan {
    explicit LookPlan(std::size_t) {}
    void replan() {}
};

#endif

// Rows [first, first + NR) against NQ consecutive queries, each pair by the
// kernel's own arithmetic (stored row first). Every query is offered its
// rows in ascending order; bounds[j] is query j's bound, readable 8 wide.
// Only growing partial sums (L2) can settle a tile early.
template <class K, std::size_t NR, std::size_t NQ>
[[gnu::always_inline]] inline void scan_tile(const float* rows, std::size_t first,
                                             const float* queries, std::size_t dim, RowTopK* tops,
                                             const float* bounds, LookPlan& plan) {
    float d[NR * NQ + 8];
#ifdef TESSEL_AVX2
    const std::size_t full = dim / 8 * 8;
    __m256 acc[NR * NQ];
    TESSEL_UNROLL
    for (std::size_t p = 0; p < NR * NQ; ++p) acc[p] = _mm256_setzero_ps();
    std::size_t t0 = 0;
    if constexpr (K::kPartialSumsGrow) {
        for (std::uint64_t spots = plan.spots(); spots != 0; spots &= spots - 1) {
            const std::size_t s = static_cast<std::size_t>(std::countr_zero(spots));
            const std::size_t t1 = (s + 1) * plan.stride();
            block_step<K, NR, NQ>(rows, dim, queries, dim, t0, t1, acc);
            const bool settled = tile_settled<NR, NQ>(acc, bounds);
            plan.seen(s, settled);
            if (settled) return;
            t0 = t1;
        }
    }
    block_step<K, NR, NQ>(rows, dim, queries, dim, t0, full, acc);
    block_finish<K, NR, NQ>(acc, rows, dim, queries, dim, full, dim, d);
#else
    (void)plan;
    pair_block<K, NR, NQ>(rows, dim, queries, dim, dim, d);
#endif
    std::fill_n(d + NR * NQ, 8, 0.0f);  // read, and masked off, by may_enter
    for (std::size_t i = 0; i < NR; ++i) {
        for (unsigned m = may_enter<NQ>(d + i * NQ, bounds); m != 0; m &= m - 1) {
            const unsigned j = static_cast<unsigned>(std::countr_zero(m));
            tops[j].offer(d[i * NQ + j], first + i);
        }
    }
}

// Register tiles of the batch: 2 rows by 6 queries, 12 accumulators beside
// the 2 row blocks, one query block and one difference in the 16 registers
// (3 x 4 would spill an accumulator).
constexpr std::size_t kTileRows = 2;
constexpr std::size_t kTileQueries = 6;

// Rows [r, r + count) with count < NR, stored from `rows` on, by the tile of
// exactly count rows.
template <class K, std::size_t NR, std::size_t NQ>
[[gnu::noinline]] void scan_last_rows(std::size_t count, const float* rows, std::size_t r,
                                      const float* queries, std::size_t dim, RowTopK* tops,
                                      const float* bounds, LookPlan& plan) {
    if constexpr (NR > 1) {
        if (count == NR - 1) {
            scan_tile<K, NR - 1, NQ>(rows, r, queries, dim, tops, bounds, plan);
        } else {
            scan_last_rows<K, NR - 1, NQ>(count, rows, r, queries, dim, tops, bounds, plan);
        }
    }
}

// Rows [r0, r1), stored from `block` on, against NQ consecutive queries,
// kTileRows rows at a time. Out of line, so that the tile's accumulators have
// the registers.
template <class K, std::size_t NQ>
[[gnu::noinline]] void scan_rows(const float* block, std::size_t r0, std::size_t r1,
                                 const float* queries, std::size_t dim, RowTopK* tops,
                                 const float* bounds, LookPlan& plan) {
    plan.replan();
    std::size_t r = r0;
    for (; r + kTileRows <= r1; r += kTileRows) {
        scan_tile<K, kTileRows, NQ>(block + (r - r0) * dim, r, queries, dim, tops, bounds, plan);
    }
    scan_last_rows<K, kTileRows, NQ>(r1 - r, block + (r - r0) * dim, r, queries, dim, tops, bounds, plan);
}

// The last count < NQ queries of a block, by tiles of exactly count queries.
template <class K, std::size_t NQ>
inline void scan_last_queries(std::size_t count, const float* block, std::size_t r0, std::size_t r1,
                              const float* queries, std::size_t dim, RowTopK* tops,
                              const float* bounds, LookPlan& plan) {
    if constexpr (NQ > 1) {
        if (count == NQ - 1) {
            scan_rows<K, NQ - 1>(block, r0, r1, queries, dim, tops, bounds, plan);
        } else {
            scan_last_queries<K, NQ - 1>(count, block, r0, r1, queries, dim, tops, bounds, plan);
        }
    }
}

}  // namespace tessel::detail
