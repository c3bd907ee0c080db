// Graph search: a hierarchical navigable small world graph (Malkov and
// Yashunin). Every vector is a node of level 0; a few also of higher levels,
// each level a proximity graph over its nodes. A query descends greedily
// from the top level and searches level 0 with a beam of ef_search nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

namespace detail {
class IdMap;
struct HNSWGraph;
}

class HNSWIndex : public Index {
public:
    // "dim must be >= 1", "M must be in [2, 1024]", "ef_construction must be
    // >= 1", "ef_search must be >= 1". Without a seed one is drawn from
    // std::random_device and kept: the levels of new nodes follow from the
    // seed and the number of nodes inserted before, so a loaded index goes on
    // exactly as the one saved.
    explicit HNSWIndex(std::size_t dim, std::size_t M = 16, std::size_t ef_construction = 200,
                       std::size_t ef_search = 64, Metric metric = Metric::L2,
                       std::optional<std::uint64_t> seed = std::nullopt);
    HNSWIndex(const HNSWIndex& other);
    HNSWIndex(HNSWIndex&& other) noexcept;
    HNSWIndex& operator=(const HNSWIndex& other);
    HNSWIndex& operator=(HNSWIndex&& other) noexcept;
    ~HNSWIndex() override;

    void add(std::span<const float> vector) override;
    // All n rows or, when interrupted or out of memory, none. The graph is
    // the same for the same calls at any thread count.
    void add_batch(std::span<const float> data, std::size_t n) override;
    // At most k hits, each at exactly the distance FlatIndex reports for
    // that vector; approximate: a beam of max(ef_search, k) nodes.
    std::vector<Neighbor> query(std::span<const float> vector, std::size_t k) const override;
    // Each row's answer is query()'s; rows whose walks meet run together, so
    // what one reads is still in cache for the next.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k) const override;
    void save(std::ostream& out) const override;
    std::size_t size() const override;
    std::size_t dim() const override { return dim_; }

    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    // Removes the nodes and repairs the lists that pointed at them.
    std::size_t remove(const IdSet& ids) override;
    // Few allowed vectors: exactly FlatIndex's answer, scanning them. Many:
    // the graph walked over every node, only allowed ones kept as hits.
    std::vector<Neighbor> query_allowed(std::span<const float> vector, std::size_t k,
                                        const IdSet& allowed) const override;
    std::vector<std::vector<Neighbor>> query_batch_allowed(std::span<const float> queries,
                                                           std::size_t n, std::size_t k,
                                                           const IdSet& allowed) const override;
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    IdMode id_mode() const override;
    Metric metric() const override { return metric_; }
    std::uint64_t changes() const override { return changes_; }

    std::size_t M() const { return M_; }
    std::size_t ef_construction() const { return ef_construction_; }
    std::size_t ef_search() const { return ef_search_; }
    // "ef_search must be >= 1".
    void set_ef_search(std::size_t ef_search);
    std::uint64_t seed() const { return seed_; }

    // The id of node i (nodes in insertion order, removed ones compacted away).
    std::int64_t id_of_node(std::size_t node) const;
    // Nodes ever inserted, removed ones included: the id an add without ids
    // gives the next vector.
    std::uint64_t next_id() const;
    // The graph, for tests: node i's neighbours on a level, in stored order.
    std::span<const std::uint32_t> neighbors(std::size_t node, std::size_t level) const;
    std::size_t level_of(std::size_t node) const;

    // Reads the kind-4 body that follows a header of the given version.
    static std::unique_ptr<HNSWIndex> load_body(std::istream& in, std::uint32_t version);

private:
    void add_rows(const float* rows, std::size_t n, const std::int64_t* ids);
    const std::int64_t* caller_ids() const;
    std::vector<std::size_t> nodes_in(const IdSet& ids) const;
    // The k best (distance, node) pairs as hits ascending by (distance, id).
    std::vector<Neighbor> to_hits(std::vector<std::pair<float, std::uint32_t>> found,
                                  std::size_t k) const;
    // The graph's answers to n queries (unit length under Cosine) as hits;
    // with mask, only nodes whose bit is set.
    std::vector<std::vector<Neighbor>> walk_batch(const float* unit_queries, std::size_t n, std::size_t k,
                                                  const std::uint64_t* mask) const;
    // The answers of n queries (unit length under Cosine) among the allowed
    // nodes: an exact scan of them when mask is empty, else the graph's walk.
    std::vector<std::vector<Neighbor>> allowed_queries(const float* unit_queries, std::size_t n,
                                                       std::size_t k,
                                                       const std::vector<std::size_t>& nodes,
                                                       const std::vector<std::uint64_t>& mask) const;

    std::size_t dim_;
    std::size_t M_;
    std::size_t ef_construction_;
    std::size_t ef_search_;
    Metric metric_;
    std::uint64_t seed_;
    std::unique_ptr<detail::HNSWGraph> graph_;
    // Null while node i has id i: the ids after a removal or the caller's.
    std::unique_ptr<detail::IdMap> ids_;
    std::uint64_t changes_ = 0;
};

}  // namespace tessel
