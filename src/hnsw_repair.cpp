// Removal from the graph: the survivors renumbered, and every list that held
// a removed node chosen again from its survivors and from hops through the
// removed nodes.
#include <algorithm>
#include <vector>

#include "hnsw_graph.hpp"
#include "hnsw_search.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

using namespace hnsw;

namespace {

// How deep a repair looks through removed nodes for new neighbours.
constexpr unsigned kRepairHops = 2;

}  // namespace

HNSWGraph HNSWGraph::without(const std::vector<std::size_t>& gone) const {
    HNSWGraph out;
    out.dim = dim;
    out.M = M;
    out.M0 = M0;
    out.ef_construction = ef_construction;
    out.metric = metric;
    out.seed = seed;
    out.inserted = inserted;
    std::vector<std::uint32_t> renumber(size, kNoNode);
    std::vector<std::uint32_t> survivors;
    survivors.reserve(size - gone.size());
    for (std::size_t n = 0, skip = 0; n < size; ++n) {
        if (skip < gone.size() && gone[skip] == n) {
            ++skip;
            continue;
        }
        renumber[n] = static_cast<std::uint32_t>(survivors.size());
        survivors.push_back(static_cast<std::uint32_t>(n));
    }
    out.size = survivors.size();
    out.levels.reserve(out.size);
    out.data.reserve(out.size * dim);
    for (const std::uint32_t n : survivors) {
        out.levels.push_back(levels[n]);
        out.data.append(row(n), row(n) + dim);
    }
    out.place_upper();
    out.links0.assign(out.size * (M0 + 1), 0u);
    for (const std::uint32_t n : survivors) {
        if (out.size > 0 && out.levels[renumber[n]] > out.levels[out.entry]) out.entry = renumber[n];
    }
    out.max_level = out.size > 0 ? out.levels[out.entry] : 0;

    // Where the rings go on past removed copies: for each removed node, the
    // first surviving copy after it in its ring, or kNoNode. Every removed
    // node is passed once, however long the removed runs. Left empty when
    // no removed node is in a ring.
    constexpr std::uint32_t kUnset = kNoNode - 1;  // above every node number
    std::vector<std::uint32_t> past;
    for (const std::size_t d : gone) {
        if (holds_ring(*this, static_cast<std::uint32_t>(d), list(static_cast<std::uint32_t>(d), 0))) {
            past.assign(size, kUnset);
            break;
        }
    }
    std::vector<std::uint32_t> walked;
    for (std::size_t i = 0; i < gone.size() && !past.empty(); ++i) {
        walked.clear();
        std::uint32_t found = kNoNode;
        for (auto c = static_cast<std::uint32_t>(gone[i]);;) {
            if (past[c] != kUnset) {  // walked before, or this walk came round
                found = past[c];
                break;
            }
            past[c] = kNoNode;
            walked.push_back(c);
            const std::uint32_t* theirs = list(c, 0);
            if (!holds_ring(*this, c, theirs)) break;
            c = theirs[1];
            if (renumber[c] != kNoNode) {
                found = c;
                break;
            }
        }
        for (const std::uint32_t c : walked) past[c] = found;
    }

    with_pair(metric, [&](auto pair) {
        using K = decltype(pair);
        parallel_for(survivors.size(), [&](std::size_t i) {
            Scratch& s = t_scratch;
            const std::uint32_t u = survivors[i];
            const float* x = row(u);
            for (unsigned l = 0; l <= levels[u]; ++l) {
                const std::uint32_t* list = this->list(u, l);
                bool touched = false;
                for (std::uint32_t j = 1; j <= list[0]; ++j) touched = touched || renumber[list[j]] == kNoNode;
                s.chosen.clear();
                if (!touched) {
                    for (std::uint32_t j = 1; j <= list[0]; ++j) s.chosen.emplace_back(0.0f, list[j]);
                } else {
                    // u's ring goes on at the first surviving copy after it.
                    const std::uint32_t first = l == 0 && holds_ring(*this, u, list) ? 2 : 1;
                    std::uint32_t ring = kNoNode;
                    if (first == 2) {
                        ring = renumber[list[1]] != kNoNode ? list[1] : past.empty() ? kNoNode : past[list[1]];
                        if (ring == u) ring = kNoNode;
                    }
                    const std::size_t room = capacity(l) - (ring != kNoNode);
                    // The surviving nodes reached from u through removed
                    // ones only, kRepairHops removed nodes deep at most; u's
                    // copies are left to its ring.
                    const float self = K::pair(x, x, dim);
                    s.visited.start(size);
                    s.visited.first_visit(u);
                    s.pool.clear();
                    std::vector<std::uint32_t> through{u}, next;
                    for (unsigned hop = 0; hop <= kRepairHops && !through.empty(); ++hop) {
                        next.clear();
                        for (const std::uint32_t d : through) {
                            const std::uint32_t* theirs = this->list(d, l);
                            for (std::uint32_t t = 1; t <= theirs[0]; ++t) {
                                std::uint32_t v = theirs[t];
                                if (!s.visited.first_visit(v)) continue;
                                if (renumber[v] == kNoNode) {
                                    next.push_back(v);
                                    // A removed copy of another row stands
                                    // for its ring: its first surviving copy.
                                    if (l > 0 || past.empty()) continue;
                                    v = past[v];
                                    if (v == kNoNode || !s.visited.first_visit(v)) continue;
                                }
                                const float dv = K::pair(row(v), x, dim);
                                if (!(dv == self) || !duplicates(row(v), x, dim)) s.pool.emplace_back(dv, v);
                            }
                        }
                        through.swap(next);
                    }
                    choose<K>(*this, s.pool, s.pool.size(), room, s.chosen);
                    // The heuristic alone would thin the list (the back-links
                    // it gathered were never pruned): the surviving
                    // neighbours it passed over stay, while there is room.
                    for (std::uint32_t j = first; j <= list[0] && s.chosen.size() < room; ++j) {
                        const std::uint32_t v = list[j];
                        const auto same = [v](const NodePair& c) { return c.second == v; };
                        if (renumber[v] != kNoNode && v != ring && std::none_of(s.chosen.begin(), s.chosen.end(), same)) {
                            s.chosen.emplace_back(0.0f, v);
                        }
                    }
                    if (ring != kNoNode) s.chosen.insert(s.chosen.begin(), NodePair{0.0f, ring});
                }
                for (NodePair& p : s.chosen) p.second = renumber[p.second];
                write_list(out.list(renumber[u], l), capacity(l), s.chosen);
            }
        });
    });
    return out;
}

}  // namespace tessel::detail
