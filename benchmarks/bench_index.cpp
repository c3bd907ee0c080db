// The hot loops behind the indexes: a flat scan, one IVF posting-list scan (raw,
// ADC and SDC), the k-means assignment step and PQ encoding. Items per second
// counts stored vectors scanned (scans), row-centroid pairs (assignment) or
// vectors encoded.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bench_data.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"
#include "tessel/pq_codebook.hpp"

namespace {

// Each benchmark prepares its data and index before the timed loop, so only the query, assignment
// or encoding call is measured. Queries come from the same clustered mixture as the stored rows
// but with another seed, and the single-query loops step through them cyclically instead of
// repeating one. The IVF benchmarks borrow process-wide indexes that are trained once and then
// shared, so each run sets the probe count, distance mode or thread count it depends on before its
// loop.
constexpr std::size_t kDim = 128;
constexpr std::size_t kQueries = 256;
constexpr std::size_t kK = 10;

// A view into rows, not a copy: the vector must outlive it, and i must be below the row count, as
// nothing is checked here.
std::span<const float> row(const std::vector<float>& rows, std::size_t i, std::size_t dim) {
    return {rows.data() + i * dim, dim};
}

void BM_FlatScan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto dim = static_cast<std::size_t>(state.range(1));
    const auto data = bench::clustered_rows(n, dim, 1);
    const auto queries = bench::clustered_rows(kQueries, dim, 2);
    // This setup is repeated whenever the library calls the function again, for instance to settle
    // on an iteration count, but it stays outside the timing.
    tessel::FlatIndex index(dim, n);
    index.add_batch(data, n);
    std::size_t q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.query(row(queries, q, dim), kK));
        q = (q + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FlatScan)->Name("flat_scan")->Args({10000, 128})->Args({100000, 128})
    ->Args({9000, 784})->Unit(benchmark::kMicrosecond);

// 100,000 rows in the minimum of 100 lists, about 1,000 per list: with nprobe 1
// a query ranks 100 centroids and scans one list, and the scan dominates.
struct IvfFixture {
    std::vector<float> queries = bench::clustered_rows(kQueries, kDim, 4);
    tessel::IVFIndex index;
    std::vector<std::size_t> scanned;  // entries in each query's nearest list

    explicit IvfFixture(std::size_t pq_subspaces) : index(kDim, 100, 1) {
        const std::size_t n = 100000;
        const auto data = bench::clustered_rows(n, kDim, 3);
        if (pq_subspaces != 0) index.enable_pq(pq_subspaces, 256);
        // Training sees only the first 20,000 of the 100,000 rows, which are then all added.
        index.train(std::span<const float>(data.data(), 20000 * kDim), 20000, 10, 42u);
        index.add_batch(data, n);
        for (std::size_t q = 0; q < kQueries; ++q) {
            // With one probe a query scans the list of its nearest centroid, so finding that
            // centroid here tells in advance how many entries each query will touch. A null list
            // counts as zero entries.
            const auto c = tessel::detail::nearest_centroid(&queries[q * kDim],
                                                            index.centroids().data(), 100, kDim);
            const auto* list = index.list(c);
            scanned.push_back(list != nullptr ? list->ids.size() : 0);
        }
    }
};

// Any nonzero argument returns the one 16-subspace index; the value itself is not used to build
// another.
IvfFixture& ivf_fixture(std::size_t pq_subspaces) {
    // Built once per process on first use; a filtered run builds only what it needs.
    if (pq_subspaces == 0) {
        static IvfFixture raw(0);
        return raw;
    }
    static IvfFixture pq(16);
    return pq;
}

void list_scan(benchmark::State& state, std::size_t pq_subspaces, tessel::PQDistance mode) {
    auto& f = ivf_fixture(pq_subspaces);
    // The ADC and SDC benchmarks share one index, so the mode left by an earlier run must be
    // overwritten here.
    f.index.set_pq_distance(mode);
    std::size_t q = 0;
    std::int64_t items = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.index.query(row(f.queries, q, kDim), kK));
        // Lists differ in length, so the count follows the query just run. Two queries scanning
        // lists of 900 and 1,100 entries give 2,000 items and a list_len of 1,000.
        items += static_cast<std::int64_t>(f.scanned[q]);
        q = (q + 1) % kQueries;
    }
    state.SetItemsProcessed(items);
    state.counters["list_len"] =
        benchmark::Counter(static_cast<double>(items) / static_cast<double>(state.iterations()));
}

// PQ is never enabled on the raw index; the mode is passed only because list_scan requires one.
void BM_IvfRawListScan(benchmark::State& state) { list_scan(state, 0, tessel::PQDistance::ADC); }
void BM_IvfAdcListScan(benchmark::State& state) { list_scan(state, 16, tessel::PQDistance::ADC); }
void BM_IvfSdcListScan(benchmark::State& state) { list_scan(state, 16, tessel::PQDistance::SDC); }
BENCHMARK(BM_IvfRawListScan)->Name("ivf_raw_list_scan")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvfAdcListScan)->Name("ivf_adc_list_scan/pq16")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvfSdcListScan)->Name("ivf_sdc_list_scan/pq16")->Unit(benchmark::kMicrosecond);

