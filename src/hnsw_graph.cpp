#include "hnsw_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Takes the copies of q's row out of the pool; the earliest of them, or
// kNoNode when there is none. A copy lies at q's distance from itself,
// which rules out all but a few before rows are compared.
template <class K>
std::uint32_t take_copies(const HNSWGraph& g, const float* q, std::vector<NodePair>& pool) {
    const float self = K::pair(q, q, g.dim);
    std::uint32_t first = kNoNode;
    std::erase_if(pool, [&](const NodePair& p) {
        if (!(p.first == self) || !duplicates(g.row(p.second), q, g.dim)) return false;
        first = std::min(first, p.second);
        return true;
    });
    return first;
}

// Puts the node into the ring of its copy, right after the copy. The
// node's list has a free slot; the copy's gets one if it has none.
template <class K>
void join_ring(HNSWGraph& g, std::uint32_t node, std::uint32_t copy, Scratch& s) {
    std::uint32_t* theirs = g.list(copy, 0);
    std::uint32_t next = copy;  // a ring of two
    if (holds_ring(g, copy, theirs)) {
        next = theirs[1];
        theirs[1] = node;
    } else {
        const std::size_t cap = g.M0;
        if (theirs[0] == cap) {
            s.pool.clear();
            for (std::uint32_t j = 1; j <= theirs[0]; ++j) {
                s.pool.emplace_back(K::pair(g.row(theirs[j]), g.row(copy), g.dim), theirs[j]);
            }
            choose<K>(g, s.pool, s.pool.size(), cap - 1, s.chosen);
            write_list(theirs, cap, s.chosen);
        }
        put_first(theirs, node);
    }
    put_first(g.list(node, 0), next);
}

