#include "tessel/ivf_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance_order.hpp"
#include "l2_block.hpp"
#include "tessel/distance.hpp"
#include "tessel/io.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"

#include "simd.hpp"

namespace tessel {

namespace {

constexpr std::size_t kMaxVectors = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void throw_not_trained() { throw std::logic_error("train() has not be run yet"); }
[[noreturn]] void throw_too_many() {
    throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
}
[[noreturn]] void throw_bad_shape() {
    throw std::runtime_error("corrupt file: invalid IVFIndex shape");
}

// a * b, or SIZE_MAX when the product does not fit; no vector can be that
// long, so a saturated count still fails as too large.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return std::numeric_limits<std::size_t>::max();
    }
    return a * b;
}

// Grows capacity geometrically, so that many small batches stay linear.
template <class T>
void reserve_for(std::vector<T>& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

// The bounded candidate buffer of one query: until it first fills, every
// numeric pair is admitted (+infinity included); at 2k pairs it is cut back
// to the best k, whose worst distance becomes the threshold, and from then
// on only pairs strictly below the threshold are admitted. NaN never is.
class Candidates {
public:
    // At most `stored` pairs can ever be offered, so a k far beyond the index
    // reserves no more than that.
    Candidates(std::size_t k, std::size_t stored) : k_(k) {
        if (k > items_.max_size() / 2) throw std::length_error("IVFIndex query k is too large");
        items_.reserve(std::min(2 * k, stored));
    }

    void offer(float distance, std::int64_t id) {
        // Both comparisons are false for NaN.
        if (pruned_ ? !(threshold_ > distance) : !(distance <= threshold_)) return;
        admit(distance, id);
    }

    // offer(scores[j], ids[j]) for j = 0..n-1 in order. Eight scores at a
    // time are compared with the threshold first; the threshold changes only
    // when a pair is admitted, so skipping a block that holds no pair below it
    // is what the single offers would do.
    void offer_all(const float* scores, const std::uint32_t* ids, std::size_t n) {
        std::size_t j = 0;
#ifdef TESSEL_AVX2
        for (; j + 8 <= n; j += 8) {
            // Ordered compares: false for NaN, as in offer.
            const __m256 bound = _mm256_set1_ps(threshold_);
            const __m256 block = _mm256_loadu_ps(scores + j);
            const __m256 admitted = pruned_ ? _mm256_cmp_ps(bound, block, _CMP_GT_OQ)
                                            : _mm256_cmp_ps(block, bound, _CMP_LE_OQ);
            if (_mm256_movemask_ps(admitted) == 0) continue;
            for (std::size_t u = j; u < j + 8; ++u) offer(scores[u], ids[u]);
        }
#endif
        for (; j < n; ++j) offer(scores[j], ids[j]);
    }

    std::vector<Neighbor> finish() {
        if (items_.size() > k_) {
            std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                             items_.end());
            items_.resize(k_);
        }
        std::sort(items_.begin(), items_.end());
        std::vector<Neighbor> result;
        result.reserve(items_.size());
        for (const auto& [distance, id] : items_) result.push_back(Neighbor{id, distance});
        return result;
    }

private:
    // Appends a pair below the threshold; at 2k pairs keeps the best k.
    void admit(float distance, std::int64_t id) {
        items_.emplace_back(distance, id);
        if (items_.size() >= 2 * k_) {
            std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                             items_.end());
            items_.resize(k_);
            threshold_ = items_[k_ - 1].first;
            pruned_ = true;
        }
    }

    std::size_t k_;
    float threshold_ = std::numeric_limits<float>::infinity();
    bool pruned_ = false;
    std::vector<std::pair<float, std::int64_t>> items_;
};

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

// ADC score of each code: the table entries of its bytes summed from 0 in
// subspace order. Eight codes at a time share one vector of sums, one lane
// per code, fed by gathers from the table; each lane adds its entries in
// subspace order exactly as the scalar sum does.
void score_adc(const float* table, std::size_t m, std::size_t ksub, const std::uint8_t* codes,
               std::size_t n, float* out) {
    std::size_t j = 0;
#ifdef TESSEL_AVX2
    for (; j + 8 <= n; j += 8) {
        const std::uint8_t* block = codes + j * m;
        __m256 sum = _mm256_setzero_ps();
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
        float sum = 0.0f;
        for (std::size_t s = 0; s < m; ++s) sum += table[s * ksub + c[s]];
        out[j] = sum;
    }
}

