// The graph rebuild (InputState::update) and the edit token. On the JUCE side
// because the live input it builds is an audio device.
#include "core/errorcodes.h"
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace tervik
{
namespace
{
// The microphone whose serial number is the description's, else the first one
// when any will do.
std::shared_ptr<SoundDev> findMicrophone(const InputState& s)
{
    const auto list = getDeviceList();
    for (const auto& dev : list)
        if (dev->serialNumber() == s.serialNumber) return dev;
    if (s.anyDev && !list.empty()) return list.front();
    throw "Device not found";
}

const ConfigFile& configOf(const InputState& s)
{
    if (s.config != nullptr) return *s.config;
    return *getConfigFile();
}

// A new input for the description, or nothing when it cannot be built: no
// microphone, a device that does not open, no readable filter set, a recording
// whose header cannot describe a stream, no memory.
std::shared_ptr<InputBase> buildInput(InputState& s)
{
    try
    {
        const ConfigFile& config = configOf(s);
        if (!s.serialNumber.empty() || s.anyDev)
            return makeRetirable<InputBase>(std::make_unique<DeviceInput>(findMicrophone(s), s, config));
        // No input wanted (a prepared edit that closed the last recording played).
        if (s.recording == nullptr) return nullptr;
        return makeRetirable<InputBase>(std::make_unique<FileInput>(*s.recording, s, config));
    }
    catch (...)
    {
        return nullptr;
    }
}

bool sameClock(const Clock& c, const ClockState& s)
{
    return c.pnom == s.pnom && c.outputRate == s.outputRate && c.T == s.T && c.maxDly == s.maxDly &&
           c.maxRate == s.maxRate && c.margin == s.margin && c.p == s.p;
}

bool sameOutput(const Output& o, const OutputState& s)
{
    return o.beamformer == s.beamformer && o.orientation == s.orientation && o.LF == s.LF &&
           o.LFE_f == s.LFE_f && o.LFE_n == s.LFE_n && o.presence_f == s.presence_f &&
           o.presence_boost == s.presence_boost && o.presence_Q == s.presence_Q &&
           o.oversample == s.oversample && o.readerRate == s.readerRate;
}

// An output for `slot` on `input` built ahead that fits: same settings and ring,
// the tone canceller exactly when live. Null when none.
std::shared_ptr<Output> preparedFor(const std::vector<std::shared_ptr<Output>>& prepared, const InputBase* input,
                                    const OutputState& slot, bool live)
{
    for (const auto& o : prepared)
        if (o && o->input == input && sameOutput(*o, slot) &&
            o->ring.getCapacity() == static_cast<std::uint64_t>(std::max<std::int64_t>(slot.bufferSize, 0)) &&
            (o->notch != nullptr) == live)
            return o;
    return nullptr;
}

// Slot i's output of the input (under its mutex), or null.
std::shared_ptr<Output> outputOf(InputBase& input, std::size_t i)
{
    std::lock_guard lock(input.outputMutex);
    return i < input.outputs.size() ? input.outputs[i] : nullptr;
}

// A live input dropped by the rebuild gives its start back on the rebuild's
// thread, whoever holds it last.
void giveBackDropped(const std::shared_ptr<InputBase>& dropped, const InputBase* kept)
{
    if (!dropped || dropped.get() == kept) return;
    if (auto* live = dynamic_cast<DeviceInput*>(dropped.get())) live->giveBackStart();
}

// Copies a list shared with the audio threads: the room is made before the lock,
// so nothing is allocated while an audio thread may wait for the mutex.
template <typename T> std::vector<T> copyList(std::mutex& mutex, const std::vector<T>& list, std::size_t size)
{
    std::vector<T> copy;
    for (;;)
    {
        std::size_t seen;
        {
            std::lock_guard lock(mutex);
            seen = list.size();
            if (copy.capacity() >= std::max(seen, size))
            {
                copy.assign(list.begin(), list.end());
                break;
            }
        }
        copy.reserve(std::max(seen, size));
    }
    copy.resize(size);
    return copy;
}

// Replaces a shared list under its mutex; the old entries are released after it.
template <typename T> void commitList(std::mutex& mutex, std::vector<T>& list, std::vector<T>& fresh)
{
    std::lock_guard lock(mutex);
    list.swap(fresh);
}
} // namespace

std::shared_ptr<InputBase> InputState::update(std::shared_ptr<InputBase> current)
{
    if (!anyDev && recording == nullptr && serialNumber.empty())
    {
        giveBackDropped(current, nullptr);
        return nullptr;
    }
    if (procInterval == 0.0) return current;

    std::shared_ptr<InputBase> chosen = current && current->sameState(*this) ? current
                                        : preparedInput && preparedInput->sameState(*this)
                                            ? preparedInput
                                            : buildInput(*this);
    if (!chosen)
    {
        giveBackDropped(current, nullptr);
        return nullptr;
    }
    auto* live = dynamic_cast<DeviceInput*>(chosen.get());

    std::vector<std::shared_ptr<Clock>> newClocks;
    if (live)
    {
        newClocks = copyList(live->clockMutex, live->clocks, clocks.size());
        for (std::size_t i = 0; i < clocks.size(); ++i)
        {
            const std::shared_ptr<ClockState>& slot = clocks[i];
            if (!slot)
                newClocks[i].reset();
            else if (!newClocks[i] || !sameClock(*newClocks[i], *slot))
                newClocks[i] = makeRetirable(std::make_unique<Clock>(*slot, live));
        }
    }

    // A failure here (a damaged filter set, no memory) reaches the caller with
    // nothing committed: the current input keeps its lists and its start.
    std::vector<std::shared_ptr<Output>> newOutputs =
        copyList(chosen->outputMutex, chosen->outputs, outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
    {
        const std::shared_ptr<OutputState>& slot = outputs[i];
        if (!slot)
            newOutputs[i].reset();
        else if (!newOutputs[i] || !sameOutput(*newOutputs[i], *slot))
        {
            newOutputs[i] = preparedFor(prepared, chosen.get(), *slot, live != nullptr);
            if (!newOutputs[i])
                newOutputs[i] = makeRetirable(std::make_unique<Output>(*chosen, *slot, live != nullptr, config));
        }
    }

    giveBackDropped(current, chosen.get());
    if (live && !start) live->giveBackStart();

    commitList(chosen->outputMutex, chosen->outputs, newOutputs);
    if (live) commitList(live->clockMutex, live->clocks, newClocks);

    if (live && start) live->takeStart();
    return chosen;
}

bool InputState::rebuildIsSwap(InputBase* current)
{
    if (current == nullptr || procInterval == 0.0 || !current->sameState(*this)) return false;
    const bool live = dynamic_cast<DeviceInput*>(current) != nullptr;
    for (std::size_t i = 0; i < outputs.size(); ++i)
    {
        const std::shared_ptr<OutputState>& slot = outputs[i];
        if (!slot) continue;
        const std::shared_ptr<Output> has = outputOf(*current, i);
        if ((!has || !sameOutput(*has, *slot)) && !preparedFor(prepared, current, *slot, live)) return false;
    }
    return true;
}

std::vector<std::shared_ptr<Output>> prepareOutputs(const InputState& wanted,
                                                    const std::shared_ptr<InputBase>& current)
{
    std::vector<std::shared_ptr<Output>> built;
    if (!current) return built;
    const bool live = dynamic_cast<DeviceInput*>(current.get()) != nullptr;
    for (std::size_t i = 0; i < wanted.outputs.size(); ++i)
    {
        const std::shared_ptr<OutputState>& slot = wanted.outputs[i];
        if (!slot) continue;
        const std::shared_ptr<Output> has = outputOf(*current, i);
        if (has && sameOutput(*has, *slot)) continue;
        built.push_back(makeRetirable(std::make_unique<Output>(*current, *slot, live, wanted.config)));
    }
    return built;
}

std::shared_ptr<InputBase> prepareInput(InputState& wanted)
{
    return buildInput(wanted);
}

InputState::Token::Token(std::mutex& mutex, InputSlot& target, InputState& edited)
    : lock(mutex), slot(target), state(edited)
{
    releaseRetired();
}

InputState::Token::~Token()
{
    if (released) return;
    try
    {
        release();
    }
    catch (...)
    {
        std::printf("graph rebuild failed: %s\n", exceptionText().c_str());
    }
}

void InputState::Token::release()
{
    if (released) return;
    released = true;
    std::shared_ptr<InputBase> previous;
    // Outputs built ahead that the rebuild did not take go after the lock.
    std::vector<std::shared_ptr<Output>> unused;
    std::shared_ptr<InputBase> unusedInput;
    try
    {
        std::shared_ptr<InputBase> rebuilt = state.update(slot.load());
        previous = slot.exchange(std::move(rebuilt));
    }
    catch (...)
    {
        unused.swap(state.prepared);
        unusedInput.swap(state.preparedInput);
        lock.unlock();
        throw;
    }
    unused.swap(state.prepared);
    unusedInput.swap(state.preparedInput);
    lock.unlock();
    unused.clear();
    unusedInput.reset();
    // The replaced input goes after the lock (when this was its last reference),
    // and with it whatever the audio threads handed back meanwhile.
    previous.reset();
    releaseRetired();
}
} // namespace tervik
