/*
 * Tests ParallelPool with one worker. The shared ParallelPool::single runs jobs 0 to count-1 in
 * order, all on worker 0. A pool built with one worker calls its init function once while it is
 * being constructed and never calls its hook. A job that throws ends run at once, and the
 * exception reaches the caller.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using tervik::ParallelPool;

TEST(ParallelPool, RunsJobsInOrderOnWorkerZero)
{
    // -3 and 0 check that a count of zero or less runs no job at all, and 7 checks the order over
    // several jobs.
    for (int count : {-3, 0, 1, 7})
    {
        std::vector<int> jobs;
        ParallelPool::single.run(
            [&](int job, int worker)
            {
                EXPECT_EQ(worker, 0);
                jobs.push_back(job);
            },
            count);
        // A negative count is expected to give an empty job list, not an error.
        ASSERT_EQ(static_cast<int>(jobs.size()), count < 0 ? 0 : count);
        for (int i = 0; i < static_cast<int>(jobs.size()); ++i)
            EXPECT_EQ(jobs[i], i);
    }
    EXPECT_EQ(ParallelPool::single.getNworkers(), 1);
}

TEST(ParallelPool, InitCalledOnceHookNever)
{
    int initCalls = 0, hookCalls = 0;
    {
        ParallelPool pool(
            1,
            [&](int worker)
            {
                EXPECT_EQ(worker, 0);
                ++initCalls;
            },
            [&](int, int) { ++hookCalls; });
        EXPECT_EQ(initCalls, 1);
        pool.run([](int, int) {}, 5);
        EXPECT_EQ(pool.getNworkers(), 1);
    }
    // Running jobs and destroying the pool do not call init again.
    EXPECT_EQ(initCalls, 1);
    // With a single worker, every job runs through the job function alone, so the hook stays at
    // zero calls.
    EXPECT_EQ(hookCalls, 0);
}

TEST(ParallelPool, ExceptionStopsLaterJobs)
{
    std::vector<int> done;
    EXPECT_THROW(ParallelPool::single.run(
                     [&](int job, int)
                     {
                         if (job == 2) throw std::runtime_error("job failed");
                         done.push_back(job);
                     },
                     5),
                 std::runtime_error);
    // Job 2 throws before it records itself, and jobs 3 and 4 never run.
    EXPECT_EQ(done, (std::vector<int>{0, 1}));
    // A default-constructed std::function is called as it is, so run lets std::bad_function_call
    // reach the caller.
    EXPECT_THROW(ParallelPool::single.run({}, 1), std::bad_function_call);
}
