// A JUCE message thread for a headless test program: code under test posts to it
// with juce::MessageManager::callAsync, and the test waits until it has run.
#pragma once

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tervik::test
{
class MessageThread
{
public:
    MessageThread()
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread = std::thread(
            [&ready, this]
            {
                const juce::ScopedJuceInitialiser_GUI juce; // this thread becomes the message thread
                ready.set_value();
                juce::MessageManager::getInstance()->runDispatchLoop();
                // JUCE's queue takes its lock again after waking this thread: it
                // must not be deleted (by the initialiser) before the thread that
                // posted the stop has left it.
                stopSeen.wait();
            });
        started.wait();
    }
    ~MessageThread()
    {
        // Asked on the message thread itself: stopping from here would race with
        // the thread deleting the manager as soon as it sees the quit message.
        juce::MessageManager::callAsync([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        stopPosted.set_value();
        thread.join();
    }
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    // Waits until every message posted before the call has been handled; false
    // when that takes longer than `timeout`.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto done = std::make_shared<std::promise<void>>();
        auto handled = done->get_future();
        if (!juce::MessageManager::callAsync([done] { done->set_value(); })) return false;
        return handled.wait_for(timeout) == std::future_status::ready;
    }

    // Runs `f` on the message thread and waits for it; returns what it returns.
    // An exception thrown by `f` is rethrown here.
    template <class F> auto call(F&& f) -> decltype(f())
    {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto result = task->get_future();
        juce::MessageManager::callAsync([task] { (*task)(); });
        return result.get();
    }

private:
    std::promise<void> stopPosted;
    std::future<void> stopSeen = stopPosted.get_future();
    std::thread thread;
};
} // namespace tervik::test
