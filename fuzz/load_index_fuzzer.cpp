// libFuzzer target: arbitrary bytes go to load_index on a stream. A load that
// succeeds is exercised with a query, a batch query and a save, and the saved
// image must load back into an index that saves the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/index.hpp"
#include "tessel/io.hpp"
#include "tessel/parallel.hpp"

namespace {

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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<tessel::Index> index;
    try {
        index = tessel::load_index(in);
    } catch (const std::runtime_error&) {
        return 0;  // truncated or corrupt: the documented outcome
    } catch (const std::invalid_argument&) {
        return 0;  // a stored setting refused by a constructor or setter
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
                for (const auto& h : hits) {
                    if (h.id < 0 || static_cast<std::size_t>(h.id) >= index->size()) __builtin_trap();
                }
            }
        } catch (const std::logic_error& e) {
            // An untrained IVF index refuses queries; nothing else may throw.
            if (std::string(e.what()) != "train() has not be run yet") __builtin_trap();
        }
    }

    // Save, load the image back and save again: the two images are identical.
    const std::string image = saved(*index);
    std::istringstream again(image);
    const auto reloaded = tessel::load_index(again);
    if (again.peek() != std::char_traits<char>::eof()) __builtin_trap();
    if (saved(*reloaded) != image) __builtin_trap();
    return 0;
}
