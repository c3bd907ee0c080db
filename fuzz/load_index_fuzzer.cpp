// libFuzzer target: arbitrary bytes go to load_index on a stream. A load that
// succeeds is exercised with a query, a batch query, filtered queries, a
// removal, an add and a save, and the saved image must load back into an
// index that saves the same bytes. Under
// AddressSanitizer the bytes a load holds at its peak are also bounded by a
// small multiple of the input's size, beyond a fixed allowance: a file may
// not make the loader build more than it holds. The worst multiple seen is
// printed at exit.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/index.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define LUMO_FUZZ_COUNT_ALLOCATIONS 1
#endif
#endif

namespace {

// A load may hold this many bytes per input byte, plus a fixed allowance: the
// bounded array reader takes up to 1 MiB before it learns the input is short,
// an IVF index reserves its nlist centroid slots, and small inputs pay for
// the containers' own overhead.
constexpr double kBytesPerInputByte = 16;
constexpr std::size_t kAllowance = std::size_t{3} << 19;  // 1.5 MiB

#ifdef LUMO_FUZZ_COUNT_ALLOCATIONS
// Live bytes and their peak while `counting` is set (loads run on one thread,
// but the hooks see every thread's allocations).
std::atomic<bool> counting{false};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
double worst_multiple = 0;

void on_malloc(const volatile void*, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void on_free(const volatile void* ptr) {
    if (!counting.load(std::memory_order_relaxed) || ptr == nullptr) return;
    const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(ptr));
    // Blocks from before the load may be freed during it.
    std::size_t now = live.load(std::memory_order_relaxed);
    while (!live.compare_exchange_weak(now, now > size ? now - size : 0, std::memory_order_relaxed)) {
    }
}

void report_worst_ratio() {
    std::fprintf(stderr, "load allocation: at most %.2f bytes held per input byte beyond 1.5 MiB\n",
                 worst_multiple);
}
#endif

// Loads the input as a whole image held in memory (the path of lumo.loads;
// lumo.load reads a file by the same rules), checking the peak of what the
// load holds.
std::unique_ptr<tessel::Index> load_bounded(std::span<const std::byte> in, std::size_t size) {
#ifdef LUMO_FUZZ_COUNT_ALLOCATIONS
    live = 0;
    peak = 0;
    counting = true;
    struct Stop {
        ~Stop() { counting = false; }
    } stop;
    auto index = tessel::load_index(in);
    counting = false;
    const std::size_t held = peak.load();
    const std::size_t beyond = held > kAllowance ? held - kAllowance : 0;
    const double multiple = static_cast<double>(beyond) / static_cast<double>(std::max<std::size_t>(size, 1));
    worst_multiple = std::max(worst_multiple, multiple);
    if (multiple > kBytesPerInputByte) {
        std::fprintf(stderr, "load held %zu bytes for a %zu-byte input\n", held, size);
        __builtin_trap();
    }
    return index;
#else
    (void)size;
    return tessel::load_index(in);
#endif
}

// Query floats taken from the input itself, so that NaN, infinities and
// denormals stored in the file also show up in queries.
std::vector<float> queries_from(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<float> q(count, 0.5f);
    const std::size_t usable = size / sizeof(float);
    for (std::size_t i = 0; i < count && usable > 0; ++i) {
        std::memcpy(&q[i], data + (i % usable) * sizeof(float), sizeof(float));
    }
    return q;
}

// The format version the input's header claims.
std::uint32_t version_of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t version = 0;
    if (size >= 8) std::memcpy(&version, data + 4, sizeof version);
    return version;
}

// A few ids read from the input (small ones, so that some are stored).
std::vector<std::int64_t> ids_from(const std::uint8_t* data, std::size_t size) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < size && ids.size() < 8; i += 7) ids.push_back(data[i] % 16);
    return ids;
}

