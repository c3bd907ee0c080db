#include "flat_scan.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <cblas.h>

#include "blas_threads.hpp"
#include "pair_block.hpp"
#include "product_filter.hpp"
#include "ranking.hpp"
#include "tessel/distance.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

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

// Row blocks of about this many bytes stay in the core's L2 cache while every
// query of a block is scored against them.
constexpr std::size_t kRowBlockBytes = 256 * 1024;
// Queries per block, at most: the stored rows are streamed once per block.
constexpr std::size_t kMaxQueryBlock = 256;
constexpr std::size_t kHeapBudgetBytes = 16 * 1024 * 1024;

// The key of every scan row: the caller's id of its stored row, or the
// stored row; null when each scan row is its own stored row and key.
const std::int64_t* scan_keys(const FlatRows& rows, std::vector<std::int64_t>& storage) {
    if (rows.pick == nullptr) return rows.keys;
    storage.resize(rows.count);
    for (std::size_t i = 0; i < rows.count; ++i) {
        const std::size_t row = rows.pick[i];
        storage[i] = rows.keys != nullptr ? rows.keys[row] : static_cast<std::int64_t>(row);
    }
    return storage.data();
}

template <class K>
std::vector<Neighbor> query_one(const FlatRows& rows, const float* q, std::size_t k) {
    std::vector<std::int64_t> storage;
    const std::int64_t* keys = scan_keys(rows, storage);
    // Never more than min(k, count) entries, whatever k is.
    float bound = 0.0f;
    RowTopK top(std::min(k, rows.count), rows.count, &bound, keys, rows.keys != nullptr);
    const std::size_t dim = rows.dim;
    if (rows.pick != nullptr) {
        // Picked rows are read once each, where they lie.
        for (std::size_t r = 0; r < rows.count; ++r) {
            top.offer(K::pair(rows.data + rows.pick[r] * dim, q, dim), r);
        }
        return top.take();
    }
    // Several rows at once keep the kernel's accumulator chains from waiting
    // on each other; the distances are then offered in row order.
    constexpr std::size_t kRows = 8;
    float d[kRows];
    std::size_t i = 0;
    for (; i + kRows <= rows.count; i += kRows) {
        pair_block<K, kRows, 1>(rows.data + i * dim, dim, q, 0, dim, d);
        for (unsigned m = may_enter<kRows>(d, bound); m != 0; m &= m - 1) {
            const unsigned r = static_cast<unsigned>(std::countr_zero(m));
            top.offer(d[r], i + r);
        }
    }
    for (; i < rows.count; ++i) {
        const float dist = K::pair(rows.data + i * dim, q, dim);
        if (!(dist >= bound)) top.offer(dist, i);
    }
    return top.take();
}

// Equal query blocks, as many as the threads can share evenly, each scored
// against one row block at a time. A block's heaps together stay within
// kHeapBudgetBytes, so a k in the millions makes blocks of single queries
// rather than exhausting memory.
std::size_t queries_per_block(std::size_t n, std::size_t keep) {
    const std::size_t max_block =
        std::clamp<std::size_t>(kHeapBudgetBytes / (keep * sizeof(Candidate)), 1, kMaxQueryBlock);
    const std::size_t threads = std::min(num_threads(), n);
    const std::size_t rounds = (n + threads * max_block - 1) / (threads * max_block);
    const std::size_t blocks = std::min(n, threads * rounds);
    return (n + blocks - 1) / blocks;
}

// Copies the picked rows [r0, r1) side by side into gathered.
void gather_rows(const FlatRows& rows, std::size_t r0, std::size_t r1, float* gathered) {
    for (std::size_t r = r0; r < r1; ++r) {
        std::copy_n(rows.data + rows.pick[r] * rows.dim, rows.dim, gathered + (r - r0) * rows.dim);
    }
}

// Rows per matrix product: the product block (rows x queries of a block)
// and the rows stay in the core's L2 cache.
constexpr std::size_t kProductRows = 2048;