// Queries whose centroid distances one work item computes together: each
// chunk of centroids is read from L2 once for all of them.
constexpr std::size_t kCoarseQueries = 16;
// Raw scores held at once by a batch query (floats; more only when one query's
// probed lists hold more), and its largest block of queries.
constexpr std::size_t kScoreBudget = std::size_t{1} << 21;
constexpr std::size_t kMaxBlockQueries = 2048;
// ADC tables computed together in one pass over the codebook.
constexpr std::size_t kTableGroup = 8;
// Rows encoded together by one worker in a PQ batch add.
constexpr std::size_t kEncodeRows = 8;
// Batches of fewer rows are appended on the calling thread: starting workers
// would cost more than the copies.
constexpr std::size_t kParallelAppendRows = 2048;

using Probe = std::pair<float, std::uint16_t>;

// Most centroids are no closer than the largest kept pair: eight at a time
// are compared with it, and a block with none below it is passed over, as
// the single comparisons would pass over each of its centroids. Returns the
// first centroid still to be compared one by one. (Below a NaN top every
// number is closer: those go one by one.)
std::size_t skip_farther_blocks(const float* distances, std::size_t c, std::size_t nlist,
                                float top) {
#ifdef TESSEL_AVX2
    if (!std::isnan(top)) {
        const __m256 bound = _mm256_set1_ps(top);
        while (c + 8 <= nlist &&
               _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(distances + c), bound,
                                                _CMP_LT_OQ)) == 0) {
            c += 8;
        }
    }
#else
    (void)distances;
    (void)nlist;
    (void)top;
#endif
    return c;
}

// Up to this many probes are kept in a sorted array instead of a heap.
constexpr std::size_t kSortedProbes = 64;

// select_probes for a few probes: the kept pairs in ascending (distance,
// cluster) order, a newcomer inserted after every pair it does not rank
// below (equal distances came earlier with lower cluster ids) and admitted,
// once the array is full, only when strictly below the largest. That keeps
// the same pairs as the heap, and the probe order is the array backwards.
void select_probes_sorted(const float* distances, std::size_t nlist,
                          std::span<std::uint16_t> probes, std::vector<Probe>& kept) {
    const std::size_t keep = probes.size();
    kept.resize(keep);
    std::size_t size = 0;
    auto insert = [&](float d, std::size_t c) {
        std::size_t pos = size;
        while (pos > 0 && detail::distance_less(d, kept[pos - 1].first)) {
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
            if (detail::distance_less(distances[c], kept[keep - 1].first)) insert(distances[c], c);
        }
    }
    for (std::size_t p = 0; p < keep; ++p) probes[p] = kept[keep - 1 - p].second;
}

// The probe order of one query from its distances to the nlist centroids:
// the nearest (distance, cluster) pairs kept in a max-heap fed in cluster
// order, a newcomer admitted only when strictly below the top (so ties keep
// the lower cluster id, and a NaN ranks after every number); then popped,
// farthest first, into probes (as many as it has room for, min(nprobe, nlist)).
// heap is scratch space.
void select_probes(const float* distances, std::size_t nlist, std::span<std::uint16_t> probes,
                   std::vector<Probe>& heap) {
    const detail::PairLess by_distance;
    const std::size_t keep = probes.size();
    heap.clear();
    if (keep <= kSortedProbes) {
        select_probes_sorted(distances, nlist, probes, heap);
        return;
    }
    std::size_t c = 0;
    for (; c < nlist && heap.size() < keep; ++c) {
        heap.emplace_back(distances[c], static_cast<std::uint16_t>(c));
        std::push_heap(heap.begin(), heap.end(), by_distance);
    }
    while (c < nlist) {
        c = skip_farther_blocks(distances, c, nlist, heap.front().first);
        if (c == nlist) break;
        const std::size_t end = std::min(nlist, c + 8);
        for (; c < end; ++c) {
            const float d = distances[c];
            if (detail::distance_less(d, heap.front().first)) {
                std::pop_heap(heap.begin(), heap.end(), by_distance);
                heap.back() = Probe{d, static_cast<std::uint16_t>(c)};
                std::push_heap(heap.begin(), heap.end(), by_distance);
            }
        }
    }
    for (std::size_t p = 0; p < keep; ++p) {
        std::pop_heap(heap.begin(), heap.end() - static_cast<std::ptrdiff_t>(p), by_distance);
        probes[p] = heap[keep - 1 - p].second;
    }
}

