// The message-thread watchdog against a thread of the test's own that runs
// posted work: a blocking call and a long computation are reported with their
// label, short work is not, and a thread that is only starved of a CPU by
// other work on its core is not reported however long its pings wait.
#include "system/stallwatch.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using tervik::ScopedStallLabel;
using tervik::StallWatch;

namespace
{
// A thread that runs posted functions in order, like a message loop.
class Loop
{
public:
    Loop()
    {
        thread = std::thread(
            [this]
            {
                std::unique_lock lock(mutex);
                for (;;)
                {
                    wake.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (queue.empty()) return;
                    auto f = std::move(queue.front());
                    queue.pop_front();
                    lock.unlock();
                    f();
                    lock.lock();
                }
            });
    }
    ~Loop()
    {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    bool post(std::function<void()> f, bool isPing = false)
    {
        {
            const std::lock_guard lock(mutex);
            queue.push_back(std::move(f));
            if (isPing) ++pingsPosted;
        }
        wake.notify_all();
        return true;
    }
    // Posts `f`, which is given a wait for a ping queued behind it: the
    // watchdog queues its next ping only once the last one ran, and that one
    // may be queued behind `f` already.
    void postBeforePing(std::function<void(const std::function<void()>& awaitPing)> f)
    {
        {
            // The count and the queue under one lock: a ping counted after
            // `seen` is queued after `f`.
            const std::lock_guard lock(mutex);
            queue.push_back(
                [this, seen = pingsPosted, f = std::move(f)]
                {
                    f(
                        [this, seen]
                        {
                            std::unique_lock waiting(mutex);
                            wake.wait(waiting, [&] { return pingsPosted > seen; });
                        });
                });
        }
        wake.notify_all();
    }
    // Runs `f` on the loop and waits for it.
    void run(std::function<void()> f)
    {
        std::promise<void> done;
        post(
            [&]
            {
                f();
                done.set_value();
            });
        done.get_future().wait();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    long pingsPosted = 0;
    bool stopping = false;
    std::thread thread;
};

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Watched
{
    Loop loop;
    std::mutex mutex;
    std::vector<StallWatch::Stall> stalls;
    StallWatch watch{[this](std::function<void()> f) { return loop.post(std::move(f), true); },
                     [this](const StallWatch::Stall& s)
                     {
                         const std::lock_guard lock(mutex);
                         stalls.push_back(s);
                     }};
    Watched()
    {
        watch.start();
        // The first ping tells the watchdog the thread: wait for the second.
        while (watch.pings() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<StallWatch::Stall> reported()
    {
        watch.stop();
        const std::lock_guard lock(mutex);
        return stalls;
    }
};
} // namespace

TEST(StallWatch, BlockingAndComputingAreReportedWithTheirLabel)
{
    if (!tervik::threadTimes(tervik::currentThreadId()).known) GTEST_SKIP() << "the kernel keeps no schedstat";
    struct Case
    {
        const char* label;
        std::function<void()> work; // 150 ms of the thread's own time
    };
    const Case cases[] = {
        {"sleeping", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }},
        {"computing",
         []
         {
             const double start = threadCpuMs();
             volatile double x = 1;
             while (threadCpuMs() - start < 150)
                 x = x * 1.0000001 + 1e-9;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Watched w;
        // The work begins once a ping waits behind it, so that ping waits all of it.
        w.loop.postBeforePing(
            [&](const std::function<void()>& awaitPing)
            {
                awaitPing();
                const ScopedStallLabel label(c.label);
                c.work();
            });
        w.loop.run([] {});
        w.loop.run([] {}); // the ping queued behind the work has run
        while (w.watch.pings() < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto stalls = w.reported();
        ASSERT_GE(stalls.size(), 1u);
        const auto& s = stalls.front();
        // A watchdog starved past the work's end samples nothing: the
        // machine, not the watchdog's logic.
        if (s.state == "?" && s.watcherRunnableMs > 100.0) // the work less the 50 ms threshold
            GTEST_SKIP() << "the watchdog's thread waited " << s.watcherRunnableMs
                         << " ms for a CPU and sampled after the work: " << s.describe();
        EXPECT_EQ(s.label, c.label) << s.describe();
        // Another thread's wait for a CPU is taken off a stall's own time (it
        // may be a lock holder's), also where it overlapped this work.
        EXPECT_GE(s.ownMs() + s.othersRunnableMs, 140.0) << s.describe();
        EXPECT_GE(s.wallMs, s.ownMs());
        EXPECT_TRUE(s.timesKnown);
        EXPECT_NE(s.state, "?") << s.describe();
        EXPECT_NE(s.describe().find(c.label), std::string::npos);
        if (std::string(c.label) == "computing")
        {
            EXPECT_GE(s.runningMs, 140.0) << s.describe();
        }
    }
}

TEST(StallWatch, ShortWorkIsNotReported)
{
    Watched w;
    for (int i = 0; i < 40; ++i)
        w.loop.run([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    const auto stalls = w.reported();
    for (const auto& s : stalls)
        ADD_FAILURE() << s.describe();
    EXPECT_GE(w.watch.pings(), 3u);
    EXPECT_LT(w.watch.longestOwnMs(), 50.0);
}

// Starved by other work on its core, not stalled: the watched thread itself at
// the idle scheduling class beside a spinning thread (its pings wait for a
// CPU), and the watched thread waiting for a lock whose holder is the one
// starved (it waits for that thread's CPU).
// What counts as the thread's own time, from the kernel's figures and the
// state it was found in.
TEST(StallWatch, OwnTimeOfAStall)
{
    struct Case
    {
        const char* what;
        const char* state;
        double wall, running, runnable, others;
        double own, blocked;
    };
    const Case cases[] = {
        {"blocked in a call", "S futex_do_wait", 110, 0, 10, 0, 100, 100},
        {"computing", "R", 110, 100, 10, 0, 100, 0},
        {"runnable beyond the kernel's runnable time", "R", 110.6, 0, 29.7, 2.9, 0, 0},
        {"a starved lock holder", "S futex_do_wait", 200, 1, 0, 199, 1, 0},
        {"ended before it was sampled", "?", 60, 5, 5, 0, 55, 50},
    };
    for (const Case& c : cases)
    {
        tervik::StallWatch::Stall s;
        s.timesKnown = true;
        s.state = c.state;
        s.wallMs = c.wall, s.runningMs = c.running, s.runnableMs = c.runnable, s.othersRunnableMs = c.others;
        EXPECT_NEAR(s.ownMs(), c.own, 1e-9) << c.what;
        EXPECT_NEAR(s.blockedMs(), c.blocked, 1e-9) << c.what;
    }
}

TEST(StallWatch, StarvedThreadsAreNotReported)
{
    if (!tervik::threadTimes(tervik::currentThreadId()).known) GTEST_SKIP() << "the kernel keeps no schedstat";
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "no affinity";
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &one))
        ++core;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // The calling thread on the one core at the idle class.
    const auto starveMe = [&one]
    {
        sched_param none{};
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
               pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
    };

    for (const bool viaLock : {false, true})
    {
        SCOPED_TRACE(viaLock ? "lock holder starved" : "thread starved");
        Watched w;
        std::atomic<bool> stop{false};
        std::atomic<bool> pinned{true};
        std::mutex lock;
        std::thread holder;
        if (viaLock)
            holder = std::thread(
                [&]
                {
                    pinned = starveMe();
                    while (!stop)
                    {
                        {
                            const std::lock_guard held(lock);
                            const double start = threadCpuMs();
                            volatile double x = 1;
                            while (threadCpuMs() - start < 2)
                                x = x * 1.0000001 + 1e-9;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
        else
            w.loop.run([&] { pinned = starveMe(); });
        std::thread spinner(
            [&]
            {
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                volatile double x = 1;
                while (!stop)
                    x = x * 1.0000001 + 1e-9;
            });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until && w.watch.longestWallMs() < 200)
        {
            if (viaLock) w.loop.post([&] { const std::lock_guard taken(lock); });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        spinner.join();
        if (holder.joinable()) holder.join();
        const auto stalls = w.reported();
        if (!pinned) GTEST_SKIP() << "a thread cannot be pinned to one core at the idle class";
        for (const auto& s : stalls)
            ADD_FAILURE() << s.describe();
        std::printf("%s: longest ping wait %.1f ms, of it the thread's own %.1f ms\n",
                    viaLock ? "lock holder starved" : "thread starved", w.watch.longestWallMs(),
                    w.watch.longestOwnMs());
        if (w.watch.longestWallMs() <= 50)
            GTEST_SKIP() << "the spinner did not starve the thread: its longest ping waited "
                         << w.watch.longestWallMs() << " ms";
    }
}
