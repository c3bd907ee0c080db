/*
 * Builds the id set used to filter stored rows and supplies the base class's default operations.
 * The set keeps its ids three ways: sorted, as a bitmap indexed by hash, and in an open-addressed
 * table using the same hash. A scan can thus discard most non-members on one bit and confirm the
 * rest exactly. The id operations and reconstruct refuse by default, while the batch forms are
 * built on the single-vector calls.
 */
#include "tessel/index.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "simd.hpp"
#include "tessel/parallel.hpp"

namespace tessel {

// Negative ids are dropped, which leaves -1 free to mark an empty table slot. Duplicates collapse,
// and an empty result returns before the bitmap and table are sized.
IdSet::IdSet(std::span<const std::int64_t> ids) {
    sorted_.reserve(ids.size());
    for (const std::int64_t id : ids) {
        if (id >= 0) sorted_.push_back(id);
    }
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    if (sorted_.empty()) return;
    // The exponent of the smallest power of two not below n, and at least 1, so that the shifts
    // derived from it stay below 32.
    const auto log2_at_least = [](std::size_t n) {
        return static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 2) - 1));
    };
    // About 64 bits per id keep false hits rare: 3 ids ask for 192 bits and get 256, with a shift
    // of 24. Past 2^20 ids the bitmap stays at 2^26 bits (8 MiB) and fills up instead.
    const unsigned bits_log = std::clamp(log2_at_least(sorted_.size() * 64), 6u, 26u);
    bit_shift_ = 32 - bits_log;
    bits_.assign((std::size_t{1} << bits_log) / 64, 0);
    // Twice as many slots as ids, rounded up, so 3 ids get 8 slots. The spare slots are what ends
    // a probe.
    const unsigned table_log = std::min(log2_at_least(sorted_.size() * 2), 32u);
    table_shift_ = 32 - table_log;
    table_mask_ = (std::size_t{1} << table_log) - 1;
    table_.assign(table_mask_ + 1, -1);
    for (const std::int64_t id : sorted_) {
        const std::uint32_t h = hash(id);
        const std::uint32_t b = h >> bit_shift_;
        bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
        // The hash's top bits pick the slot; a collision moves to the next one, wrapping at the
        // end.
        std::size_t slot = h >> table_shift_;
        while (table_[slot] >= 0) slot = (slot + 1) & table_mask_;
        table_[slot] = id;
    }
}

std::vector<std::size_t> IdSet::positions_in(const std::int64_t* ids, std::size_t n) const {
    std::vector<std::size_t> found;
    // An empty set has no bitmap to read, so this must come before the gather below.
    if (sorted_.empty()) return found;
    std::size_t i = 0;
#ifdef TESSEL_AVX2
    // Four ids at a time: the hash, the bit of each and a mask of those whose
    // bit is set; only those are looked up exactly.
    const __m256i fold_low = _mm256_set1_epi64x(0xFFFFFFFF);
    // These vector steps must give the same value as hash(), or the bits tested would not be those
    // the constructor set and members would be missed.
    const __m256i golden = _mm256_set1_epi64x(0x9E3779B1);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(bit_shift_));
    const __m256i low6 = _mm256_set1_epi64x(63);
    const __m256i one = _mm256_set1_epi64x(1);
    const auto* words = reinterpret_cast<const long long*>(bits_.data());
    for (; i + 4 <= n; i += 4) {
        const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
        const __m256i folded = _mm256_xor_si256(id, _mm256_srli_epi64(id, 32));
        const __m256i h = _mm256_and_si256(_mm256_mul_epu32(folded, golden), fold_low);
        const __m256i b = _mm256_srl_epi64(h, shift);
        const __m256i word = _mm256_i64gather_epi64(words, _mm256_srli_epi64(b, 6), 8);
        const __m256i bit = _mm256_and_si256(_mm256_srlv_epi64(word, _mm256_and_si256(b, low6)), one);
        auto maybe = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(bit, one))));
        // Clearing the lowest set bit each round keeps positions ascending: mask 1010 in binary
        // yields i + 1, then i + 3.
        for (; maybe != 0; maybe &= maybe - 1) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(maybe));
            if (contains(ids[at])) found.push_back(at);
        }
    }
#endif
    // The last n % 4 ids, or all of them without AVX2.
    for (; i < n; ++i) {
        if (contains(ids[i])) found.push_back(i);
    }
    return found;
}

// Throws even for empty input, so a kind that supports ids has to override this.
void Index::add_with_ids(std::span<const float>, std::size_t, std::span<const std::int64_t>) {
    throw std::logic_error("this index does not support ids");
}

std::size_t Index::remove(const IdSet&) { throw std::logic_error("this index does not support ids"); }

std::vector<Neighbor> Index::query_allowed(std::span<const float>, std::size_t, const IdSet&) const {
    throw std::logic_error("this index does not support ids");
}

std::vector<std::vector<Neighbor>> Index::query_batch_allowed(std::span<const float> queries,
                                                              std::size_t n, std::size_t k,
                                                              const IdSet& allowed) const {
    // Sized up front so that workers fill separate slots and results keep the order of the
    // queries.
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    if (n > 0) detail::check_interrupt();
    detail::parallel_for(n, [&](std::size_t i) {
        detail::check_interrupt();
        results[i] = query_allowed(std::span<const float>(queries.data() + i * d, d), k, allowed);
    });
    return results;
}

std::vector<float> Index::reconstruct(std::span<const std::int64_t>) const {
    throw std::logic_error("this index does not support reconstruct");
}

// Rows go in one by one, so if add throws, the rows before it have already been added.
void Index::add_batch(std::span<const float> data, std::size_t n) {
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) add(std::span<const float>(data.data() + i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    if (n > 0) detail::check_interrupt();
    // Each item writes only its own slot; a failure discards the whole batch.
    detail::parallel_for(n, [&](std::size_t i) {
        detail::check_interrupt();
        results[i] = query(std::span<const float>(queries.data() + i * d, d), k);
    });
    return results;
}

}  // namespace tessel