// dst[i][j] = l2_distance_avx2(a_i, b_j) for na rows a_i and nb rows b_j of
// dim floats, 2 x 6 pairs at a time. The b rows are taken in chunks that stay
// in L1 while every a row passes over them.
void l2_cross(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
              float* const* dst) {
    constexpr std::size_t kA = 2, kB = 6, kChunk = 48;
    float tile[kA * kB];
    for (std::size_t j0 = 0; j0 < nb; j0 += kChunk) {
        const std::size_t j1 = std::min(nb, j0 + kChunk);
        std::size_t i = 0;
        for (; i + kA <= na; i += kA) {
            const float* ai = a + i * dim;
            std::size_t j = j0;
            for (; j + kB <= j1; j += kB) {
                detail::l2_block<kA, kB>(ai, dim, b + j * dim, dim, dim, tile);
                for (std::size_t u = 0; u < kA; ++u) {
                    for (std::size_t v = 0; v < kB; ++v) dst[i + u][j + v] = tile[u * kB + v];
                }
            }
            for (; j < j1; ++j) {
                detail::l2_block<kA, 1>(ai, dim, b + j * dim, dim, dim, tile);
                for (std::size_t u = 0; u < kA; ++u) dst[i + u][j] = tile[u];
            }
        }
        for (; i < na; ++i) {
            detail::l2_one_to_many(a + i * dim, b + j0 * dim, j1 - j0, dim, dim, dst[i] + j0);
        }
    }
}

// Scans the probed lists of one query at a time, in the order given, offering
// every entry of a list in list order; keeps the working buffers between
// lists. ADC tables are computed a few lists ahead, all in one pass over the
// codebook; each is still the table of its own list's residual.
class ListScanner {
public:
    explicit ListScanner(const IVFIndex& index) : index_(index), pq_(index.pq()) {
        if (pq_ != nullptr) {
            // Left uninitialised: every table and residual is written before
            // it is read, and zero-filling the tables costs a few microseconds
            // per query.
            const std::size_t group = index.pq_distance() == PQDistance::ADC ? kTableGroup : 1;
            table_floats_ = group * pq_->num_subspaces() * pq_->centroids_per_subspace();
            tables_.reset(new float[table_floats_]);
            residuals_.reset(new float[group * index.dim()]);
        }
    }

    void scan(const float* x, const std::uint16_t* probes, std::size_t count,
              Candidates& candidates) {
        if (pq_ == nullptr) {
            for (std::size_t p = 0; p < count; ++p) scan_raw(x, probes[p], candidates);
        } else if (index_.pq_distance() == PQDistance::SDC) {
            for (std::size_t p = 0; p < count; ++p) scan_sdc(x, probes[p], candidates);
        } else {
            for (std::size_t p = 0; p < count; p += kTableGroup) {
                scan_adc(x, probes + p, std::min(kTableGroup, count - p), candidates);
            }
        }
    }

private:
    void scan_raw(const float* x, std::uint16_t c, Candidates& candidates) {
        const InvertedList* list = index_.list(c);
        if (list == nullptr) return;
        const std::size_t n = list->ids.size();
        const std::size_t dim = index_.dim();
        scores_.resize(n);
        detail::l2_one_to_many(x, list->vectors.data(), n, dim, dim, scores_.data());
        candidates.offer_all(scores_.data(), list->ids.data(), n);
    }

    // Codes hold residuals against their list's centroid, so the query is
    // taken relative to the same centroid.
    void residual(const float* x, std::uint16_t c, float* out) const {
        const std::size_t dim = index_.dim();
        const float* centroid = index_.centroids().data() + std::size_t{c} * dim;
        for (std::size_t t = 0; t < dim; ++t) out[t] = x[t] - centroid[t];
    }

