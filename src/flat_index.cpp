/*
 * Keeps vectors as consecutive rows of one float array and answers queries by passing a view of
 * those rows to the flat scan. A row's number serves as its id until the caller supplies ids or a
 * removal leaves gaps; from then on an id map runs parallel to the rows. Adds and removals must
 * therefore keep the array, the map and the row count in step, and the change counter advances
 * once they agree. Queries go through the metric's preparation of the vector, the scan, and a last
 * step that turns row numbers into ids. Saving writes the metric and the map only when they are
 * needed, and loading reads the fields back in the same order.
 */
#include "tessel/flat_index.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "id_map.hpp"
#include "flat_scan.hpp"
#include "unit_rows.hpp"
#include "tessel/distance.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"

namespace tessel {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "dims and counts are stored as uint64");

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity) : dim_(dim), size_(0) {
    // Comes before the capacity test, which divides by dim.
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // dim * capacity must not wrap into a small, silently accepted reservation.
    if (capacity > data_.max_size() / dim) throw std::length_error("vector::reserve");
    data_.reserve(dim * capacity);
}

FlatIndex::FlatIndex(std::size_t dim, Metric metric, std::size_t capacity) : FlatIndex(dim, capacity) {
    metric_ = metric;
}

// The map is owned through a unique_ptr, so a copy gets its own; a null map stays null and rows go
// on being their own ids.
FlatIndex::FlatIndex(const FlatIndex& other)
    : Index(other),
      dim_(other.dim_),
      size_(other.size_),
      metric_(other.metric_),
      data_(other.data_),
      ids_(other.ids_ ? std::make_unique<detail::IdMap>(*other.ids_) : nullptr),
      changes_(other.changes_) {}

// The source keeps its dim and metric but ends with no rows, no map and size 0, so its id_mode is
// unset again.
FlatIndex::FlatIndex(FlatIndex&& other) noexcept
    : Index(other),
      dim_(other.dim_),
      size_(std::exchange(other.size_, 0)),
      metric_(other.metric_),
      data_(std::move(other.data_)),
      ids_(std::move(other.ids_)),
      changes_(other.changes_) {}

FlatIndex& FlatIndex::operator=(const FlatIndex& other) {
    // The copy is complete before anything here changes, so a failed allocation leaves this index
    // as it was.
    if (this != &other) *this = FlatIndex(other);
    return *this;
}

FlatIndex& FlatIndex::operator=(FlatIndex&& other) noexcept {
    dim_ = other.dim_;
    size_ = std::exchange(other.size_, 0);
    metric_ = other.metric_;
    data_ = std::move(other.data_);
    ids_ = std::move(other.ids_);
    changes_ = other.changes_;
    return *this;
}

// Defaulted here, where id_map.hpp makes IdMap complete, as deleting through ids_ requires.
FlatIndex::~FlatIndex() = default;

// Once a map exists its mode decides, even with no rows left. Without one, rows can only have come
// with assigned ids.
IdMode FlatIndex::id_mode() const {
    if (ids_) return ids_->mode();
    return size_ > 0 ? IdMode::assigned : IdMode::unset;
}

const std::int64_t* FlatIndex::caller_ids() const { return ids_ ? ids_->caller_ids() : nullptr; }

std::vector<Neighbor> FlatIndex::with_ids(std::vector<Neighbor> hits) const {
    // The caller's ids were ranked as they are; plain rows are their ids.
    if (ids_ && ids_->mode() == IdMode::assigned) {
        // The scan numbered these hits by row. After id 1 is removed from ids 0, 1, 2, a hit on
        // row 1 becomes id 2. Caller ids skip this step: they would be misread as row numbers.
        for (Neighbor& h : hits) h.id = ids_->id_of(static_cast<std::size_t>(h.id));
    }
    return hits;
}

std::int64_t FlatIndex::id_of_row(std::size_t row) const {
    return ids_ ? ids_->id_of(row) : static_cast<std::int64_t>(row);
}

std::uint64_t FlatIndex::next_id() const { return ids_ ? ids_->sequences() : size_; }

std::vector<std::size_t> FlatIndex::rows_in(const IdSet& ids) const {
    return detail::rows_with_ids(ids_.get(), size_, ids);
}

std::vector<float> FlatIndex::reconstruct(std::span<const std::int64_t> ids) const {
    return detail::reconstruct_rows(ids_.get(), size_, data_.data(), dim_, ids);
}

// Extends data_ only: the caller must still update ids_, size_ and changes_.
void FlatIndex::append_rows(const float* first, std::size_t n) {
    // Dividing avoids the wrap that n * dim_ could suffer: with dim_ 4 and n 2^62 the product
    // would be 0.
    if (n > (data_.max_size() - data_.size()) / dim_) throw std::length_error("vector::reserve");
    const std::size_t count = n * dim_;
    // Rows of this index handed back would be read from storage that the
    // insertion may reallocate, so copy them out first.
    const std::less<const float*> before;
    // True when the two half-open ranges overlap. With 12 floats stored, a row of 4 starting at
    // float 4 gives 4 < 12 and 0 < 8. std::less orders even pointers into unrelated arrays, which
    // the built-in < does not promise. The copy lies outside data_, so the second call goes
    // straight to the insertion.
    if (before(first, data_.data() + data_.size()) && before(data_.data(), first + count)) {
        const std::vector<float> rows(first, first + count);
        append_rows(rows.data(), n);
        return;
    }
    // One insertion of every row: it either stores them all or, when it
    // cannot allocate, leaves data_ untouched.
    data_.insert(data_.end(), first, first + count);
    if (metric_ == Metric::Cosine) {
        // Taken after the insertion, which may have moved the storage. Only the new rows are
        // normalized, in place.
        float* added = data_.data() + (data_.size() - count);
        detail::normalize_rows(added, n, dim_, added);
    }
}

