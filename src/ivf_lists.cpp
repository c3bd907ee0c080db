#include "ivf_lists.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "adc_scan.hpp"
#include "pair_block.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

// ADC tables computed together in one pass over the codebook.
constexpr std::size_t kTableGroup = 8;
// Rows encoded together by one worker: their tables share passes over the
// codebook.
constexpr std::size_t kEncodeRows = 8;

// a * b, or SIZE_MAX when the product does not fit; no vector can be that
// long, so a saturated count still fails as too large.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return std::numeric_limits<std::size_t>::max();
    }
    return a * b;
}

}  // namespace

Candidates make_candidates(std::size_t k, std::size_t stored) {
    if (k > std::vector<Candidates::Pair>().max_size() / 2) {
        throw std::length_error("IVFIndex query k is too large");
    }
    return Candidates(k, stored);
}

void residual(const float* x, const float* centroid, std::size_t dim, float* out) {
    for (std::size_t t = 0; t < dim; ++t) out[t] = x[t] - centroid[t];
}

void allowed_entries(const InvertedList& list, const IdSet& allowed, std::vector<std::size_t>& entries) {
    if (!list.labels.empty()) {
        entries = allowed.positions_in(list.labels.data(), list.labels.size());
    } else {
        entries = allowed.positions_in(list.ids.data(), list.ids.size());
    }
}

void FilteredEntries::gather(const InvertedList& list, const IdSet& allowed) {
    allowed_entries(list, allowed, entries);
    ids.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) ids[i] = list.id(entries[i]);
}

template <class T>
const T* FilteredEntries::rows(const std::vector<T>& payload, std::size_t width, std::vector<T>& out) const {
    out.resize(entries.size() * width);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(entries[i] * width), width,
                    out.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    return out.data();
}


// ---- raw lists: dim floats per entry ----

RawLists::Encoded RawLists::encode(const float* rows, const std::uint32_t*, std::size_t) const {
    return Encoded{rows};
}

void RawLists::reserve(InvertedList& list, std::size_t count) const {
    reserve_for(list.vectors, count * dim_);
}

void RawLists::append(InvertedList& list, const Encoded& encoded, std::size_t i) const {
    const float* row = encoded.rows + i * dim_;
    list.vectors.insert(list.vectors.end(), row, row + dim_);
}

void RawLists::compact(InvertedList& list, std::span<const std::size_t> kept) const {
    compact_entries(list.vectors, kept, dim_);
}

void RawLists::write(std::ostream& out, const InvertedList& list) const {
    write_vec(out, list.vectors);
}

void RawLists::read(std::istream& in, InvertedList& list) const {
    const std::size_t expected = saturating_mul(list.size(), dim_);
    list.vectors = read_vec<float>(in, expected);
    if (list.vectors.size() != expected) {
        throw std::runtime_error("corrupt file: IVF vector length mismatch");
    }
}

void RawLists::Scanner::scan(const float* x, const std::uint16_t* probes, const float*,
                             std::size_t count, Candidates& candidates, const IdSet* allowed) {
    with_pair(lists_.index_.metric(), [&](auto pair) {
        scan_with<decltype(pair)>(x, probes, count, candidates, allowed);
    });
}

template <class K>
void RawLists::Scanner::scan_with(const float* x, const std::uint16_t* probes, std::size_t count,
                                  Candidates& candidates, const IdSet* allowed) {
    const std::size_t dim = lists_.dim_;
    for (std::size_t p = 0; p < count; ++p) {
        const InvertedList* list = lists_.index_.list(probes[p]);
        if (list == nullptr) continue;
        if (allowed != nullptr) {
            // The allowed rows side by side, scored by the same kernel.
            filtered_.gather(*list, *allowed);
            const std::size_t n = filtered_.ids.size();
            const float* rows = filtered_.rows(list->vectors, dim, gathered_);
            scores_.resize(n);
            one_to_many<K>(x, rows, n, dim, dim, scores_.data());
            candidates.offer_all(scores_.data(), filtered_.ids.data(), n);
            continue;
        }
        const std::size_t n = list->size();
        scores_.resize(n);
        one_to_many<K>(x, list->vectors.data(), n, dim, dim, scores_.data());
        offer_list(candidates, scores_.data(), *list);
    }
}

// ---- PQ lists: num_subspaces code bytes per entry ----

PQLists::Encoded PQLists::encode(const float* rows, const std::uint32_t* labels,
                                 std::size_t n) const {
    // A few rows per work item, so that their tables share passes over the
    // codebook; every code is still the encoding of its own residual.
    Encoded encoded;
    encoded.codes.resize(n * m_);
    const float* centroids = index_.centroids().data();
    parallel_for((n + kEncodeRows - 1) / kEncodeRows, [&](std::size_t item) {
        check_interrupt();
        const std::size_t first = item * kEncodeRows;
        const std::size_t count = std::min(kEncodeRows, n - first);
        std::vector<float> residuals(count * dim_);
        for (std::size_t r = 0; r < count; ++r) {
            residual(rows + (first + r) * dim_, centroids + std::size_t{labels[first + r]} * dim_,
                     dim_, residuals.data() + r * dim_);
        }
        pq_.encode_batch(residuals, count,
                         std::span<std::uint8_t>(encoded.codes.data() + first * m_, count * m_));
    });
    return encoded;
}

