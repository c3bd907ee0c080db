// Inverted-file index: k-means coarse centroids, one posting list per
// cluster, raw vectors or PQ codes of residuals, nprobe lists per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"
#include "tessel/pq_codebook.hpp"

namespace tessel {

// How PQ codes are scored: ADC (asymmetric, the default and more accurate)
// or SDC (code against code).
enum class PQDistance : std::int32_t { ADC = 0, SDC = 1 };

// One posting list; ids in insertion order, payload in the same order.
struct InvertedList {
    std::vector<std::uint32_t> ids;    // the ids the index assigned
    std::vector<float> vectors;        // raw mode: dim floats per id
    std::vector<std::uint8_t> codes;   // PQ mode: num_subspaces bytes per id
    // The caller's ids, in place of ids, when the index carries them.
    std::vector<std::int64_t> labels;

    std::size_t size() const { return ids.size() + labels.size(); }
    // The id the caller sees for entry j.
    std::int64_t id(std::size_t j) const { return labels.empty() ? ids[j] : labels[j]; }
};

class IVFIndex : public Index {
public:
    // "nlist must be in [100, 65535]", then "dim must be >= 1", then
    // "nprobe must be >= 1". An nprobe above nlist probes every list. Lists
    // are chosen and scanned by the metric: for IP and Cosine, the nprobe
    // centroids of largest inner product with the query.
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, Metric metric = Metric::L2);
    // Moves every vector; the source is left empty and must only be
    // destroyed or assigned.
    IVFIndex(IVFIndex&& other) noexcept;
    ~IVFIndex() override;

    void add(std::span<const float> x) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const override;
    // The same results as query on every row, in a better order of work: the
    // centroid distances of several queries at once and, for raw lists, every
    // list scored once against all the batch's queries that probe it.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k) const override;
    void save(std::ostream& out) const override;
    std::size_t size() const override { return size_; }
    std::size_t dim() const override { return dim_; }

    // "nprobe must be in [1, nlist]".
    void set_nprobe(std::size_t nprobe);
    std::size_t nprobe() const { return nprobe_; }
    PQDistance pq_distance() const { return pq_distance_; }
    void set_pq_distance(PQDistance distance) { pq_distance_ = distance; }

    // Only before training and before any vector is stored; the last call wins.
    void enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace);
    // k-means over n rows; in PQ mode the codebook learns the residuals with
    // seed + 1. Rows holding NaN or infinity are refused before anything
    // changes. Cosine: k-means over the unit rows by inner product (each row
    // joins the centroid of largest inner product with it, a centroid being
    // the mean of its rows), and vectors are filed the same way. L2 and IP:
    // Lloyd's k-means, every vector filed under its nearest centroid, which
    // keeps residuals small for IP too.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed = std::nullopt);

    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    // Compacts every list that held a removed id.
    std::size_t remove(const IdSet& ids) override;
    // The nearest allowed vectors in the probed lists; disallowed entries
    // are passed over before their distance is computed.
    std::vector<Neighbor> query_allowed(std::span<const float> vector, std::size_t k,
                                        const IdSet& allowed) const override;
    std::vector<std::vector<Neighbor>> query_batch_allowed(std::span<const float> queries,
                                                           std::size_t n, std::size_t k,
                                                           const IdSet& allowed) const override;
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    IdMode id_mode() const override { return id_mode_; }
    Metric metric() const override { return metric_; }
    std::uint64_t changes() const override { return changes_; }

    // Reads the kind-2 body that follows the file header.
    static std::unique_ptr<IVFIndex> load_body(std::istream& in);
    // The same for a header of the given format version.
    static std::unique_ptr<IVFIndex> load_body(std::istream& in, std::uint32_t version);

    std::size_t nlist() const { return nlist_; }
    bool is_trained() const { return trained_; }
    const std::vector<float>& centroids() const { return centroids_; }
    // The codebook in PQ mode, else null.
    const PQCodebook* pq() const { return pq_.get(); }
    // The posting list of a cluster, or null if it never received a vector.
    const InvertedList* list(std::size_t cluster) const;
    // The id an add without ids gives the next vector: past every id ever
    // assigned, removed ones included (0 while the index carries the
    // caller's ids).
    std::uint64_t next_id() const { return next_id_; }

private:
    std::size_t dim_;
    std::size_t nlist_;
    std::size_t nprobe_;
    std::uint32_t size_;
    bool trained_;
    Metric metric_;
    std::vector<float> centroids_;
    std::vector<InvertedList> lists_;  // one per cluster once trained, none before
    std::unique_ptr<PQCodebook> pq_;
    PQDistance pq_distance_;
    IdMode id_mode_ = IdMode::unset;
    std::uint64_t next_id_ = 0;  // the next id to assign; past every id ever assigned
    std::uint64_t changes_ = 0;

    // Adds n rows (row i to cluster labels[i]), with the caller's ids or
    // (ids null) assigned ones; all or none.
    void add_rows(const float* data, const std::uint32_t* labels, std::size_t n,
                  const std::int64_t* ids);
    // Whether vectors are filed under the centroid of largest inner product
    // rather than the nearest one.
    bool by_inner_product() const { return metric_ == Metric::Cosine; }
    std::vector<Neighbor> scan_query(std::span<const float> x, std::size_t k, const IdSet* allowed) const;
    std::vector<std::vector<Neighbor>> scan_batch(std::span<const float> queries, std::size_t n,
                                                  std::size_t k, const IdSet* allowed) const;
};

}  // namespace tessel