void FlatIndex::add(std::span<const float> vector) { add_batch(vector, 1); }

// data must hold n * dim_ floats. An empty batch still passes the id check but leaves changes_
// alone; any other counts as one change, whatever n is.
void FlatIndex::add_batch(std::span<const float> data, std::size_t n) {
    detail::check_add_ids(id_mode(), n, nullptr);
    if (n == 0) return;
    append_rows(data.data(), n);
    if (ids_) ids_->append(n, nullptr);  // cannot fail: assigned ids are counted
    size_ += n;
    ++changes_;
}

void FlatIndex::add_with_ids(std::span<const float> data, std::size_t n,
                             std::span<const std::int64_t> ids) {
    detail::check_add_ids(id_mode(), n, &ids);
    if (n == 0) return;
    if (!ids_) ids_ = std::make_unique<detail::IdMap>();
    // Claimed before the rows go in, so a failure here leaves data_ untouched.
    ids_->reserve(n);
    append_rows(data.data(), n);
    ids_->append(n, ids.data());
    size_ += n;
    ++changes_;
}

std::size_t FlatIndex::remove(const IdSet& ids) {
    const std::vector<std::size_t> rows = rows_in(ids);
    if (rows.empty()) return 0;
    // Everything that allocates comes before the rows move.
    detail::IdMap next = ids_ ? *ids_ : detail::IdMap::dense(size_);
    // Works on a copy, so ids_ matches data_ until both are replaced. A plain index gains a map
    // here, since later rows move down and their numbers stop being their ids.
    next.remove_rows(rows);
    auto map = std::make_unique<detail::IdMap>(std::move(next));
    detail::erase_rows(data_, rows, dim_);
    ids_ = std::move(map);
    size_ -= rows.size();
    ++changes_;
    return rows.size();
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> vector, std::size_t k) const {
    // Must outlive the scan, as q may point into it.
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, vector.data(), 1, dim_, unit);
    return with_ids(detail::flat_query(scanned_rows(nullptr), q, k));
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch(std::span<const float> queries,
                                                          std::size_t n, std::size_t k) const {
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, queries.data(), n, dim_, unit);
    auto results = detail::flat_query_batch(scanned_rows(nullptr), q, n, k);
    for (auto& hits : results) hits = with_ids(std::move(hits));
    return results;
}

std::vector<Neighbor> FlatIndex::query_allowed(std::span<const float> vector, std::size_t k,
                                               const IdSet& allowed) const {
    const std::vector<std::size_t> rows = rows_in(allowed);
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, vector.data(), 1, dim_, unit);
    return with_ids(detail::flat_query(scanned_rows(&rows), q, k));
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch_allowed(std::span<const float> queries,
                                                                  std::size_t n, std::size_t k,
                                                                  const IdSet& allowed) const {
    // Only the allowed rows are read.
    const std::vector<std::size_t> rows = rows_in(allowed);
    std::vector<float> unit;
    const float* q = detail::metric_rows(metric_, queries.data(), n, dim_, unit);
    auto results = detail::flat_query_batch(scanned_rows(&rows), q, n, k);
    for (auto& hits : results) hits = with_ids(std::move(hits));
    return results;
}

// The view borrows data_, the ids and pick, so rows must not change while it is in use. An empty
// pick may also give a null pointer, but its count of 0 keeps it from meaning every row.
detail::FlatRows FlatIndex::scanned_rows(const std::vector<std::size_t>* pick) const {
    return {data_.data(), dim_, pick != nullptr ? pick->size() : size_,
            pick != nullptr ? pick->data() : nullptr, caller_ids(), metric_};
}

void FlatIndex::save(std::ostream& out) const {
    // Version 1 unless ids must be kept (the caller's, or a removal's gaps)
    // or the metric is not L2.
    const detail::FileForm form{ids_ && !ids_->plain(), metric_ != Metric::L2};
    detail::write_header(out, detail::kKindFlat, detail::version_of(form));
    if (form.metric) detail::write_metric(out, metric_);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, size_);
    detail::write_vec(out, data_);
    if (form.ids) ids_->write(out);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in) {
    return load_body(in, detail::kFormatVersion);
}

// Expects the stream just past the header, whose version tells which optional parts follow.
std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version) {
    const detail::FileForm form = detail::form_of(version);
    const Metric metric = form.metric ? detail::read_metric(in) : Metric::L2;
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto count = detail::read_pod<std::uint64_t>(in);
    // Without this, dim 4 and count 2^62 would multiply to 0 and an empty array would pass the
    // length check below.
    if (dim == 0 || count > std::numeric_limits<std::uint64_t>::max() / dim) {
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    }
    const std::size_t floats = dim * count;

    auto index = std::make_unique<FlatIndex>(dim, metric, 0);
    // Stored as read, without append_rows: cosine rows were normalized before they were saved.
    index->data_ = detail::read_vec<float>(in, floats);
    if (index->data_.size() != floats) {
        throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    }
    index->size_ = count;
    if (form.ids) {
        index->ids_ = std::make_unique<detail::IdMap>(detail::IdMap::read(in, count));
    }
    return index;
}

}  // namespace tessel
