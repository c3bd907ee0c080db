// The flat index against the machine's limits: a single query on 1,000,000 x 128
// beside the rate at which one core can merely read the same bytes, and a batch
// of queries, which is bound by arithmetic rather than by memory.
//
//   build/dev/tessel_bench --benchmark_filter='stream_read|flat_single_1m|flat_batch'
//
// flat_single_1m's time per query divided by stream_read's time per pass is the
// ratio to the streaming-read limit (both report bytes per second).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_data.hpp"
#include "simd.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/parallel.hpp"

namespace {

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;

std::vector<float> uniform_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> rows(n * dim);
    for (auto& x : rows) x = uniform(gen);
    return rows;
}

// One index of 1,000,000 x 128 (512 MB) shared by the read and the scan
// benchmarks, so both walk the very same pages.
const tessel::FlatIndex& big_index() {
    static const auto index = [] {
        const std::size_t n = 1000000;
        auto built = std::make_unique<tessel::FlatIndex>(kDim, n);
        const auto chunk = uniform_rows(10000, kDim, 1);
        for (std::size_t i = 0; i < n; i += 10000) built->add_batch(chunk, 10000);
        return built;
    }();
    return *index;
}

// The streaming-read limit of one core: every byte loaded once, in order,
// into eight independent vector sums (no arithmetic chain limits it).
void BM_StreamRead(benchmark::State& state) {
    const auto& data = big_index().data();
    const float* p = data.data();
    const std::size_t floats = data.size();
    for (auto _ : state) {
#ifdef TESSEL_AVX2
        __m256 s[8];
        for (auto& v : s) v = _mm256_setzero_ps();
        for (std::size_t i = 0; i + 64 <= floats; i += 64) {
            for (int j = 0; j < 8; ++j) s[j] = _mm256_add_ps(s[j], _mm256_loadu_ps(p + i + 8 * j));
        }
        for (int j = 1; j < 8; ++j) s[0] = _mm256_add_ps(s[0], s[j]);
        benchmark::DoNotOptimize(s[0]);
#else
        float s[8] = {};
        for (std::size_t i = 0; i + 8 <= floats; i += 8) {
            for (int j = 0; j < 8; ++j) s[j] += p[i + j];
        }
        benchmark::DoNotOptimize(s);
#endif
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(floats * sizeof(float)));
}
BENCHMARK(BM_StreamRead)->Name("stream_read/512MB")->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)->Repetitions(5);

void BM_FlatSingle1M(benchmark::State& state) {
    const auto& index = big_index();
    const auto queries = uniform_rows(64, kDim, 2);
    std::size_t q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.query(std::span(queries.data() + q * kDim, kDim), kK));
        q = (q + 1) % 64;
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(index.data().size() * sizeof(float)));
}
BENCHMARK(BM_FlatSingle1M)->Name("flat_single_1m/128")->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)->Repetitions(5);

// A batch of 1,000 queries on 100,000 x 128 rows, k = 10: uniform rows (range
// 0) or clustered ones (range 1: 100 centres, spreads from 0.3 to 0.7, like the
// report's mixture), on range 2 threads. Items are query-row pairs.
void BM_FlatBatch(benchmark::State& state) {
    const std::size_t n = 100000, nq = 1000;
    const bool clustered = state.range(0) == 1;
    const auto rows = [&](std::size_t count, std::uint32_t seed) {
        return clustered ? bench::clustered_rows(count, kDim, seed, 100, 0.3f, 0.7f)
                         : uniform_rows(count, kDim, seed);
    };
    const auto data = rows(n, 3);
    const auto queries = rows(nq, 4);
    tessel::FlatIndex index(kDim, n);
    index.add_batch(data, n);
    const std::size_t saved = tessel::num_threads();
    tessel::set_num_threads(static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(index.query_batch(queries, nq, kK));
    tessel::set_num_threads(saved);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n * nq));
    state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations() * nq),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatBatch)->Name("flat_batch/100000x128")->ArgNames({"clustered", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
