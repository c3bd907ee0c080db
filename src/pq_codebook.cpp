#include "tessel/pq_codebook.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "blas_threads.hpp"
#include "pq_slices.hpp"
#include "ranking.hpp"
#include "tessel/io.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"

#include "simd.hpp"

namespace tessel {

namespace {

// The constructor's checks, in order; returns M * K * d = K * D, the number of
// centroid floats. With too_large_ok a K * D beyond what a vector can hold
// comes back as SIZE_MAX instead of a length error.
std::size_t checked_centroid_count(std::size_t dim, std::size_t num_subspaces,
                                   std::size_t centroids_per_subspace, bool too_large_ok = false) {
    if (dim == 0 || num_subspaces == 0) {
        throw std::invalid_argument("dim and num_subspaces must be >= 1");
    }
    if (dim % num_subspaces != 0) {
        throw std::invalid_argument("dim must be divisible by num_subspaces");
    }
    if (centroids_per_subspace < 1 || centroids_per_subspace > 256) {
        throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
    }
    // K * D must not wrap: a wrapped size would pass every bound later.
    if (dim > std::vector<float>().max_size() / centroids_per_subspace) {
        if (too_large_ok) return std::numeric_limits<std::size_t>::max();
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    return centroids_per_subspace * dim;
}

}  // namespace

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces,
                       std::size_t centroids_per_subspace)
    : dim_(dim), num_subspaces_(num_subspaces), subspace_dim_(0),
      centroids_per_subspace_(centroids_per_subspace) {
    checked_centroid_count(dim, num_subspaces, centroids_per_subspace);
    subspace_dim_ = dim / num_subspaces;
    centroids_.assign(num_subspaces_ * centroids_per_subspace_ * subspace_dim_, 0.0f);
    transposed_centroids_.assign(centroids_.size(), 0.0f);
    norms_.assign(num_subspaces_ * centroids_per_subspace_, 0.0f);
}

PQCodebook::PQCodebook(const PQCodebook& other)
    : dim_(other.dim_), num_subspaces_(other.num_subspaces_), subspace_dim_(other.subspace_dim_),
      centroids_per_subspace_(other.centroids_per_subspace_), centroids_(other.centroids_),
      transposed_centroids_(other.transposed_centroids_), norms_(other.norms_),
      trained_(other.trained_) {}

PQCodebook::PQCodebook(PQCodebook&& other) noexcept
    : dim_(other.dim_), num_subspaces_(other.num_subspaces_), subspace_dim_(other.subspace_dim_),
      centroids_per_subspace_(other.centroids_per_subspace_),
      centroids_(std::move(other.centroids_)),
      transposed_centroids_(std::move(other.transposed_centroids_)), norms_(std::move(other.norms_)),
      trained_(other.trained_),
      sdc_(std::move(other.sdc_)) {}

PQCodebook& PQCodebook::operator=(const PQCodebook& other) {
    if (this != &other) *this = PQCodebook(other);
    return *this;
}

PQCodebook& PQCodebook::operator=(PQCodebook&& other) noexcept {
    if (this == &other) return *this;
    dim_ = other.dim_;
    num_subspaces_ = other.num_subspaces_;
    subspace_dim_ = other.subspace_dim_;
    centroids_per_subspace_ = other.centroids_per_subspace_;
    centroids_ = std::move(other.centroids_);
    transposed_centroids_ = std::move(other.transposed_centroids_);
    norms_ = std::move(other.norms_);
    trained_ = other.trained_;
    sdc_ = std::move(other.sdc_);
    return *this;
}

PQCodebook::PairTable& PQCodebook::PairTable::operator=(PairTable&& other) noexcept {
    const bool ready = other.ready_.load(std::memory_order_acquire);
    values_ = ready ? std::move(other.values_) : std::vector<float>();
    ready_.store(ready, std::memory_order_release);
    other.ready_.store(false, std::memory_order_relaxed);
    return *this;
}

template <class Build>
const float* PQCodebook::PairTable::get(std::size_t size, Build&& build) {
    if (ready_.load(std::memory_order_acquire)) return values_.data();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return values_.data();
    std::vector<float> values(size, 0.0f);
    build(values.data());
    values_ = std::move(values);
    ready_.store(true, std::memory_order_release);
    return values_.data();
}

void PQCodebook::PairTable::reset() {
    ready_.store(false, std::memory_order_relaxed);
    std::vector<float>().swap(values_);
}

PQCodebook::~PQCodebook() = default;

void PQCodebook::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                       std::optional<std::uint32_t> seed) {
    if (n < centroids_per_subspace_) {
        throw std::invalid_argument(
            "training set must have at least centroids_per_subspace_ vectors");
    }
    detail::check_finite_rows(data.data(), n, dim_, dim_);
    const std::size_t K = centroids_per_subspace_, d = subspace_dim_;
    // Trained into a copy, so that a failing slice leaves the codebook as it was.
    std::vector<float> centroids(centroids_.size());
    // Slices at once, as many as can each have a BLAS buffer besides their
    // k-means' order, assignments and block of products.
    const std::size_t lanes = detail::blas_lanes(
        std::min(num_threads(), num_subspaces_),
        n * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) + detail::kAssignBlockRows * K * sizeof(float));
    // Every slice's products on its own thread, set once here for all the
    // slices' k-means (which would each set it) before the workers start.
    const detail::BlasOnCallingThread blas(true);
    // Each slice writes its own range of centroids, so no lock is needed.
    detail::parallel_for(num_subspaces_, [&](std::size_t s) {
        std::optional<std::uint32_t> slice_seed;
        if (seed) slice_seed = static_cast<std::uint32_t>(*seed + s);  // wraps mod 2^32
        const auto result =
            detail::kmeans(data.data() + s * d, n, dim_, d, K, max_iters, slice_seed);
        std::copy(result.centroids.begin(), result.centroids.end(),
                  centroids.begin() + static_cast<std::ptrdiff_t>(s * K * d));
    }, lanes);
    centroids_.swap(centroids);
    build_tables();
}

