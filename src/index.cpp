/*
 * Builds the IdSet, scans id arrays against it, and supplies the default behaviour of Index. A set
 * keeps its ids three ways: sorted, as bits of a filter, and in an open-addressing table. A scan
 * asks the filter first and lets the table decide, so the vector code must compute the same
 * hashes, under the same key, as the constructor did. The batch defaults run the single-query
 * methods in parallel.
 */
#include "tessel/index.hpp"

#include <algorithm>
#include <bit>
#include <random>
#include <stdexcept>

#include "simd.hpp"
#include "tessel/parallel.hpp"

namespace tessel {

namespace detail {

std::uint64_t id_hash_key() {
    // A static local is initialized once even when threads race here, and its value then holds for
    // the whole process, so hashes made at different times agree.
    static const std::uint64_t key = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return key;
}

}  // namespace detail

IdSet::IdSet(std::span<const std::int64_t> ids) {
    sorted_.reserve(ids.size());
    for (const std::int64_t id : ids) {
        // Negative ids are dropped because -1 marks an empty slot in table_.
        if (id >= 0) sorted_.push_back(id);
    }
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    if (sorted_.empty()) return;
    key_ = detail::id_hash_key();
    const auto log2_at_least = [](std::size_t n) {
        // The smallest e with 2^e >= n: 100 gives bit_width(99) = 7, so 128. Raising n to 2 keeps
        // e at 1 or more, so the table's shift of 64 - e stays below 64.
        return static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 2) - 1));
    };
    // At least 64 filter bits per id until the cap of 2^26 bits (8 MiB), which is passed beyond
    // 2^20 ids. 100 ids ask for 6400 bits and get 8192, in 128 words.
    const unsigned bits_log = std::clamp(log2_at_least(sorted_.size() * 64), 6u, 26u);
    bit_shift_ = 32 - bits_log;
    bits_.assign((std::size_t{1} << bits_log) / 64, 0);
    const unsigned table_log = log2_at_least(sorted_.size() * 2);
    table_shift_ = 64 - table_log;
    table_mask_ = (std::size_t{1} << table_log) - 1;
    table_.assign(table_mask_ + 1, -1);
    for (const std::int64_t id : sorted_) {
        const std::uint32_t b = detail::filter_hash(static_cast<std::uint64_t>(id), key_) >> bit_shift_;
        bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
        // Linear probing: a taken slot sends the id to the next one, wrapping at the end. The
        // search ends because the table is at most half full.
        std::size_t slot = detail::mix_id(static_cast<std::uint64_t>(id), key_) >> table_shift_;
        while (table_[slot] >= 0) slot = (slot + 1) & table_mask_;
        table_[slot] = id;
    }
}

#ifdef TESSEL_AVX2
namespace {

// The low 64 bits of a * c in each lane: AVX2 multiplies 32 by 32 bits only,
// so a_lo c_lo + ((a_hi c_lo + a_lo c_hi) << 32).
inline __m256i mul64(__m256i a, __m256i c_lo, __m256i c_hi) {
    // a_hi c_hi is left out, as it would be shifted past bit 63. The multiply reads just the low
    // half of each lane, so a needs no masking.
    const __m256i low = _mm256_mul_epu32(a, c_lo);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c_lo),
                                           _mm256_mul_epu32(a, c_hi));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// mix_id of four ids.
inline __m256i mix_ids(__m256i id, __m256i key) {
    // The result must match mix_id bit for bit: the constructor placed the ids by mix_id, and a
    // differing hash would start the probe at the wrong slot.
    const __m256i m1_lo = _mm256_set1_epi64x(0x1CE4E5B9), m1_hi = _mm256_set1_epi64x(0xBF58476D);
    const __m256i m2_lo = _mm256_set1_epi64x(0x133111EB), m2_hi = _mm256_set1_epi64x(0x94D049BB);
    __m256i z = _mm256_xor_si256(id, key);
    z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), m1_lo, m1_hi);
    z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), m2_lo, m2_hi);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// filter_hash of four ids, in the high 32 bits of each lane. The sum and
