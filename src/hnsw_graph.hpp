// The graph of an HNSWIndex: its storage, the beam search over one level,
// insertion in rounds and repair after removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "mapped_arrays.hpp"
#include "tessel/index.hpp"

namespace tessel::detail {

// Levels above this are cut to it; with M >= 2 a level past 15 comes once
// in 2^15 nodes at most.
inline constexpr unsigned kHNSWMaxLevel = 15;
// Node numbers are uint32; the highest value stays free.
inline constexpr std::size_t kHNSWMaxNodes = 0xFFFFFFFEu;
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// SplitMix64's step: the level draws and the copies' keys.
inline std::uint64_t splitmix64(std::uint64_t x) { return mix_id(x + 0x9E3779B97F4A7C15ull, 0); }

using NodePair = std::pair<float, std::uint32_t>;  // (distance, node)

struct HNSWGraph;

// The earliest copy of every distinct row of the graph, by a hash of the
// row: the ring of level 0 that a new copy joins. Exact duplicates only
// (rows equal component by component, all finite), found wherever they
// are, where a beam might not reach them. Derived from the rows and not
// saved: built on the first add that needs it.
class HNSWCopies {
public:
    // The key of a row for find() and note(): a hash of its values, -0
    // taken as +0, never 0; or 0 for a row with an infinity or a NaN, which
    // is no copy of anything.
    static std::uint64_t key(const float* row, std::size_t dim);

    bool built() const { return built_; }
    // Forgets every row, until the next build.
    void clear();
    // From the graph's nodes below count, in order.
    void build(const HNSWGraph& g, std::size_t count);
    // Room to note `more` rows without growing on the way.
    void reserve(const HNSWGraph& g, std::size_t more);
    // The earliest copy of the row, or kNoNode.
    std::uint32_t find(const HNSWGraph& g, const float* row, std::uint64_t key) const;
    // Counts the node, linked after every earlier one, among the copies.
    void note(const HNSWGraph& g, std::uint32_t node, std::uint64_t key);

private:
    std::size_t slot_of(const HNSWGraph& g, const float* row, std::uint64_t key) const;
    void rehash(const HNSWGraph& g, std::size_t slots);

    std::vector<std::uint32_t> slots_;  // open addressing, kNoNode where free
    std::size_t count_ = 0;
    bool built_ = false;
};

// The lists of the nodes an add found in place, as they were before it
// changed them: each saved once, all in one buffer (a few arrays, mapped on
// their own once large, not a heap block per list).
class HNSWUndo {
public:
    static std::uint64_t key(std::uint32_t node, unsigned level) {
        return (static_cast<std::uint64_t>(node) << 4) | level;
    }
    // Whether a round before the current one saved the list.
    bool saved(std::uint64_t key) const;
    // Saves a list (count and slots) in the current round; keys ascend
    // within a round.
    void save(std::uint64_t key, const std::uint32_t* list, std::size_t words);
    // Ends the round: its keys join the ones saved() looks up.
    void end_round();
    // f(node, level, saved words) for every saved list.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0, at = 0; i < order_.size(); ++i) {
            const std::uint64_t k = order_[i];
            f(static_cast<std::uint32_t>(k >> 4), static_cast<unsigned>(k & 15), words_.data() + at);
            at += sizes_[i];
        }
    }

private:
    MappedArray<std::uint64_t> order_;   // keys as saved
    MappedArray<std::uint32_t> sizes_;   // words of each
    MappedArray<std::uint32_t> words_;
    MappedArray<std::uint64_t> sorted_;  // keys of ended rounds, ascending, then this round's
    std::size_t sealed_ = 0;
};

// Nodes 0 .. size-1 in insertion order. Level 0: a fixed stride of M0 + 1
// uint32 per node, the count and then M0 slots; upper levels: for a node of
// level L >= 1, L blocks of M + 1 (count, slots) in a shared pool, the first
// at upper_at[node]. Slots past a count hold 0, so that equal graphs are
// equal arrays (and files). A node whose row has copies holds the next copy
// of its ring in its first level-0 slot (hnsw_search.hpp).
struct HNSWGraph {
    std::size_t dim = 0;
    std::size_t M = 0;
    std::size_t M0 = 0;
    std::size_t ef_construction = 0;
    Metric metric = Metric::L2;
    std::uint64_t seed = 0;
    std::uint64_t inserted = 0;  // nodes ever inserted: the next node's level draw
    std::size_t size = 0;
    std::uint32_t entry = 0;      // the earliest node of the highest level
    std::uint32_t max_level = 0;  // the highest level (0 when empty)
    MappedArray<float> data;  // size * dim, unit length under Cosine
    std::vector<std::uint8_t> levels;
    MappedArray<std::uint32_t> links0;
    std::vector<std::uint32_t> upper_at;
    std::vector<std::uint32_t> upper;
    HNSWCopies copies;

    std::size_t capacity(unsigned level) const { return level == 0 ? M0 : M; }
    std::uint32_t* list(std::uint32_t node, unsigned level) {
        return level == 0 ? links0.data() + node * (M0 + 1)
                          : upper.data() + upper_at[node] + (level - 1) * (M + 1);
    }
    const std::uint32_t* list(std::uint32_t node, unsigned level) const {
        return const_cast<HNSWGraph*>(this)->list(node, level);
    }
    const float* row(std::uint32_t node) const { return data.data() + node * dim; }

    // The level node number t gets: floor(-ln(u) / ln(M)), u in (0, 1]
    // drawn from the seed and t alone, at most kHNSWMaxLevel.
    unsigned draw_level(std::uint64_t t) const;
    // Appends n nodes of the given rows (already as stored) with empty lists,
    // levels drawn from the counter; links nothing.
    void append_nodes(const float* rows, std::size_t n);
    // Links nodes [first, size) into the graph, in rounds; first > 0 or
    // size > 0. Lists of nodes below `keep` that change are saved in undo
    // first, by (node, level), once each.
    void link_nodes(std::size_t first, std::size_t keep,
                    HNSWUndo& undo);
    // Undoes an add that started with `keep` nodes and the given counter.
    void roll_back(std::size_t keep, std::uint64_t inserted_before,
                   const HNSWUndo& undo,
                   std::uint32_t entry_before, std::uint32_t max_level_before);

    // The graph without the given nodes (ascending, distinct): every list
    // that held one of them chosen again from its surviving neighbours and
    // theirs, node numbers compacted in order.
    HNSWGraph without(const std::vector<std::size_t>& gone) const;

    // The (distance, node) pairs of the beam's best ef nodes of level 0 for
    // a query (unit length under Cosine), ascending; with mask, only nodes
    // whose bit is set are kept, the walk going through every node.
    std::vector<NodePair> search(const float* query, std::size_t ef, const std::uint64_t* mask) const;
    // search() for n queries, rows dim apart, on the worker threads:
    // done(i, query i's answer) once for every i, from any of them.
    void search_batch(const float* queries, std::size_t n, std::size_t ef, const std::uint64_t* mask,
                      const std::function<void(std::size_t, std::vector<NodePair>)>& done) const;

    // Whether the arrays describe a graph this code could have built: list
    // counts, targets, levels, entry point. The message of the first fault.
    const char* fault() const;
    // Sets upper_at from levels; false when the pool would not be addressable.
    bool place_upper();
};

}  // namespace tessel::detail
