// The message-thread watchdog in the window tests: while a test program runs,
// every stall of its JUCE message thread longer than 50 ms of the thread's own
// time (computing or blocked, not waiting for a CPU on a busy machine; see
// system/stallwatch.h) fails the test that is running, with what was running.
// A new blocking call on the message thread is found by the suite this way.
//
// A test that knowingly runs long work on the message thread says so with a
// KnownStalls scope and the reason; its stalls are then printed, not failed.
#pragma once

#include "system/stallwatch.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tervik::test
{
class StallWatchEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        watch = std::make_unique<StallWatch>(
            [](std::function<void()> f) { return juce::MessageManager::callAsync(std::move(f)); },
            [](const StallWatch::Stall& stall) { report(stall); });
        watch->start();
    }
    void TearDown() override { watch.reset(); }

    static void report(const StallWatch::Stall& stall)
    {
        {
            const std::lock_guard lock(mutex);
            seen.push_back(stall);
        }
        const char* known = knownReason.load();
        if (known != nullptr)
            std::printf("[ known stall ] %s (%s)\n", stall.describe().c_str(), known);
        else
            ADD_FAILURE() << stall.describe();
    }

    // The stalls reported so far (tests of the watchdog read them).
    static std::vector<StallWatch::Stall> stalls()
    {
        const std::lock_guard lock(mutex);
        return seen;
    }

    static inline std::unique_ptr<StallWatch> watch;
    static inline std::atomic<const char*> knownReason{nullptr};
    static inline std::mutex mutex;
    static inline std::vector<StallWatch::Stall> seen;
};

inline ::testing::Environment* const stallWatchEnvironment =
    ::testing::AddGlobalTestEnvironment(new StallWatchEnvironment);

// Stalls while this lives are expected for `reason` (a string literal).
class KnownStalls
{
public:
    explicit KnownStalls(const char* reason) : previous(StallWatchEnvironment::knownReason.exchange(reason)) {}
    ~KnownStalls() { StallWatchEnvironment::knownReason.store(previous); }
    KnownStalls(const KnownStalls&) = delete;
    KnownStalls& operator=(const KnownStalls&) = delete;

private:
    const char* previous;
};
} // namespace tervik::test
