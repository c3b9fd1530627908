#include "graph/graphedits_juce.h"

#include "core/errorcodes.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tervik
{
void applyViewOutput(InputState& state, bool on)
{
    if (!on)
    {
        state.eraseOutput(kViewSlot);
        return;
    }
    auto view = state.makeOutput(kViewSlot);
    view->LF = 0;
    view->bufferSize = kViewRing;
    view->setBeamformer(kViewBeamformer);
}

std::optional<OutputRate> planOutputRate(double rate, int blockFrames, double spectrumSeconds,
                                         int oversample) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate) || blockFrames <= 0) return std::nullopt;
    OutputRate r;
    r.rate = rate;
    r.procInterval = blockFrames / rate;
    r.nIntervalBuffer =
        static_cast<std::int32_t>(std::min(std::ceil(spectrumSeconds / r.procInterval), double(INT_MAX)));
    r.bufferSize = std::max<std::int64_t>(16 * static_cast<std::int64_t>(blockFrames),
                                          static_cast<std::int64_t>(std::min(rate / 20.0, double(INT_MAX))));
    r.maxDly = static_cast<double>(r.bufferSize) / rate;
    r.oversample = oversample;
    return r;
}

void applyOutputRate(InputState& state, const OutputRate& rate, bool clock)
{
    OutputState& out0 = *state.outputs.at(kMonitorSlot);
    out0.bufferSize = rate.bufferSize;
    out0.oversample = rate.oversample;
    out0.readerRate = static_cast<float>(rate.rate); // its kernels stop below the reader's Nyquist frequency
    state.procInterval = rate.procInterval;
    state.nIntervalBuffer = rate.nIntervalBuffer;
    if (!clock) return;
    ClockState& clock0 = *state.clocks.at(0);
    // The longest block sets the clock's period; shorter ones count their frames.
    clock0.pnom = rate.procInterval;
    clock0.outputRate = rate.rate;
    clock0.T = 10;
    clock0.p = 1e-4;
    clock0.maxDly = rate.maxDly;
}

std::string GraphEdits::Outcome::error() const
{
    if (changeError.empty()) return rebuildError;
    return rebuildError.empty() ? changeError : changeError + "; " + rebuildError;
}

GraphEdits::Outcome GraphEdits::run(InputSlot& target, const std::function<void(InputState&)>& change)
{
    Outcome outcome;
    try
    {
        InputState::Token token(state.mutex, target, state);
        try
        {
            change(state);
        }
        catch (...)
        {
            // What the change did before it failed is rebuilt all the same.
            outcome.changeError = exceptionText();
        }
        token.release();
    }
    catch (...)
    {
        outcome.rebuildError = exceptionText();
    }
    return outcome;
}

GraphEdits::Outcome GraphEdits::edit(const std::function<void(InputState&)>& change)
{
    return run(slot, change);
}

GraphEdits::Outcome GraphEdits::editOutputsOfCurrent(const std::function<void(InputState&)>& change)
{
    InputSlot target;
    target.store(slot.load());
    return run(target, change);
}

GraphEdits::Outcome GraphEdits::rebuild()
{
    return edit([](InputState&) {});
}

// The worker of prepared edits and what the editing thread shares with it.
struct GraphEdits::Worker
{
    // The longest wait for a microphone's first block before its outputs are
    // built all the same.
    static constexpr auto kFirstBlockWait = std::chrono::milliseconds(200);

    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t generation = 0;        // the latest request's; written by the editing thread under mutex
    std::unique_ptr<InputState> wanted;  // the request waiting for the worker, with its input
    std::shared_ptr<InputBase> current;
    bool wantedInput = false;      // the request replaces the input
    bool wantedFirstBlock = false; // ... and its outputs wait for the microphone's first block
    std::uint64_t wantedGeneration = 0;
    bool stop = false;
    bool building = false;       // a job is taken and not yet dropped or posted; under mutex
    GraphEdits* owner = nullptr; // editing thread only: null once the GraphEdits is gone
    std::thread thread;
    // Worker thread only: the input a superseded build made, for the next
    // build that wants the same one (a click during a start).
    std::shared_ptr<InputBase> reusable;
    // What a swap replaced or did not take (inputs, outputs), freed here:
    // their rings and kernels take milliseconds to give back. Under mutex.
    std::vector<std::shared_ptr<const void>> graveyard;

