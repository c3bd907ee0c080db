// The IVF file body: IVFIndex::save and IVFIndex::load_body.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ivf_lists.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"

namespace tessel {

namespace {

[[noreturn]] void throw_bad_shape() {
    throw std::runtime_error("corrupt file: invalid IVFIndex shape");
}

constexpr std::uint64_t kMaxVectors = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void IVFIndex::save(std::ostream& out) const {
    // Version 1 while the ids are exactly 0 .. size - 1, as the assigned ids
    // of an index without removals are, and the metric is L2; else the ids
    // follow the codebook and the metric opens the body.
    const detail::FileForm form{id_mode_ == IdMode::caller || next_id_ != size_,
                                metric_ != Metric::L2};
    detail::write_header(out, detail::kKindIVF, detail::version_of(form));
    if (form.metric) detail::write_metric(out, metric_);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, nlist_);
    // An nprobe above nlist probes every list, exactly as nlist does; stored
    // as nlist, the file stays within what the loader accepts.
    detail::write_pod<std::uint64_t>(out, std::min(nprobe_, nlist_));
    detail::write_pod<std::uint64_t>(out, size_);
    detail::write_pod<std::uint8_t>(out, trained_ ? 1 : 0);
    detail::write_pod<std::uint8_t>(
        out, static_cast<std::uint8_t>(static_cast<std::uint32_t>(pq_distance_) & 0xFFu));
    detail::write_vec(out, centroids_);
    detail::write_pod<std::uint8_t>(out, pq_ ? 1 : 0);
    if (pq_) pq_->save(out);

    if (form.ids) {
        detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(id_mode_));
        detail::write_pod<std::uint64_t>(out, next_id_);
    }

    // Every cluster's ids and payload, an untrained index's lists empty.
    static const InvertedList kEmpty;
    detail::with_lists(*this, [&](const auto& lists) {
        for (std::size_t c = 0; c < nlist_; ++c) {
            const InvertedList& list = c < lists_.size() ? lists_[c] : kEmpty;
            if (id_mode_ == IdMode::caller) {
                detail::write_vec(out, list.labels);
            } else {
                detail::write_vec(out, list.ids);
            }
            lists.write(out, list);
        }
    });
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in) {
    return load_body(in, detail::kFormatVersion);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in, std::uint32_t version) {
    using detail::read_pod;
    using detail::read_vec;

    const detail::FileForm form = detail::form_of(version);
    const Metric metric = form.metric ? detail::read_metric(in) : Metric::L2;
    const auto dim = read_pod<std::uint64_t>(in);
    const auto nlist = read_pod<std::uint64_t>(in);
    const auto nprobe = read_pod<std::uint64_t>(in);
    const auto size = read_pod<std::uint64_t>(in);
    const auto trained = read_pod<std::uint8_t>(in);
    const auto pq_distance = read_pod<std::uint8_t>(in);

    if (dim == 0 || size > kMaxVectors || trained > 1) throw_bad_shape();
    // The constructor judges nlist first; for an nlist it accepts, a shape
    // whose centroid count does not fit in 64 bits is a corrupt file rather
    // than a failed reservation.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (nlist >= 100 && nlist <= 65535 && (dim > kMax / nlist || dim * nlist == kMax)) {
        throw_bad_shape();
    }
    // Built with dimension 1 and given its real one afterwards: the
    // constructor would reserve dim * nlist floats on the word of a file that
    // may hold none of them. The centroids read below are bounded by the
    // bytes actually present.
    auto index = std::make_unique<IVFIndex>(1, nlist, 1, metric);
    index->dim_ = dim;
    index->set_nprobe(nprobe);

    const std::size_t centroid_floats = dim * nlist;
    index->centroids_ = read_vec<float>(in, centroid_floats);
    const std::size_t centroid_count = index->centroids_.size();

    if (pq_distance > 1) throw_bad_shape();
    if (trained == 0 && size != 0) throw_bad_shape();
    if (trained == 1 && centroid_count != centroid_floats) throw_bad_shape();
    if (trained == 0 && centroid_count != 0) throw_bad_shape();

    if (read_pod<std::uint8_t>(in) != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::load(in));
        if (index->pq_->dim() != dim) throw_bad_shape();
    }

    // Version 1: ids 0 .. size - 1, assigned. With the ids extension: the id
    // mode and the next id to assign; the lists then hold assigned ids below
    // it, or the caller's.
    IdMode mode = size > 0 ? IdMode::assigned : IdMode::unset;
    std::uint64_t next_id = size;
    if (form.ids) {
        const auto stored = read_pod<std::uint8_t>(in);
        // An untrained index has never held a vector, so it has no id mode.
        if ((stored != static_cast<std::uint8_t>(IdMode::assigned) &&
             stored != static_cast<std::uint8_t>(IdMode::caller)) ||
            trained == 0) {
            throw std::runtime_error("corrupt file: invalid id mode");
        }
        mode = static_cast<IdMode>(stored);
        next_id = read_pod<std::uint64_t>(in);
        // Assigned ids lie below the next one, which the first add moved past
        // 0; the caller's leave it at 0.
        if (mode == IdMode::assigned ? next_id == 0 || next_id < size || next_id > kMaxVectors
                                     : next_id != 0) {
            throw std::runtime_error("corrupt file: invalid id count");
        }
    }
    const bool caller = mode == IdMode::caller;

    // One list per cluster, grown as the lists are read, so that memory
    // follows the bytes present.
    std::size_t total = 0;
    detail::with_lists(*index, [&](const auto& lists) {
        for (std::size_t c = 0; c < nlist; ++c) {
            InvertedList list;
            if (caller) {
                list.labels = read_vec<std::int64_t>(in, size);
            } else {
                list.ids = read_vec<std::uint32_t>(in, size);
            }
            lists.read(in, list);
            for (const std::uint32_t id : list.ids) {
                if (id >= next_id) throw std::runtime_error("corrupt file: IVF id out of range");
            }
            for (const std::int64_t id : list.labels) {
                if (id < 0) throw std::runtime_error("corrupt file: negative id");
            }
            total += list.size();
            index->lists_.push_back(std::move(list));
        }
    });
    if (total != size) throw_bad_shape();

    // Assigned ids occur once each. With every id in range and exactly size
    // of them in a version 1 file, none repeating is the same; the bit set is
    // only as large as the ids already read. A version 2 file's ids are
    // sorted instead, as next_id may be far beyond them.
    if (!caller) {
        std::vector<std::uint32_t> all;
        std::vector<bool> seen;
        if (next_id == size) {
            seen.assign(size, false);
        } else {
            all.reserve(size);
        }
        for (const InvertedList& list : index->lists_) {
            for (const std::uint32_t id : list.ids) {
                if (next_id != size) {
                    all.push_back(id);
                } else if (seen[id]) {
                    throw std::runtime_error("corrupt file: IVF duplicate id");
                } else {
                    seen[id] = true;
                }
            }
        }
        std::sort(all.begin(), all.end());
        if (std::adjacent_find(all.begin(), all.end()) != all.end()) {
            throw std::runtime_error("corrupt file: IVF duplicate id");
        }
    }
    // An untrained index holds no lists.
    if (trained == 0) index->lists_.clear();

    index->id_mode_ = mode;
    index->next_id_ = next_id;
    index->size_ = static_cast<std::uint32_t>(total);
    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    return index;
}

}  // namespace tessel
