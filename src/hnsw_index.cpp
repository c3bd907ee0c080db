#include "tessel/hnsw_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <stdexcept>
#include <utility>

#include "flat_scan.hpp"
#include "hnsw_graph.hpp"
#include "id_map.hpp"
#include "ranking.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"
#include "unit_rows.hpp"

namespace tessel {

namespace {

constexpr std::size_t kMinM = 2;
constexpr std::size_t kMaxM = 1024;

// A filter whose allowed vectors are few is answered by scanning exactly
// them: the walk must pass about ef / share nodes of M0 neighbours each to
// collect ef allowed ones, which costs more than the scan once the allowed
// count falls below about sqrt(c * ef * M0 * size). Single queries and
// batches must choose alike, but their costs cross at different shares: a
// batch scans the allowed rows in tiles, once for many queries. Measured at
// ef 32, M 16 (share where the two cost the same, single / batch): MNIST
// 9,000 x 784 0.12 / 0.4, 30,000 x 384 embeddings 0.10 / 0.3, 100,000 x
// 128 clustered 0.045 / 0.2; c = 1/2 sits between them on all three.
bool scan_pays(std::size_t allowed, std::size_t size, std::size_t ef, std::size_t M0) {
    // Doubles keep the products from wrapping. With ef 32, M0 32 and 30,000 nodes the right side
    // is 15,360,000, so 3,919 allowed nodes are scanned and 3,920 are walked.
    const double a = static_cast<double>(allowed);
    return a * a <= 0.5 * static_cast<double>(ef) * static_cast<double>(M0) * static_cast<double>(size);
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

[[noreturn]] void throw_shape() { throw std::runtime_error("corrupt file: invalid HNSWIndex shape"); }
[[noreturn]] void throw_links() { throw std::runtime_error("corrupt file: invalid HNSWIndex links"); }

}  // namespace

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t M, std::size_t ef_construction, std::size_t ef_search,
                     Metric metric, std::optional<std::uint64_t> seed)
    : dim_(dim), M_(M), ef_construction_(ef_construction), ef_search_(ef_search), metric_(metric) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (M < kMinM || M > kMaxM) throw std::invalid_argument("M must be in [2, 1024]");
    if (ef_construction == 0) throw std::invalid_argument("ef_construction must be >= 1");
    if (ef_search == 0) throw std::invalid_argument("ef_search must be >= 1");
    seed_ = seed ? *seed : random_seed();
    graph_ = std::make_unique<detail::HNSWGraph>();
    graph_->dim = dim;
    graph_->M = M;
    // Level 0 has room for twice as many links; load_body's stride and the filtered queries' cost
    // estimate compute 2 * M again and must change with it.
    graph_->M0 = 2 * M;
    graph_->ef_construction = ef_construction;
    graph_->metric = metric;
    graph_->seed = seed_;
}

HNSWIndex::HNSWIndex(const HNSWIndex& other)
    : Index(other),
      dim_(other.dim_),
      M_(other.M_),
      ef_construction_(other.ef_construction_),
      ef_search_(other.ef_search_),
      metric_(other.metric_),
      seed_(other.seed_),
      graph_(std::make_unique<detail::HNSWGraph>(*other.graph_)),
      ids_(other.ids_ ? std::make_unique<detail::IdMap>(*other.ids_) : nullptr),
      changes_(other.changes_) {}

HNSWIndex::HNSWIndex(HNSWIndex&& other) noexcept = default;
HNSWIndex& HNSWIndex::operator=(HNSWIndex&& other) noexcept = default;

HNSWIndex& HNSWIndex::operator=(const HNSWIndex& other) {
    // The copy is complete before the non-throwing move assignment takes it, so a failed copy
    // leaves this index as it was.
    if (this != &other) *this = HNSWIndex(other);
    return *this;
}

HNSWIndex::~HNSWIndex() = default;

std::size_t HNSWIndex::size() const { return graph_->size; }

void HNSWIndex::set_ef_search(std::size_t ef_search) {
    if (ef_search == 0) throw std::invalid_argument("ef_search must be >= 1");
    ef_search_ = ef_search;
}

// Without a map, any stored node means assigned ids, while an empty index can still take either
// kind. An index emptied by remove keeps its map and thus its mode.
IdMode HNSWIndex::id_mode() const {
    if (ids_) return ids_->mode();
    return size() > 0 ? IdMode::assigned : IdMode::unset;
}

const std::int64_t* HNSWIndex::caller_ids() const { return ids_ ? ids_->caller_ids() : nullptr; }

std::int64_t HNSWIndex::id_of_node(std::size_t node) const {
    return ids_ ? ids_->id_of(node) : static_cast<std::int64_t>(node);
}

std::uint64_t HNSWIndex::next_id() const { return ids_ ? ids_->sequences() : size(); }