// Below these a batch scans by tiles only: the products do not pay for their
// set-up (norms, buffers, the cap), or the rows are too short for a product
// to beat the kernels.
constexpr std::size_t kProductMinQueries = 16;
constexpr std::size_t kProductMinRows = 2 * kProductRows;
constexpr std::size_t kProductMinDim = 16;
// Rows of the chunk on which the tiles are timed; the products take the rest.
constexpr std::size_t kTileTrialRows = 256;
// Under L2 the tiles stop early, which on clustered data beats the product;
// the scan times both on a chunk each and keeps the faster (which changes
// the time taken, never a result), trying both again every kRetrial chunks.
constexpr std::size_t kRetrial = 16;

// The norms the bounds take: squared for L2, plain for the inner product.
template <class K>
void bound_norms(const float* rows, std::size_t count, std::size_t dim, double* out) {
    squared_norms(rows, count, dim, out);
    if constexpr (!std::is_same_v<K, L2Pair>) {
        for (std::size_t r = 0; r < count; ++r) out[r] = std::sqrt(out[r]);
    }
}

template <class K>
double low_bound(const ProductBound& limits, double xn, double qn, float g) {
    return std::is_same_v<K, L2Pair> ? limits.l2_low(xn, qn, g) : limits.dot_low(xn, qn, g);
}

// caps[j]: the keep-th smallest upper bound of query j's distances to the
// rows whose products are rows x nq in products; the k-th distance of the
// whole scan is at most that, so no row whose lower bound lies past it can
// enter. A NaN upper bound counts as +inf.
template <class K>
void cap_by_rows(const ProductBound& limits, const float* products, std::size_t rows,
                 std::size_t nq, std::size_t keep, const double* row_norms,
                 const double* query_norms, double* caps) {
    std::vector<double> high(rows);
    for (std::size_t j = 0; j < nq; ++j) {
        for (std::size_t i = 0; i < rows; ++i) {
            const float g = products[i * nq + j];
            const double h = std::is_same_v<K, L2Pair> ? limits.l2_high(row_norms[i], query_norms[j], g)
                                                       : limits.dot_high(row_norms[i], query_norms[j], g);
            high[i] = std::isnan(h) ? std::numeric_limits<double>::infinity() : h;
        }
        std::nth_element(high.begin(), high.begin() + static_cast<std::ptrdiff_t>(keep - 1), high.end());
        caps[j] = std::min(caps[j], high[keep - 1]);
    }
}

// One block of queries against every scan row, chunk by chunk in row order,
// each chunk either by register tiles (every pair by the exact kernel, tiles
// stopping early under L2) or by a matrix product that filters the pairs
// (see product_filter.hpp): a pair goes to the exact kernel, and is offered,
// only where its lower bound lies past neither its query's heap bound nor its
// cap. Either way each query is offered its rows in ascending order, and
// every row the plain scan would let in, so its top k is the plain scan's.
template <class K>
class BlockScan {
public:
    BlockScan(const FlatRows& rows, const std::int64_t* keys, const float* queries, std::size_t nq,
              std::size_t keep, const double* row_norms)
        : rows_(rows), queries_(queries), nq_(nq), keep_(keep), row_norms_(row_norms),
          limits_(rows.dim), bounds_(nq + 8, 0.0f), plan_(rows.dim),
          caps_(nq, std::numeric_limits<double>::infinity()) {
        tops_.reserve(nq);
        for (std::size_t j = 0; j < nq; ++j) {
            tops_.emplace_back(keep, rows.count, &bounds_[j], keys, rows.keys != nullptr);
        }
        if (row_norms_ != nullptr) {
            query_norms_.resize(nq);
            bound_norms<K>(queries, nq, rows.dim, query_norms_.data());
        }
    }

