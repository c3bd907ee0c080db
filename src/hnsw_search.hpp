// The graph's searches and neighbour choice, shared by insertion, repair
// after removal and queries: the visited set and per-thread scratch, the
// greedy walk of the upper levels, the beam of one level and the paper's
// selection heuristic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hnsw_graph.hpp"
#include "pair_block.hpp"
#include "ranking.hpp"
#include "simd.hpp"

namespace tessel::detail::hnsw {

// Rows are fetched whole ahead of their distances up to this many bytes;
// fetching more at once only fills the line buffers (measured on 128 and
// 784 components).
constexpr std::size_t kPrefetchBytes = 512;

// (da, a) before (db, b): distance first (NaN last), then node number.
inline bool before(const NodePair& a, const NodePair& b) { return PairLess{}(a, b); }
// The same order as a type, for the heaps and sorts: a function passed by
// name reaches them as a pointer, called (not inlined) at every step.
using Before = PairLess;

struct After {
    bool operator()(const NodePair& a, const NodePair& b) const { return before(b, a); }
};

inline void prefetch(const void* p) {
#ifdef TESSEL_AVX2
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    __builtin_prefetch(p);
#endif
}

// Which nodes a search has reached: a tag per node, the current search's
// epoch marking the visited ones, so the tags are cleared only once in 255
// searches. A byte per node keeps them in cache.
class Visited {
public:
    void start(std::size_t n) {
        if (tags_.size() < n) tags_.resize(n, 0);
        if (++epoch_ == 0) {
            std::fill(tags_.begin(), tags_.end(), std::uint8_t{0});
            epoch_ = 1;
        }
    }
    bool first_visit(std::uint32_t node) {
        if (tags_[node] == epoch_) return false;
        tags_[node] = epoch_;
        return true;
    }
    void prefetch_tag(std::uint32_t node) const { prefetch(tags_.data() + node); }

private:
    std::vector<std::uint8_t> tags_;
    std::uint8_t epoch_ = 0;
};

// What one thread's searches reuse.
struct Scratch {
    Visited visited;
    std::vector<NodePair> candidates;  // min-heap under After
    std::vector<NodePair> results;     // max-heap under before
    std::vector<std::uint32_t> fresh;
    std::vector<float> distances;
    std::vector<NodePair> found, chosen, pool;
    std::vector<NodePair> entries;  // an insertion's entry points into the next level
    std::vector<std::uint32_t> earlier;
    std::vector<std::uint32_t> borrowed;  // a duplicate's links taken over
};

inline thread_local Scratch t_scratch;

// out[j] = the metric's distance from row nodes[j] to q, four rows at a time;
// each bit for bit the pair kernel's.
template <class K>
void distances_to(const HNSWGraph& g, const float* q, const std::uint32_t* nodes, std::size_t m,
                  float* out) {
    const float* rows[4];
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        for (std::size_t u = 0; u < 4; ++u) rows[u] = g.row(nodes[j + u]);
        gather_block<K, 4>(rows, q, g.dim, out + j);
    }
    for (; j < m; ++j) {
        rows[0] = g.row(nodes[j]);
        gather_block<K, 1>(rows, q, g.dim, out + j);
    }
}

inline bool allowed(const std::uint64_t* mask, std::uint32_t node) {
    return mask == nullptr || ((mask[node >> 6] >> (node & 63)) & 1u) != 0;
}

// Greedy walk on one level: the closest of cur and its neighbours, repeated
// until none is closer.
template <class K>
NodePair greedy(const HNSWGraph& g, const float* q, NodePair cur, unsigned level, Scratch& s) {
    for (bool moved = true; moved;) {
        moved = false;
        const std::uint32_t* list = g.list(cur.second, level);
        const std::uint32_t count = list[0];
        s.distances.resize(count);
        for (std::uint32_t j = 1; j <= count; ++j) prefetch(g.row(list[j]));
        distances_to<K>(g, q, list + 1, count, s.distances.data());
        for (std::uint32_t j = 0; j < count; ++j) {
            const NodePair next{s.distances[j], list[j + 1]};
            if (before(next, cur)) {
                cur = next;
                moved = true;
            }
        }
    }
    return cur;
}