std::span<const std::uint32_t> HNSWIndex::neighbors(std::size_t node, std::size_t level) const {
    if (node >= size() || level > graph_->levels[node]) return {};
    const std::uint32_t* list = graph_->list(static_cast<std::uint32_t>(node), static_cast<unsigned>(level));
    // The first entry is the count: a list starting 3, 7, 9, 4 yields 7, 9, 4. The span points
    // into the graph, so an add or removal can invalidate it.
    return {list + 1, list[0]};
}

std::size_t HNSWIndex::level_of(std::size_t node) const { return graph_->levels.at(node); }

std::vector<std::size_t> HNSWIndex::nodes_in(const IdSet& ids) const {
    return detail::rows_with_ids(ids_.get(), size(), ids);
}

// Returns the rows as stored, so under the cosine metric they are the normalized ones, not those
// passed in.
std::vector<float> HNSWIndex::reconstruct(std::span<const std::int64_t> ids) const {
    return detail::reconstruct_rows(ids_.get(), size(), graph_->data.data(), dim_, ids);
}

void HNSWIndex::add(std::span<const float> vector) { add_batch(vector, 1); }

void HNSWIndex::add_batch(std::span<const float> data, std::size_t n) {
    detail::check_add_ids(id_mode(), n, nullptr);
    add_rows(data.data(), n, nullptr);
}

void HNSWIndex::add_with_ids(std::span<const float> data, std::size_t n,
                             std::span<const std::int64_t> ids) {
    // A pointer to the span, even an empty one, marks ids as given. Checking first means refused
    // ids leave the index untouched.
    detail::check_add_ids(id_mode(), n, &ids);
    add_rows(data.data(), n, ids.data());
}

// Works in three stages: reserve room for ids, change the graph while keeping an undo record, then
// commit the map and raise changes_.
void HNSWIndex::add_rows(const float* rows, std::size_t n, const std::int64_t* ids) {
    if (n == 0) return;
    detail::HNSWGraph& g = *graph_;
    if (n > std::numeric_limits<std::size_t>::max() / dim_) throw std::length_error("too many vectors");
    // Rows of this index handed back would be read from storage that the
    // insertion may reallocate.
    const std::less<const float*> below;
    if (below(rows, g.data.data() + g.data.size()) && below(g.data.data(), rows + n * dim_)) {
        // The ranges overlap when each starts before the other ends. The copy lies outside the
        // graph, so the nested call fails that test and goes on to insert.
        const std::vector<float> copy(rows, rows + n * dim_);
        add_rows(copy.data(), n, ids);
        return;
    }
    std::unique_ptr<detail::IdMap> fresh;
    detail::IdMap* map = ids_.get();
    if (map == nullptr && ids != nullptr) {
        fresh = std::make_unique<detail::IdMap>();
        map = fresh.get();
    }
    // Must precede the insertion: the append after it then fits in memory already held and cannot
    // fail once the graph has changed.
    if (map != nullptr) map->reserve(n);

    // keep is also the number of the first new node. inserted is saved apart from it, because
    // after removals it is larger than the size.
    const std::size_t keep = g.size;
    const std::uint64_t inserted = g.inserted;
    const std::uint32_t entry = g.entry, max_level = g.max_level;
    detail::HNSWUndo undo;
    try {
        g.append_nodes(rows, n);
        // Normalizes the new rows in place before linking, because links are chosen by distances
        // between stored rows.
        if (metric_ == Metric::Cosine) {
            float* added = g.data.data() + keep * dim_;
            detail::normalize_rows(added, n, dim_, added);
        }
        g.link_nodes(keep, keep, undo);
    } catch (...) {
        g.roll_back(keep, inserted, undo, entry, max_level);
        throw;
    }
    if (fresh) ids_ = std::move(fresh);
    if (map != nullptr) map->append(n, ids);
    ++changes_;
}

std::size_t HNSWIndex::remove(const IdSet& ids) {
    const std::vector<std::size_t> nodes = nodes_in(ids);
    if (nodes.empty()) return 0;
    // An index without a map gets the equivalent dense one first. Removing id 1 from five nodes
    // then leaves nodes 0 to 3 with ids 0, 2, 3 and 4.
    detail::IdMap next = ids_ ? *ids_ : detail::IdMap::dense(size());
    next.remove_rows(nodes);
    auto map = std::make_unique<detail::IdMap>(std::move(next));
    auto graph = std::make_unique<detail::HNSWGraph>(graph_->without(nodes));
    // Both replacements exist by now and pointer moves cannot throw, so graph and map change
    // together.
    graph_ = std::move(graph);
    ids_ = std::move(map);
    ++changes_;
    return nodes.size();
}