    // Rows [r0, r1), stored side by side from block on, by tiles: row blocks
    // that stay in the L2 cache, against every query tile.
    void tiles(const float* block, std::size_t r0, std::size_t r1) {
        const std::size_t dim = rows_.dim;
        const std::size_t row_block = std::max<std::size_t>(1, kRowBlockBytes / (dim * sizeof(float)));
        for (std::size_t a = r0; a < r1; a += row_block) {
            const std::size_t z = std::min(r1, a + row_block);
            const float* part = block + (a - r0) * dim;
            std::size_t q = 0;
            for (; q + kTileQueries <= nq_; q += kTileQueries) {
                scan_rows<K, kTileQueries>(part, a, z, queries_ + q * dim, dim, &tops_[q],
                                           &bounds_[q], plan_);
            }
            scan_last_queries<K, kTileQueries>(nq_ - q, part, a, z, queries_ + q * dim, dim,
                                               &tops_[q], &bounds_[q], plan_);
        }
    }

    // Rows [r0, r1), at most kProductRows, by a product; the first product
    // also caps every query's k-th distance.
    void product(const float* block, std::size_t r0, std::size_t r1) {
        const std::size_t dim = rows_.dim, nr = r1 - r0;
        products_.resize(nr * nq_);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nr),
                    static_cast<int>(nq_), static_cast<int>(dim), 1.0f, block, static_cast<int>(dim),
                    queries_, static_cast<int>(dim), 0.0f, products_.data(), static_cast<int>(nq_));
        if (!capped_ && nr >= keep_) {
            cap_by_rows<K>(limits_, products_.data(), nr, nq_, keep_, row_norms_ + r0,
                           query_norms_.data(), caps_.data());
            capped_ = true;
        }
        for (std::size_t i = 0; i < nr; ++i) {
            const float* x = block + i * dim;
            const double xn = row_norms_[r0 + i];
            const float* g = products_.data() + i * nq_;
            const auto offer = [&](std::size_t j) {
                const float d = K::pair(x, queries_ + j * dim, dim);
                if (!(d >= bounds_[j])) tops_[j].offer(d, r0 + i);
            };
            std::size_t j = 0;
#ifdef TESSEL_AVX2
            // Four queries' bounds at a time; a NaN heap bound (not full) or
            // a NaN lower bound compares "not greater".
            const __m256d row = _mm256_set1_pd(xn);
            for (; j + 4 <= nq_; j += 4) {
                const __m256d qn = _mm256_loadu_pd(&query_norms_[j]);
                const __m128 gj = _mm_loadu_ps(g + j);
                const __m256d low = std::is_same_v<K, L2Pair> ? limits_.l2_low4(row, qn, gj)
                                                              : limits_.dot_low4(row, qn, gj);
                const __m256d heap = _mm256_cvtps_pd(_mm_loadu_ps(&bounds_[j]));
                const __m256d cap = _mm256_loadu_pd(&caps_[j]);
                const __m256d pass = _mm256_and_pd(_mm256_cmp_pd(low, heap, _CMP_NGT_UQ),
                                                   _mm256_cmp_pd(low, cap, _CMP_NGT_UQ));
                for (unsigned m = static_cast<unsigned>(_mm256_movemask_pd(pass)); m != 0; m &= m - 1) {
                    offer(j + static_cast<std::size_t>(std::countr_zero(m)));
                }
            }
#endif
            for (; j < nq_; ++j) {
                const double low = low_bound<K>(limits_, xn, query_norms_[j], g[j]);
                if (!(low > static_cast<double>(bounds_[j])) && !(low > caps_[j])) offer(j);
            }
        }
    }

    std::vector<Neighbor> take(std::size_t j) { return tops_[j].take(); }

private:
    const FlatRows& rows_;
    const float* queries_;
    std::size_t nq_, keep_;
    const double* row_norms_;
    ProductBound limits_;
    // The bounds sit side by side, 8 readable past the last.
    std::vector<float> bounds_;
    std::vector<RowTopK> tops_;
    LookPlan plan_;
    std::vector<double> query_norms_;
    std::vector<double> caps_;
    std::vector<float> products_;
    bool capped_ = false;
};

