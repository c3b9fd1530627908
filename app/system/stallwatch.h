// A watchdog for one thread that runs posted work (the message thread): it
// posts a ping to the thread every `periodMs` and times how long the ping
// waits. A ping that waits longer than the threshold is a stall, reported with
// what was running.
//
// A busy machine must not look like a stall. During every ping the watchdog
// reads the kernel's accounting of the watched thread (/proc/.../schedstat):
// the time it ran on a CPU and the time it waited, runnable, for a CPU. A
// thread that computes runs; a thread blocked in a call (network, disk, a lock,
// a sleep) waits without being runnable; a thread starved by other programs is
// runnable. The stall's own time is its wall time less the runnable time, and
// only that counts against the threshold. A thread blocked on a lock or a
// condition whose holder is starved waits because of the machine too: once a
// ping is half the threshold late the watchdog also reads every other thread of
// the process, and the longest time one of them waited for a CPU from then on
// is not counted either (a starved holder's wait before that is under half the
// threshold).
//
// "What was running": the label the watched thread set (ScopedStallLabel)
// when the ping had waited the threshold, and the kernel's state and wait
// channel of the thread then (e.g. "S do_sys_poll": sleeping in poll).
//
// Threads: the constructor, start and stop on any one thread (stop waits for
// the watchdog's own thread; pings still queued run later and do nothing);
// `post` and `onStall` are called on the watchdog's thread; ScopedStallLabel
// on the watched thread. start allocates; a ping allocates a small shared
// state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tervik
{
// The label of what the watched thread is doing now: a string literal or other
// string that outlives the scope. Set on the watched thread, read by the
// watchdog. Labels nest; the innermost shows.
class ScopedStallLabel
{
public:
    explicit ScopedStallLabel(const char* label) noexcept;
    ~ScopedStallLabel();
    ScopedStallLabel(const ScopedStallLabel&) = delete;
    ScopedStallLabel& operator=(const ScopedStallLabel&) = delete;

    // The innermost label set on the watched thread, or null. Any thread.
    static const char* current() noexcept;

private:
    const char* previous;
};

// The kernel's accounting of one thread, in nanoseconds since it started.
struct ThreadTimes
{
    std::uint64_t running = 0;  // on a CPU
    std::uint64_t runnable = 0; // ready to run, waiting for a CPU
    bool known = false;         // false where the kernel keeps no schedstat
};

// The accounting of thread `tid` of this process. Any thread; no allocation
// beyond the read.
ThreadTimes threadTimes(pid_t tid);

// The calling thread's id as the kernel knows it.
pid_t currentThreadId() noexcept;

class StallWatch
{
public:
    struct Stall
    {
        double wallMs = 0;     // from the ping's post to its handling
        double runningMs = 0;  // the watched thread on a CPU meanwhile
        double runnableMs = 0; // the watched thread waiting for a CPU meanwhile
        // The longest any other thread of the process waited for a CPU while
        // the ping was over half the threshold late.
        double othersRunnableMs = 0;
        // The watchdog's own thread waiting for a CPU meanwhile: when it is
        // long, the label and state were sampled late, or not at all ("?").
        double watcherRunnableMs = 0;
        bool timesKnown = false;
        std::string label; // the innermost ScopedStallLabel, "" for none
        // The thread's state and wait channel, e.g. "S do_sys_poll"; "?" when the
        // stall ended before it was sampled.
        std::string state = "?";

        // Wall time less the time the thread, or a thread it may wait for,
        // waited for a CPU: its own work and its own waits (all of the wall
        // time when the kernel keeps no times). For a thread found runnable,
        // only its time on a CPU.
        double ownMs() const;
        // Of that, the time it neither ran nor was runnable: blocked in a call.
        double blockedMs() const;
        // One line for a log or a test failure.
        std::string describe() const;
    };

    // `post(f)` makes the watched thread run `f` later (e.g. through its
    // message queue); it returns false when it cannot.
    using Post = std::function<bool(std::function<void()>)>;

    StallWatch(Post post, std::function<void(const Stall&)> onStall, double thresholdMs = 50,
               int periodMs = 10);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void start();
    void stop();

    // The longest stall seen so far by its own time, and its wall time
    // (0 before any ping). Any thread.
    double longestOwnMs() const;
    double longestWallMs() const;
    // Starts the longest figures afresh (a test's own span). Any thread.
    void resetLongest();
    // Pings handled so far. Any thread.
    std::uint64_t pings() const { return handled.load(); }

private:
    struct Ping;
    void run();

    Post post;
    std::function<void(const Stall&)> onStall;
    const double thresholdMs;
    const int periodMs;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<pid_t> watched{0};
    std::atomic<std::uint64_t> handled{0};
    std::atomic<double> longestOwn{0}, longestWall{0};
};
} // namespace tervik
