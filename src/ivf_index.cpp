#include "tessel/ivf_index.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ivf_lists.hpp"
#include "ivf_probes.hpp"
#include "id_map.hpp"
#include "pair_block.hpp"
#include "unit_rows.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"

namespace tessel {

namespace {

constexpr std::size_t kMaxVectors = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void throw_not_trained() { throw std::logic_error("train() has not be run yet"); }
[[noreturn]] void throw_too_many() {
    throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
}

// a * b, or SIZE_MAX when the product does not fit: no reservation can be
// that large, so it fails as one would.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return std::numeric_limits<std::size_t>::max();
    }
    return a * b;
}

// Queries whose centroid distances one work item computes together: each
// chunk of centroids is read from L2 once for all of them.
constexpr std::size_t kCoarseQueries = 16;
// Batches of fewer rows are appended on the calling thread: starting workers
// would cost more than the copies.
constexpr std::size_t kParallelAppendRows = 2048;

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, Metric metric)
    : dim_(dim),
      nlist_(nlist),
      nprobe_(nprobe),
      size_(0),
      trained_(false),
      metric_(metric),
      pq_distance_(PQDistance::ADC) {
    if (nlist < 100 || nlist > 65535) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // With no list to probe every query would be empty.
    if (nprobe == 0) throw std::invalid_argument("nprobe must be >= 1");
    centroids_.reserve(saturating_mul(dim, nlist));
}

IVFIndex::IVFIndex(IVFIndex&& other) noexcept = default;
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
    std::vector<float> unit;
    const float* rows = detail::metric_rows(metric_, data.data(), n, dim_, unit);

    // Raw lists need only the centroids; PQ learns the residuals of the
    // final assignment.
    detail::KMeansResult result = detail::kmeans(rows, n, dim_, dim_, nlist_, max_iters, seed,
                                                 detail::Workers::shared, by_inner_product(),
                                                 pq_ != nullptr);
    std::vector<InvertedList> lists(nlist_);

    if (pq_) {
        // The codebook learns the residuals of the same sample, each against
        // the centroid k-means gave it.
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            detail::residual(rows + i * dim_,
                             result.centroids.data() + result.assignments[i] * dim_, dim_,
                             residuals.data() + i * dim_);
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);  // wraps to 0
        pq_->train(residuals, n, max_iters, pq_seed);
    }

    // Installed only once everything succeeded: an untrained index never
    // carries centroids, so whatever it saves its loader accepts.
    centroids_ = std::move(result.centroids);
    lists_ = std::move(lists);
    trained_ = true;
}

void IVFIndex::add(std::span<const float> x) {
    if (!trained_) throw_not_trained();
    detail::check_add_ids(id_mode_, 1, nullptr);
    if (next_id_ >= kMaxVectors) throw_too_many();
    std::vector<float> unit;
    const float* row = detail::metric_rows(metric_, x.data(), 1, dim_, unit);
    std::uint32_t label = 0;
    if (by_inner_product()) {
        detail::assign_nearest(row, 1, dim_, centroids_.data(), nlist_, dim_, &label,
                               detail::Workers::caller, true);
    } else {
        label = static_cast<std::uint32_t>(detail::nearest_centroid(row, centroids_.data(), nlist_, dim_));
    }
    add_rows(row, &label, 1, nullptr);
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n) {
    if (!trained_) throw_not_trained();
    detail::check_add_ids(id_mode_, n, nullptr);
    // Assigned ids are never reused, so they run out before the count does.
    if (n > kMaxVectors - next_id_) throw_too_many();
    if (n == 0) return;
    detail::check_interrupt();
    // The assignment's blocks of rows go to the workers: the same products and
    // choices as on one thread.
    std::vector<float> unit;
    const float* rows = detail::metric_rows(metric_, data.data(), n, dim_, unit);
    std::vector<std::uint32_t> labels(n);
    detail::assign_nearest(rows, n, dim_, centroids_.data(), nlist_, dim_, labels.data(),
                           detail::Workers::shared, by_inner_product());
    add_rows(rows, labels.data(), n, nullptr);
}

void IVFIndex::add_with_ids(std::span<const float> data, std::size_t n,
                            std::span<const std::int64_t> ids) {
    if (!trained_) throw_not_trained();
    detail::check_add_ids(id_mode_, n, &ids);
    if (n > kMaxVectors - size_) throw_too_many();
    if (n == 0) return;
    detail::check_interrupt();
    std::vector<float> unit;
    const float* rows = detail::metric_rows(metric_, data.data(), n, dim_, unit);
    std::vector<std::uint32_t> labels(n);
    detail::assign_nearest(rows, n, dim_, centroids_.data(), nlist_, dim_, labels.data(),
                           detail::Workers::shared, by_inner_product());
    add_rows(rows, labels.data(), n, ids.data());
}