// The beam search of one level from the given entry points, keeping the ef
// best allowed nodes; their pairs go to out, ascending.
template <class K>
void beam(const HNSWGraph& g, const float* q, const NodePair* entries, std::size_t n_entries,
          std::size_t ef, unsigned level, const std::uint64_t* mask, Scratch& s,
          std::vector<NodePair>& out) {
    auto& cand = s.candidates;
    auto& res = s.results;
    cand.clear();
    res.clear();
    for (std::size_t i = 0; i < n_entries; ++i) {
        if (!s.visited.first_visit(entries[i].second)) continue;
        cand.push_back(entries[i]);
        std::push_heap(cand.begin(), cand.end(), After{});
        if (allowed(mask, entries[i].second)) {
            res.push_back(entries[i]);
            std::push_heap(res.begin(), res.end(), Before{});
            if (res.size() > ef) {
                std::pop_heap(res.begin(), res.end(), Before{});
                res.pop_back();
            }
        }
    }
    s.fresh.resize(g.capacity(level));
    s.distances.resize(g.capacity(level));
    const std::size_t row_bytes = std::min<std::size_t>(g.dim * sizeof(float), kPrefetchBytes);
    while (!cand.empty()) {
        const NodePair c = cand.front();
        if (res.size() >= ef && before(res.front(), c)) break;
        std::pop_heap(cand.begin(), cand.end(), After{});
        cand.pop_back();
        if (!cand.empty()) {
            const auto* next = reinterpret_cast<const char*>(g.list(cand.front().second, level));
            for (std::size_t b = 0; b < (g.capacity(level) + 1) * 4; b += 64) prefetch(next + b);
        }

        const std::uint32_t* list = g.list(c.second, level);
        const std::uint32_t count = list[0];
        for (std::uint32_t j = 1; j <= count; ++j) s.visited.prefetch_tag(list[j]);
        std::size_t m = 0;
        for (std::uint32_t j = 1; j <= count; ++j) {
            const std::uint32_t n = list[j];
            if (!s.visited.first_visit(n)) continue;
            const auto* row = reinterpret_cast<const char*>(g.row(n));
            for (std::size_t b = 0; b < row_bytes; b += 64) prefetch(row + b);
            s.fresh[m++] = n;
        }
        distances_to<K>(g, q, s.fresh.data(), m, s.distances.data());
        for (std::size_t j = 0; j < m; ++j) {
            const NodePair p{s.distances[j], s.fresh[j]};
            if (res.size() < ef || before(p, res.front())) {
                cand.push_back(p);
                std::push_heap(cand.begin(), cand.end(), After{});
                if (allowed(mask, p.second)) {
                    res.push_back(p);
                    std::push_heap(res.begin(), res.end(), Before{});
                    if (res.size() > ef) {
                        std::pop_heap(res.begin(), res.end(), Before{});
                        res.pop_back();
                    }
                }
            }
        }
    }
    std::sort_heap(res.begin(), res.end(), Before{});
    out.assign(res.begin(), res.end());
}

// The paper's heuristic: of the candidates (ascending by distance to the
// base, then node), each in turn is kept when no node kept before lies
// closer to it than the base does, until m are kept.
template <class K>
void select(const HNSWGraph& g, const NodePair* cand, std::size_t n, std::size_t m,
            std::vector<NodePair>& out) {
    out.clear();
    const float* rows[4];
    float d[4];
    for (std::size_t i = 0; i < n && out.size() < m; ++i) {
        const float* e = g.row(cand[i].second);
        bool good = true;
        std::size_t j = 0;
        for (; good && j + 4 <= out.size(); j += 4) {
            for (std::size_t u = 0; u < 4; ++u) rows[u] = g.row(out[j + u].second);
            gather_block<K, 4>(rows, e, g.dim, d);
            for (std::size_t u = 0; u < 4; ++u) good = good && !distance_less(d[u], cand[i].first);
        }
        for (; good && j < out.size(); ++j) {
            rows[0] = g.row(out[j].second);
            gather_block<K, 1>(rows, e, g.dim, d);
            good = !distance_less(d[0], cand[i].first);
        }
        if (good) out.push_back(cand[i]);
    }
}