template <class K>
void query_many(const FlatRows& rows, const float* queries, std::size_t n, std::size_t k,
                std::vector<std::vector<Neighbor>>& results) {
    const std::size_t count = rows.count, dim = rows.dim;
    std::vector<std::int64_t> storage;
    const std::int64_t* keys = scan_keys(rows, storage);
    const std::size_t keep = std::min(k, count);
    const std::size_t per_block = queries_per_block(n, keep);
    const std::size_t blocks = (n + per_block - 1) / per_block;
    const bool products = per_block >= kProductMinQueries && count >= kProductMinRows &&
                          dim >= kProductMinDim;
    // Only the product can gain on the inner product, whose tiles never stop
    // early.
    const bool tiles = !products || std::is_same_v<K, L2Pair>;

    // Norms of the scan rows, in scan order, for the products' bounds.
    std::vector<double> row_norms(products ? count : 0);
    if (products) {
        parallel_for((count + kProductRows - 1) / kProductRows, [&](std::size_t c) {
            const std::size_t r0 = c * kProductRows, r1 = std::min(count, r0 + kProductRows);
            if (rows.pick == nullptr) {
                bound_norms<K>(rows.data + r0 * dim, r1 - r0, dim, &row_norms[r0]);
                return;
            }
            for (std::size_t r = r0; r < r1; ++r) {
                bound_norms<K>(rows.data + rows.pick[r] * dim, 1, dim, &row_norms[r]);
            }
        });
    }

    const BlasOnCallingThread blas(products && std::min(num_threads(), blocks) > 1);
    parallel_for(blocks, [&](std::size_t b) {
        const std::size_t q0 = b * per_block;
        const std::size_t q1 = std::min(n, q0 + per_block);
        BlockScan<K> scan(rows, keys, queries + q0 * dim, q1 - q0, keep,
                          products ? row_norms.data() : nullptr);
        // Picked rows are copied side by side one chunk at a time and
        // scored as stored rows are.
        std::vector<float> gathered(rows.pick != nullptr ? std::min(kProductRows, count) * dim : 0);
        // Seconds per row of each way, from its last timed chunk.
        double tile_cost = 0.0, product_cost = 0.0;
        for (std::size_t c = 0, r0 = 0; r0 < count; ++c, r0 += kProductRows) {
            check_interrupt();
            const std::size_t r1 = std::min(count, r0 + kProductRows);
            const float* block = rows.data + r0 * dim;
            if (rows.pick != nullptr) {
                gather_rows(rows, r0, r1, gathered.data());
                block = gathered.data();
            }
            // A product first (it caps the heaps), then one chunk of tiles
            // and one of products timed, then the cheaper, with both timed
            // again every kRetrial chunks.
            const std::size_t round = c % kRetrial;
            const auto timed = [](auto&& run, std::size_t rows, double& cost) {
                const auto start = std::chrono::steady_clock::now();
                run();
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                cost = took.count() / static_cast<double>(rows);
            };
            if (!products || (tiles && round > 2 && tile_cost < product_cost)) {
                scan.tiles(block, r0, r1);
            } else if (!tiles || round == 0 || (round > 2 && product_cost <= tile_cost)) {
                scan.product(block, r0, r1);
            } else if (round == 1) {
                // The tiles timed on the chunk's first rows, the products on the rest.
                const std::size_t split = std::min(r1, r0 + kTileTrialRows);
                timed([&] { scan.tiles(block, r0, split); }, split - r0, tile_cost);
                if (split < r1) scan.product(block + (split - r0) * dim, split, r1);
            } else {
                timed([&] { scan.product(block, r0, r1); }, r1 - r0, product_cost);
            }
        }
        for (std::size_t j = q0; j < q1; ++j) results[j] = scan.take(j - q0);
    });
}

}  // namespace

std::vector<Neighbor> flat_query(const FlatRows& rows, const float* q, std::size_t k) {
    if (rows.count == 0 || k == 0) return {};
    return with_pair(rows.metric, [&](auto pair) { return query_one<decltype(pair)>(rows, q, k); });
}

std::vector<std::vector<Neighbor>> flat_query_batch(const FlatRows& rows, const float* queries,
                                                    std::size_t n, std::size_t k) {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || rows.count == 0 || k == 0) return results;
    // Once here, as the workers may claim every block before the caller does.
    check_interrupt();
    with_pair(rows.metric, [&](auto pair) { query_many<decltype(pair)>(rows, queries, n, k, results); });
    return results;
}

}  // namespace tessel::detail