// Links the nodes [start, end) into the graph of the nodes below start.
template <class K>
void link_round(HNSWGraph& g, std::size_t start, std::size_t end, std::size_t keep,
                HNSWUndo& undo) {
    const std::size_t efc = g.ef_construction;
    const std::uint32_t top = g.max_level;
    // Per new node: the copy of its row whose ring it joins, or kNoNode,
    // and the key of its row.
    std::vector<std::uint32_t> ring(end - start, kNoNode);
    std::vector<std::uint64_t> keys(end - start);
    // Each new node searches the graph as it stood at the round's start and
    // takes the round's earlier nodes as candidates by exact distance; its
    // own lists are written where no one else reads them.
    parallel_for(end - start, [&](std::size_t r) {
        Scratch& s = t_scratch;
        const auto node = static_cast<std::uint32_t>(start + r);
        const unsigned level = g.levels[node];
        const float* q = g.row(node);
        keys[r] = HNSWCopies::key(q, g.dim);
        const std::uint32_t known = g.copies.find(g, q, keys[r]);  // among the earlier rounds' nodes
        std::vector<NodePair>& entries = s.entries;
        entries.clear();
        if (start > 0) {
            NodePair cur{K::pair(g.row(g.entry), q, g.dim), g.entry};
            for (unsigned l = top; l > level; --l) cur = greedy<K>(g, q, cur, l, s);
            entries.push_back(cur);
        }
        std::vector<std::uint32_t>& earlier = s.earlier;
        for (int l = static_cast<int>(level); l >= 0; --l) {
            const auto lv = static_cast<unsigned>(l);
            s.pool.clear();
            if (start > 0 && lv <= top) {
                s.visited.start(start);
                beam<K>(g, q, entries.data(), entries.size(), efc, lv, nullptr, s, s.found);
                entries = s.found;
                s.pool = s.found;
            }
            earlier.clear();
            for (std::size_t j = start; j < node; ++j) {
                if (g.levels[j] >= lv) earlier.push_back(static_cast<std::uint32_t>(j));
            }
            s.distances.resize(earlier.size());
            distances_to<K>(g, q, earlier.data(), earlier.size(), s.distances.data());
            for (std::size_t j = 0; j < earlier.size(); ++j) s.pool.emplace_back(s.distances[j], earlier[j]);
            // On level 0 the copy whose ring to join: the table knows the
            // earlier rounds' copies, the pool the round's own. Above, only
            // a copy to take links from.
            const std::uint32_t found = take_copies<K>(g, q, s.pool);
            const std::uint32_t copy = lv == 0 && known != kNoNode ? known : found;
            if (copy < start) {
                // The copy's links suit this node as well, and a beam that
                // found many copies brought little else.
                const std::uint32_t* theirs = g.list(copy, lv);
                s.borrowed.assign(theirs + 1, theirs + 1 + theirs[0]);
                s.distances.resize(s.borrowed.size());
                distances_to<K>(g, q, s.borrowed.data(), s.borrowed.size(), s.distances.data());
                for (std::size_t j = 0; j < s.borrowed.size(); ++j) s.pool.emplace_back(s.distances[j], s.borrowed[j]);
                // The beam may have found some of them too.
                std::sort(s.pool.begin(), s.pool.end(), Before{});
                const auto same = [](const NodePair& a, const NodePair& b) { return a.second == b.second; };
                s.pool.erase(std::unique(s.pool.begin(), s.pool.end(), same), s.pool.end());
                take_copies<K>(g, q, s.pool);  // its ring
            }
            // Level 0 keeps a slot free for the ring.
            const bool joins = lv == 0 && copy != kNoNode;
            choose<K>(g, s.pool, efc, g.capacity(lv) - joins, s.chosen);
            write_list(g.list(node, lv), g.capacity(lv), s.chosen);
            if (joins) ring[r] = copy;
        }
    });

    // Back-links, grouped by target and applied in source order; each
    // target's list is written by one thread only. They are taken before the
    // rings are joined: a ring needs none.
    std::vector<BackLink> links;
    for (std::size_t n = start; n < end; ++n) {
        const auto node = static_cast<std::uint32_t>(n);
        for (unsigned l = 0; l <= g.levels[n]; ++l) {
            const std::uint32_t* list = g.list(node, l);
            for (std::uint32_t j = 1; j <= list[0]; ++j) links.push_back({list[j], l, node});
        }
    }
    std::sort(links.begin(), links.end());
    std::vector<std::size_t> groups;
    std::vector<std::uint64_t> changed;  // the earlier nodes' lists this round changes
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (i == 0 || links[i].target != links[i - 1].target || links[i].level != links[i - 1].level) {
            groups.push_back(i);
            if (links[i].target < keep) changed.push_back(HNSWUndo::key(links[i].target, links[i].level));
        }
    }
    groups.push_back(links.size());
    // The targets ascend already; the rings' copies join them.
    const std::size_t targets = changed.size();
    for (const std::uint32_t copy : ring) {
        if (copy < keep) changed.push_back(HNSWUndo::key(copy, 0));
    }
    if (changed.size() > targets) {
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    }
    for (const std::uint64_t key : changed) {
        const auto node = static_cast<std::uint32_t>(key >> 4);
        const auto level = static_cast<unsigned>(key & 15);
        if (!undo.saved(key)) undo.save(key, g.list(node, level), 1 + g.capacity(level));
    }
    undo.end_round();

    // The rings, in insertion order: a node's copy may be an earlier node of
    // the round.
    for (std::size_t r = 0; r < end - start; ++r) {
        const auto node = static_cast<std::uint32_t>(start + r);
        if (ring[r] != kNoNode) join_ring<K>(g, node, ring[r], t_scratch);
        g.copies.note(g, node, keys[r]);
    }

    maybe_parallel(end - start >= 4, groups.size() - 1, [&](std::size_t gi) {
        Scratch& s = t_scratch;
        const std::uint32_t target = links[groups[gi]].target;
        const unsigned level = links[groups[gi]].level;
        const std::size_t cap = g.capacity(level);
        std::uint32_t* list = g.list(target, level);
        const float* t = g.row(target);
        for (std::size_t i = groups[gi]; i < groups[gi + 1]; ++i) {
            const std::uint32_t source = links[i].source;
            if (list[0] < cap) {
                list[1 + list[0]] = source;
                ++list[0];
                continue;
            }
            // A source is never a copy of its target; the target's ring stays first.
            const std::uint32_t first = level == 0 && holds_ring(g, target, list) ? 2 : 1;
            s.pool.clear();
            for (std::uint32_t j = first; j <= list[0]; ++j) {
                s.pool.emplace_back(K::pair(g.row(list[j]), t, g.dim), list[j]);
            }
            s.pool.emplace_back(K::pair(g.row(source), t, g.dim), source);
            choose<K>(g, s.pool, s.pool.size(), cap + 1 - first, s.chosen);
            if (first == 2) s.chosen.insert(s.chosen.begin(), NodePair{0.0f, list[1]});
            write_list(list, cap, s.chosen);
        }
    });

    for (std::size_t n = start; n < end; ++n) {
        if (n == 0 || g.levels[n] > g.max_level) {
            g.entry = static_cast<std::uint32_t>(n);
            g.max_level = g.levels[n];
        }
    }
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
    if (!copies.built()) copies.build(*this, first);
    copies.reserve(*this, size - first);
    with_pair(metric, [&](auto pair) {
        using K = decltype(pair);
        for (std::size_t start = first; start < size;) {
            check_interrupt();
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
    copies.clear();  // built again by the next add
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

std::vector<NodePair> HNSWGraph::search(const float* query, std::size_t ef,
                                        const std::uint64_t* mask) const {
    return with_pair(metric, [&](auto pair) { return search_level0<decltype(pair)>(*this, query, ef, mask); });
}

void HNSWGraph::search_batch(const float* queries, std::size_t n, std::size_t ef, const std::uint64_t* mask,
                             const std::function<void(std::size_t, std::vector<NodePair>)>& done) const {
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
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::uint32_t* pa = paths.data() + a * levels;
            const std::uint32_t* pb = paths.data() + b * levels;
            return std::lexicographical_compare(pa, pa + levels, pb, pb + levels);
        });
        constexpr std::size_t kRun = 16;  // consecutive queries a thread takes at once
        parallel_for((n + kRun - 1) / kRun, [&](std::size_t r) {
            for (std::size_t j = r * kRun; j < std::min(n, (r + 1) * kRun); ++j) {
                // Per query: at a wide beam a run takes a good part of a second.
                check_interrupt();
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
