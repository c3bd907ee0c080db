// k-means and PQ training at full size, with the time spent inside
// cblas_sgemm measured by wrapping it.
//
//   build/dev/tessel_bench --benchmark_filter='KMeans|PQTrain'
//
// "blas" is the OpenBLAS thread count (openblas_set_num_threads), "threads"
// the module's worker setting. sgemm_share is the wall time inside
// cblas_sgemm over the wall time of the call (with several module threads it
// sums the callers' time and can exceed 1). On a shared machine wall time
// includes waiting for a core, so sgemm_cpu_share divides the callers' CPU
// time inside cblas_sgemm by the process CPU time; it counts only the calling
// threads, so it is exact with blas:1 and too low with BLAS threads of its own.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <openblas-pthread/cblas.h>

#include "bench_data.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"
#include "tessel/pq_codebook.hpp"

namespace {

std::atomic<std::int64_t> g_sgemm_ns{0};
std::atomic<std::int64_t> g_sgemm_cpu_ns{0};
std::atomic<std::int64_t> g_sgemm_calls{0};

std::int64_t cpu_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using SgemmFn = void (*)(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, blasint, blasint, blasint,
                         float, const float*, blasint, const float*, blasint, float, float*,
                         blasint);

SgemmFn real_sgemm() {
    static const auto fn = reinterpret_cast<SgemmFn>(dlsym(RTLD_NEXT, "cblas_sgemm"));
    return fn;
}

}  // namespace

