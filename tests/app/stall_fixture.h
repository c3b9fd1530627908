// The message-thread watchdog in the window tests: while a test program runs,
// every stall of its JUCE message thread longer than 50 ms of the thread's own
// time (computing or blocked, not waiting for a CPU on a busy machine; see
// system/stallwatch.h) fails the test that is running, with what was running.
// A new blocking call on the message thread is found by the suite this way.
//
// Work that is known to run long on the message thread today is listed below
// by test suite, with the reason; a stall there is printed ("[ known stall ]"),
// not failed. A test can also say so for a part of itself (KnownStalls). Each
// test ends after the watchdog has timed a ping queued behind its last message,
// so that its stalls count against it and not against the next test.
#pragma once

#include "sanitized.h"
#include "system/stallwatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervik::test
{
// Sanitized code computes several times slower than the product: there only
// blocking calls are judged, and computing stalls are printed.
inline constexpr bool kJudgeComputingStalls = !kSanitized;

class StallWatchEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { watch.reset(); }

    // Starts watching at the first test, once the program's set-up is done and
    // JUCE's one-time work (the font scan, the first text drawn) is behind it:
    // that is the test program's start, not the code under test.
    static void startWatching()
    {
        if (watch != nullptr) return;
        auto warm = std::make_shared<std::promise<void>>();
        auto warmed = warm->get_future();
        if (juce::MessageManager::callAsync(
                [warm]
                {
                    juce::Image image(juce::Image::ARGB, 64, 16, true);
                    juce::Graphics g(image);
                    g.setFont(juce::Font(14.0f));
                    g.drawText("Warm", image.getBounds(), juce::Justification::centred);
                    juce::ComboBox box;
                    box.addItem("Warm", 1);
                    juce::Label label({}, "Warm");
                    label.paintEntireComponent(g, false);
                    warm->set_value();
                }))
            warmed.wait_for(std::chrono::seconds(60));
        watch = std::make_unique<StallWatch>(
            [](std::function<void()> f) { return juce::MessageManager::callAsync(std::move(f)); },
            [](const StallWatch::Stall& stall) { report(stall); });
        watch->start();
    }

    static void report(const StallWatch::Stall& stall)
    {
        {
            const std::lock_guard lock(mutex);
            seen.push_back(stall);
        }
        const char* known = knownReason.load();
        // Known computing does not excuse a new blocking call.
        if (known != nullptr && stall.blockedMs() > 50 && !knownBlocking.load()) known = nullptr;
        if (known == nullptr && !kJudgeComputingStalls && stall.blockedMs() <= 50)
            known = "computing, slower under a sanitizer";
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
    static inline std::atomic<bool> knownBlocking{false};
    static inline std::mutex mutex;
    static inline std::vector<StallWatch::Stall> seen;
};

inline ::testing::Environment* const stallWatchEnvironment =
    ::testing::AddGlobalTestEnvironment(new StallWatchEnvironment);

// Suites whose tests run work on the message thread that is known to stall it.
struct KnownStallingSuite
{
    const char* suite;
    const char* reason;
    // The known work also blocks (waits on disk or another thread); otherwise
    // a stall blocked over 50 ms fails there too.
    bool blocking = false;
};
// Figures: the longest stall by its own time (wall less waiting for a CPU) in a
// Release run on a loaded machine, with its time on a CPU. No graph is built on
// the message thread any more: documents' outputs, the panel's choices and
// device starts are built on the graph edits' worker and judged.
inline constexpr KnownStallingSuite knownStallingSuites[] = {
    {"Document", "an application and a document are set up and torn down in one message (55 ms, 34 ms on a "
                 "CPU)"},
    {"DocumentClose", "closing waits for the callback in flight", true},
    {"DocumentCommands",
     "open and save read and write files and set up documents on the message thread "
     "(126 ms, 108 ms on a CPU)",
     true},
    {"RecentFiles",
     "opening recordings reads them and sets up their documents on the message thread (373 ms)", true},
    {"CommandLine", "a peer's message of 10,000 paths is read and checked on the message thread (64 of them "
                    "are opened)"},
    {"Recovery", "recovery reads the leftover recordings on the message thread (162 ms)", true},
    {"Recorder", "opening and saving write files on the message thread", true},
    {"RecorderClipping", "saving writes the file on the message thread", true},
    {"RecorderTakes", "the test itself stalls the message thread for 5 s", true},
    {"ProcessorEndToEnd", "file writes on the message thread", true},
    {"ExportUnderXvfb",
     "document windows are made and files written on the message thread; windows on Xvfb "
     "wait for the X server (a new document window: 1.3 s, 262 ms on a CPU)",
     true},
    {"AppWindows", "windows on Xvfb wait for the X server (opening Settings: 242 ms, 40 ms on a CPU)", true},
};

class StallWatchListener : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        StallWatchEnvironment::startWatching();
        pingsAtStart = StallWatchEnvironment::watch != nullptr ? StallWatchEnvironment::watch->pings() : 0;
        // A parameterised suite's instantiation is named for the suite it
        // belongs to ("RecorderTakes/OutputDeviceStalls...").
        std::string suite = test.test_suite_name();
        suite = suite.substr(0, suite.find('/'));
        for (const auto& known : knownStallingSuites)
            if (suite == known.suite)
            {
                StallWatchEnvironment::knownReason = known.reason;
                StallWatchEnvironment::knownBlocking = known.blocking;
            }
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        // Two more pings: one queued behind the test's last message has run.
        // (Only where a message loop has handled pings during the test.)
        if (auto* watch = StallWatchEnvironment::watch.get(); watch != nullptr && watch->pings() > pingsAtStart)
        {
            const auto pings = watch->pings();
            for (int i = 0; i < 300 && watch->pings() < pings + 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        StallWatchEnvironment::knownReason = nullptr;
        StallWatchEnvironment::knownBlocking = false;
    }

    std::uint64_t pingsAtStart = 0;
};

inline const bool stallWatchListening = []
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new StallWatchListener);
    return true;
}();

// Stalls while this lives, blocked or computing, are expected for `reason` (a
// string literal).
class KnownStalls
{
public:
    explicit KnownStalls(const char* reason)
        : previous(StallWatchEnvironment::knownReason.exchange(reason)),
          previousBlocking(StallWatchEnvironment::knownBlocking.exchange(true))
    {
    }
    ~KnownStalls()
    {
        StallWatchEnvironment::knownReason.store(previous);
        StallWatchEnvironment::knownBlocking.store(previousBlocking);
    }
    KnownStalls(const KnownStalls&) = delete;
    KnownStalls& operator=(const KnownStalls&) = delete;

private:
    const char* previous;
    bool previousBlocking;
};
} // namespace tervik::test
