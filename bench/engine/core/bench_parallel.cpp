#include "core/parallel.h"
#include <benchmark/benchmark.h>

// Cost of one job dispatch through the pool, the floor under every batched render.
static void BM_PoolDispatch(benchmark::State& state)
{
    int sum = 0;
    const tervik::ParallelPool::Job job = [&](int j, int) { sum += j; };
    for (auto _ : state)
    {
        tervik::ParallelPool::single.run(job, 64);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PoolDispatch);
BENCHMARK_MAIN();