void PQLists::reserve(InvertedList& list, std::size_t count) const {
    reserve_for(list.codes, count * m_);
}

void PQLists::append(InvertedList& list, const Encoded& encoded, std::size_t i) const {
    const std::uint8_t* code = encoded.codes.data() + i * m_;
    list.codes.insert(list.codes.end(), code, code + m_);
}

void PQLists::compact(InvertedList& list, std::span<const std::size_t> kept) const {
    compact_entries(list.codes, kept, m_);
}

void PQLists::write(std::ostream& out, const InvertedList& list) const {
    write_vec(out, list.codes);
}

void PQLists::read(std::istream& in, InvertedList& list) const {
    const std::size_t expected = saturating_mul(list.size(), m_);
    list.codes = read_vec<std::uint8_t>(in, expected);
    if (list.codes.size() != expected) {
        throw std::runtime_error("corrupt file: IVF code length mismatch");
    }
    // Code bytes index the ADC and SDC tables directly.
    const std::size_t ksub = pq_.centroids_per_subspace();
    for (const std::uint8_t byte : list.codes) {
        if (byte >= ksub) throw std::runtime_error("corrupt file: IVF code out of range");
    }
}

PQLists::Scanner::Scanner(const PQLists& lists) : lists_(lists) {
    // Left uninitialised: every table and residual is written before it is
    // read, and zero-filling the tables costs a few microseconds per query.
    // L2's ADC keeps a group of tables; IP and Cosine keep three of the
    // query's and, for SDC, a group of the lists'.
    const bool l2 = lists.index_.metric() == Metric::L2;
    const std::size_t group =
        l2 ? (lists.index_.pq_distance() == PQDistance::ADC ? kTableGroup : 1) : 3 + kTableGroup;
    table_floats_ = group * lists.m_ * lists.pq_.centroids_per_subspace();
    tables_.reset(new float[table_floats_]);
    residuals_.reset(new float[(l2 ? group : kTableGroup) * lists.dim_]);
}

void PQLists::Scanner::scan(const float* x, const std::uint16_t* probes, const float* coarse,
                            std::size_t count, Candidates& candidates, const IdSet* allowed) {
    if (lists_.index_.metric() != Metric::L2) {
        scan_ip(x, probes, coarse, count, candidates, allowed);
        return;
    }
    if (lists_.index_.pq_distance() == PQDistance::SDC) {
        for (std::size_t p = 0; p < count; ++p) scan_sdc(x, probes[p], candidates, allowed);
        return;
    }
    for (std::size_t p = 0; p < count; p += kTableGroup) {
        scan_adc(x, probes + p, std::min(kTableGroup, count - p), candidates, allowed);
    }
}

// Codes hold residuals against their list's centroid, so the query is taken
// relative to the same centroid. Its code's rows of the SDC table score every
// stored code as distance_sdc would, summed in the same order.
void PQLists::Scanner::scan_sdc(const float* x, std::uint16_t c, Candidates& candidates,
                                const IdSet* allowed) {
    const InvertedList* list = lists_.index_.list(c);
    if (list == nullptr) return;
    const std::size_t dim = lists_.dim_;
    residual(x, lists_.index_.centroids().data() + std::size_t{c} * dim, dim, residuals_.get());
    const std::span<float> table(tables_.get(), table_floats_);
    lists_.pq_.compute_sdc_table(lists_.pq_.encode(std::span<const float>(residuals_.get(), dim)),
                                 table);
    offer_codes(table.data(), 0.0f, *list, candidates, allowed);
}

void PQLists::Scanner::scan_adc(const float* x, const std::uint16_t* probes, std::size_t count,
                                Candidates& candidates, const IdSet* allowed) {
    const std::size_t dim = lists_.dim_, m = lists_.m_;
    const std::size_t ksub = lists_.pq_.centroids_per_subspace();
    const InvertedList* lists[kTableGroup];
    std::size_t r = 0;
    for (std::size_t p = 0; p < count; ++p) {
        lists[r] = lists_.index_.list(probes[p]);
        if (lists[r] == nullptr) continue;
        residual(x, lists_.index_.centroids().data() + std::size_t{probes[p]} * dim, dim,
                 residuals_.get() + r * dim);
        ++r;
    }
    lists_.pq_.compute_adc_tables(std::span<const float>(residuals_.get(), r * dim), r,
                                  std::span<float>(tables_.get(), table_floats_));
    for (std::size_t u = 0; u < r; ++u) {
        offer_codes(tables_.get() + u * m * ksub, 0.0f, *lists[u], candidates, allowed);
    }
}