// The library's calls bind to this definition in the benchmark binary; it
// times the call and forwards it to OpenBLAS.
extern "C" void cblas_sgemm(OPENBLAS_CONST enum CBLAS_ORDER order,
                            OPENBLAS_CONST enum CBLAS_TRANSPOSE trans_a,
                            OPENBLAS_CONST enum CBLAS_TRANSPOSE trans_b, OPENBLAS_CONST blasint m,
                            OPENBLAS_CONST blasint n, OPENBLAS_CONST blasint k,
                            OPENBLAS_CONST float alpha, OPENBLAS_CONST float* a,
                            OPENBLAS_CONST blasint lda, OPENBLAS_CONST float* b,
                            OPENBLAS_CONST blasint ldb, OPENBLAS_CONST float beta, float* c,
                            OPENBLAS_CONST blasint ldc) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cpu_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    real_sgemm()(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    g_sgemm_cpu_ns.fetch_add(cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    g_sgemm_ns.fetch_add(ns, std::memory_order_relaxed);
    g_sgemm_calls.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 128;

const std::vector<float>& dataset() {
    static const std::vector<float> data = [] {
        std::mt19937 gen(2024);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> v(kRows * kDim);
        for (auto& x : v) x = dist(gen);
        return v;
    }();
    return data;
}

// Runs body once per iteration and reports the sgemm share of its wall time.
template <class Body>
void timed(benchmark::State& state, Body&& body) {
    std::int64_t total_ns = 0, total_cpu_ns = 0, sgemm_ns = 0, sgemm_cpu_ns = 0, calls = 0;
    for (auto _ : state) {
        g_sgemm_ns = 0;
        g_sgemm_cpu_ns = 0;
        g_sgemm_calls = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t cpu_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        body();
        total_cpu_ns += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
        total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        sgemm_ns += g_sgemm_ns;
        sgemm_cpu_ns += g_sgemm_cpu_ns;
        calls += g_sgemm_calls;
    }
    state.counters["sgemm_share"] = static_cast<double>(sgemm_ns) / static_cast<double>(total_ns);
    state.counters["sgemm_cpu_share"] =
        static_cast<double>(sgemm_cpu_ns) / static_cast<double>(total_cpu_ns);
    state.counters["sgemm_s"] = benchmark::Counter(static_cast<double>(sgemm_ns) * 1e-9,
                                                   benchmark::Counter::kAvgIterations);
    state.counters["sgemm_calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    state.SetLabel(openblas_get_corename());
}

// kmeans on the calling thread alone: only BLAS threads matter.
void BM_KMeans(benchmark::State& state) {
    const auto& data = dataset();
    const int blas_default = openblas_get_num_threads();
    openblas_set_num_threads(static_cast<int>(state.range(0)));
    timed(state, [&] {
        auto result = tessel::detail::kmeans(data.data(), kRows, kDim, kDim, 1024, 10, 1u);
        benchmark::DoNotOptimize(result.centroids.data());
    });
    openblas_set_num_threads(blas_default);
}

// kmeans with its blocks of rows on the module's workers, as IVF training
// runs it; BLAS stays on each worker while there are several.
void BM_KMeansOnWorkers(benchmark::State& state) {
    const auto& data = dataset();
    tessel::set_num_threads(static_cast<std::size_t>(state.range(0)));
    timed(state, [&] {
        auto result = tessel::detail::kmeans(data.data(), kRows, kDim, kDim, 1024, 10, 1u,
                                             tessel::detail::Workers::shared);
        benchmark::DoNotOptimize(result.centroids.data());
    });
    tessel::set_num_threads(0);
}

void BM_PQTrain(benchmark::State& state) {
    const auto& data = dataset();
    const int blas_default = openblas_get_num_threads();
    tessel::set_num_threads(static_cast<std::size_t>(state.range(0)));
    openblas_set_num_threads(static_cast<int>(state.range(1)));
    timed(state, [&] {
        tessel::PQCodebook pq(kDim, 16, 256);
        pq.train(data, kRows, 25, 1u);
        benchmark::DoNotOptimize(pq.centroids().data());
    });
    tessel::set_num_threads(0);
    openblas_set_num_threads(blas_default);
}

BENCHMARK(BM_KMeans)->ArgName("blas")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_KMeansOnWorkers)->ArgName("threads")->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PQTrain)
    ->ArgNames({"threads", "blas"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// How often the assignment's kernel rescores, on the repository's real
// data with the report's settings (MNIST by L2, nlist 379; the embeddings by
// inner product, nlist 693; 25 iterations), and a PQ subspace's k-means
// (256 centroids over 8 components from the middle of each row):
// rescored_share is the share of assigned rows for which some centroid's
// product could not be told from the best one's.
//
//   build/dev/tessel_bench --benchmark_filter=Rescored
void BM_KMeansRescored(benchmark::State& state) {
    const bool embeddings = state.range(0) == 1;
    const std::size_t pq_dim = static_cast<std::size_t>(state.range(1));
    std::size_t rows = 0, cols = 0;
    auto data = bench::load_npy(embeddings ? LUMO_DATA_DIR "/debian-minilm384_base.npy"
                                           : LUMO_DATA_DIR "/mnist784.npy",
                                rows, cols);
    if (!embeddings) rows = 9000;
    const std::size_t k = pq_dim != 0 ? 256 : embeddings ? 693 : 379;
    tessel::set_num_threads(1);
    const auto before = tessel::detail::assignment_counts();
    timed(state, [&] {
        auto result = pq_dim == 0 ? tessel::detail::kmeans(data.data(), rows, cols, cols, k, 25, 1u,
                                                           tessel::detail::Workers::caller, embeddings)
                                  : tessel::detail::kmeans(data.data() + cols / 2, rows, cols, pq_dim, k, 25, 1u);
        benchmark::DoNotOptimize(result.centroids.data());
    });
    const auto after = tessel::detail::assignment_counts();
    state.counters["rescored_share"] = static_cast<double>(after.rescored_rows - before.rescored_rows) /
                                       static_cast<double>(after.rows - before.rows);
    tessel::set_num_threads(0);
}
BENCHMARK(BM_KMeansRescored)
    ->ArgNames({"embeddings", "pq_dim"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

// The tables of a group of eight query rows: L2 (ADC) against inner-product
// tables, as the IVF scans build them per probed list.
//
//   build/dev/tessel_bench --benchmark_filter=PQTables
void BM_PQTables(benchmark::State& state) {
    const bool ip = state.range(0) == 1;
    const std::size_t dim = static_cast<std::size_t>(state.range(1)), m = 16, k = 256, rows = 8;
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    std::vector<float> train(4096 * dim);
    for (float& v : train) v = normal(gen);
    tessel::PQCodebook pq(dim, m, k);
    pq.train(train, 4096, 2, 1u);
    std::vector<float> queries(train.begin(), train.begin() + static_cast<std::ptrdiff_t>(rows * dim));
    std::vector<float> tables(rows * m * k);
    for (auto _ : state) {
        if (ip) {
            pq.compute_ip_tables(queries, rows, tables);
        } else {
            pq.compute_adc_tables(queries, rows, tables);
        }
        benchmark::DoNotOptimize(tables.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_PQTables)->ArgNames({"ip", "dim"})->Args({0, 784})->Args({1, 784})->Args({0, 384})->Args({1, 384});

}  // namespace
