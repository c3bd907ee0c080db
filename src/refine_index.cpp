#include "tessel/refine_index.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "id_map.hpp"
#include "index_kinds.hpp"
#include "ranking.hpp"
#include "tessel/distance.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/hnsw_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"
#include "unit_rows.hpp"
#include "pair_block.hpp"

namespace tessel {

namespace {

[[noreturn]] void throw_bad_shape() {
    throw std::runtime_error("corrupt file: invalid RefineIndex shape");
}

[[noreturn]] void throw_ids_mismatch() {
    throw std::runtime_error("corrupt file: RefineIndex ids do not match its base");
}

// Makes room for n more rows of d floats, growing geometrically so that
// one-row adds do not reallocate every time.
void reserve_rows(std::vector<float>& v, std::size_t d, std::size_t n) {
    if (n == 0 || d == 0) return;
    const std::size_t have = v.size();
    if (n > (v.max_size() - have) / d) throw std::length_error("RefineIndex storage is too large");
    const std::size_t need = have + n * d;
    if (need <= v.capacity()) return;
    const std::size_t doubled = std::min(v.max_size() / 2, v.capacity()) * 2;
    v.reserve(std::max(need, doubled));
}

// The id a base of a kind the wrapper knows gives the next vector added
// without ids (0 for any other kind).
std::uint64_t next_id_of(const Index& base) {
    if (const auto* flat = dynamic_cast<const FlatIndex*>(&base)) return flat->next_id();
    if (const auto* hnsw = dynamic_cast<const HNSWIndex*>(&base)) return hnsw->next_id();
    if (const auto* ivf = dynamic_cast<const IVFIndex*>(&base)) return ivf->next_id();
    return 0;
}

// The ids a loaded base holds, ascending.
std::vector<std::int64_t> ids_held(const Index& base) {
    std::vector<std::int64_t> ids;
    ids.reserve(base.size());
    if (const auto* flat = dynamic_cast<const FlatIndex*>(&base)) {
        for (std::size_t r = 0; r < flat->size(); ++r) ids.push_back(flat->id_of_row(r));
    } else if (const auto* hnsw = dynamic_cast<const HNSWIndex*>(&base)) {
        for (std::size_t n = 0; n < hnsw->size(); ++n) ids.push_back(hnsw->id_of_node(n));
    } else if (const auto* ivf = dynamic_cast<const IVFIndex*>(&base)) {
        for (std::size_t c = 0; c < ivf->nlist(); ++c) {
            if (const InvertedList* list = ivf->list(c)) {
                for (std::size_t j = 0; j < list->size(); ++j) ids.push_back(list->id(j));
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

RefineIndex::RefineIndex(Index& base, std::size_t k_factor)
    : base_(&base), k_factor_(k_factor), count_(0) {
    // A nested wrapper could be built but never loaded back, so it is refused
    // here rather than at save time.
    if (dynamic_cast<const RefineIndex*>(&base) != nullptr) {
        throw std::invalid_argument("RefineIndex base must be Flat or IVF");
    }
    if (base.size() != 0) throw std::invalid_argument("base index must be empty");
    // The wrapper's rows are the base's ids from 0 on: a base emptied by
    // removals would hand out later ids, and one that carries the caller's
    // ids hands out none.
    if (base.id_mode() == IdMode::caller || next_id_of(base) != 0) {
        throw std::invalid_argument("base index must never have held vectors");
    }
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    base_changes_ = base.changes();
}

RefineIndex::RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor, std::size_t count,
                         std::vector<float> vectors)
    : owned_base_(std::move(owned_base)),
      base_(owned_base_.get()),
      k_factor_(k_factor),
      count_(count),
      vectors_(std::move(vectors)),
      base_changes_(base_->changes()) {}

RefineIndex::RefineIndex(RefineIndex&& other) noexcept = default;
RefineIndex::~RefineIndex() = default;

void RefineIndex::set_k_factor(std::size_t k_factor) {
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    k_factor_ = k_factor;
}

IdMode RefineIndex::id_mode() const {
    if (ids_) return ids_->mode();
    return count_ > 0 ? IdMode::assigned : IdMode::unset;
}

// The wrapper's rows are the base's rows, id for id. A base changed directly
// holds rows the wrapper cannot re-score or save; a change count that moved
// catches it even when the size came back (one row added, another removed).
void RefineIndex::check_in_step() const {
    if (base_->size() != count_ || base_->changes() != base_changes_) {
        throw std::logic_error("base index was changed outside the RefineIndex");
    }
}

void RefineIndex::after_change() {
    base_changes_ = base_->changes();
    ++changes_;
}

void RefineIndex::add(std::span<const float> vector) { add_rows(vector, 1, nullptr, true); }

void RefineIndex::add_batch(std::span<const float> data, std::size_t n) {
    add_rows(data, n, nullptr, false);
}

void RefineIndex::add_with_ids(std::span<const float> data, std::size_t n,
                               std::span<const std::int64_t> ids) {
    detail::check_add_ids(id_mode(), n, &ids);
    add_rows(data, n, ids.data(), false);
}

// Room first, so that once the base has taken the rows the copy cannot fail;
// a base that fails keeps its rows as they were (Flat and IVF adds store all
// rows or none), so a failed add changes nothing. The base always assigns
// its own ids.
void RefineIndex::add_rows(std::span<const float> data, std::size_t n, const std::int64_t* ids,
                           bool single) {
    check_in_step();
    if (ids == nullptr) detail::check_add_ids(id_mode(), n, nullptr);
    if (ids != nullptr && n > 0 && !ids_) ids_ = std::make_unique<detail::IdMap>();
    if (ids_) ids_->reserve(n);
    reserve_rows(vectors_, dim(), n);
    if (single) {
        base_->add(data);
    } else {
        base_->add_batch(data, n);
    }
    // The copy measures as the base does: unit rows for Cosine, normalised
    // where they land (the room is there already).
    vectors_.insert(vectors_.end(), data.data(), data.data() + n * dim());
    if (base_->metric() == Metric::Cosine) {
        float* added = vectors_.data() + (vectors_.size() - n * dim());
        detail::normalize_rows(added, n, dim(), added);
    }
    if (ids_) ids_->append(n, ids);
    count_ += n;
    after_change();
}

std::size_t RefineIndex::remove(const IdSet& ids) {
    check_in_step();
    std::vector<std::size_t> rows;
    if (ids_) {
        rows = ids_->rows_in(ids);
    } else {
        for (const std::int64_t id : ids.ids()) {
            if (id >= 0 && static_cast<std::uint64_t>(id) < count_) rows.push_back(static_cast<std::size_t>(id));
        }
    }
    if (rows.empty()) return 0;
    // Everything that allocates comes before the base changes.
    detail::IdMap next = ids_ ? *ids_ : detail::IdMap::dense(count_);
    std::vector<std::int64_t> in_base(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) in_base[i] = next.sequence_of(rows[i]);
    next.remove_rows(rows);
    const IdSet base_set(in_base);
    auto own = std::make_unique<detail::IdMap>(std::move(next));

    if (base_->remove(base_set) != rows.size()) {
        throw std::logic_error("base index was changed outside the RefineIndex");
    }
    detail::erase_rows(vectors_, rows, dim());
    count_ -= rows.size();
    ids_ = std::move(own);
    after_change();
    return rows.size();
}

std::vector<float> RefineIndex::reconstruct(std::span<const std::int64_t> ids) const {
    check_in_step();
    const std::size_t d = dim();
    detail::IdFinder finder(ids);
    if (ids_) {
        for (const std::size_t row : ids_->rows_in(finder.wanted())) finder.offer(ids_->id_of(row), row);
    } else {
        for (const std::int64_t id : finder.wanted().ids()) {
            if (id >= 0 && static_cast<std::uint64_t>(id) < count_) finder.offer(id, static_cast<std::size_t>(id));
        }
    }
    std::vector<float> out;
    out.reserve(ids.size() * d);
    for (const std::size_t row : finder.places()) {
        out.insert(out.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(row * d),
                   vectors_.begin() + static_cast<std::ptrdiff_t>((row + 1) * d));
    }
    return out;
}

std::size_t RefineIndex::wanted(std::size_t k) const {
    // k * k_factor saturates: a huge k simply asks for every stored vector.
    const std::size_t w =
        (k != 0 && k_factor_ > std::numeric_limits<std::size_t>::max() / k) ? count_ : k * k_factor_;
    return std::min(w, count_);
}

std::vector<Neighbor> RefineIndex::rescore(std::span<const float> query, std::size_t k,
                                           const std::vector<Neighbor>& candidates) const {
    // The k best re-scored candidates, whatever order the base gave them in,
    // ranked by the ids the caller sees, each by the exact distance of the
    // base's metric.
    const std::size_t d = dim();
    const Metric metric = base_->metric();
    std::vector<float> unit;
    const float* x = detail::metric_rows(metric, query.data(), 1, d, unit);
    detail::TopK<detail::Keep::best> best(k, candidates.size());
    for (const Neighbor& c : candidates) {
        std::size_t row;
        if (ids_) {
            row = ids_->row_of_sequence(c.id);
            if (row == detail::IdMap::kNone) continue;  // defensive: the base holds exactly our ids
        } else {
            if (c.id < 0 || static_cast<std::uint64_t>(c.id) >= count_) continue;
            row = static_cast<std::size_t>(c.id);
        }
        const float* stored = vectors_.data() + row * d;
        const float distance = metric == Metric::L2 ? l2_distance_avx2(x, stored, d)
                                                    : detail::dot_distance(x, stored, d);
        best.offer(distance, ids_ ? ids_->id_of(row) : c.id);
    }
    return best.take();
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> x, std::size_t k) const {
    check_in_step();
    return rescore(x, k, base_->query(x, wanted(k)));
}

IdSet RefineIndex::base_ids(const IdSet& allowed) const {
    if (!ids_) return allowed;
    std::vector<std::int64_t> in_base;
    for (const std::size_t r : ids_->rows_in(allowed)) in_base.push_back(ids_->sequence_of(r));
    return IdSet(in_base);
}

std::vector<Neighbor> RefineIndex::query_allowed(std::span<const float> x, std::size_t k,
                                                 const IdSet& allowed) const {
    return query_batch_allowed(x, 1, k, allowed)[0];
}

std::vector<std::vector<Neighbor>> RefineIndex::query_batch_allowed(std::span<const float> queries,
                                                                    std::size_t n, std::size_t k,
                                                                    const IdSet& allowed) const {
    check_in_step();
    const IdSet in_base = base_ids(allowed);
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    if (n > 0) detail::check_interrupt();
    detail::parallel_for(n, [&](std::size_t i) {
        detail::check_interrupt();
        const std::span<const float> x(queries.data() + i * d, d);
        results[i] = rescore(x, k, base_->query_allowed(x, wanted(k), in_base));
    });
    return results;
}

void RefineIndex::save(std::ostream& out) const {
    // Checked before the first byte: such a file could not be loaded.
    check_in_step();
    // The base's file carries the metric.
    const bool with_ids = ids_ && !ids_->plain();
    detail::write_header(out, detail::kKindRefine, detail::version_of({with_ids, false}));
    detail::write_pod<std::uint64_t>(out, k_factor_);
    detail::write_pod<std::uint64_t>(out, count_);
    base_->save(out);
    detail::write_vec(out, vectors_);
    if (with_ids) ids_->write(out);
}

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream& in) {
    return load_body(in, detail::kFormatVersion);
}

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream& in, std::uint32_t version) {
    const detail::FileForm form = detail::form_of(version);
    if (form.metric) throw_bad_shape();
    const auto k_factor = detail::read_pod<std::uint64_t>(in);
    const auto count = detail::read_pod<std::uint64_t>(in);
    if (k_factor == 0) throw_bad_shape();

    std::uint32_t base_version = 0;
    const detail::IndexKind* kind = detail::find_kind(detail::read_header(in, &base_version));
    if (!kind->refine_base) {
        throw std::runtime_error("corrupt file: RefineIndex base must be Flat or IVF");
    }
    std::unique_ptr<Index> base = kind->load_body(in, base_version);

    const std::size_t d = base->dim();
    if (base->size() != count) throw_bad_shape();
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) throw_bad_shape();
    const std::size_t expected = static_cast<std::size_t>(count) * d;
    std::vector<float> vectors = detail::read_vec<float>(in, expected);
    if (vectors.size() != expected) throw std::runtime_error("corrupt file: unexpected number of vectors");

    auto index = std::unique_ptr<RefineIndex>(
        new RefineIndex(std::move(base), static_cast<std::size_t>(k_factor), count, std::move(vectors)));
    if (form.ids) {
        index->ids_ = std::make_unique<detail::IdMap>(detail::IdMap::read(in, count));
    }
    // The base assigns its own ids, exactly the wrapper's sequence numbers,
    // the next one included: else the next add files a row under an id the
    // wrapper does not know.
    const Index& base_read = *index->base_;
    if (base_read.id_mode() == IdMode::caller) throw_ids_mismatch();
    const std::uint64_t sequences = index->ids_ ? index->ids_->sequences() : count;
    if (next_id_of(base_read) != sequences) throw_ids_mismatch();
    const std::vector<std::int64_t> held = ids_held(base_read);
    if (held.size() != count) throw_ids_mismatch();
    for (std::size_t r = 0; r < count; ++r) {
        const std::int64_t s = index->ids_ ? index->ids_->sequence_of(r) : static_cast<std::int64_t>(r);
        if (held[r] != s) throw_ids_mismatch();
    }
    return index;
}

}  // namespace tessel