void PQLists::Scanner::scan_ip(const float* x, const std::uint16_t* probes, const float* coarse,
                               std::size_t count, Candidates& candidates, const IdSet* allowed) {
    const std::size_t dim = lists_.dim_, m = lists_.m_, ksub = lists_.pq_.centroids_per_subspace();
    const std::size_t floats = m * ksub;
    float* table = tables_.get();                // ADC: -<q slice, codeword>
    float* query_table = tables_.get() + floats;  // SDC: -<q slice, codeword>
    float* half_norms = query_table + floats;     // SDC: |codeword|^2 / 2
    float* list_tables = half_norms + floats;     // SDC: a group's tables
    const std::span<const float> query(x, dim);
    if (lists_.index_.pq_distance() == PQDistance::ADC) {
        lists_.pq_.compute_ip_table(query, std::span<float>(table, floats));
        for (std::size_t p = 0; p < count; ++p) {
            if (const InvertedList* list = lists_.index_.list(probes[p])) {
                offer_codes(table, coarse[p], *list, candidates, allowed);
            }
        }
        return;
    }
    // SDC: in list c the query stands in as c + its residual's code. The
    // codeword a of slice s is the one nearest to q_s - c_s, of least
    // |a|^2 / 2 - <q_s, a> + <c_s, a>; a stored codeword b then scores
    // -<c_s, b> - <a, b>, with <a, b> = (|a|^2 + |b|^2 - |a - b|^2) / 2 from
    // the SDC table. The list's table -(|b|^2 / 2 + <c_s, b>) serves both:
    // the choice of a (the query's part subtracted) and, plus half the SDC
    // row of a, the scores, their -|a|^2 / 2 going into the list's base. The
    // tables of a group of lists come from one pass over the codebook.
    lists_.pq_.compute_ip_table(query, std::span<float>(query_table, floats));
    lists_.pq_.centroid_norms(std::span<float>(half_norms, floats));
    for (std::size_t e = 0; e < floats; ++e) half_norms[e] *= 0.5f;
    std::vector<std::uint8_t> qcode(m);
    const float* centroids = lists_.index_.centroids().data();
    for (std::size_t p0 = 0; p0 < count; p0 += kTableGroup) {
        const InvertedList* lists[kTableGroup];
        float group_coarse[kTableGroup];
        float* rows = residuals_.get();
        std::size_t r = 0;
        for (std::size_t p = p0; p < std::min(count, p0 + kTableGroup); ++p) {
            lists[r] = lists_.index_.list(probes[p]);
            if (lists[r] == nullptr) continue;
            std::copy_n(centroids + std::size_t{probes[p]} * dim, dim, rows + r * dim);
            group_coarse[r] = coarse[p];
            ++r;
        }
        lists_.pq_.compute_ip_tables(std::span<const float>(rows, r * dim), r,
                                     std::span<float>(list_tables, r * floats),
                                     std::span<const float>(half_norms, floats));
        for (std::size_t u = 0; u < r; ++u) {
            float* list_table = list_tables + u * floats;
            float base = group_coarse[u];
            for (std::size_t s = 0; s < m; ++s) {
                const std::size_t e0 = s * ksub;
                qcode[s] = static_cast<std::uint8_t>(
                    first_minimum_difference(query_table + e0, list_table + e0, ksub));
                base -= half_norms[e0 + qcode[s]];
            }
            lists_.pq_.add_sdc_table(qcode, 0.5f, std::span<float>(list_table, floats));
            offer_codes(list_table, base, *lists[u], candidates, allowed);
        }
    }
}

void PQLists::Scanner::offer_codes(const float* table, float base, const InvertedList& list,
                                   Candidates& candidates, const IdSet* allowed) {
    const std::size_t m = lists_.m_, ksub = lists_.pq_.centroids_per_subspace();
    if (allowed != nullptr) {
        // The allowed codes side by side: each code's sum is the same
        // wherever it sits.
        filtered_.gather(list, *allowed);
        const std::size_t n = filtered_.ids.size();
        const std::uint8_t* codes = filtered_.rows(list.codes, m, gathered_codes_);
        scores_.resize(n);
        score_adc(table, m, ksub, codes, n, scores_.data(), base);
        candidates.offer_all(scores_.data(), filtered_.ids.data(), n);
        return;
    }
    const std::size_t n = list.size();
    scores_.resize(n);
    score_adc(table, m, ksub, list.codes.data(), n, scores_.data(), base);
    offer_list(candidates, scores_.data(), list);
}

void PQLists::scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                         const float* coarse, std::size_t nprobe, std::size_t k,
                         std::vector<Neighbor>* results) const {
    parallel_for(count, [&](std::size_t i) {
        check_interrupt();
        Candidates candidates = make_candidates(k, index_.size());
        Scanner scanner(*this);
        scanner.scan(queries + i * dim_, probes + i * nprobe, coarse + i * nprobe, nprobe, candidates);
        results[i] = candidates.take();
    });
}

}  // namespace tessel::detail
