/*
 * Grows, repairs, checks and searches a layered neighbour graph held in flat arrays. An add
 * appends its nodes with empty lists, then links them in rounds: new nodes choose neighbours in
 * parallel while the older lists stand still, and the reverse links are applied afterwards, one
 * thread to a list. Lists of nodes older than the add are saved before they change, so a roll-back
 * can cut the arrays and copy those lists back. Removal builds a renumbered copy and leaves its
 * source alone. Batch search walks the upper levels for the whole batch first, then sorts the
 * queries before searching level 0.
 */
#include "hnsw_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "growth.hpp"
#include "hnsw_search.hpp"
#include "tessel/parallel.hpp"

namespace tessel::detail {

using namespace hnsw;

namespace {

// Rows per round, at most: each row takes the round's earlier rows as exact
// candidates, so the cost grows with the round. 256 against 1,024: 5-13 %
// less work on the embeddings and the 100k x 128 mixture, same recall.
constexpr std::size_t kMaxRound = 256;
// Marks a removed node while numbers are compacted. With at most kHNSWMaxNodes nodes the highest
// real number is 0xFFFFFFFD, so the two cannot collide.
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
// How deep a repair looks through removed nodes for new neighbours.
constexpr unsigned kRepairHops = 2;

// parallel_for, or a plain loop where threads would cost more than the work.
template <class F>
void maybe_parallel(bool parallel, std::size_t n, F&& f) {
    if (parallel) {
        parallel_for(n, f);
    } else {
        for (std::size_t i = 0; i < n; ++i) f(i);
    }
}

// A request by source for a place in target's list at level. Sorting puts the requests for one
// list side by side with sources ascending, so the lists come out the same however the threads
// were scheduled.
struct BackLink {
    std::uint32_t target;
    std::uint32_t level;
    std::uint32_t source;
    bool operator<(const BackLink& o) const {
        return target != o.target ? target < o.target : level != o.level ? level < o.level : source < o.source;
    }
};

// Links the nodes [start, end) into the graph of the nodes below start.
template <class K>
void link_round(HNSWGraph& g, std::size_t start, std::size_t end, std::size_t keep,
                HNSWUndo& undo) {
    const std::size_t efc = g.ef_construction;
    // Read once: entry and max_level move only at the end of the round, so the round's nodes all
    // start from the same place.
    const std::uint32_t top = g.max_level;
    // Each new node searches the graph as it stood at the round's start and
    // takes the round's earlier nodes as candidates by exact distance; its
    // own lists are written where no one else reads them.
    parallel_for(end - start, [&](std::size_t r) {
        Scratch& s = t_scratch;
        const auto node = static_cast<std::uint32_t>(start + r);
        const unsigned level = g.levels[node];
        const float* q = g.row(node);
        std::vector<NodePair>& entries = s.entries;
        entries.clear();
        if (start > 0) {
            NodePair cur{K::pair(g.row(g.entry), q, g.dim), g.entry};
            // Levels above the node's own only bring the start closer: with top 3 and level 1,
            // that is levels 3 and 2. A node at or above top skips this and starts from the entry
            // itself.
            for (unsigned l = top; l > level; --l) cur = greedy<K>(g, q, cur, l, s);
            entries.push_back(cur);
        }
        std::vector<std::uint32_t>& earlier = s.earlier;
        for (int l = static_cast<int>(level); l >= 0; --l) {
            const auto lv = static_cast<unsigned>(l);
            s.pool.clear();
            // Levels above top hold no older node, so there the pool gets only the round's earlier
            // nodes, and entries waits unchanged until top is reached.
            if (start > 0 && lv <= top) {
                // Room for start nodes is enough, because no list of an older node names a node of
                // this round before the back-links are applied.
                s.visited.start(start);
                beam<K>(g, q, entries.data(), entries.size(), efc, lv, nullptr, s, s.found);
                // The beam's results at this level are the starting points one level down.
                entries = s.found;
                s.pool = s.found;
            }
            earlier.clear();
            // Only nodes with a list at this level qualify, and only lower numbers, so two nodes
            // of a round never choose each other here. The reverse direction comes from the
            // back-links, which therefore cannot put a node into a list twice.
            for (std::size_t j = start; j < node; ++j) {
                if (g.levels[j] >= lv) earlier.push_back(static_cast<std::uint32_t>(j));
            }
            s.distances.resize(earlier.size());
            distances_to<K>(g, q, earlier.data(), earlier.size(), s.distances.data());
            for (std::size_t j = 0; j < earlier.size(); ++j) s.pool.emplace_back(s.distances[j], earlier[j]);
            choose<K>(g, s.pool, efc, g.capacity(lv), s.chosen);
            write_list(g.list(node, lv), g.capacity(lv), s.chosen);
        }
    });

    // Back-links, grouped by target and applied in source order; each
    // target's list is written by one thread only.
    std::vector<BackLink> links;
    for (std::size_t n = start; n < end; ++n) {
        const auto node = static_cast<std::uint32_t>(n);
        for (unsigned l = 0; l <= g.levels[n]; ++l) {
            const std::uint32_t* list = g.list(node, l);
            for (std::uint32_t j = 1; j <= list[0]; ++j) links.push_back({list[j], l, node});
        }
    }
    std::sort(links.begin(), links.end());
    // Holds the start of each run of equal (target, level), then one closing end. Links (5, 0,
    // 20), (5, 0, 21), (7, 0, 20) give 0, 2, 3: two runs.
    std::vector<std::size_t> groups;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (i == 0 || links[i].target != links[i - 1].target || links[i].level != links[i - 1].level) {
            groups.push_back(i);
            const BackLink& b = links[i];
            // Saved here, before the workers below change the list. Targets from keep on belong to
            // this add and vanish in a roll-back, so they need no copy. The sorted links yield
            // ascending keys, as end_round needs, and one group per list, so looking up earlier
            // rounds is enough to save each list once.
            const std::uint64_t key = HNSWUndo::key(b.target, b.level);
            if (b.target < keep && !undo.saved(key)) {
                undo.save(key, g.list(b.target, b.level), 1 + g.capacity(b.level));
            }
        }
    }
    groups.push_back(links.size());
    undo.end_round();
    // The closing entry keeps groups nonempty, so a round without links gives a count of 0 rather
    // than a wrapped one.
    maybe_parallel(end - start >= 4, groups.size() - 1, [&](std::size_t gi) {
        Scratch& s = t_scratch;
        const std::uint32_t target = links[groups[gi]].target;
        const unsigned level = links[groups[gi]].level;
        const std::size_t cap = g.capacity(level);
        std::uint32_t* list = g.list(target, level);
        const float* t = g.row(target);
        for (std::size_t i = groups[gi]; i < groups[gi + 1]; ++i) {
            const std::uint32_t source = links[i].source;
            // While there is room the source is appended. A full list is chosen again from its
            // members and the source, with distances computed afresh because lists hold only node
            // numbers. The source may lose, which leaves its link one-way. Each result is written
            // before the next source is tried, so the order of sources matters.
            if (list[0] < cap) {
                list[1 + list[0]] = source;
                ++list[0];
                continue;
            }
            s.pool.clear();
            for (std::uint32_t j = 1; j <= list[0]; ++j) {
                s.pool.emplace_back(K::pair(g.row(list[j]), t, g.dim), list[j]);
            }
            s.pool.emplace_back(K::pair(g.row(source), t, g.dim), source);
            choose<K>(g, s.pool, s.pool.size(), cap, s.chosen);
            write_list(list, cap, s.chosen);
        }
    });