std::vector<Neighbor> HNSWIndex::to_hits(std::vector<std::pair<float, std::uint32_t>> found,
                                         std::size_t k) const {
    std::vector<std::pair<float, std::int64_t>> ranked;
    ranked.reserve(found.size());
    for (const auto& [distance, node] : found) ranked.emplace_back(distance, id_of_node(node));
    // The caller's ids need not follow node order.
    if (caller_ids() != nullptr) std::sort(ranked.begin(), ranked.end(), detail::PairLess{});
    // Cutting follows the sort so that ties go by id: nodes 2 and 5 at distance 0.5 with ids 90
    // and 10 give id 10 for k = 1, not 90. Assigned ids rise with the nodes and need no sort.
    if (ranked.size() > k) ranked.resize(k);
    std::vector<Neighbor> hits;
    hits.reserve(ranked.size());
    for (const auto& [distance, id] : ranked) hits.push_back(Neighbor{id, distance});
    return hits;
}

std::vector<Neighbor> HNSWIndex::query(std::span<const float> vector, std::size_t k) const {
    if (size() == 0 || k == 0) return {};
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, vector.data(), 1, dim_, unit);
    // The beam keeps at most ef nodes, so ef is raised to k: ef_search 10 with k 50 would
    // otherwise give at most 10 hits.
    return to_hits(graph_->search(q, std::max(ef_search_, k), nullptr), k);
}

std::vector<std::vector<Neighbor>> HNSWIndex::query_batch(std::span<const float> queries, std::size_t n,
                                                          std::size_t k) const {
    if (n > 0) detail::check_interrupt();
    if (n == 0 || size() == 0 || k == 0) return std::vector<std::vector<Neighbor>>(n);
    std::vector<float> unit;
    return walk_batch(detail::metric_rows(metric_, queries.data(), n, dim_, unit), n, k, nullptr);
}

std::vector<std::vector<Neighbor>> HNSWIndex::walk_batch(const float* q, std::size_t n, std::size_t k,
                                                         const std::uint64_t* mask) const {
    // Sized beforehand: each call of the callback fills its own slot, so results keep the query
    // order whichever finishes first.
    std::vector<std::vector<Neighbor>> results(n);
    graph_->search_batch(q, n, std::max(ef_search_, k), mask,
                         [&](std::size_t i, std::vector<detail::NodePair> found) {
                             results[i] = to_hits(std::move(found), k);
                         });
    return results;
}

namespace {

// A bit per node, set for the allowed ones; empty when scanning pays.
std::vector<std::uint64_t> node_mask(const std::vector<std::size_t>& nodes, std::size_t size,
                                     std::size_t ef, std::size_t M0) {
    std::vector<std::uint64_t> mask;
    // An empty mask is the signal to scan; with no allowed nodes, allowed_queries returns before
    // reading it.
    if (nodes.empty() || scan_pays(nodes.size(), size, ef, M0)) return mask;
    // Rounds up to whole words: 130 nodes need 3. Node 70 is bit 6 of word 1.
    mask.assign((size + 63) / 64, 0);
    for (const std::size_t n : nodes) mask[n >> 6] |= std::uint64_t{1} << (n & 63);
    return mask;
}

}  // namespace

std::vector<std::vector<Neighbor>> HNSWIndex::allowed_queries(const float* q, std::size_t n, std::size_t k,
                                                              const std::vector<std::size_t>& nodes,
                                                              const std::vector<std::uint64_t>& mask) const {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || nodes.empty() || k == 0) return results;
    if (mask.empty()) {
        // The flat index's batch scan, in tiles: each row of it is the single scan's answer.
        const detail::FlatRows rows{graph_->data.data(), dim_, nodes.size(), nodes.data(), caller_ids(), metric_};
        results = detail::flat_query_batch(rows, q, n, k);
        // Assigned ids ascend with the nodes, so the order stands.
        if (ids_ && ids_->mode() == IdMode::assigned) {
            // With assigned ids caller_ids() is null and the scan reports node numbers. After id 1
            // is removed, node 1 becomes id 2 here. Without a map the number is already the id.
            for (auto& hits : results) {
                for (Neighbor& h : hits) h.id = ids_->id_of(static_cast<std::size_t>(h.id));
            }
        }
        return results;
    }
    detail::check_interrupt();
    return walk_batch(q, n, k, mask.data());
}

std::vector<Neighbor> HNSWIndex::query_allowed(std::span<const float> vector, std::size_t k,
                                               const IdSet& allowed) const {
    const std::vector<std::size_t> nodes = nodes_in(allowed);
    const std::vector<std::uint64_t> mask = node_mask(nodes, size(), std::max(ef_search_, k), 2 * M_);
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, vector.data(), 1, dim_, unit);
    return std::move(allowed_queries(q, 1, k, nodes, mask)[0]);
}

