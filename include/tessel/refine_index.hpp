// Re-ranking wrapper: asks its base for k * k_factor candidates and re-scores
// them exactly against its own full-precision copy of every vector.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

class RefineIndex : public Index {
public:
    // Borrows base, which must stay alive and be empty; a RefineIndex base is
    // refused ("RefineIndex base must be Flat or IVF").
    RefineIndex(Index& base, std::size_t k_factor);
    ~RefineIndex() override;

    // A failed add leaves wrapper and base as they were.
    void add(std::span<const float> vector) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    // query and save throw std::logic_error "base index was changed outside
    // the RefineIndex" when the base no longer holds exactly the wrapper's rows.
    std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const override;
    void save(std::ostream& out) const override;
    std::size_t size() const override { return count_; }
    std::size_t dim() const override { return base_->dim(); }

    // "k_factor must be >= 1".
    void set_k_factor(std::size_t k_factor);
    std::size_t k_factor() const { return k_factor_; }
    Index& base() { return *base_; }
    const Index& base() const { return *base_; }

    // Reads the kind-3 body (with its nested base file) after the file header.
    static std::unique_ptr<RefineIndex> load_body(std::istream& in);

private:
    RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor, std::size_t count,
                std::vector<float> vectors);

    std::unique_ptr<Index> owned_base_;
    Index* base_;
    std::size_t k_factor_;
    std::size_t count_;
    std::vector<float> vectors_;
};

}  // namespace tessel
