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
#include "flat_tiles.hpp"
#include "pair_block.hpp"
#include "product_filter.hpp"
#include "ranking.hpp"
#include "tessel/distance.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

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

    // The blocks' threads, as many as can each have a BLAS buffer besides a
    // block's heaps, products and gathered rows.
    const std::size_t lane_bytes =
        per_block * (keep * sizeof(Candidate) + kProductRows * sizeof(float)) +
        (rows.pick != nullptr ? kProductRows * dim * sizeof(float) : 0);
    const std::size_t lanes = products ? blas_lanes(std::min(num_threads(), blocks), lane_bytes) : blocks;
    const BlasOnCallingThread blas(products && lanes > 1);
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
    }, lanes);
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
