// Re-ranking wrapper: asks its base for k * k_factor candidates and re-scores
// them exactly against its own full-precision copy of every vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "tessel/index.hpp"

namespace tessel {

namespace detail {
class IdMap;
}

class RefineIndex : public Index {
public:
    // Borrows base, which must stay alive and be empty; a RefineIndex base is
    // refused ("RefineIndex base must be Flat or IVF").
    RefineIndex(Index& base, std::size_t k_factor);
    // Takes over the base it owns (a loaded wrapper's) or keeps borrowing
    // the one it borrows; the source must only be destroyed afterwards.
    RefineIndex(RefineIndex&& other) noexcept;
    ~RefineIndex() override;

    // A failed add leaves wrapper and base as they were. The base always
    // assigns its own ids, one per wrapper row; the wrapper reports them, or
    // the caller's ids it carries itself.
    void add(std::span<const float> vector) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    // query, save and every change throw std::logic_error "base index was
    // changed outside the RefineIndex" when the base was changed other than
    // through the wrapper (its size or its change count differs).
    std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const override;
    void save(std::ostream& out) const override;
    std::size_t size() const override { return count_; }
    std::size_t dim() const override { return base_->dim(); }

    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    // Removes from the base and from the wrapper's own copy.
    std::size_t remove(const IdSet& ids) override;
    // The base's candidates fetched under the same filter, then re-ranked.
    std::vector<Neighbor> query_allowed(std::span<const float> x, std::size_t k,
                                        const IdSet& allowed) const override;
    std::vector<std::vector<Neighbor>> query_batch_allowed(std::span<const float> queries,
                                                           std::size_t n, std::size_t k,
                                                           const IdSet& allowed) const override;
    // From the wrapper's own exact copy.
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    IdMode id_mode() const override;
    // The base's: candidates are re-scored by its metric's exact distance.
    Metric metric() const override { return base_->metric(); }
    std::uint64_t changes() const override { return changes_; }

    // "k_factor must be >= 1".
    void set_k_factor(std::size_t k_factor);
    std::size_t k_factor() const { return k_factor_; }
    Index& base() { return *base_; }
    const Index& base() const { return *base_; }

    // Reads the kind-3 body (with its nested base file) after the file header.
    static std::unique_ptr<RefineIndex> load_body(std::istream& in);
    // The same for a header of the given format version.
    static std::unique_ptr<RefineIndex> load_body(std::istream& in, std::uint32_t version);

private:
    RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor, std::size_t count,
                std::vector<float> vectors);

    void check_in_step() const;
    void after_change();
    void add_rows(std::span<const float> data, std::size_t n, const std::int64_t* ids, bool single);
    // The base's ids of the allowed vectors.
    IdSet base_ids(const IdSet& allowed) const;
    // The k best of the base's candidates, re-scored exactly.
    std::vector<Neighbor> rescore(std::span<const float> x, std::size_t k,
                                  const std::vector<Neighbor>& candidates) const;
    std::size_t wanted(std::size_t k) const;

    std::unique_ptr<Index> owned_base_;
    Index* base_;
    std::size_t k_factor_;
    std::size_t count_;
    std::vector<float> vectors_;
    // Null while row i has id i (and base id i); else the wrapper's ids, the
    // sequence numbers being the base's ids.
    std::unique_ptr<detail::IdMap> ids_;
    std::uint64_t base_changes_ = 0;  // the base's change count after our last change
    std::uint64_t changes_ = 0;
};

}  // namespace tessel
