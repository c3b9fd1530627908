#include "system/stallwatch.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace tervik
{
namespace
{
std::atomic<const char*> currentLabel{nullptr};

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string taskFile(pid_t tid, const char* name)
{
    return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// "R", "S do_sys_poll", "D io_schedule", ...: the state letter of /proc's stat
// and, while not running, the wait channel.
std::string threadState(pid_t tid)
{
    std::ifstream stat(taskFile(tid, "stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return "?";
    std::string state(1, text[close + 2]);
    std::ifstream wchan(taskFile(tid, "wchan"));
    std::string channel;
    std::getline(wchan, channel);
    if (!channel.empty() && channel != "0") state += " " + channel;
    return state;
}
// Time waiting for a CPU of every thread of the process but `except`, by id.
std::map<pid_t, std::uint64_t> othersRunnable(pid_t except, pid_t except2)
{
    std::map<pid_t, std::uint64_t> times;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0 || tid == except || tid == except2) continue;
            const ThreadTimes t = threadTimes(tid);
            if (t.known) times[tid] = t.runnable;
        }
        ::closedir(dir);
    }
    return times;
}

// The longest growth from `before` to `after` of one thread's value, in ms.
double longestGrowthMs(const std::map<pid_t, std::uint64_t>& before, const std::map<pid_t, std::uint64_t>& after)
{
    std::uint64_t longest = 0;
    for (const auto& [tid, value] : after)
        if (const auto b = before.find(tid); b != before.end() && value > b->second)
            longest = std::max(longest, value - b->second);
    return static_cast<double>(longest) / 1e6;
}
} // namespace

ScopedStallLabel::ScopedStallLabel(const char* label) noexcept : previous(currentLabel.exchange(label)) {}

ScopedStallLabel::~ScopedStallLabel()
{
    currentLabel.store(previous);
}

const char* ScopedStallLabel::current() noexcept
{
    return currentLabel.load();
}

pid_t currentThreadId() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

ThreadTimes threadTimes(pid_t tid)
{
    ThreadTimes t;
    if (std::FILE* f = std::fopen(taskFile(tid, "schedstat").c_str(), "r"))
    {
        unsigned long long running = 0, runnable = 0;
        t.known = std::fscanf(f, "%llu %llu", &running, &runnable) == 2;
        t.running = running;
        t.runnable = runnable;
        std::fclose(f);
    }
    return t;
}

double StallWatch::Stall::ownMs() const
{
    if (!timesKnown) return wallMs;
    const double own = std::max(0.0, wallMs - runnableMs - othersRunnableMs);
    // A thread found runnable ("R") was on a CPU or waiting for one: what it did
    // not run was a wait for a CPU, even where the kernel's runnable time falls
    // short of it (seen: 110 ms of wall, 0 ms on a CPU, 30 ms counted runnable,
    // for a thread at the idle class beside a spinner under load).
    if (!state.empty() && state[0] == 'R') return std::min(own, runningMs);
    return own;
}

double StallWatch::Stall::blockedMs() const
{
    return timesKnown ? std::max(0.0, ownMs() - runningMs) : wallMs;
}

std::string StallWatch::Stall::describe() const
{
    char times[200];
    if (timesKnown)
        std::snprintf(times, sizeof times,
                      "%.1f ms (on a CPU %.1f ms, waiting for one %.1f ms, another thread waiting for one %.1f ms)",
                      wallMs, runningMs, runnableMs, othersRunnableMs);
    else
        std::snprintf(times, sizeof times, "%.1f ms", wallMs);
    return std::string("message thread stalled ") + times + " in " +
           (label.empty() ? std::string("unlabelled work") : "\"" + label + "\"") + ", thread state " +
           state;
}

// What a ping and the watchdog share; a ping that runs after stop() finds the
// watchdog gone and touches only this.
struct StallWatch::Ping
{
    std::mutex mutex;
    std::condition_variable handled;
    bool done = false;
    Clock::time_point at;
    ThreadTimes times;
    pid_t tid = 0;
};

StallWatch::StallWatch(Post p, std::function<void(const Stall&)> s, double threshold, int period)
    : post(std::move(p)), onStall(std::move(s)), thresholdMs(threshold), periodMs(period)
{
}

StallWatch::~StallWatch()
{
    stop();
}

void StallWatch::start()
{
    if (thread.joinable()) return;
    stopping = false;
    thread = std::thread([this] { run(); });
}

void StallWatch::stop()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

double StallWatch::longestOwnMs() const
{
    return longestOwn.load();
}

void StallWatch::resetLongest()
{
    longestOwn = 0;
    longestWall = 0;
}

double StallWatch::longestWallMs() const
{
    return longestWall.load();
}

void StallWatch::run()
{
    const auto threshold = std::chrono::duration<double, std::milli>(thresholdMs);
    for (;;)
    {
        {
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return stopping; })) return;
        }
        const pid_t tid = watched.load();
        const ThreadTimes before = tid != 0 ? threadTimes(tid) : ThreadTimes{};
        const ThreadTimes watcherBefore = threadTimes(currentThreadId());
        auto ping = std::make_shared<Ping>();
        const auto posted = Clock::now();
        const bool queued = post(
            [ping]
            {
                const pid_t self = currentThreadId();
                const ThreadTimes times = threadTimes(self);
                {
                    const std::lock_guard lock(ping->mutex);
                    ping->at = Clock::now();
                    ping->times = times;
                    ping->tid = self;
                    ping->done = true;
                }
                ping->handled.notify_all();
            });
        if (!queued) continue;

        Stall stall;
        bool sampled = false, othersSampled = false;
        std::map<pid_t, std::uint64_t> othersAtLate;
        std::unique_lock lock(ping->mutex);
        while (!ping->done)
        {
            ping->handled.wait_for(lock, std::chrono::milliseconds(5));
            if (ping->done) break;
            {
                const std::lock_guard own(mutex);
                if (stopping) return;
            }
            if (tid == 0) continue;
            const auto late = Clock::now() - posted;
            if (!othersSampled && late > threshold / 2)
            {
                // The other threads from well before the stall can count, so
                // that a starved lock holder's wait is seen nearly whole.
                othersSampled = true;
                lock.unlock();
                othersAtLate = othersRunnable(tid, currentThreadId());
                lock.lock();
            }
            if (!sampled && late > threshold)
            {
                // What runs while the ping waits: sampled once, when the stall begins to count.
                sampled = true;
                const char* label = ScopedStallLabel::current();
                stall.label = label != nullptr ? label : "";
                lock.unlock();
                stall.state = threadState(tid);
                lock.lock();
            }
        }
        const ThreadTimes after = ping->times;
        stall.wallMs = ms(ping->at - posted);
        watched.store(ping->tid);
        lock.unlock();
        if (othersSampled) stall.othersRunnableMs = longestGrowthMs(othersAtLate, othersRunnable(tid, currentThreadId()));
        if (const ThreadTimes watcherAfter = threadTimes(currentThreadId()); watcherBefore.known && watcherAfter.known)
            stall.watcherRunnableMs = static_cast<double>(watcherAfter.runnable - watcherBefore.runnable) / 1e6;
        ++handled;
        // The first ping only tells which thread runs them.
        if (tid == 0 || tid != ping->tid) continue;
        stall.timesKnown = before.known && after.known;
        if (stall.timesKnown)
        {
            stall.runningMs = static_cast<double>(after.running - before.running) / 1e6;
            stall.runnableMs = static_cast<double>(after.runnable - before.runnable) / 1e6;
        }
        if (stall.wallMs > longestWall.load()) longestWall.store(stall.wallMs);
        if (stall.ownMs() > longestOwn.load()) longestOwn.store(stall.ownMs());
        if (stall.wallMs > thresholdMs && stall.ownMs() > thresholdMs && onStall)
        {
            onStall(stall);
        }
    }
}
} // namespace tervik
