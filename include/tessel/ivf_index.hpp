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
    std::vector<std::uint32_t> ids;
    std::vector<float> vectors;        // raw mode: dim floats per id
    std::vector<std::uint8_t> codes;   // PQ mode: num_subspaces bytes per id
};

class IVFIndex : public Index {
public:
    // "nlist must be in [100, 65535]", then "dim must be >= 1", then
    // "nprobe must be >= 1". An nprobe above nlist probes every list.
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe);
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
    // seed + 1. Rows holding NaN or infinity are refused before anything changes.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed = std::nullopt);

    // Reads the kind-2 body that follows the file header.
    static std::unique_ptr<IVFIndex> load_body(std::istream& in);

    std::size_t nlist() const { return nlist_; }
    bool is_trained() const { return trained_; }
    const std::vector<float>& centroids() const { return centroids_; }
    // The codebook in PQ mode, else null.
    const PQCodebook* pq() const { return pq_.get(); }
    // The posting list of a cluster, or null if it never received a vector.
    const InvertedList* list(std::size_t cluster) const;

private:
    std::size_t dim_;
    std::size_t nlist_;
    std::size_t nprobe_;
    std::uint32_t size_;
    bool trained_;
    std::vector<float> centroids_;
    std::vector<InvertedList> lists_;  // one per cluster once trained, none before
    std::unique_ptr<PQCodebook> pq_;
    PQDistance pq_distance_;
};

}  // namespace tessel