    for (std::size_t n = start; n < end; ++n) {
        // The strict comparison keeps the earliest node of the highest level as entry, which
        // fault() checks: levels 2, 1, 2 leave node 0. The first node needs its own case, as its
        // level may be 0, no higher than the empty graph's max_level.
        if (n == 0 || g.levels[n] > g.max_level) {
            g.entry = static_cast<std::uint32_t>(n);
            g.max_level = g.levels[n];
        }
    }
}


// Scrambles a counter into well-spread bits. Each step can be inverted, so distinct inputs give
// distinct outputs; the unsigned overflow is intended.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

unsigned HNSWGraph::draw_level(std::uint64_t t) const {
    const std::uint64_t bits = splitmix64(seed ^ splitmix64(t));
    // 53 random bits, shifted into (0, 1].
    const double u = static_cast<double>((bits >> 11) + 1) * 0x1p-53;
    // The added 1 keeps u above 0 and the logarithm finite. With M = 16, u = 0.5 gives 0.25 and
    // level 0; u = 0.003 gives about 2.1 and level 2. M must be at least 2, since ln(1) is 0.
    const double level = std::floor(-std::log(u) / std::log(static_cast<double>(M)));
    return level >= kHNSWMaxLevel ? kHNSWMaxLevel : static_cast<unsigned>(level);
}

void HNSWGraph::append_nodes(const float* rows, std::size_t n) {
    // Compared by subtraction, so that a huge n cannot wrap the sum. The limits are checked and
    // the room reserved before any node is appended, so an exception from those steps leaves the
    // nodes as they were.
    if (n > kHNSWMaxNodes - size) throw std::length_error("too many vectors");
    std::vector<std::uint8_t> drawn(n);
    std::size_t pool = upper.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Counts from inserted, not size: removals shrink size, and the draws must go on where
        // they stopped instead of repeating.
        drawn[i] = static_cast<std::uint8_t>(draw_level(inserted + i));
        pool += drawn[i] * (M + 1);
    }
    // upper_at holds 32-bit offsets into the pool. With M = 16 a node of level 2 takes 2 * 17 = 34
    // words.
    if (pool > 0xFFFFFFFFu) throw std::length_error("too many vectors");
    reserve_for(data, n * dim);
    reserve_for(levels, n);
    reserve_for(links0, n * (M0 + 1));
    reserve_for(upper_at, n);
    reserve_for(upper, pool - upper.size());
    data.append(rows, rows + n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        levels.push_back(drawn[i]);
        // Taken before the pool grows, so it is the start of this node's own blocks. A node of
        // level 0 also records the current end, which roll_back relies on when such a node is the
        // first to go.
        upper_at.push_back(static_cast<std::uint32_t>(upper.size()));
        upper.resize(upper.size() + drawn[i] * (M + 1), 0u);
    }
    links0.resize(links0.size() + n * (M0 + 1), 0u);
    size += n;
    inserted += n;
}