// Whole queries at the report's scale: 100,000 rows in 1,024 lists (about 100
// per list), raw or PQ 16 x 256 (ADC). Single queries, and batches of 1,000
// on the thread setting's workers (threads:0 = all cores). Items are queries.
struct IvfSearchFixture {
    std::vector<float> queries = bench::clustered_rows(1000, kDim, 10);
    tessel::IVFIndex index;

    explicit IvfSearchFixture(std::size_t pq_subspaces) : index(kDim, 1024, 8) {
        const std::size_t n = 100000;
        const auto data = bench::clustered_rows(n, kDim, 9);
        if (pq_subspaces != 0) index.enable_pq(pq_subspaces, 256);
        index.train(std::span<const float>(data.data(), 50000 * kDim), 50000, 5, 42u);
        index.add_batch(data, n);
    }
};

IvfSearchFixture& ivf_search_fixture(std::size_t pq_subspaces) {
    if (pq_subspaces == 0) {
        static IvfSearchFixture raw(0);
        return raw;
    }
    static IvfSearchFixture pq(16);
    return pq;
}

void ivf_search(benchmark::State& state, std::size_t pq_subspaces, bool batch) {
    auto& f = ivf_search_fixture(pq_subspaces);
    // Replaces the constructor's 8 as well as whatever an earlier run left in the shared index.
    f.index.set_nprobe(static_cast<std::size_t>(state.range(0)));
    tessel::set_num_threads(static_cast<std::size_t>(state.range(1)));
    std::size_t q = 0;
    for (auto _ : state) {
        if (batch) {
            benchmark::DoNotOptimize(f.index.query_batch(f.queries, 1000, kK));
        } else {
            benchmark::DoNotOptimize(f.index.query(row(f.queries, q, kDim), kK));
            q = (q + 1) % 1000;
        }
    }
    // The worker count outlives this function, so it goes back to 0, all cores, for the benchmarks
    // that follow.
    tessel::set_num_threads(0);
    state.SetItemsProcessed(state.iterations() * (batch ? 1000 : 1));
}

void BM_IvfRawQuery(benchmark::State& state) { ivf_search(state, 0, false); }
void BM_IvfRawBatch(benchmark::State& state) { ivf_search(state, 0, true); }
void BM_IvfPqQuery(benchmark::State& state) { ivf_search(state, 16, false); }
void BM_IvfPqBatch(benchmark::State& state) { ivf_search(state, 16, true); }
BENCHMARK(BM_IvfRawQuery)->Name("ivf1024_raw_query")->ArgNames({"nprobe", "threads"})
    ->Args({8, 1})->Args({16, 1})->Unit(benchmark::kMicrosecond);
// Workers may do much of a batch, and their CPU time is not in the calling thread's, so the rate
// is taken from wall time.
BENCHMARK(BM_IvfRawBatch)->Name("ivf1024_raw_batch1000")->ArgNames({"nprobe", "threads"})
    ->Args({1, 1})->Args({8, 1})->Args({8, 0})->Args({16, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IvfPqQuery)->Name("ivf1024_pq16_query")->ArgNames({"nprobe", "threads"})
    ->Args({16, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvfPqBatch)->Name("ivf1024_pq16_batch1000")->ArgNames({"nprobe", "threads"})
    ->Args({16, 1})->Args({16, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// The k-means assignment step (BLAS product plus arg-min) of rows against k centroids.
void BM_AssignNearest(benchmark::State& state) {
    const std::size_t n = 4096;
    const auto k = static_cast<std::size_t>(state.range(0));
    const auto data = bench::clustered_rows(n, kDim, 5);
    const auto centroids = bench::clustered_rows(k, kDim, 6);
    std::vector<std::uint32_t> out(n);
    for (auto _ : state) {
        tessel::detail::assign_nearest(data.data(), n, kDim, centroids.data(), k, kDim,
                                       out.data());
        // The results are never read here, so the buffer is escaped and memory marked as touched
        // to keep the stores from being optimised away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Every row is compared with every centroid: 4,096 rows and k = 1,024 make 4,194,304 pairs per
    // iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n * k));
}
BENCHMARK(BM_AssignNearest)->Name("assign_nearest/4096_rows")->Arg(100)->Arg(1024)
    ->Unit(benchmark::kMillisecond);

// Encoding one vector: nearest of 256 centroids in every slice.
void BM_Encode(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0));
    const auto train = bench::clustered_rows(10000, kDim, 7);
    const auto vectors = bench::clustered_rows(1024, kDim, 8);
    // The 128 dimensions are cut into m slices: 8 floats each for m = 16, 4 for m = 32.
    tessel::PQCodebook codebook(kDim, m, 256);
    codebook.train(train, 10000, 10, 42u);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codebook.encode(row(vectors, i, kDim)));
        i = (i + 1) % 1024;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Name("pq_encode/dim128")->Arg(16)->Arg(32)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