void PQCodebook::build_tables() {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, d = subspace_dim_;
    for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t t = 0; t < d; ++t) {
            for (std::size_t c = 0; c < K; ++c) {
                transposed_centroids_[(m * d + t) * K + c] = centroids_[(m * K + c) * d + t];
            }
        }
    }
    norms_.assign(M * K, 0.0f);
    for (std::size_t e = 0; e < M * K; ++e) {
        const float* centroid = centroids_.data() + e * d;
        for (std::size_t t = 0; t < d; ++t) norms_[e] = std::fma(centroid[t], centroid[t], norms_[e]);
    }
    trained_ = true;
    // Built again from these centroids when next needed.
    sdc_.reset();
}

const float* PQCodebook::sdc_table() const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, d = subspace_dim_;
    return sdc_.get(M * K * K, [&](float* tables) {
        for (std::size_t m = 0; m < M; ++m) {
            float* table = tables + m * K * K;
            for (std::size_t t = 0; t < d; ++t) {
                const float* comp = transposed_centroids_.data() + (m * d + t) * K;
                for (std::size_t a = 0; a < K; ++a) {
                    float* row = table + a * K;
                    const float ca = comp[a];
                    // (a - b)^2 and (b - a)^2 are the same float, so the table
                    // stays symmetric bit for bit.
                    for (std::size_t b = 0; b < K; ++b) {
                        const float delta = ca - comp[b];
                        row[b] = std::fma(delta, delta, row[b]);
                    }
                }
            }
        }
    });
}

void PQCodebook::compute_adc_table(std::span<const float> query, std::span<float> table) const {
    compute_adc_tables(query, 1, table);
}

void PQCodebook::compute_adc_tables(std::span<const float> queries, std::size_t count,
                                    std::span<float> tables) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, d = subspace_dim_;
    // Slice by slice, so that the slice's d * K centroid values stay in L1
    // while every query uses them.
    for (std::size_t m = 0; m < M; ++m) {
        const float* comp = transposed_centroids_.data() + m * d * K;
        for (std::size_t r = 0; r < count; ++r) {
            detail::adc_slice(queries.data() + r * dim_ + m * d, comp, K, d, tables.data() + (r * M + m) * K);
        }
    }
}

void PQCodebook::compute_ip_table(std::span<const float> query, std::span<float> table) const {
    compute_ip_tables(query, 1, table);
}

void PQCodebook::compute_ip_tables(std::span<const float> queries, std::size_t count,
                                   std::span<float> tables, std::span<const float> start) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, d = subspace_dim_;
    for (std::size_t m = 0; m < M; ++m) {
        detail::ip_slices(queries.data() + m * d, dim_, count, transposed_centroids_.data() + m * d * K, K, d,
                          tables.data() + m * K, M * K, start.empty() ? nullptr : start.data() + m * K);
    }
}