void HNSWGraph::link_nodes(std::size_t first, std::size_t keep,
                           HNSWUndo& undo) {
    with_pair(metric, [&](auto pair) {
        using K = decltype(pair);
        for (std::size_t start = first; start < size;) {
            check_interrupt();
            // Starts below 32 link one node at a time, start 800 links 50, and from 4,096 on the
            // cap holds. This keeps a round small beside the graph it searches.
            const std::size_t round = std::clamp<std::size_t>(start / 16, 1, kMaxRound);
            const std::size_t end = std::min(size, start + round);
            link_round<K>(*this, start, end, keep, undo);
            start = end;
        }
    });
}

void HNSWGraph::roll_back(std::size_t keep, std::uint64_t inserted_before,
                          const HNSWUndo& undo,
                          std::uint32_t entry_before, std::uint32_t max_level_before) {
    // Read before the arrays shrink: the first new node's offset is where the older nodes' pool
    // ends. When keep equals size there is no such node and the pool keeps its length.
    const std::size_t pool = keep < size ? upper_at[keep] : upper.size();
    data.resize(keep * dim);
    levels.resize(keep);
    links0.resize(keep * (M0 + 1));
    upper_at.resize(keep);
    upper.resize(pool);
    size = keep;
    inserted = inserted_before;
    entry = entry_before;
    max_level = max_level_before;
    undo.for_each([&](std::uint32_t node, unsigned level, const std::uint32_t* saved) {
        std::copy(saved, saved + 1 + capacity(level), list(node, level));
    });
}

bool HNSWUndo::saved(std::uint64_t key) const {
    // Only the sealed front is sorted across rounds. Keys of the current round lie behind it and
    // are not found.
    return std::binary_search(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(sealed_), key);
}

void HNSWUndo::save(std::uint64_t key, const std::uint32_t* list, std::size_t words) {
    // In this order, so that a failure leaves for_each consistent.
    words_.append(list, list + words);
    sizes_.push_back(static_cast<std::uint32_t>(words));
    // for_each runs to the length of order_, so a key goes in only once its words and size are
    // there.
    order_.push_back(key);
    sorted_.push_back(key);
}

