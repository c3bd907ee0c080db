// Distance kernels on data that stays in L1.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tessel/distance.hpp"

namespace {

// Times one distance kernel, fixed at compile time as a template argument, on a pair of random
// vectors filled before the timed loop. The fixed seed gives kernels run at equal length identical
// inputs, and throughput counts vector elements.
template <float (*Kernel)(const float*, const float*, std::size_t)>
void BM_Kernel(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = dist(gen);
        b[i] = dist(gen);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel(a.data(), b.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// At 960 floats both inputs together take 7,680 bytes.
BENCHMARK(BM_Kernel<tessel::l2_distance_scalar>)->Name("l2_distance_scalar")->Arg(16)->Arg(128)->Arg(960);
BENCHMARK(BM_Kernel<tessel::l2_distance_avx2>)->Name("l2_distance_avx2")->Arg(16)->Arg(128)->Arg(960);
BENCHMARK(BM_Kernel<tessel::cosine_distance_avx2>)->Name("cosine_distance_avx2")->Arg(128);

}  // namespace
