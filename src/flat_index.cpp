#include "tessel/flat_index.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance_order.hpp"
#include "tessel/distance.hpp"
#include "tessel/io.hpp"

namespace tessel {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "dims and counts are stored as uint64");

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity) : dim_(dim), size_(0) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // dim * capacity must not wrap into a small, silently accepted reservation.
    if (capacity > data_.max_size() / dim) throw std::length_error("vector::reserve");
    data_.reserve(dim * capacity);
}

FlatIndex::~FlatIndex() = default;

void FlatIndex::add(std::span<const float> vector) {
    const float* first = vector.data();
    // A row of this index handed back to add() would be read from storage
    // that the insertion may reallocate, so copy it out first.
    const std::less<const float*> before;
    if (!before(first, data_.data()) && before(first, data_.data() + data_.size())) {
        const std::vector<float> row(first, first + dim_);
        add(row);
        return;
    }
    // Range insertion at the end leaves data_ untouched when allocation fails.
    data_.insert(data_.end(), first, first + dim_);
    ++size_;
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> vector, std::size_t k) const {
    if (size_ == 0 || k == 0) return {};

    // Max-heap on (distance, row): the top is the current worst candidate.
    // Never more than min(k, size_) entries, whatever k is. NaN distances
    // rank after every number (detail::distance_less).
    using Candidate = std::pair<float, std::size_t>;
    const std::size_t keep = std::min(k, size_);
    const detail::PairLess by_distance;
    std::vector<Candidate> heap;
    heap.reserve(keep);

    const float* q = vector.data();
    const float* row = data_.data();
    for (std::size_t i = 0; i < size_; ++i, row += dim_) {
        const float d = l2_distance_avx2(row, q, dim_);
        if (heap.size() < keep) {
            heap.emplace_back(d, i);
            std::push_heap(heap.begin(), heap.end(), by_distance);
        } else if (detail::distance_less(d, heap.front().first)) {
            // Strictly closer only: rows arrive in ascending order, so on a
            // tie the lower row already in the heap stays.
            std::pop_heap(heap.begin(), heap.end(), by_distance);
            heap.back() = {d, i};
            std::push_heap(heap.begin(), heap.end(), by_distance);
        }
    }

    std::vector<Neighbor> result(heap.size());
    for (std::size_t slot = result.size(); slot-- > 0;) {
        const Candidate& top = heap.front();
        result[slot] = Neighbor{static_cast<std::int64_t>(top.second), top.first};
        std::pop_heap(heap.begin(), heap.end(), by_distance);
        heap.pop_back();
    }
    return result;
}

void FlatIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::kKindFlat);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, size_);
    detail::write_vec(out, data_);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto count = detail::read_pod<std::uint64_t>(in);
    if (dim == 0 || count > std::numeric_limits<std::uint64_t>::max() / dim) {
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    }
    const std::size_t floats = dim * count;

    auto index = std::make_unique<FlatIndex>(dim, 0);
    index->data_ = detail::read_vec<float>(in, floats);
    if (index->data_.size() != floats) {
        throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    }
    index->size_ = count;
    return index;
}

}  // namespace tessel