    void drop(std::vector<std::shared_ptr<const void>> objects)
    {
        {
            const std::lock_guard lock(mutex);
            for (auto& o : objects)
                graveyard.push_back(std::move(o));
        }
        wake.notify_one();
    }

    bool stale(std::uint64_t jobGeneration)
    {
        const std::lock_guard lock(mutex);
        return stop || jobGeneration != generation;
    }

    // The input `job` asks for: the current one when it still matches (the
    // swap starts it), the one a superseded build made when it matches, else
    // a new one; started and heard from first when the outputs wait for the
    // microphone's first block.
    std::shared_ptr<InputBase> inputFor(InputState& job, const std::shared_ptr<InputBase>& current,
                                        bool firstBlock, std::uint64_t jobGeneration)
    {
        if (current && current->sameState(job)) return current;
        std::shared_ptr<InputBase> input = std::move(reusable);
        if (!input || !input->sameState(job)) input = prepareInput(job);
        auto* live = dynamic_cast<DeviceInput*>(input.get());
        if (live == nullptr || !live->soundDev) return input;
        if (!job.start)
        {
            live->giveBackStart(); // a stop joined the build
            return input;
        }
        if (!firstBlock || live->soundDev->ring.loadWriteCount() > 0) return input;
        live->takeStart();
        const auto until = std::chrono::steady_clock::now() + kFirstBlockWait;
        while (live->soundDev->ring.loadWriteCount() == 0 && std::chrono::steady_clock::now() < until &&
               !stale(jobGeneration))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return input;
    }

    void loop(const std::shared_ptr<Worker>& self, const Post& post)
    {
        for (;;)
        {
            std::unique_ptr<InputState> job;
            std::shared_ptr<InputBase> input;
            std::uint64_t jobGeneration = 0;
            bool replace = false, firstBlock = false;
            std::vector<std::shared_ptr<const void>> dead;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stop || wanted != nullptr || !graveyard.empty(); });
                if (stop) break;
                dead.swap(graveyard);
                if (wanted == nullptr)
                {
                    lock.unlock();
                    dead.clear();
                    continue;
                }
                job = std::move(wanted);
                building = true;
                input = std::move(current);
                jobGeneration = wantedGeneration;
                replace = wantedInput;
                firstBlock = wantedFirstBlock;
            }
            dead.clear();
            std::vector<std::shared_ptr<Output>> built;
            std::shared_ptr<InputBase> made;
            try
            {
                if (replace)
                {
                    const std::shared_ptr<InputBase> playing = std::move(input);
                    input = inputFor(*job, playing, firstBlock, jobGeneration);
                    if (input != playing) made = input;
                }
                if (!stale(jobGeneration)) built = prepareOutputs(*job, input);
            }
            catch (...)
            {
                // The swap then builds on the editing thread, which gets the
                // failure in its outcome as any rebuild's.
                built.clear();
            }
            job.reset();
            input.reset();
            if (stale(jobGeneration))
            {
                // Superseded: its outputs are dropped here, and its input too
                // (with its start) unless a newer build of an input waits.
                bool keep = false;
                {
                    const std::lock_guard lock(mutex);
                    keep = wanted != nullptr && wantedInput;
                }
                if (keep) reusable = std::move(made);
                const std::lock_guard lock(mutex);
                building = false;
                continue;
            }
            {
                // From here only the swap reads what was built.
                const std::lock_guard lock(mutex);
                building = false;
            }
            post(
                [self, jobGeneration, built = std::move(built), made = std::move(made)]() mutable
                {
                    if (self->owner == nullptr || jobGeneration != self->generation)
                    {
                        // Stale: what it built is freed on the worker too.
                        std::vector<std::shared_ptr<const void>> unused(built.begin(), built.end());
                        if (made) unused.push_back(std::move(made));
                        built.clear();
                        if (self->owner != nullptr) self->drop(std::move(unused));
                        return;
                    }
                    self->owner->swapIn(std::move(built), std::move(made));
                });
        }
        reusable.reset();
    }
};

GraphEdits::~GraphEdits()
{
    if (!worker) return;
    worker->owner = nullptr;
    {
        const std::lock_guard lock(worker->mutex);
        worker->stop = true;
    }
    worker->wake.notify_all();
    if (worker->thread.joinable()) worker->thread.join();
}

