// The grouped scan of raw lists for a block of queries (RawLists::scan_block).
#include <algorithm>
#include <memory>
#include <vector>

#include "ivf_lists.hpp"
#include "pair_block.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

namespace {

// Raw-list search for a block of queries whose probes are known. Every probed
// list is scored once against all the block's queries that probe it, into
// one score array per (query, probe); then each query offers its arrays in
// its own probe order, entries in list order, exactly as its single query
// would. Scoring and replay run on the worker threads.
template <class K>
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
        total += list->size();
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

    parallel_for(groups.size(), [&](std::size_t g) {
        check_interrupt();
        const std::uint16_t c = groups[g];
        const InvertedList& list = *lists[c];
        const std::size_t rows = list.size();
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
        cross<K>(gathered.data(), size, list.vectors.data(), rows, dim, dst.data());
    });

    parallel_for(count, [&](std::size_t i) {
        Candidates candidates = make_candidates(k, stored);
        for (std::size_t p = 0; p < nprobe; ++p) {
            const std::size_t pr = i * nprobe + p;
            const InvertedList* list = lists[probes[pr]];
            if (list == nullptr) continue;
            offer_list(candidates, scores.get() + offset[pr], *list);
        }
        results[i] = candidates.take();
    });
}

}  // namespace

// The block's queries in runs whose raw scores fit the score budget (a run
// holds at least one query, whatever its lists hold).
void RawLists::scan_block(const float* queries, std::size_t count, const std::uint16_t* probes,
                          const float*, std::size_t nprobe, std::size_t k,
                          std::vector<Neighbor>* results) const {
    // Each cluster's list, looked up once for the block.
    const std::size_t nlist = index_.nlist();
    std::vector<const InvertedList*> lists(nlist);
    for (std::size_t c = 0; c < nlist; ++c) lists[c] = index_.list(c);

    std::size_t i0 = 0;
    while (i0 < count) {
        std::size_t i1 = i0, total = 0;
        do {
            std::size_t scores = 0;
            for (std::size_t p = 0; p < nprobe; ++p) {
                const InvertedList* list = lists[probes[i1 * nprobe + p]];
                if (list != nullptr) scores += list->size();
            }
            if (i1 > i0 && total + scores > kScoreBudget) break;
            total += scores;
            ++i1;
        } while (i1 < count);
        with_pair(index_.metric(), [&](auto pair) {
            scan_raw_part<decltype(pair)>(lists, dim_, index_.size(), queries + i0 * dim_, i1 - i0,
                                          probes + i0 * nprobe, nprobe, k, results + i0);
        });
        i0 = i1;
    }
}

}  // namespace tessel::detail
