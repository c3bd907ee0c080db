// How the posting lists of an IVF index hold their vectors, behind one small
// interface with two implementations: RawLists keeps every vector's floats,
// PQLists the PQ code of its residual against the list's centroid. Storing,
// scanning, writing and reading list entries all go through them;
// with_lists picks the one an index uses, so raw versus PQ is decided once.
//
// Both offer:
//   Encoded encode(rows, labels, n)     the stored forms of n rows (row i in
//                                       cluster labels[i]), before any list
//                                       changes, so a failure changes nothing
//   reserve(list, count)                room for count more entries
//   append(list, encoded, i, id)        entry i of encoded, given id; cannot
//                                       fail after reserve
//   write(out, list) / read(in, list)   the list's payload in the file body
//   Scanner(lists).scan(x, probes, count, candidates)
//                                       offers every entry of the probed lists
//                                       to candidates, lists in probe order,
//                                       entries in list order
//   scan_block(queries, count, probes, nprobe, k, results)
//                                       the same for a block of queries
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "ranking.hpp"
#include "tessel/ivf_index.hpp"

namespace tessel::detail {

// The candidates of one IVF query: pruned in scan order.
using Candidates = TopK<Keep::scan_order>;

// Candidates for k hits out of `stored` vectors; "IVFIndex query k is too
// large" when room for 2k pairs could not exist.
Candidates make_candidates(std::size_t k, std::size_t stored);

// out = x - centroid, component by component in float32.
void residual(const float* x, const float* centroid, std::size_t dim, float* out);

class RawLists {
public:
    explicit RawLists(const IVFIndex& index) : index_(index), dim_(index.dim()) {}

    struct Encoded {
        const float* rows;
    };
    Encoded encode(const float* rows, const std::uint32_t* labels, std::size_t n) const;
    void reserve(InvertedList& list, std::size_t count) const;
    void append(InvertedList& list, const Encoded& encoded, std::size_t i, std::uint32_t id) const;
    void write(std::ostream& out, const InvertedList& list) const;
    void read(std::istream& in, InvertedList& list) const;

    class Scanner {
    public:
        explicit Scanner(const RawLists& lists) : lists_(lists) {}
        void scan(const float* x, const std::uint16_t* probes, std::size_t count,
                  Candidates& candidates);

    private:
        const RawLists& lists_;
        std::vector<float> scores_;
    };

    // Every probed list scored once against all the block's queries that
    // probe it, then replayed query by query in each one's own probe order.
    void scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                    std::size_t nprobe, std::size_t k, std::vector<Neighbor>* results) const;

private:
    const IVFIndex& index_;
    std::size_t dim_;
};

class PQLists {
public:
    explicit PQLists(const IVFIndex& index)
        : index_(index), pq_(*index.pq()), dim_(index.dim()), m_(pq_.num_subspaces()) {}

    struct Encoded {
        std::vector<std::uint8_t> codes;
    };
    Encoded encode(const float* rows, const std::uint32_t* labels, std::size_t n) const;
    void reserve(InvertedList& list, std::size_t count) const;
    void append(InvertedList& list, const Encoded& encoded, std::size_t i, std::uint32_t id) const;
    void write(std::ostream& out, const InvertedList& list) const;
    void read(std::istream& in, InvertedList& list) const;

    // Scores by the index's PQ distance: ADC tables are computed a few lists
    // ahead in one pass over the codebook, each still its own list's table.
    class Scanner {
    public:
        explicit Scanner(const PQLists& lists);
        void scan(const float* x, const std::uint16_t* probes, std::size_t count,
                  Candidates& candidates);

    private:
        void scan_sdc(const float* x, std::uint16_t c, Candidates& candidates);
        void scan_adc(const float* x, const std::uint16_t* probes, std::size_t count,
                      Candidates& candidates);

        const PQLists& lists_;
        std::size_t table_floats_ = 0;
        std::unique_ptr<float[]> tables_;
        std::unique_ptr<float[]> residuals_;
        std::vector<float> scores_;
    };

    // Each query of the block scanned on its own, on the worker threads.
    void scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                    std::size_t nprobe, std::size_t k, std::vector<Neighbor>* results) const;

private:
    const IVFIndex& index_;
    const PQCodebook& pq_;
    std::size_t dim_;
    std::size_t m_;
};

// f(lists) with the RawLists or PQLists of index.
template <class F>
decltype(auto) with_lists(const IVFIndex& index, F&& f) {
    if (index.pq() != nullptr) return f(PQLists(index));
    return f(RawLists(index));
}

// Raw scores a batch query holds at once (floats; more only when one query's
// probed lists hold more), and its largest block of queries.
inline constexpr std::size_t kScoreBudget = std::size_t{1} << 21;
inline constexpr std::size_t kMaxBlockQueries = 2048;

}  // namespace tessel::detail