void GraphEdits::setPost(Post p)
{
    post = std::move(p);
}

namespace
{
// update would want an input at all.
bool wantsInput(const InputState& s)
{
    return s.anyDev || s.recording != nullptr || !s.serialNumber.empty();
}
} // namespace

void GraphEdits::editPrepared(std::function<void(InputState&)> change, Done done)
{
    request(std::move(change), std::move(done), Kind::any);
}

void GraphEdits::editOutputsPrepared(std::function<void(InputState&)> change, Done done)
{
    request(std::move(change), std::move(done), Kind::outputs);
}

void GraphEdits::editInputPrepared(std::function<void(InputState&)> change, Done done, bool afterFirstBlock)
{
    pendingFirstBlock = pendingFirstBlock || afterFirstBlock;
    request(std::move(change), std::move(done), Kind::input);
}

bool GraphEdits::idle() const
{
    if (!pendingChanges.empty()) return false;
    if (!worker) return true;
    const std::lock_guard lock(worker->mutex);
    return !worker->building;
}

GraphEdits::Outcome GraphEdits::editAfterPending(const std::function<void(InputState&)>& change)
{
    pendingChanges.push_back(change);
    pendingDone.push_back({});
    pendingOutputsOnly = false;
    return swapIn({});
}

void GraphEdits::request(std::function<void(InputState&)> change, Done done, Kind kind)
{
    pendingChanges.push_back(std::move(change));
    pendingDone.push_back(std::move(done));
    pendingOutputsOnly = pendingOutputsOnly && kind == Kind::outputs;
    pendingInput = pendingInput || kind == Kind::input;
    const std::shared_ptr<InputBase> current = slot.load();
    std::unique_ptr<InputState> wanted;
    bool prepare = current != nullptr || pendingInput;
    try
    {
        {
            const std::lock_guard lock(state.mutex);
            wanted = std::make_unique<InputState>(state);
        }
        for (const auto& c : pendingChanges)
        {
            try
            {
                c(*wanted);
            }
            catch (...)
            {
                // Thrown again at the swap, which reports it; what it did
                // before is kept there too.
            }
        }
        // Only a rebuild that keeps the input and builds outputs is worth a
        // worker; anything else is quick, or opens devices, and stays here.
        // A pending start builds its input there, whatever joins it.
        if (!pendingInput)
            prepare = prepare && wanted->procInterval != 0.0 && wantsInput(*wanted) &&
                      current->sameState(*wanted) && !wanted->rebuildIsSwap(current.get());
    }
    catch (...)
    {
        prepare = false; // no memory for the copy: applied now, the failure in the outcome
    }
    if (!prepare)
    {
        swapIn({});
        return;
    }
    if (!worker)
    {
        worker = std::make_shared<Worker>();
        worker->owner = this;
        Post deliver = post ? post
                            : Post([](std::function<void()> f)
                                   { return juce::MessageManager::callAsync(std::move(f)); });
        worker->thread = std::thread([w = worker, deliver] { w->loop(w, deliver); });
    }
    {
        const std::lock_guard lock(worker->mutex);
        ++worker->generation;
        worker->wantedGeneration = worker->generation;
        worker->wanted = std::move(wanted);
        worker->current = current;
        worker->wantedInput = pendingInput;
        worker->wantedFirstBlock = pendingFirstBlock;
    }
    worker->wake.notify_one();
}

GraphEdits::Outcome GraphEdits::swapIn(std::vector<std::shared_ptr<Output>> built,
                                       std::shared_ptr<InputBase> input)
{
    if (worker)
    {
        // A build still in flight is now stale.
        std::unique_ptr<InputState> stale;
        std::shared_ptr<InputBase> staleInput;
        {
            const std::lock_guard lock(worker->mutex);
            ++worker->generation;
            stale = std::move(worker->wanted);
            staleInput = std::move(worker->current);
        }
    }
    auto changes = std::move(pendingChanges);
    auto done = std::move(pendingDone);
    pendingChanges.clear();
    pendingDone.clear();
    const bool outputsOnly = pendingOutputsOnly;
    pendingOutputsOnly = true;
    pendingInput = false;
    pendingFirstBlock = false;

    const auto apply = [&](InputState& s)
    {
        s.prepared = std::move(built);
        s.preparedInput = std::move(input);
        // Each change on its own: a failing one keeps the others.
        std::string failed;
        for (const auto& c : changes)
        {
            try
            {
                c(s);
            }
            catch (...)
            {
                failed += (failed.empty() ? "" : "; ") + exceptionText();
            }
        }
        if (!failed.empty()) throw std::runtime_error(failed);
    };
    // What the swap replaces or does not take is freed on the worker (an input
    // replaced has given its start back in the rebuild), unless an audio
    // thread still holds it.
    std::vector<std::shared_ptr<const void>> leftovers(built.begin(), built.end());
    if (input) leftovers.push_back(input);
    std::shared_ptr<InputBase> before = slot.load();
    const Outcome outcome = outputsOnly ? editOutputsOfCurrent(apply) : edit(apply);
    if (before != slot.load()) leftovers.push_back(std::move(before));
    if (worker && !leftovers.empty()) worker->drop(std::move(leftovers));
    for (const auto& d : done)
        if (d) d(outcome);
    return outcome;
}

