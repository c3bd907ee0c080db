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
//   reserve(list, count)                room for count more payloads
//   append(list, encoded, i)            the payload of row i of encoded; cannot
//                                       fail after reserve (the ids are the
//                                       index's business)
//   compact(list, kept)                 keeps the payloads of entries kept
//   write(out, list) / read(in, list)   the list's payload in the file body,
//                                       for list.size() entries
//   Scanner(lists).scan(x, probes, coarse, count, candidates, allowed)
//                                       offers every entry of the probed lists
//                                       (with allowed, every allowed entry, its
//                                       distance never computed otherwise) to
//                                       candidates, lists in probe order,
//                                       entries in list order; coarse[p] is the
//                                       query's distance to probe p's centroid
//   scan_block(queries, count, probes, coarse, nprobe, k, results)
//                                       the same for a block of queries
//
// Queries and entries are measured by the index's metric; a Cosine index's
// rows and queries arrive here at unit length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "growth.hpp"
#include "ranking.hpp"
#include "tessel/ivf_index.hpp"

namespace tessel::detail {

// The candidates of one IVF query: pruned in scan order.
using Candidates = TopK<Keep::scan_order>;

// Candidates for k hits out of `stored` vectors; "IVFIndex query k is too
// large" when room for 2k pairs could not exist.
Candidates make_candidates(std::size_t k, std::size_t stored);

// Keeps the entries kept (ascending) of a per-entry array, in order; an empty
// array stays empty. Frees the memory once most of it is unused.
template <class T>
void compact_entries(std::vector<T>& v, std::span<const std::size_t> kept, std::size_t width = 1) {
    if (v.empty()) return;
    std::size_t out = 0;
    for (const std::size_t j : kept) {
        if (j != out) {
            std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(j * width), width,
                        v.begin() + static_cast<std::ptrdiff_t>(out * width));
        }
        ++out;
    }
    v.resize(out * width);
    if (v.capacity() > 2 * v.size()) v.shrink_to_fit();
}

// out = x - centroid, component by component in float32.
void residual(const float* x, const float* centroid, std::size_t dim, float* out);

// The entries of a list whose id is allowed, with their ids; their payloads
// copied side by side on request. Kept by a scanner from list to list.
struct FilteredEntries {
    std::vector<std::size_t> entries;  // ascending
    std::vector<std::int64_t> ids;

    void gather(const InvertedList& list, const IdSet& allowed);
    // The payloads (width elements each) of the entries, in order, in out.
    template <class T>
    const T* rows(const std::vector<T>& payload, std::size_t width, std::vector<T>& out) const;
};

class RawLists {
public:
    explicit RawLists(const IVFIndex& index) : index_(index), dim_(index.dim()) {}

    struct Encoded {
        const float* rows;
    };
    Encoded encode(const float* rows, const std::uint32_t* labels, std::size_t n) const;
    void reserve(InvertedList& list, std::size_t count) const;
    void append(InvertedList& list, const Encoded& encoded, std::size_t i) const;
    void compact(InvertedList& list, std::span<const std::size_t> kept) const;
    void write(std::ostream& out, const InvertedList& list) const;
    void read(std::istream& in, InvertedList& list) const;

    class Scanner {
    public:
        explicit Scanner(const RawLists& lists) : lists_(lists) {}
        void scan(const float* x, const std::uint16_t* probes, const float* coarse,
                  std::size_t count, Candidates& candidates, const IdSet* allowed = nullptr);

    private:
        template <class K>
        void scan_with(const float* x, const std::uint16_t* probes, std::size_t count,
                       Candidates& candidates, const IdSet* allowed);

        const RawLists& lists_;
        std::vector<float> scores_;
        FilteredEntries filtered_;
        std::vector<float> gathered_;
    };

    // Every probed list scored once against all the block's queries that
    // probe it, then replayed query by query in each one's own probe order.
    void scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                    const float* coarse, std::size_t nprobe, std::size_t k,
                    std::vector<Neighbor>* results) const;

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
    void append(InvertedList& list, const Encoded& encoded, std::size_t i) const;
    void compact(InvertedList& list, std::span<const std::size_t> kept) const;
    void write(std::ostream& out, const InvertedList& list) const;
    void read(std::istream& in, InvertedList& list) const;

    // Scores by the index's PQ distance. L2: ADC tables are computed a few
    // lists ahead in one pass over the codebook, each still its own list's
    // table; SDC reads the rows of the query residual's code in the SDC
    // table. IP and Cosine score 1 - <q, centroid + decoded residual>: the
    // list's coarse distance 1 - <q, centroid> (exact) plus a table of
    // -<q slice, codeword>, the same for every list under ADC. SDC quantizes
    // the query too: in each list it stands in as the centroid plus its own
    // residual's decoded code.
    class Scanner {
    public:
        explicit Scanner(const PQLists& lists);
        void scan(const float* x, const std::uint16_t* probes, const float* coarse,
                  std::size_t count, Candidates& candidates, const IdSet* allowed = nullptr);

    private:
        void scan_sdc(const float* x, std::uint16_t c, Candidates& candidates, const IdSet* allowed);
        void scan_adc(const float* x, const std::uint16_t* probes, std::size_t count,
                      Candidates& candidates, const IdSet* allowed);
        void scan_ip(const float* x, const std::uint16_t* probes, const float* coarse,
                     std::size_t count, Candidates& candidates, const IdSet* allowed);
        // Offers the list's codes scored by table from base.
        void offer_codes(const float* table, float base, const InvertedList& list,
                         Candidates& candidates, const IdSet* allowed);

        const PQLists& lists_;
        std::size_t table_floats_ = 0;
        std::unique_ptr<float[]> tables_;
        std::unique_ptr<float[]> residuals_;  // residuals, or IP's group of centroids
        std::vector<float> scores_;
        FilteredEntries filtered_;
        std::vector<std::uint8_t> gathered_codes_;
    };

    // Each query of the block scanned on its own, on the worker threads.
    void scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                    const float* coarse, std::size_t nprobe, std::size_t k,
                    std::vector<Neighbor>* results) const;

private:
    const IVFIndex& index_;
    const PQCodebook& pq_;
    std::size_t dim_;
    std::size_t m_;
};

// Offers the scores of list's entries j = 0..n-1, in order, with the ids
// the caller sees.
inline void offer_list(Candidates& candidates, const float* scores, const InvertedList& list) {
    if (list.labels.empty()) {
        candidates.offer_all(scores, list.ids.data(), list.ids.size());
    } else {
        candidates.offer_all(scores, list.labels.data(), list.labels.size());
    }
}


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