void IVFIndex::add_rows(const float* data, const std::uint32_t* labels, std::size_t n,
                        const std::int64_t* ids) {
    detail::with_lists(*this, [&](const auto& lists) {
        // Encoded into a private buffer first: a failure while encoding leaves
        // the index untouched.
        const auto encoded = lists.encode(data, labels, n);

        // Room in every target list before the first append, so that the
        // appends themselves cannot fail and ids stay dense. The rows of each
        // cluster are grouped in row order (a counting sort) for the appends.
        std::vector<std::uint32_t> start(nlist_ + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++start[labels[i] + 1];
        std::vector<std::uint16_t> targets;
        for (std::size_t c = 0; c < nlist_; ++c) {
            const std::uint32_t count = start[c + 1];
            start[c + 1] += start[c];
            if (count == 0) continue;
            InvertedList& list = lists_[c];
            lists.reserve(list, count);
            if (ids != nullptr) {
                detail::reserve_for(list.labels, count);
            } else {
                detail::reserve_for(list.ids, count);
            }
            targets.push_back(static_cast<std::uint16_t>(c));
        }
        std::vector<std::uint32_t> rows(n);
        {
            std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < n; ++i) rows[fill[labels[i]]++] = static_cast<std::uint32_t>(i);
        }

        // Row i receives the id next_id_ + i, as the appends in row order
        // would give it (or the caller's); each list is filled by one worker,
        // its rows in row order, so every list ends exactly as after
        // sequential appends.
        const auto first_id = static_cast<std::uint32_t>(next_id_);
        auto append = [&](std::size_t t) {
            InvertedList& list = lists_[targets[t]];
            for (std::uint32_t r = start[targets[t]]; r < start[targets[t] + 1]; ++r) {
                const std::size_t i = rows[r];
                if (ids != nullptr) {
                    list.labels.push_back(ids[i]);
                } else {
                    list.ids.push_back(first_id + static_cast<std::uint32_t>(i));
                }
                lists.append(list, encoded, i);
            }
        };
        if (n < kParallelAppendRows) {
            for (std::size_t t = 0; t < targets.size(); ++t) append(t);
            return;
        }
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
    });
    if (ids == nullptr) next_id_ += n;
    if (id_mode_ == IdMode::unset) id_mode_ = ids != nullptr ? IdMode::caller : IdMode::assigned;
    size_ += static_cast<std::uint32_t>(n);
    ++changes_;
}

std::size_t IVFIndex::remove(const IdSet& ids) {
    if (size_ == 0 || ids.empty()) return 0;
    std::size_t longest = 0;
    for (const InvertedList& list : lists_) longest = std::max(longest, list.size());
    // Allocated once, before any list changes.
    std::vector<std::size_t> kept;
    kept.reserve(longest);
    std::size_t removed = 0;
    detail::with_lists(*this, [&](const auto& lists) {
        for (InvertedList& list : lists_) {
            kept.clear();
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (!ids.contains(list.id(j))) kept.push_back(j);
            }
            if (kept.size() == list.size()) continue;
            removed += list.size() - kept.size();
            lists.compact(list, kept);
            detail::compact_entries(list.ids, kept);
            detail::compact_entries(list.labels, kept);
        }
    });
    if (removed == 0) return 0;
    size_ -= static_cast<std::uint32_t>(removed);
    ++changes_;
    return removed;
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> x, std::size_t k) const {
    return scan_query(x, k, nullptr);
}

std::vector<Neighbor> IVFIndex::scan_query(std::span<const float> x, std::size_t k,
                                           const IdSet* allowed) const {
    if (!trained_) throw_not_trained();
    // Nothing to return, and the pruning indexes position k - 1.
    if (k == 0) return {};

    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, x.data(), 1, dim_, unit);
    std::vector<float> distances(nlist_);
    detail::with_pair(metric_, [&](auto pair) {
        detail::one_to_many<decltype(pair)>(q, centroids_.data(), nlist_, dim_, dim_, distances.data());
    });
    std::vector<std::uint16_t> probes(std::min(nprobe_, nlist_));
    detail::ProbeScratch scratch;
    detail::select_probes(distances.data(), nlist_, probes, scratch);
    std::vector<float> coarse(probes.size());
    for (std::size_t p = 0; p < probes.size(); ++p) coarse[p] = distances[probes[p]];

    detail::Candidates candidates = detail::make_candidates(k, size_);
    detail::with_lists(*this, [&](const auto& lists) {
        typename std::decay_t<decltype(lists)>::Scanner scanner(lists);
        scanner.scan(q, probes.data(), coarse.data(), probes.size(), candidates, allowed);
    });
    return candidates.take();
}