// Exact duplicates: rows equal component by component (+0 and -0 alike),
// all finite. The copies of a row lie at one distance from everything, so
// the heuristic keeps every copy of its own row it is offered (none lies
// closer to another than to it) and prunes all but the first of another
// row's: lists fill with copies, the rest of the graph goes unreached, and
// copies that come later lose every link to them. So no list holds a copy
// of its own row; on level 0, where every query ends, the copies of a row
// are linked in a ring instead, each holding its successor first in its
// list. (The upper levels only lead there.)
inline bool duplicates(const float* a, const float* b, std::size_t dim) {
    for (std::size_t t = 0; t < dim; ++t) {
        if (!(a[t] == b[t]) || !std::isfinite(a[t])) return false;
    }
    return true;
}

// Whether the node's level-0 list starts with its ring successor.
inline bool holds_ring(const HNSWGraph& g, std::uint32_t node, const std::uint32_t* list) {
    return list[0] > 0 && duplicates(g.row(list[1]), g.row(node), g.dim);
}

// Puts the node first in a list with room, the others moved up a slot.
inline void put_first(std::uint32_t* list, std::uint32_t node) {
    std::copy_backward(list + 1, list + 1 + list[0], list + 2 + list[0]);
    list[1] = node;
    ++list[0];
}

// Sorts the pairs, keeps the best `keep` and chooses up to m of them.
template <class K>
void choose(const HNSWGraph& g, std::vector<NodePair>& cand, std::size_t keep, std::size_t m,
            std::vector<NodePair>& out) {
    if (cand.size() > keep) {
        std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(keep), cand.end(), Before{});
        cand.resize(keep);
    }
    std::sort(cand.begin(), cand.end(), Before{});
    select<K>(g, cand.data(), cand.size(), m, out);
}

inline void write_list(std::uint32_t* list, std::size_t capacity, const std::vector<NodePair>& chosen) {
    list[0] = static_cast<std::uint32_t>(chosen.size());
    for (std::size_t j = 0; j < chosen.size(); ++j) list[1 + j] = chosen[j].second;
    std::fill(list + 1 + chosen.size(), list + 1 + capacity, 0u);
}

// The greedy walk down from the entry point to level 1 for a query (g.size
// > 0); the node where it stops on level l goes to path[max_level - l] when
// path is given. Its result enters level 0.
template <class K>
NodePair descend(const HNSWGraph& g, const float* q, std::uint32_t* path) {
    Scratch& s = t_scratch;
    NodePair cur{K::pair(g.row(g.entry), q, g.dim), g.entry};
    for (unsigned l = g.max_level; l > 0; --l) {
        cur = greedy<K>(g, q, cur, l, s);
        if (path != nullptr) path[g.max_level - l] = cur.second;
    }
    return cur;
}

// The beam's best ef nodes of level 0 for a query from the node descend
// found; ascending, only allowed nodes kept with a mask.
template <class K>
std::vector<NodePair> search_from(const HNSWGraph& g, const float* q, NodePair entry, std::size_t ef,
                                  const std::uint64_t* mask) {
    Scratch& s = t_scratch;
    s.visited.start(g.size);
    std::vector<NodePair> out;
    beam<K>(g, q, &entry, 1, ef, 0, mask, s, out);
    return out;
}

// The beam's best ef nodes of level 0 for a query, after the walk down.
template <class K>
std::vector<NodePair> search_level0(const HNSWGraph& g, const float* q, std::size_t ef,
                                    const std::uint64_t* mask) {
    if (g.size == 0 || ef == 0) return {};
    return search_from<K>(g, q, descend<K>(g, q, nullptr), ef, mask);
}

}  // namespace tessel::detail::hnsw