// the xor-shift work on 32-bit halves, whose upper ones the multiply ignores.
inline __m256i filter_hashes(__m256i id, __m256i key) {
    const __m256i z = _mm256_xor_si256(id, key);
    __m256i t = _mm256_add_epi32(z, _mm256_mul_epu32(_mm256_srli_epi64(z, 32), _mm256_set1_epi64x(0x85EBCA77)));
    t = _mm256_xor_si256(t, _mm256_srli_epi32(t, 16));
    return _mm256_slli_epi64(_mm256_mul_epu32(t, _mm256_set1_epi64x(0x9E3779B1)), 32);
}

}  // namespace
#endif

std::vector<std::size_t> IdSet::positions_in(const std::int64_t* ids, std::size_t n) const {
    return find_positions(ids, n);
}

std::vector<std::size_t> IdSet::positions_in(const std::uint32_t* ids, std::size_t n) const {
    return find_positions(ids, n);
}

template <class Id>
std::vector<std::size_t> IdSet::find_positions(const Id* ids, std::size_t n) const {
    std::vector<std::size_t> found;
    // An empty set has no filter words, so the gather below must not run.
    if (sorted_.empty()) return found;
    std::size_t i = 0;
#ifdef TESSEL_AVX2
    // Four ids at a time: the filter's hash, the bit of each and a mask of
    // those whose bit is set; only groups with one are looked up in the table.
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(key_));
    // The hash sits in the upper half of its lane, so shifting by 32 more than the constructor
    // does yields the same bit number.
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(bit_shift_ + 32));
    const __m256i low6 = _mm256_set1_epi64x(63);
    const __m256i one = _mm256_set1_epi64x(1);
    const auto* words = reinterpret_cast<const long long*>(bits_.data());
    for (; i + 4 <= n; i += 4) {
        __m256i id;
        if constexpr (sizeof(Id) == 8) {
            id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
        } else {
            // Widened without sign, so ids from 2^31 up stay positive.
            id = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + i)));
        }
        const __m256i b = _mm256_srl_epi64(filter_hashes(id, key), shift);
        const __m256i word = _mm256_i64gather_epi64(words, _mm256_srli_epi64(b, 6), 8);
        const __m256i bit = _mm256_and_si256(_mm256_srlv_epi64(word, _mm256_and_si256(b, low6)), one);
        // One mask bit per lane: hits in lanes 1 and 3 give 0b1010. A set bit may come from
        // another id, but a clear one proves the id absent.
        auto maybe = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(bit, one))));
        if (maybe == 0) continue;
        // The table's hashes of all four at once, so that each probe's load
        // waits for no multiply.
        alignas(32) std::uint64_t hashes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(hashes), mix_ids(id, key));
        for (; maybe != 0; maybe &= maybe - 1) {
            const auto lane = static_cast<std::size_t>(std::countr_zero(maybe));
            const auto held = static_cast<std::int64_t>(ids[i + lane]);
            // A negative id can land on a set filter bit by chance, and -1 is the empty-slot mark,
            // so negatives are turned away before the table.
            if (held >= 0 && in_table(held, hashes[lane])) found.push_back(i + lane);
        }
    }
#endif
    // Takes the up to three ids left after the groups of four, or all of them without AVX2.
    // Positions stay ascending either way.
    for (; i < n; ++i) {
        if (contains(static_cast<std::int64_t>(ids[i]))) found.push_back(i);
    }
    return found;
}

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
    // Sized up front, so parallel items fill separate slots and the vector never moves under them.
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

void Index::add_batch(std::span<const float> data, std::size_t n) {
    const std::size_t d = dim();
    // An exception from add ends the loop at that row, with the rows before it already added.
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
