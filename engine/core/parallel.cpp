#include "core/parallel.h"

namespace tervik
{
// Constructed ahead of every other static object, so static FFT plans and
// the like may use it during their own initialisation.
ParallelPool ParallelPool::single __attribute__((init_priority(101))) (1);

ParallelPool::ParallelPool(int n, Init initFn, Job hookFn) : init(std::move(initFn)), hook(std::move(hookFn))
{
    if (init) init(0);
    setNworkers(n, init);
}

ParallelPool::~ParallelPool()
{
    setNworkers(1, {});
}

void ParallelPool::setNworkers(int n, const Init&)
{
    // Worker 0 is the calling thread; with one worker there is nothing to start
    // or stop.
    nWorkers = n;
}

void ParallelPool::run(const Job& fn, int count) const
{
    for (int job = 0; job < count; ++job)
        fn(job, 0);
}
} // namespace tervik
