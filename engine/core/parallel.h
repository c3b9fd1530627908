// Job pool: runs numbered jobs through one callback and returns when all are done.
#pragma once

#include <functional>

namespace tervik
{
// Every pool of the system has one worker: run() executes the jobs in order on
// the calling thread and never starts a thread. It keeps no state of a call, so
// any number of threads may run() on one pool at once. The worker index handed to
// jobs selects per-worker state inside the caller's own objects.
class ParallelPool
{
public:
    using Init = std::function<void(int worker)>;
    using Job = std::function<void(int job, int worker)>;

    // Calls init(0) once on this thread when init is set; the hook is kept but
    // never called by run().
    ParallelPool(int nWorkers, Init init = {}, Job hook = {});
    ~ParallelPool();
    ParallelPool(const ParallelPool&) = delete;
    ParallelPool& operator=(const ParallelPool&) = delete;

    void setNworkers(int nWorkers, const Init& init);
    int getNworkers() const noexcept { return nWorkers; }

    // Calls fn(job, 0) for job = 0 .. count-1 in order on the calling thread; a
    // count <= 0 calls nothing. An exception from a job leaves at once. Takes no
    // lock and allocates nothing.
    void run(const Job& fn, int count) const;

    // The process-wide pool; exists before main and until exit.
    static ParallelPool single;

private:
    int nWorkers = 0;
    Init init;
    Job hook;
};
} // namespace tervik