void HNSWUndo::end_round() {
    const auto middle = sorted_.begin() + static_cast<std::ptrdiff_t>(sealed_);
    // Both parts ascend, the front from earlier merges and the tail from the order of saving: 3, 9
    // and 5, 12 become 3, 5, 9, 12. order_ is left unsorted because words_ is laid out in that
    // order.
    std::inplace_merge(sorted_.begin(), middle, sorted_.end());
    sealed_ = sorted_.size();
}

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
    // Walks gone in step with n, hence ascending and distinct: a repeated number would never match
    // again and would keep the later ones in. Five nodes without {1, 3} leave 0, 2, 4, renumbered
    // 0, 1, 2.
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
        // Survivors come in ascending order and only a higher level replaces the entry, so the
        // earliest node of the highest level wins.
        if (out.size > 0 && out.levels[renumber[n]] > out.levels[out.entry]) out.entry = renumber[n];
    }
    out.max_level = out.size > 0 ? out.levels[out.entry] : 0;

    with_pair(metric, [&](auto pair) {
        using K = decltype(pair);
        // Each task reads the old graph and writes only its own survivor's lists in out, so the
        // tasks need no locks.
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
                    // The surviving nodes reached from u through removed
                    // ones only, kRepairHops removed nodes deep at most.
                    s.visited.start(size);
                    // Marked first, so that a removed node linking back to u cannot make u its own
                    // neighbour.
                    s.visited.first_visit(u);
                    s.pool.clear();
                    std::vector<std::uint32_t> through{u}, next;
                    // Hop 0 reads u's own list, hops 1 and 2 those of removed nodes. With a and b
                    // removed, u to a to b to c finds c at hop 2; a removed node first met at hop
                    // 2 is not expanded.
                    for (unsigned hop = 0; hop <= kRepairHops && !through.empty(); ++hop) {
                        next.clear();
                        for (const std::uint32_t d : through) {
                            const std::uint32_t* theirs = this->list(d, l);
                            for (std::uint32_t t = 1; t <= theirs[0]; ++t) {
                                const std::uint32_t v = theirs[t];
                                if (!s.visited.first_visit(v)) continue;
                                if (renumber[v] != kNoNode) {
                                    s.pool.emplace_back(K::pair(row(v), x, dim), v);
                                } else {
                                    next.push_back(v);
                                }
                            }
                        }
                        through.swap(next);
                    }
                    choose<K>(*this, s.pool, s.pool.size(), capacity(l), s.chosen);
                    // The heuristic alone would thin the list (the back-links
                    // it gathered were never pruned): the surviving
                    // neighbours it passed over stay, while there is room.
                    for (std::uint32_t j = 1; j <= list[0] && s.chosen.size() < capacity(l); ++j) {
                        const std::uint32_t v = list[j];
                        const auto same = [v](const NodePair& c) { return c.second == v; };
                        if (renumber[v] != kNoNode && std::none_of(s.chosen.begin(), s.chosen.end(), same)) {
                            s.chosen.emplace_back(0.0f, v);
                        }
                    }
                }
                // Until here chosen holds old numbers, since rows are read from the old graph.
                // Only survivors got in, so none turns into kNoNode.
                for (NodePair& p : s.chosen) p.second = renumber[p.second];
                write_list(out.list(renumber[u], l), capacity(l), s.chosen);
            }
        });
    });
    return out;
}

std::vector<NodePair> HNSWGraph::search(const float* query, std::size_t ef,
                                        const std::uint64_t* mask) const {
    return with_pair(metric, [&](auto pair) { return search_level0<decltype(pair)>(*this, query, ef, mask); });
}