std::vector<Neighbor> IVFIndex::query_allowed(std::span<const float> x, std::size_t k,
                                              const IdSet& allowed) const {
    return scan_query(x, k, &allowed);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k) const {
    return scan_batch(queries, n, k, nullptr);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch_allowed(std::span<const float> queries,
                                                                 std::size_t n, std::size_t k,
                                                                 const IdSet& allowed) const {
    return scan_batch(queries, n, k, &allowed);
}

std::vector<std::vector<Neighbor>> IVFIndex::scan_batch(std::span<const float> queries, std::size_t n,
                                                        std::size_t k, const IdSet* allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0) return results;
    if (!trained_) throw_not_trained();
    if (k == 0) return results;

    const std::size_t nprobe = std::min(nprobe_, nlist_);
    // Blocks sized so that their raw scores (kept until every query of the
    // block has replayed them) are about the score budget on average lists.
    const std::size_t filled = static_cast<std::size_t>(
        std::count_if(lists_.begin(), lists_.end(), [](const InvertedList& l) { return l.size() != 0; }));
    const std::size_t avg_list = filled == 0 ? 1 : std::max<std::size_t>(1, size_ / filled);
    const std::size_t block =
        std::clamp<std::size_t>(detail::kScoreBudget / std::max<std::size_t>(1, nprobe * avg_list),
                                kCoarseQueries, detail::kMaxBlockQueries);

    std::vector<float> unit;
    const float* all = detail::metric_rows(metric_, queries.data(), n, dim_, unit);
    std::vector<std::uint16_t> probes;
    std::vector<float> coarse;
    for (std::size_t first = 0; first < n; first += block) {
        detail::check_interrupt();
        const std::size_t count = std::min(block, n - first);
        const float* q = all + first * dim_;
        probes.resize(count * nprobe);
        coarse.resize(count * nprobe);

        // Centroid distances of several queries at once, then each query's probes.
        detail::parallel_for((count + kCoarseQueries - 1) / kCoarseQueries, [&](std::size_t item) {
            const std::size_t i0 = item * kCoarseQueries;
            const std::size_t rows = std::min(kCoarseQueries, count - i0);
            std::unique_ptr<float[]> distances(new float[rows * nlist_]);
            float* dst[kCoarseQueries];
            for (std::size_t i = 0; i < rows; ++i) dst[i] = distances.get() + i * nlist_;
            detail::with_pair(metric_, [&](auto pair) {
                detail::cross<decltype(pair)>(q + i0 * dim_, rows, centroids_.data(), nlist_, dim_, dst);
            });
            detail::ProbeScratch scratch;
            for (std::size_t i = 0; i < rows; ++i) {
                std::uint16_t* own = probes.data() + (i0 + i) * nprobe;
                detail::select_probes(dst[i], nlist_, std::span<std::uint16_t>(own, nprobe), scratch);
                for (std::size_t p = 0; p < nprobe; ++p) coarse[(i0 + i) * nprobe + p] = dst[i][own[p]];
            }
        });

        detail::with_lists(*this, [&](const auto& lists) {
            if (allowed == nullptr) {
                lists.scan_block(q, count, probes.data(), coarse.data(), nprobe, k,
                                 results.data() + first);
                return;
            }
            // Filtered: each query on its own, disallowed entries never scored.
            detail::parallel_for(count, [&](std::size_t i) {
                detail::check_interrupt();
                detail::Candidates candidates = detail::make_candidates(k, size_);
                typename std::decay_t<decltype(lists)>::Scanner scanner(lists);
                scanner.scan(q + i * dim_, probes.data() + i * nprobe, coarse.data() + i * nprobe,
                             nprobe, candidates, allowed);
                results[first + i] = candidates.take();
            });
        });
    }
    return results;
}

std::vector<float> IVFIndex::reconstruct(std::span<const std::int64_t> ids) const {
    // A place is list * 2^32 + entry; lists and entries in storage order.
    detail::IdFinder finder(ids);
    for (std::size_t c = 0; c < lists_.size(); ++c) {
        const InvertedList& list = lists_[c];
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (finder.wanted().contains(list.id(j))) finder.offer(list.id(j), (c << 32) | j);
        }
    }
    const std::vector<std::size_t> places = finder.places();
    std::vector<float> out(places.size() * dim_);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::size_t c = places[i] >> 32, j = places[i] & 0xFFFFFFFFu;
        float* row = out.data() + i * dim_;
        if (!pq_) {
            std::copy_n(lists_[c].vectors.begin() + static_cast<std::ptrdiff_t>(j * dim_), dim_, row);
            continue;
        }
        const std::size_t m = pq_->num_subspaces();
        pq_->decode(std::span<const std::uint8_t>(lists_[c].codes.data() + j * m, m),
                    std::span<float>(row, dim_));
        const float* centroid = centroids_.data() + c * dim_;
        for (std::size_t t = 0; t < dim_; ++t) row[t] += centroid[t];
    }
    return out;
}

const InvertedList* IVFIndex::list(std::size_t cluster) const {
    if (cluster >= lists_.size() || lists_[cluster].size() == 0) return nullptr;
    return &lists_[cluster];
}

}  // namespace tessel