    void scan_sdc(const float* x, std::uint16_t c, Candidates& candidates) {
        const InvertedList* list = index_.list(c);
        if (list == nullptr) return;
        const std::size_t n = list->ids.size();
        const std::size_t m = pq_->num_subspaces();
        residual(x, c, residuals_.get());
        const std::vector<std::uint8_t> qcode =
            pq_->encode(std::span<const float>(residuals_.get(), index_.dim()));
        scores_.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            scores_[j] =
                pq_->distance_sdc(qcode, std::span<const std::uint8_t>(list->codes.data() + j * m, m));
        }
        candidates.offer_all(scores_.data(), list->ids.data(), n);
    }

    void scan_adc(const float* x, const std::uint16_t* probes, std::size_t count,
                  Candidates& candidates) {
        const std::size_t dim = index_.dim();
        const std::size_t m = pq_->num_subspaces(), ksub = pq_->centroids_per_subspace();
        const InvertedList* lists[kTableGroup];
        std::size_t r = 0;
        for (std::size_t p = 0; p < count; ++p) {
            lists[r] = index_.list(probes[p]);
            if (lists[r] == nullptr) continue;
            residual(x, probes[p], residuals_.get() + r * dim);
            ++r;
        }
        pq_->compute_adc_tables(std::span<const float>(residuals_.get(), r * dim), r,
                                std::span<float>(tables_.get(), table_floats_));
        for (std::size_t u = 0; u < r; ++u) {
            const std::size_t n = lists[u]->ids.size();
            scores_.resize(n);
            score_adc(tables_.get() + u * m * ksub, m, ksub, lists[u]->codes.data(), n,
                      scores_.data());
            candidates.offer_all(scores_.data(), lists[u]->ids.data(), n);
        }
    }

    const IVFIndex& index_;
    const PQCodebook* pq_;
    std::size_t table_floats_ = 0;
    std::unique_ptr<float[]> tables_;
    std::unique_ptr<float[]> residuals_;
    std::vector<float> scores_;
};

// Raw-list search for a block of queries whose probes are known. Every probed
// list is scored once against all the block's queries that probe it, into
// one score array per (query, probe); then each query offers its arrays in
// its own probe order, entries in list order, exactly as its single query
// would. Scoring and replay run on the worker threads.
void scan_raw_part(const std::vector<const InvertedList*>& lists, std::size_t dim,
                   std::size_t stored, const float* queries, std::size_t count,
                   const std::uint16_t* probes, std::size_t nprobe, std::size_t k,
                   std::vector<Neighbor>* results) {
    const std::size_t nlist = lists.size();
    const std::size_t pairs = count * nprobe;

    // Score arrays laid out query by query, in probe order; grouped by list.
    std::vector<std::size_t> offset(pairs);
    std::vector<std::uint32_t> group_start(nlist + 1, 0);
    std::size_t total = 0;
    for (std::size_t pr = 0; pr < pairs; ++pr) {
        offset[pr] = total;
        const InvertedList* list = lists[probes[pr]];
        if (list == nullptr) continue;
        total += list->ids.size();
        ++group_start[probes[pr] + 1];
    }
    for (std::size_t c = 0; c < nlist; ++c) group_start[c + 1] += group_start[c];
    std::vector<std::uint32_t> members(group_start[nlist]);
    std::vector<std::uint16_t> groups;
    {
        std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
        for (std::size_t pr = 0; pr < pairs; ++pr) {
            const std::uint16_t c = probes[pr];
            if (group_start[c + 1] == group_start[c]) continue;
            if (fill[c] == group_start[c]) groups.push_back(c);
            members[fill[c]++] = static_cast<std::uint32_t>(pr);
        }
    }
    // Every score is written before it is read.
    std::unique_ptr<float[]> scores(new float[total]);

    detail::parallel_for(groups.size(), [&](std::size_t g) {
        const std::uint16_t c = groups[g];
        const InvertedList& list = *lists[c];
        const std::size_t rows = list.ids.size();
        const std::size_t size = group_start[c + 1] - group_start[c];
        // The group's queries side by side, and where each one's scores go.
        std::vector<float> gathered(size * dim);
        std::vector<float*> dst(size);
        for (std::size_t u = 0; u < size; ++u) {
            const std::uint32_t pr = members[group_start[c] + u];
            const float* q = queries + (pr / nprobe) * dim;
            std::copy(q, q + dim, gathered.begin() + static_cast<std::ptrdiff_t>(u * dim));
            dst[u] = scores.get() + offset[pr];
        }
        l2_cross(gathered.data(), size, list.vectors.data(), rows, dim, dst.data());
    });

    detail::parallel_for(count, [&](std::size_t i) {
        Candidates candidates(k, stored);
        for (std::size_t p = 0; p < nprobe; ++p) {
            const std::size_t pr = i * nprobe + p;
            const InvertedList* list = lists[probes[pr]];
            if (list == nullptr) continue;
            candidates.offer_all(scores.get() + offset[pr], list->ids.data(), list->ids.size());
        }
        results[i] = candidates.finish();
    });
}

