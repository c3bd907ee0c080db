#include "tessel/refine_index.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "index_kinds.hpp"
#include "ranking.hpp"
#include "tessel/distance.hpp"
#include "tessel/io.hpp"

namespace tessel {

namespace {

// The wrapper's rows are the base's rows, id for id; a base filled directly
// holds rows the wrapper cannot re-score or save.
void check_in_step(const Index& base, std::size_t count) {
    if (base.size() != count) {
        throw std::logic_error("base index was changed outside the RefineIndex");
    }
}

[[noreturn]] void throw_bad_shape() {
    throw std::runtime_error("corrupt file: invalid RefineIndex shape");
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

}  // namespace

RefineIndex::RefineIndex(Index& base, std::size_t k_factor)
    : base_(&base), k_factor_(k_factor), count_(0) {
    // A nested wrapper could be built but never loaded back, so it is refused
    // here rather than at save time.
    if (dynamic_cast<const RefineIndex*>(&base) != nullptr) {
        throw std::invalid_argument("RefineIndex base must be Flat or IVF");
    }
    if (base.size() != 0) throw std::invalid_argument("base index must be empty");
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
}

RefineIndex::RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor, std::size_t count,
                         std::vector<float> vectors)
    : owned_base_(std::move(owned_base)),
      base_(owned_base_.get()),
      k_factor_(k_factor),
      count_(count),
      vectors_(std::move(vectors)) {}

RefineIndex::~RefineIndex() = default;

void RefineIndex::set_k_factor(std::size_t k_factor) {
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    k_factor_ = k_factor;
}

// Both adds make room first, so that once the base has taken the rows the
// copy cannot fail; a base that fails keeps its rows as they were (Flat and
// IVF adds store all rows or none), so a failed add changes nothing.
void RefineIndex::add(std::span<const float> vector) {
    reserve_rows(vectors_, dim(), 1);
    base_->add(vector);
    vectors_.insert(vectors_.end(), vector.data(), vector.data() + dim());
    ++count_;
}

void RefineIndex::add_batch(std::span<const float> data, std::size_t n) {
    reserve_rows(vectors_, dim(), n);
    base_->add_batch(data, n);
    vectors_.insert(vectors_.end(), data.data(), data.data() + n * dim());
    count_ += n;
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> x, std::size_t k) const {
    // k * k_factor saturates: a huge k simply asks for every stored vector.
    const std::size_t wanted =
        (k != 0 && k_factor_ > std::numeric_limits<std::size_t>::max() / k) ? count_ : k * k_factor_;
    check_in_step(*base_, count_);
    const std::size_t m = std::min(wanted, count_);
    const std::vector<Neighbor> candidates = base_->query(x, m);

    // The k best re-scored candidates, whatever order the base gave them in.
    const std::size_t d = dim();
    detail::TopK<detail::Keep::best> best(k, candidates.size());
    for (const Neighbor& c : candidates) {
        // Defensive: the base holds exactly the wrapper's ids.
        if (c.id < 0 || static_cast<std::uint64_t>(c.id) >= count_) continue;
        const float* row = vectors_.data() + static_cast<std::size_t>(c.id) * d;
        best.offer(l2_distance_avx2(x.data(), row, d), c.id);
    }
    return best.take();
}

void RefineIndex::save(std::ostream& out) const {
    // Checked before the first byte: such a file could not be loaded.
    check_in_step(*base_, count_);
    detail::write_header(out, detail::kKindRefine);
    detail::write_pod<std::uint64_t>(out, k_factor_);
    detail::write_pod<std::uint64_t>(out, count_);
    base_->save(out);
    detail::write_vec(out, vectors_);
}

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream& in) {
    const auto k_factor = detail::read_pod<std::uint64_t>(in);
    const auto count = detail::read_pod<std::uint64_t>(in);
    if (k_factor == 0) throw_bad_shape();

    const detail::IndexKind* kind = detail::find_kind(detail::read_header(in));
    if (!kind->refine_base) {
        throw std::runtime_error("corrupt file: RefineIndex base must be Flat or IVF");
    }
    std::unique_ptr<Index> base = kind->load_body(in);

    const std::size_t d = base->dim();
    if (base->size() != count) throw_bad_shape();
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) throw_bad_shape();
    const std::size_t expected = static_cast<std::size_t>(count) * d;
    std::vector<float> vectors = detail::read_vec<float>(in, expected);
    if (vectors.size() != expected) throw std::runtime_error("corrupt file: unexpected number of vectors");

    return std::unique_ptr<RefineIndex>(
        new RefineIndex(std::move(base), static_cast<std::size_t>(k_factor), count, std::move(vectors)));
}

}  // namespace tessel
