// Product quantizer: M slices of D / M components, K centroids per slice,
// one byte of code per slice; ADC tables and an SDC table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/call_state.hpp"

namespace tessel {

class PQCodebook {
public:
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace);
    PQCodebook(const PQCodebook& other);
    PQCodebook(PQCodebook&& other) noexcept;
    PQCodebook& operator=(const PQCodebook& other);
    PQCodebook& operator=(PQCodebook&& other) noexcept;
    ~PQCodebook();

    // n rows of dim() floats; slice s is clustered with seed + s. Rows
    // holding NaN or infinity are refused before anything changes.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed = std::nullopt);
    // Rebuilds the transposed centroids from the centroids. The SDC table
    // (K times larger than the centroids) follows on its first use.
    void build_tables();
    // table[m * K + c] = squared distance from query slice m to centroid c.
    void compute_adc_table(std::span<const float> query, std::span<float> table) const;
    // The tables of count queries (count rows of dim() floats) into count
    // consecutive tables of M * K floats, each exactly what compute_adc_table
    // gives; one pass over the centroids serves them all.
    void compute_adc_tables(std::span<const float> queries, std::size_t count,
                            std::span<float> tables) const;
    // table[m * K + c] = -<query slice m, centroid c>: summed over a code's
    // slices, minus the inner product of the query and the code's vector.
    void compute_ip_table(std::span<const float> query, std::span<float> table) const;
    // The same for count queries into count consecutive tables, each exactly
    // what compute_ip_table gives; one pass over the centroids serves them
    // all. With start (M * K floats), entry m * K + c of every table is
    // -(start[m * K + c] + <query slice m, centroid c>), the sum begun there.
    void compute_ip_tables(std::span<const float> queries, std::size_t count,
                           std::span<float> tables, std::span<const float> start = {}) const;
    // The vector a code stands for: centroid code[m] of every slice m.
    void decode(std::span<const std::uint8_t> code, std::span<float> out) const;
    std::vector<std::uint8_t> encode(std::span<const float> x) const;
    // The codes of count rows of dim() floats into count * M bytes, each
    // exactly what encode gives; the rows share passes over the codebook.
    void encode_batch(std::span<const float> x, std::size_t count,
                      std::span<std::uint8_t> codes) const;
    // table[m * K + c] = the SDC table's entry for code[m] and centroid c:
    // summed over another code's slices in order from 0, distance_sdc(code,
    // other) bit for bit.
    void compute_sdc_table(std::span<const std::uint8_t> code, std::span<float> table) const;
    // out[m * K + c] = |centroid c of slice m|^2 (zeros before training).
    void centroid_norms(std::span<float> out) const;
    // table[m * K + c] += weight * the SDC table's entry for code[m] and
    // centroid c.
    void add_sdc_table(std::span<const std::uint8_t> code, float weight, std::span<float> table) const;
    // Builds the SDC table on the first call (safe from concurrent callers).
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;

    void save(std::ostream& out) const;
    static PQCodebook load(std::istream& in);

    std::size_t dim() const { return dim_; }
    std::size_t num_subspaces() const { return num_subspaces_; }
    std::size_t centroids_per_subspace() const { return centroids_per_subspace_; }
    std::size_t subspace_dim() const { return subspace_dim_; }
    // Centroid c of slice m starts at (m * K + c) * subspace_dim().
    const std::vector<float>& centroids() const { return centroids_; }

    // The calls running on this codebook, for callers that refuse conflicting ones.
    detail::CallState& calls() const { return calls_; }

private:
    mutable detail::CallState calls_;
    std::size_t dim_;
    std::size_t num_subspaces_;
    std::size_t subspace_dim_;
    std::size_t centroids_per_subspace_;
    std::vector<float> centroids_;
    std::vector<float> transposed_centroids_;
    std::vector<float> norms_;  // |centroid|^2, M * K
    bool trained_ = false;  // trained or loaded: the centroids are real

    // An M * K * K table of centroid pairs, built on its first use (safe
    // from concurrent callers) and dropped when the centroids change.
    class PairTable {
    public:
        PairTable() = default;
        PairTable(PairTable&& other) noexcept { *this = std::move(other); }
        PairTable& operator=(PairTable&& other) noexcept;
        // The table, built by build() into a zeroed vector if not yet built.
        template <class Build>
        const float* get(std::size_t size, Build&& build);
        void reset();

    private:
        std::vector<float> values_;
        std::atomic<bool> ready_{false};
        std::mutex mutex_;
    };

    // Squared distances of the centroid pairs of every slice (the SDC table).
    const float* sdc_table() const;
    mutable PairTable sdc_;
};

}  // namespace tessel