std::string saved(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    if (!out) __builtin_trap();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Two workers, so that the batch path really runs queries side by side.
    tessel::set_num_threads(2);
#ifdef LUMO_FUZZ_COUNT_ALLOCATIONS
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    std::atexit(report_worst_ratio);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
    std::unique_ptr<tessel::Index> index;
    try {
        index = load_bounded(in, size);
    } catch (const std::runtime_error&) {
        // Truncated or corrupt (a stored setting refused by a constructor
        // or setter included): the documented outcome.
        return 0;
    }
    // Everything else (allocation failure, length errors, crashes) is a finding.

    const std::size_t dim = index->dim();
    // An empty index may claim any dimension without storing a float; the
    // query buffers stay within the input's own size.
    if (dim <= std::max<std::size_t>(size, 64)) {
        const std::size_t k = 1 + (size > 9 ? data[9] % 12 : 0);
        const std::vector<float> q = queries_from(data, size, 3 * dim);
        try {
            const auto one = index->query(std::span<const float>(q.data(), dim), k);
            const auto batch = index->query_batch(q, 3, k);
            if (batch.size() != 3) __builtin_trap();
            // Row 0 of the batch is the single query: same hits, same order.
            if (batch[0].size() != one.size()) __builtin_trap();
            for (std::size_t i = 0; i < one.size(); ++i) {
                if (batch[0][i].id != one[i].id) __builtin_trap();
                if (std::memcmp(&batch[0][i].distance, &one[i].distance, sizeof(float)) != 0) {
                    __builtin_trap();
                }
            }
            for (const auto& hits : batch) {
                if (hits.size() > k) __builtin_trap();
                // Ids are never negative; with the caller's ids or after
                // removals they may lie beyond the size.
                for (const auto& h : hits) {
                    if (h.id < 0) __builtin_trap();
                    if (index->id_mode() != tessel::IdMode::caller && index->changes() == 0 &&
                        !tessel::detail::form_of(static_cast<std::uint32_t>(version_of(data, size))).ids &&
                        static_cast<std::size_t>(h.id) >= index->size()) {
                        __builtin_trap();
                    }
                }
            }
            // A filter of ids taken from the input: the same hits alone and in
            // a batch, every one of them allowed.
            const tessel::IdSet allowed(ids_from(data, size));
            const auto kept = index->query_allowed(std::span<const float>(q.data(), dim), k, allowed);
            const auto kept_batch = index->query_batch_allowed(q, 3, k, allowed);
            if (kept_batch.size() != 3 || kept_batch[0].size() != kept.size()) __builtin_trap();
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (kept_batch[0][i].id != kept[i].id || !allowed.contains(kept[i].id)) __builtin_trap();
            }
        } catch (const std::logic_error& e) {
            // An untrained IVF index refuses queries; nothing else may throw.
            if (std::string(e.what()) != "train() has not be run yet") __builtin_trap();
        }
    }

    // Removing some of those ids keeps the index whole: what it saves below
    // must load back to the same bytes.
    const std::size_t before = index->size();
    const std::size_t removed = index->remove(tessel::IdSet(ids_from(data, size)));
    if (index->size() != before - removed) __builtin_trap();

    // So does one more vector: the ids a file claims must leave room for it
    // under an id the index can save.
    if (dim <= std::max<std::size_t>(size, 64)) {
        const std::vector<float> row = queries_from(data, size, dim);
        try {
            if (index->id_mode() == tessel::IdMode::caller) {
                const std::vector<std::int64_t> id{static_cast<std::int64_t>(size)};
                index->add_with_ids(row, 1, id);
            } else {
                index->add(row);
            }
            if (index->size() != before - removed + 1) __builtin_trap();
        } catch (const std::logic_error& e) {
            // An untrained IVF index takes no vectors, and a full one no more
            // (a length error).
            const std::string what = e.what();
            if (what != "train() has not be run yet" &&
                what != "IVFIndex cannot hold more than 4294967295 vectors") {
                __builtin_trap();
            }
        }
    }

    // Save, load the image back and save again: the two images are
    // identical, and the image written into memory is the same bytes.
    const std::string image = saved(*index);
    std::istringstream again(image);
    const auto reloaded = tessel::load_index(again);
    if (again.peek() != std::char_traits<char>::eof()) __builtin_trap();
    if (saved(*reloaded) != image) __builtin_trap();
    std::vector<std::byte> in_memory(tessel::saved_size(*reloaded));
    tessel::save_to(*reloaded, in_memory);
    if (in_memory.size() != image.size() || std::memcmp(in_memory.data(), image.data(), image.size()) != 0) {
        __builtin_trap();
    }
    return 0;
}