void PQCodebook::decode(std::span<const std::uint8_t> code, std::span<float> out) const {
    const std::size_t K = centroids_per_subspace_, d = subspace_dim_;
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        const float* centroid = centroids_.data() + (m * K + code[m]) * d;
        std::copy(centroid, centroid + d, out.begin() + static_cast<std::ptrdiff_t>(m * d));
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_;
    std::vector<float> table(M * K);
    compute_adc_table(x, table);
    std::vector<std::uint8_t> code(M);
    for (std::size_t m = 0; m < M; ++m) {
        code[m] = static_cast<std::uint8_t>(detail::first_minimum(table.data() + m * K, K));
    }
    return code;
}

void PQCodebook::encode_batch(std::span<const float> x, std::size_t count,
                              std::span<std::uint8_t> codes) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_;
    // Rows per pass: their tables (128 KiB at M = 16, K = 256) stay in L2.
    constexpr std::size_t kRows = 8;
    // Uninitialised: every entry is written before it is read.
    const std::size_t floats = std::min(count, kRows) * M * K;
    const std::unique_ptr<float[]> tables(new float[floats]);
    for (std::size_t first = 0; first < count; first += kRows) {
        const std::size_t rows = std::min(kRows, count - first);
        compute_adc_tables(x.subspan(first * dim_, rows * dim_), rows,
                           std::span<float>(tables.get(), floats));
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t m = 0; m < M; ++m) {
                codes[(first + r) * M + m] =
                    static_cast<std::uint8_t>(detail::first_minimum(tables.get() + (r * M + m) * K, K));
            }
        }
    }
}

void PQCodebook::compute_sdc_table(std::span<const std::uint8_t> code, std::span<float> table) const {
    if (!trained_) throw std::logic_error("codebook has not been trained");
    const float* sdc = sdc_table();
    const std::size_t K = centroids_per_subspace_;
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        const float* row = sdc + (m * K + code[m]) * K;
        std::copy(row, row + K, table.begin() + static_cast<std::ptrdiff_t>(m * K));
    }
}

void PQCodebook::centroid_norms(std::span<float> out) const {
    std::copy(norms_.begin(), norms_.end(), out.begin());
}

void PQCodebook::add_sdc_table(std::span<const std::uint8_t> code, float weight,
                               std::span<float> table) const {
    if (!trained_) throw std::logic_error("codebook has not been trained");
    const float* sdc = sdc_table();
    const std::size_t K = centroids_per_subspace_;
    // The rows lie far apart in a table of M * K * K floats: each is fetched
    // a few slices ahead of its use.
    constexpr std::size_t kAhead = 4;
    const auto fetch = [&](std::size_t m) {
        const char* row = reinterpret_cast<const char*>(sdc + (m * K + code[m]) * K);
        for (std::size_t b = 0; b < K * sizeof(float); b += 64) __builtin_prefetch(row + b);
    };
    for (std::size_t m = 0; m < std::min(kAhead, num_subspaces_); ++m) fetch(m);
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        if (m + kAhead < num_subspaces_) fetch(m + kAhead);
        const float* row = sdc + (m * K + code[m]) * K;
        float* out = table.data() + m * K;
        for (std::size_t c = 0; c < K; ++c) out[c] += weight * row[c];
    }
}

float PQCodebook::distance_sdc(std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b) const {
    // A codebook that was neither trained nor loaded has no table to read.
    if (!trained_) throw std::logic_error("codebook has not been trained");
    const float* table = sdc_table();
    const std::size_t K = centroids_per_subspace_;
    float sum = 0.0f;
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        sum += table[(m * K + a[m]) * K + b[m]];
    }
    return sum;
}

void PQCodebook::save(std::ostream& out) const {
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, num_subspaces_);
    detail::write_pod<std::uint64_t>(out, centroids_per_subspace_);
    detail::write_vec(out, centroids_);
}

PQCodebook PQCodebook::load(std::istream& in) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto num_subspaces = detail::read_pod<std::uint64_t>(in);
    const auto centroids_per_subspace = detail::read_pod<std::uint64_t>(in);
    // A shape too large for any vector cannot be backed by the file either:
    // it fails as truncated or short below rather than as a length error.
    const std::size_t expected =
        checked_centroid_count(dim, num_subspaces, centroids_per_subspace, true);
    // The floats are read before the codebook is built, so a short file that
    // claims a huge shape fails as truncated instead of allocating that shape.
    auto centroids = detail::read_vec<float>(in, expected);
    if (centroids.size() != expected) {
        throw std::runtime_error("corrupt file: unexpected number of centroids");
    }
    PQCodebook pq(dim, num_subspaces, centroids_per_subspace);
    pq.centroids_ = std::move(centroids);
    pq.build_tables();
    return pq;
}

}  // namespace tessel
