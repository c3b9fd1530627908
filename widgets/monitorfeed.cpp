/*
 * Fills the meters on the calling thread and hands the costly view render to one worker thread,
 * passing blocks between them by swapping two equal buffers. The message thread and worker share
 * one mutex and two condition variables: `busy` marks a job handed over and `done` marks it
 * rendered. Each tick first collects a finished job, then hands over a new one. `inFlight` keeps
 * the job's graph objects alive on the message thread until its block is taken.
 */
#include "monitorfeed.h"

#include "core/parallel.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include <algorithm>

namespace
{
// Two feeds (two documents' panels, one after the other) may be handed the
// same view output, which one thread at a time renders. Only workers take it.
std::mutex& renderMutex()
{
    static std::mutex m;
    return m;
}

// 1600 frames x 4 channels = 6400 floats, the size of both view buffers, so a swap never resizes
// either.
constexpr std::size_t kViewFloats =
    static_cast<std::size_t>(MonitorFeed::kViewFrames) * static_cast<std::size_t>(MonitorFeed::kViewChannels);
} // namespace

MonitorFeed::MonitorFeed() : view(kViewFloats, 0.0f), workerBlock(kViewFloats, 0.0f)
{
    worker = std::thread([this] { work(); });
}

MonitorFeed::~MonitorFeed()
{
    {
        const std::lock_guard lock(mutex);
        // Set under the mutex so the worker's wait cannot miss it; the join then waits out a
        // render already running, because the worker checks stop only between jobs.
        stop = true;
    }
    wake.notify_all();
    worker.join();
    // inFlight goes with the members, here on the message thread.
}

MonitorFeed::Outputs MonitorFeed::outputsOf(const std::shared_ptr<tervik::InputBase>& input)
{
    Outputs o;
    if (!input) return o;
    o.input = input;
    const std::lock_guard lock(input->outputMutex);
    const auto& list = input->outputs;
    if (list.size() > static_cast<std::size_t>(tervik::kMonitorSlot)) o.monitor = list[tervik::kMonitorSlot];
    if (list.size() > static_cast<std::size_t>(tervik::kViewSlot)) o.view = list[tervik::kViewSlot];
    return o;
}

MonitorFeed::Tick MonitorFeed::tick(const Outputs& outputs)
{
    Tick t;
    if (const auto& monitor = outputs.monitor)
    {
        t.meters = true;
        // A negative or missing beam count gives 0 channels; with 2 beams the meters hold 800 x 2
        // = 1600 floats.
        t.meterChannels = std::max(monitor->filter ? monitor->filter->beams : 0, 0);
        meters.assign(static_cast<std::size_t>(kMeterFrames) * static_cast<std::size_t>(t.meterChannels),
                      0.0f);
        if (t.meterChannels > 0)
            tervik::quickResample(*monitor, static_cast<float>(kRate), kMeterFrames, meters.data(), 0);
    }

    const auto& v = outputs.view;
    const bool renderable = v && outputs.input && v->filter && v->filter->beams == kViewChannels;
    Outputs released; // the finished job's references, let go after the lock
    {
        const std::lock_guard lock(mutex);
        if (busy && done)
        {
            busy = done = false;
            if (!discardInFlight)
            {
                // The worker's finished block becomes the shown one, and the old shown buffer is
                // the next render's target.
                view.swap(workerBlock);
                t.view = true;
            }
            discardInFlight = false;
            // Moved out so the shared pointers are let go after the lock, where freeing graph
            // objects cannot stall the worker.
            released = std::move(inFlight);
            inFlight = {};
        }
    }
    // What the worker made for this block is shown before it starts the next.
    if (t.view && onViewTaken) onViewTaken();
    {
        const std::lock_guard lock(mutex);
        // A job still running means none is started this tick.
        if (renderable && !busy)
        {
            inFlight = {nullptr, v, outputs.input};
            job = v.get();
            busy = true;
            ++rendered;
            wake.notify_one();
        }
    }
    return t;
}

void MonitorFeed::finishView()
{
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return !busy || done; });
}

void MonitorFeed::discardView()
{
    const std::lock_guard lock(mutex);
    if (busy) discardInFlight = true;
}

void MonitorFeed::work()
{
    std::unique_lock lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return stop || (busy && !done); });
        if (stop) return;
        tervik::Output* const output = job;
        lock.unlock();
        {
            const std::lock_guard rendering(renderMutex());
            // Rendering happens outside `mutex`, so a tick meanwhile sees busy but not done and
            // only skips the view.
            output->proc(tervik::ParallelPool::single);
            std::fill(workerBlock.begin(), workerBlock.end(), 0.0f);
            tervik::quickResample(*output, static_cast<float>(kRate), kViewFrames, workerBlock.data(), 0);
        }
        // Runs before done is set, so onViewTaken, which needs done, never overlaps it.
        if (onViewBlock) onViewBlock(workerBlock.data());
        lock.lock();
        done = true;
        finished.notify_all();
    }
}