// The block's queries in runs whose raw scores fit the score budget (a run
// holds at least one query, whatever its lists hold).
void scan_raw_block(const std::vector<const InvertedList*>& lists, std::size_t dim,
                    std::size_t stored, const float* queries, std::size_t count,
                    const std::vector<std::uint16_t>& probes, std::size_t nprobe, std::size_t k,
                    std::vector<Neighbor>* results) {
    std::size_t i0 = 0;
    while (i0 < count) {
        std::size_t i1 = i0, total = 0;
        do {
            std::size_t scores = 0;
            for (std::size_t p = 0; p < nprobe; ++p) {
                const InvertedList* list = lists[probes[i1 * nprobe + p]];
                if (list != nullptr) scores += list->ids.size();
            }
            if (i1 > i0 && total + scores > kScoreBudget) break;
            total += scores;
            ++i1;
        } while (i1 < count);
        scan_raw_part(lists, dim, stored, queries + i0 * dim, i1 - i0, probes.data() + i0 * nprobe,
                      nprobe, k, results + i0);
        i0 = i1;
    }
}

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe)
    : dim_(dim),
      nlist_(nlist),
      nprobe_(nprobe),
      size_(0),
      trained_(false),
      pq_distance_(PQDistance::ADC) {
    if (nlist < 100 || nlist > 65535) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // With no list to probe every query would be empty.
    if (nprobe == 0) throw std::invalid_argument("nprobe must be >= 1");
    centroids_.reserve(saturating_mul(dim, nlist));
}

IVFIndex::~IVFIndex() = default;

void IVFIndex::set_nprobe(std::size_t nprobe) {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    if (size_ != 0 || trained_) {
        throw std::logic_error("enable_pq must be called before train()/add()");
    }
    // Built first, so that a refused configuration keeps the earlier codebook.
    auto codebook = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
    pq_ = std::move(codebook);
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    if (size_ != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");
    detail::check_finite_rows(data.data(), n, dim_, dim_);

    detail::KMeansResult result = detail::kmeans(data.data(), n, dim_, dim_, nlist_, max_iters,
                                                 seed, detail::Workers::shared);

    if (pq_) {
        // The codebook learns the residuals of the same sample, each against
        // the centroid k-means gave it.
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = data.data() + i * dim_;
            const float* centroid = result.centroids.data() + result.assignments[i] * dim_;
            float* out = residuals.data() + i * dim_;
            for (std::size_t t = 0; t < dim_; ++t) out[t] = row[t] - centroid[t];
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);  // wraps to 0
        pq_->train(residuals, n, max_iters, pq_seed);
    }

    // Installed only once everything succeeded: an untrained index never
    // carries centroids, so whatever it saves its loader accepts.
    centroids_ = std::move(result.centroids);
    trained_ = true;
}