std::vector<std::vector<Neighbor>> HNSWIndex::query_batch_allowed(std::span<const float> queries,
                                                                  std::size_t n, std::size_t k,
                                                                  const IdSet& allowed) const {
    const std::vector<std::size_t> nodes = nodes_in(allowed);
    const std::vector<std::uint64_t> mask = node_mask(nodes, size(), std::max(ef_search_, k), 2 * M_);
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, queries.data(), n, dim_, unit);
    return allowed_queries(q, n, k, nodes, mask);
}

void HNSWIndex::save(std::ostream& out) const {
    const detail::HNSWGraph& g = *graph_;
    // The version number records which optional parts follow: L2 writes no metric, and a missing
    // or plain map writes no ids.
    const detail::FileForm form{ids_ && !ids_->plain(), metric_ != Metric::L2};
    detail::write_header(out, detail::kKindHNSW, detail::version_of(form));
    if (form.metric) detail::write_metric(out, metric_);
    // load_body reads these nine values by position, so their order is part of the format.
    // upper_at is not written, since it follows from the levels.
    for (const std::uint64_t v : {std::uint64_t{dim_}, std::uint64_t{M_}, std::uint64_t{ef_construction_},
                                  std::uint64_t{ef_search_}, seed_, g.inserted, std::uint64_t{g.size},
                                  std::uint64_t{g.entry}, std::uint64_t{g.max_level}}) {
        detail::write_pod<std::uint64_t>(out, v);
    }
    detail::write_vec(out, g.levels);
    detail::write_vec(out, g.links0);
    detail::write_vec(out, g.upper);
    detail::write_vec(out, g.data);
    if (form.ids) ids_->write(out);
}

std::unique_ptr<HNSWIndex> HNSWIndex::load_body(std::istream& in, std::uint32_t version) {
    const detail::FileForm form = detail::form_of(version);
    const Metric metric = form.metric ? detail::read_metric(in) : Metric::L2;
    std::uint64_t v[9];
    for (std::uint64_t& x : v) x = detail::read_pod<std::uint64_t>(in);
    const auto [dim, M, ef_construction, ef_search, seed, inserted, count, entry, max_level] =
        std::tuple(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    // Settings a constructor refuses arrive as "corrupt file: " + its message.
    auto index = std::make_unique<HNSWIndex>(dim, M, ef_construction, ef_search, metric, seed);
    detail::HNSWGraph& g = *index->graph_;
    // The constructor has refused dim 0, so the division is valid. These bounds come before any
    // array is read and keep count * dim from wrapping.
    if (count > detail::kHNSWMaxNodes || count > std::numeric_limits<std::uint64_t>::max() / dim ||
        inserted < count || entry > count || max_level > detail::kHNSWMaxLevel) {
        throw_shape();
    }
    g.inserted = inserted;
    g.size = count;
    g.entry = static_cast<std::uint32_t>(entry);
    g.max_level = static_cast<std::uint32_t>(max_level);
    g.levels = detail::read_vec<std::uint8_t>(in, count);
    if (g.levels.size() != count) throw_shape();
    // The pool's size follows from the levels; it is allocated as read.
    std::size_t pool = 0;
    g.upper_at.resize(count);
    for (std::size_t n = 0; n < count; ++n) {
        if (g.levels[n] > detail::kHNSWMaxLevel) throw std::runtime_error("corrupt file: invalid HNSWIndex levels");
        // A node of level L owns L lists of M + 1 entries, a count and M links. With M 16 and
        // levels 0, 2, 1 the offsets are 0, 0, 34 and the pool is 51.
        g.upper_at[n] = static_cast<std::uint32_t>(pool);
        pool += g.levels[n] * (M + 1);
        // Offsets are stored in 32 bits; testing after each node keeps the next cast lossless.
        if (pool > 0xFFFFFFFFu) throw_shape();
    }
    const std::size_t stride = 2 * M + 1;
    g.links0 = detail::read_vec<std::uint32_t, detail::MappedArray<std::uint32_t>>(in, count * stride);
    if (g.links0.size() != count * stride) throw_links();
    g.upper = detail::read_vec<std::uint32_t>(in, pool);
    if (g.upper.size() != pool) throw_links();
    g.data = detail::read_vec<float, detail::MappedArray<float>>(in, count * dim);
    if (g.data.size() != count * dim) throw std::runtime_error("corrupt file: HNSWIndex data length mismatch");
    if (const char* fault = g.fault()) throw std::runtime_error(fault);
    if (form.ids) index->ids_ = std::make_unique<detail::IdMap>(detail::IdMap::read(in, count));
    // Removals lower the node count but not inserted. Without a map nothing was removed, so both
    // must agree; with 5 inserted and 1 removed, the map must report 5 sequences.
    if (inserted != (index->ids_ ? index->ids_->sequences() : count)) {
        throw std::runtime_error("corrupt file: invalid id count");
    }
    return index;
}

}  // namespace tessel