GraphEdits::Outcome GraphEdits::setMicrophone(const std::string& serial)
{
    return edit(
        [&](InputState& s)
        {
            if ((s.serialNumber.empty() && !s.anyDev) || serial.empty()) return;
            s.recording = nullptr; // live input
            s.serialNumber = serial;
            s.anyDev = false;
        });
}

namespace
{
// Output slot i, or null.
OutputState* slotOf(InputState& s, int i)
{
    return static_cast<std::size_t>(i) < s.outputs.size() ? s.outputs[static_cast<std::size_t>(i)].get()
                                                          : nullptr;
}
} // namespace

namespace
{
std::function<void(InputState&)> beamformerChange(const std::string& name, const std::string& preferredOrientation)
{
    return [name, preferredOrientation](InputState& s)
        {
            OutputState* out0 = slotOf(s, kMonitorSlot);
            if (out0 == nullptr) return;
            out0->setBeamformer(name); // keeps the orientation by name, else orientation 0
            try
            {
                out0->setOrientation(preferredOrientation);
            }
            catch (...)
            {
                // this beamformer lacks it, or none is preferred
            }
        };
}

std::function<void(InputState&)> orientationChange(const std::string& name)
{
    return [name](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->setOrientation(name);
            if (OutputState* view = slotOf(s, kViewSlot))
            {
                try
                {
                    view->setOrientation(name);
                }
                catch (const std::error_code&)
                {
                    view->orientation = 0; // the view's beamformer lacks it
                }
            }
        };
}

std::function<void(InputState&)> lowCutChange(float hz)
{
    return [hz](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->LF = hz;
        };
}

std::function<void(InputState&)> presenceChange(float hz)
{
    return [hz](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->presence_f = hz;
        };
}
} // namespace

GraphEdits::Outcome GraphEdits::setBeamformer(const std::string& name, const std::string& preferredOrientation)
{
    return edit(beamformerChange(name, preferredOrientation));
}

GraphEdits::Outcome GraphEdits::setOrientation(const std::string& name)
{
    return edit(orientationChange(name));
}

GraphEdits::Outcome GraphEdits::setLowCut(float hz)
{
    return edit(lowCutChange(hz));
}

GraphEdits::Outcome GraphEdits::setPresence(float hz)
{
    return edit(presenceChange(hz));
}

void GraphEdits::setBeamformer(const std::string& name, const std::string& preferredOrientation, Done done)
{
    editPrepared(beamformerChange(name, preferredOrientation), std::move(done));
}

void GraphEdits::setOrientation(const std::string& name, Done done)
{
    editPrepared(orientationChange(name), std::move(done));
}

void GraphEdits::setLowCut(float hz, Done done)
{
    editPrepared(lowCutChange(hz), std::move(done));
}

void GraphEdits::setPresence(float hz, Done done)
{
    editPrepared(presenceChange(hz), std::move(done));
}

GraphEdits::Outcome GraphEdits::setOutputRate(const OutputRate& rate, bool live)
{
    return edit(
        [&](InputState& s)
        {
            applyOutputRate(s, rate, live);
            if (live) s.start = true;
        });
}

GraphEdits::Outcome GraphEdits::setRunning(bool start)
{
    return edit([start](InputState& s) { s.start = start; });
}

GraphEdits::Outcome GraphEdits::setViewOutput(bool on)
{
    return edit([on](InputState& s) { applyViewOutput(s, on); });
}
} // namespace tervik