void IVFIndex::add(std::span<const float> x) {
    if (!trained_) throw_not_trained();
    if (size_ == kMaxVectors) throw_too_many();

    const std::size_t c = detail::nearest_centroid(x.data(), centroids_.data(), nlist_, dim_);
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        const float* centroid = centroids_.data() + c * dim_;
        for (std::size_t t = 0; t < dim_; ++t) residual[t] = x[t] - centroid[t];
        code = pq_->encode(residual);
    }

    InvertedList& list = lists_[static_cast<std::uint16_t>(c)];
    // Room first, so that the appends below cannot fail halfway.
    reserve_for(list.ids, 1);
    if (pq_) {
        reserve_for(list.codes, code.size());
    } else {
        reserve_for(list.vectors, dim_);
    }
    list.ids.push_back(size_++);
    if (pq_) {
        list.codes.insert(list.codes.end(), code.begin(), code.end());
    } else {
        list.vectors.insert(list.vectors.end(), x.data(), x.data() + dim_);
    }
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n) {
    if (!trained_) throw_not_trained();
    if (n > kMaxVectors - size_) throw_too_many();
    if (n == 0) return;

    // The assignment's blocks of rows go to the workers: the same products and
    // choices as on one thread.
    std::vector<std::uint32_t> labels(n);
    detail::assign_nearest(data.data(), n, dim_, centroids_.data(), nlist_, dim_, labels.data(),
                           detail::Workers::shared);

    // PQ codes go to a private buffer first: a failure while encoding leaves
    // the index untouched.
    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint8_t> codes;
    if (pq_) {
        // A few rows per work item, so that their tables share passes over
        // the codebook; every code is still the encoding of its own residual.
        codes.resize(n * m);
        detail::parallel_for((n + kEncodeRows - 1) / kEncodeRows, [&](std::size_t item) {
            const std::size_t first = item * kEncodeRows;
            const std::size_t rows = std::min(kEncodeRows, n - first);
            std::vector<float> residuals(rows * dim_);
            for (std::size_t r = 0; r < rows; ++r) {
                const float* row = data.data() + (first + r) * dim_;
                const float* centroid = centroids_.data() + labels[first + r] * dim_;
                for (std::size_t t = 0; t < dim_; ++t) residuals[r * dim_ + t] = row[t] - centroid[t];
            }
            pq_->encode_batch(residuals, rows,
                              std::span<std::uint8_t>(codes.data() + first * m, rows * m));
        });
    }

    // Make room in every target list before the first append, so that the
    // appends themselves cannot fail and ids stay dense. The rows of each
    // cluster are grouped in row order (a counting sort) for the appends.
    std::vector<std::uint32_t> start(nlist_ + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[labels[i] + 1];
    std::vector<InvertedList*> targets;
    std::vector<std::uint16_t> clusters;
    for (std::size_t c = 0; c < nlist_; ++c) {
        const std::uint32_t count = start[c + 1];
        start[c + 1] += start[c];
        if (count == 0) continue;
        InvertedList& list = lists_[static_cast<std::uint16_t>(c)];
        reserve_for(list.ids, count);
        if (pq_) {
            reserve_for(list.codes, std::size_t{count} * m);
        } else {
            reserve_for(list.vectors, std::size_t{count} * dim_);
        }
        targets.push_back(&list);
        clusters.push_back(static_cast<std::uint16_t>(c));
    }
    std::vector<std::uint32_t> rows(n);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) rows[fill[labels[i]]++] = static_cast<std::uint32_t>(i);
    }

    // Row i receives id size_ + i, as the appends in row order would give it;
    // each list is filled by one worker, its rows in row order, so every list
    // ends exactly as after sequential appends.
    const std::uint32_t first_id = size_;
    auto append = [&](std::size_t t) {
        InvertedList& list = *targets[t];
        const std::uint16_t c = clusters[t];
        for (std::uint32_t r = start[c]; r < start[c + 1]; ++r) {
            const std::size_t i = rows[r];
            list.ids.push_back(first_id + static_cast<std::uint32_t>(i));
            if (pq_) {
                const std::uint8_t* code = codes.data() + i * m;
                list.codes.insert(list.codes.end(), code, code + m);
            } else {
                const float* row = data.data() + i * dim_;
                list.vectors.insert(list.vectors.end(), row, row + dim_);
            }
        }
    };
    if (n < kParallelAppendRows) {
        for (std::size_t t = 0; t < targets.size(); ++t) append(t);
    } else {
        // A worker that could not be started stops the call early; the lists
        // nobody claimed are then filled here, so the batch is never left half
        // stored (the appends themselves cannot fail).
        std::vector<std::uint8_t> done(targets.size(), 0);
        try {
            detail::parallel_for(targets.size(), [&](std::size_t t) {
                append(t);
                done[t] = 1;
            });
        } catch (...) {
            for (std::size_t t = 0; t < targets.size(); ++t) {
                if (done[t] == 0) append(t);
            }
        }
    }
    size_ += static_cast<std::uint32_t>(n);
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> x, std::size_t k) const {
    if (!trained_) throw_not_trained();
    // Nothing to return, and the pruning below indexes position k - 1.
    if (k == 0) return {};

    std::vector<float> distances(nlist_);
    detail::l2_one_to_many(x.data(), centroids_.data(), nlist_, dim_, dim_, distances.data());
    std::vector<std::uint16_t> probes(std::min(nprobe_, nlist_));
    std::vector<Probe> heap;
    select_probes(distances.data(), nlist_, probes, heap);

    Candidates candidates(k, size_);
    ListScanner scanner(*this);
    scanner.scan(x.data(), probes.data(), probes.size(), candidates);
    return candidates.finish();
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0) return results;
    if (!trained_) throw_not_trained();
    if (k == 0) return results;

    const std::size_t nprobe = std::min(nprobe_, nlist_);
    // Blocks sized so that their raw scores (kept until every query of the
    // block has replayed them) are about the score budget on average lists.
    const std::size_t avg_list = lists_.empty() ? 1 : std::max<std::size_t>(1, size_ / lists_.size());
    const std::size_t block = std::clamp<std::size_t>(
        kScoreBudget / std::max<std::size_t>(1, nprobe * avg_list), kCoarseQueries, kMaxBlockQueries);

    // Each cluster's list, looked up once for the whole batch.
    std::vector<const InvertedList*> lists(nlist_);
    for (std::size_t c = 0; c < nlist_; ++c) lists[c] = list(c);

    std::vector<std::uint16_t> probes;
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t count = std::min(block, n - first);
        const float* q = queries.data() + first * dim_;
        probes.resize(count * nprobe);

        // Centroid distances of several queries at once, then each query's probes.
        detail::parallel_for((count + kCoarseQueries - 1) / kCoarseQueries, [&](std::size_t item) {
            const std::size_t i0 = item * kCoarseQueries;
            const std::size_t rows = std::min(kCoarseQueries, count - i0);
            std::unique_ptr<float[]> distances(new float[rows * nlist_]);
            float* dst[kCoarseQueries];
            for (std::size_t i = 0; i < rows; ++i) dst[i] = distances.get() + i * nlist_;
            l2_cross(q + i0 * dim_, rows, centroids_.data(), nlist_, dim_, dst);
            std::vector<Probe> heap;
            for (std::size_t i = 0; i < rows; ++i) {
                select_probes(dst[i], nlist_,
                              std::span<std::uint16_t>(probes.data() + (i0 + i) * nprobe, nprobe),
                              heap);
            }
        });

        if (pq_) {
            detail::parallel_for(count, [&](std::size_t i) {
                Candidates candidates(k, size_);
                ListScanner scanner(*this);
                scanner.scan(q + i * dim_, probes.data() + i * nprobe, nprobe, candidates);
                results[first + i] = candidates.finish();
            });
            continue;
        }
        scan_raw_block(lists, dim_, size_, q, count, probes, nprobe, k, results.data() + first);
    }
    return results;
}