void HNSWGraph::search_batch(const float* queries, std::size_t n, std::size_t ef, const std::uint64_t* mask,
                             const std::function<void(std::size_t, std::vector<NodePair>)>& done) const {
    // An empty graph has no entry row to start from. Each query still gets its one call, with an
    // empty answer.
    if (size == 0 || ef == 0) {
        for (std::size_t i = 0; i < n; ++i) done(i, {});
        return;
    }
    with_pair(metric, [&](auto pair) {
        using K = decltype(pair);
        // Every query walks the upper levels first. Taken in the order of
        // the nodes their walks passed (level by level, from the top), queries
        // that enter level 0 near each other run one after another on one
        // thread and find much of what they read still in its cache. Each
        // answer is the one search() gives; only the order of work changes.
        const std::size_t levels = max_level;
        std::vector<std::uint32_t> paths(n * levels);
        std::vector<NodePair> entries(n);
        parallel_for(n, [&](std::size_t i) {
            check_interrupt();
            entries[i] = descend<K>(*this, queries + i * dim, paths.data() + i * levels);
        });
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Paths (4, 9), (2, 7), (4, 1) give the order 1, 2, 0. With max_level 0 the paths are
        // empty and equal, and the stable sort keeps the given order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::uint32_t* pa = paths.data() + a * levels;
            const std::uint32_t* pb = paths.data() + b * levels;
            return std::lexicographical_compare(pa, pa + levels, pb, pb + levels);
        });
        constexpr std::size_t kRun = 16;  // consecutive queries a thread takes at once
        // Rounded up, so the last run may be short: 40 queries make runs of 16, 16 and 8.
        parallel_for((n + kRun - 1) / kRun, [&](std::size_t r) {
            check_interrupt();
            for (std::size_t j = r * kRun; j < std::min(n, (r + 1) * kRun); ++j) {
                const std::size_t i = order[j];
                done(i, search_from<K>(*this, queries + i * dim, entries[i], ef, mask));
            }
        });
    });
}

bool HNSWGraph::place_upper() {
    upper_at.resize(size);
    std::size_t pool = 0;
    for (std::size_t n = 0; n < size; ++n) {
        // With M = 16, levels 0, 2, 1 give offsets 0, 0, 34 and a pool of 51 words. On false,
        // upper_at is only partly filled and upper is unchanged.
        upper_at[n] = static_cast<std::uint32_t>(pool);
        pool += levels[n] * (M + 1);
        if (pool > 0xFFFFFFFFu) return false;
    }
    upper.assign(pool, 0u);
    return true;
}

const char* HNSWGraph::fault() const {
    if (size == 0) return entry == 0 && max_level == 0 ? nullptr : "corrupt file: invalid HNSWIndex entry point";
    std::uint32_t highest = 0;
    // Levels come first because list() computes addresses from them. The arrays must already have
    // the lengths that size and the levels call for; only their contents are examined here.
    for (const std::uint8_t l : levels) {
        if (l > kHNSWMaxLevel) return "corrupt file: invalid HNSWIndex levels";
        highest = std::max<std::uint32_t>(highest, l);
    }
    const auto first_top = static_cast<std::size_t>(
        std::find(levels.begin(), levels.end(), static_cast<std::uint8_t>(highest)) - levels.begin());
    if (max_level != highest || entry != first_top) return "corrupt file: invalid HNSWIndex entry point";
    // A stamp per list finds a node twice in one list.
    std::vector<std::uint64_t> seen(size, 0);
    // Raised before each list, so the initial 0 in seen never matches and nothing has to be
    // cleared between lists.
    std::uint64_t stamp = 0;
    for (std::size_t n = 0; n < size; ++n) {
        for (unsigned l = 0; l <= levels[n]; ++l) {
            const std::uint32_t* list = this->list(static_cast<std::uint32_t>(n), l);
            const std::size_t cap = capacity(l);
            // Must precede the loops below, which trust the count to stay within the list's own
            // block.
            if (list[0] > cap) return "corrupt file: invalid HNSWIndex links";
            ++stamp;
            for (std::uint32_t j = 1; j <= list[0]; ++j) {
                const std::uint32_t v = list[j];
                // The range test comes first, as levels and seen are indexed by v. A neighbour
                // whose level is below l has no list there, and a walk at that level would read
                // words that are not its own.
                if (v >= size || v == n || levels[v] < l || seen[v] == stamp) {
                    return "corrupt file: invalid HNSWIndex links";
                }
                seen[v] = stamp;
            }
            for (std::size_t j = 1 + list[0]; j <= cap; ++j) {
                if (list[j] != 0) return "corrupt file: invalid HNSWIndex links";
            }
        }
    }
    return nullptr;
}

}  // namespace tessel::detail