const InvertedList* IVFIndex::list(std::size_t cluster) const {
    if (cluster > std::numeric_limits<std::uint16_t>::max()) return nullptr;
    const auto it = lists_.find(static_cast<std::uint16_t>(cluster));
    return it == lists_.end() ? nullptr : &it->second;
}

void IVFIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::kKindIVF);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, nlist_);
    // An nprobe above nlist probes every list, exactly as nlist does; stored
    // as nlist, the file stays within what the loader accepts.
    detail::write_pod<std::uint64_t>(out, std::min(nprobe_, nlist_));
    detail::write_pod<std::uint64_t>(out, size_);
    detail::write_pod<std::uint8_t>(out, trained_ ? 1 : 0);
    detail::write_pod<std::uint8_t>(
        out, static_cast<std::uint8_t>(static_cast<std::uint32_t>(pq_distance_) & 0xFFu));
    detail::write_vec(out, centroids_);
    detail::write_pod<std::uint8_t>(out, pq_ ? 1 : 0);
    if (pq_) pq_->save(out);

    static const InvertedList kEmpty;
    for (std::size_t c = 0; c < nlist_; ++c) {
        const auto it = lists_.find(static_cast<std::uint16_t>(c));
        const InvertedList& list = it == lists_.end() ? kEmpty : it->second;
        detail::write_vec(out, list.ids);
        if (pq_) {
            detail::write_vec(out, list.codes);
        } else {
            detail::write_vec(out, list.vectors);
        }
    }
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in) {
    using detail::read_pod;
    using detail::read_vec;

    const auto dim = read_pod<std::uint64_t>(in);
    const auto nlist = read_pod<std::uint64_t>(in);
    const auto nprobe = read_pod<std::uint64_t>(in);
    const auto size = read_pod<std::uint64_t>(in);
    const auto trained = read_pod<std::uint8_t>(in);
    const auto pq_distance = read_pod<std::uint8_t>(in);

    if (dim == 0 || size > kMaxVectors || trained > 1) throw_bad_shape();
    // The constructor judges nlist first; for an nlist it accepts, a shape
    // whose centroid count does not fit in 64 bits is a corrupt file rather
    // than a failed reservation.
    if (nlist >= 100 && nlist <= 65535 && saturating_mul(dim, nlist) == std::numeric_limits<std::size_t>::max()) {
        throw_bad_shape();
    }
    // Built with dimension 1 and given its real one afterwards: the
    // constructor would reserve dim * nlist floats on the word of a file that
    // may hold none of them. The centroids read below are bounded by the
    // bytes actually present.
    auto index = std::make_unique<IVFIndex>(1, nlist, 1);
    index->dim_ = dim;
    index->set_nprobe(nprobe);

    const std::size_t centroid_floats = dim * nlist;
    std::vector<float> centroids = read_vec<float>(in, centroid_floats);
    index->centroids_ = std::move(centroids);
    const std::size_t centroid_count = index->centroids_.size();

    if (pq_distance > 1) throw_bad_shape();
    if (trained == 0 && size != 0) throw_bad_shape();
    if (trained == 1 && centroid_count != centroid_floats) throw_bad_shape();
    if (trained == 0 && centroid_count != 0) throw_bad_shape();

    if (read_pod<std::uint8_t>(in) != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::load(in));
        if (index->pq_->dim() != dim) throw_bad_shape();
    }

    const std::size_t m = index->pq_ ? index->pq_->num_subspaces() : 0;
    std::size_t total = 0;
    for (std::size_t c = 0; c < nlist; ++c) {
        std::vector<std::uint32_t> ids = read_vec<std::uint32_t>(in, size);
        const std::size_t n = ids.size();
        InvertedList list;
        if (index->pq_) {
            const std::size_t expected = saturating_mul(n, m);
            list.codes = read_vec<std::uint8_t>(in, expected);
            if (list.codes.size() != expected) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            // Code bytes index the ADC and SDC tables directly.
            const std::size_t ksub = index->pq_->centroids_per_subspace();
            for (const std::uint8_t byte : list.codes) {
                if (byte >= ksub) throw std::runtime_error("corrupt file: IVF code out of range");
            }
        } else {
            const std::size_t expected = saturating_mul(n, dim);
            list.vectors = read_vec<float>(in, expected);
            if (list.vectors.size() != expected) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
        }
        for (const std::uint32_t id : ids) {
            if (id >= size) throw std::runtime_error("corrupt file: IVF id out of range");
        }
        if (n > 0) {
            total += n;
            list.ids = std::move(ids);
            index->lists_.emplace(static_cast<std::uint16_t>(c), std::move(list));
        }
    }
    if (total != size) throw_bad_shape();

    // With every id in range and exactly size of them, each id occurring
    // once is the same as none repeating. The bit set is only as large as
    // the ids already read.
    std::vector<bool> seen(size, false);
    for (const auto& [c, list] : index->lists_) {
        for (const std::uint32_t id : list.ids) {
            if (seen[id]) throw std::runtime_error("corrupt file: IVF duplicate id");
            seen[id] = true;
        }
    }

    index->size_ = static_cast<std::uint32_t>(total);
    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    return index;
}

}  // namespace tessel
