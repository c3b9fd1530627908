/*
 * Simulated audio hardware driven by a scene taken from the TERVIK_SIMULATOR environment variable.
 * SimAudioDeviceType parses the scene and lists simulated microphones and named devices as inputs,
 * plus one output name. createDevice builds a SimAudioDevice that shares that scene. open checks
 * the rate and block size and picks the channels; it builds a SceneRenderer for inputs, and may
 * add a shared-memory block counter or a threaded WAVE writer for output. start either runs a
 * pacer thread that delivers blocks on a drifting, jittered clock, or, in manual scenes, leaves
 * delivery to pump; deliverBlock always runs under callbackMutex.
 */
#include "sim/simaudio.h"

#include "device/devicemanager_juce.h"
#include "sim/simusb.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tervik::sim
{
namespace
{
using Clock = std::chrono::steady_clock;

// Rates an output device offers; an input device offers only kMicrophoneRate.
const double outputRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
// Limits that open clamps an output device's requested buffer size to: for example, 20000 becomes
// 8192 and 8 becomes 16.
constexpr int kMinBlock = 16, kMaxBlock = 8192, kDefaultOutputBlock = 512;
// A device thread further behind than this skips ahead.
constexpr double kMaxLateSeconds = 0.05;

// Clears every bit at or above available. For example, wanted bits {0,2,5} with 4 available gives
// {0,2}. When the highest bit is already below available, or nothing is wanted, the range length
// is 0 and the set is unchanged.
juce::BigInteger firstBits(const juce::BigInteger& wanted, int available)
{
    juce::BigInteger bits = wanted;
    bits.setRange(available, std::max(0, bits.getHighestBit() + 1 - available), false);
    return bits;
}

// Input device name of a simulated microphone: a fixed prefix followed by its serial.
juce::String microphoneName(const std::string& serial)
{
    return "Velmora " + juce::String(serial);
}
} // namespace

// ---------------------------------------------------------------------------------

SimAudioDevice::SimAudioDevice(std::shared_ptr<const SimScene> scene, const juce::String& inputName,
                               const juce::String& outputName, std::uint64_t stream,
                               const juce::String& sceneError)
    : juce::AudioIODevice(inputName.isNotEmpty() ? inputName : outputName, SimAudioDeviceType::typeName),
      scene(std::move(scene)), input(inputName.isNotEmpty()), output(outputName.isNotEmpty()), stream(stream),
      sceneError(sceneError)
{
}

// Closing here joins the pacer thread and releases the writer before the members it uses are
// destroyed.
SimAudioDevice::~SimAudioDevice()
{
    close();
}

juce::StringArray SimAudioDevice::getOutputChannelNames()
{
    juce::StringArray names;
    if (output)
        for (int i = 1; i <= kMaxOutputChannels; ++i)
            names.add("Output " + juce::String(i));
    return names;
}

juce::StringArray SimAudioDevice::getInputChannelNames()
{
    juce::StringArray names;
    if (input)
        for (int i = 1; i <= scene->channels; ++i)
            names.add("Capsule " + juce::String(i));
    return names;
}

juce::Array<double> SimAudioDevice::getAvailableSampleRates()
{
    if (input) return {kMicrophoneRate};
    juce::Array<double> rates;
    for (double r : outputRates)
        rates.add(r);
    return rates;
}

juce::Array<int> SimAudioDevice::getAvailableBufferSizes()
{
    if (input) return {kMicrophoneBlock};
    return {32, 64, 128, 192, 256, 480, 512, 1024, 2048, 4096};
}

int SimAudioDevice::getDefaultBufferSize()
{
    return input ? kMicrophoneBlock : kDefaultOutputBlock;
}

// Reopening starts from close, so a second open never leaves an old pacer, mapping or writer
// behind. A scene parse error is reported here, because scanForDevices only stores it. A rate of 0
// selects the default. The buffer size is clamped, not checked against getAvailableBufferSizes.
juce::String SimAudioDevice::open(const juce::BigInteger& inputChannels,
                                  const juce::BigInteger& outputChannels, double sampleRate,
                                  int bufferSizeSamples)
{
    close();
    lastError = {};
    const auto failed = [this](const juce::String& text)
    {
        lastError = text;
        return text;
    };
    if (sceneError.isNotEmpty()) return failed(sceneError);
    if ((input && scene->failInput) || (output && scene->failOutput))
        return failed("Simulated failure: the device cannot be opened");

    const double wantedRate = sampleRate > 0 ? sampleRate : (input ? kMicrophoneRate : 48000.0);
    if (!getAvailableSampleRates().contains(wantedRate))
        return failed("The device does not support " + juce::String(wantedRate) + " Hz");
    rate = wantedRate;
    blockSize = input ? kMicrophoneBlock
                      : std::clamp(bufferSizeSamples > 0 ? bufferSizeSamples : kDefaultOutputBlock, kMinBlock,
                                   kMaxBlock);
    activeInputs = input ? firstBits(inputChannels, scene->channels) : juce::BigInteger();
    activeOutputs = output ? firstBits(outputChannels, kMaxOutputChannels) : juce::BigInteger();

    // inputIndex[i] is the interleaved column that feeds the callback's channel i, in ascending
    // channel order.
    inputIndex.clear();
    for (int c = 0; c <= activeInputs.getHighestBit(); ++c)
        if (activeInputs[c]) inputIndex.push_back(c);
    inputs.setSize(std::max<int>(1, static_cast<int>(inputIndex.size())), blockSize);
    // Output blocks may follow the scene's outputBlocks lengths, which can exceed blockSize, so
    // the output buffer is sized for the longest one.
    int longest = blockSize;
    if (!input)
        for (const int n : scene->outputBlocks)
            longest = std::max(longest, n);
    outputs.setSize(std::max(1, activeOutputs.countNumberOfSetBits()), longest);
    if (input)
    {
        try
        {
            renderer = std::make_unique<SceneRenderer>(*scene, rate, scene->channels, stream);
        }
        catch (const SceneError& e)
        {
            return failed(e.what());
        }
        interleaved.assign(static_cast<std::size_t>(blockSize) * static_cast<std::size_t>(scene->channels),
                           0.0f);
        // The count file is created if needed, sized to one int64, mapped shared and reset to 0.
        // The descriptor can be closed at once because the mapping stays valid. deliverBlock then
        // publishes the frames delivered so far through it.
        if (!scene->countFile.empty())
        {
            const int fd = ::open(scene->countFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            void* map = MAP_FAILED;
            if (fd >= 0 && ::ftruncate(fd, sizeof(std::int64_t)) == 0)
                map = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (fd >= 0) ::close(fd);
            if (map == MAP_FAILED) return failed("Cannot map the count file " + juce::String(scene->countFile));
            countMap = static_cast<std::int64_t*>(map);
            std::atomic_ref<std::int64_t>(*countMap).store(0);
        }
    }
    // Any existing file is deleted first. Each active output becomes one 32-bit channel. If
    // createWriterFor fails, the stream is still owned by its unique_ptr and is freed; only after
    // success is ownership handed to the writer.
    if (output && !scene->outputFile.empty() && activeOutputs.countNumberOfSetBits() > 0)
    {
        const juce::File file =
            juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(scene->outputFile));
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream>(file);
        std::unique_ptr<juce::AudioFormatWriter> wav;
        if (stream->openedOk())
            wav.reset(juce::WavAudioFormat().createWriterFor(
                stream.get(), rate, static_cast<unsigned>(activeOutputs.countNumberOfSetBits()), 32, {}, 0));
        if (wav == nullptr) return failed("Cannot write the WAVE file " + file.getFullPathName());
        stream.release(); // the writer owns it now
        writerThread = std::make_unique<juce::TimeSliceThread>("Simulated output file");
        writerThread->startThread();
        // Room for two seconds of blocks.
        writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(wav.release(), *writerThread,
                                                                           static_cast<int>(2 * rate));
    }
    delivered = 0;
    opened = true;
    return {};
}

// stop comes first so that no thread is delivering blocks while the writer and renderer are
// destroyed. The writer is reset before its thread stops so that its buffered blocks can still be
// written.
void SimAudioDevice::close()
{
    stop();
    // The mapping is released before the opened check, because an open that failed after mapping
    // leaves opened false.
    if (countMap != nullptr) ::munmap(countMap, sizeof(std::int64_t));
    countMap = nullptr;
    if (!opened) return;
    opened = false;
    writer.reset(); // flushes what is buffered
    if (writerThread) writerThread->stopThread(5000);
    writerThread.reset();
    renderer.reset();
}

bool SimAudioDevice::isOpen()
{
    return opened;
}

// Starting again with the same callback while playing does nothing; a different callback first
// stops the old one. audioDeviceAboutToStart runs before the callback is installed, so no block
// reaches it earlier. Manual scenes start no thread; pump delivers instead.
void SimAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    if (!opened || newCallback == nullptr) return;
    if (playing)
    {
        if (newCallback == callback) return;
        stop();
    }
    newCallback->audioDeviceAboutToStart(this);
    {
        std::lock_guard lock(callbackMutex);
        callback = newCallback;
    }
    playing = true;
    if (!scene->manual)
    {
        {
            std::lock_guard lock(pacerMutex);
            stopRequested = false;
        }
        pacer = std::thread([this] { run(); });
    }
}

// The pacer is joined before the callback is taken, so no deliverBlock can run after
// audioDeviceStopped. stopRequested is set under pacerMutex so that the wait predicate in run
// cannot miss it. audioDeviceStopped is called outside the lock.
void SimAudioDevice::stop()
{
    if (pacer.joinable())
    {
        {
            std::lock_guard lock(pacerMutex);
            stopRequested = true;
        }
        pacerWake.notify_all();
        pacer.join();
    }
    juce::AudioIODeviceCallback* old = nullptr;
    {
        std::lock_guard lock(callbackMutex);
        old = std::exchange(callback, nullptr);
    }
    playing = false;
    if (old != nullptr) old->audioDeviceStopped();
}

bool SimAudioDevice::isPlaying()
{
    return playing;
}

juce::String SimAudioDevice::getLastError()
{
    return lastError;
}

int SimAudioDevice::getCurrentBufferSizeSamples()
{
    return blockSize;
}

double SimAudioDevice::getCurrentSampleRate()
{
    return rate;
}

int SimAudioDevice::getCurrentBitDepth()
{
    // Output reports 32 bits, matching the 32-bit WAVE file that open writes.
    return input ? 24 : 32;
}

juce::BigInteger SimAudioDevice::getActiveOutputChannels() const
{
    return activeOutputs;
}

juce::BigInteger SimAudioDevice::getActiveInputChannels() const
{
    return activeInputs;
}

int SimAudioDevice::getOutputLatencyInSamples()
{
    return blockSize;
}

int SimAudioDevice::getInputLatencyInSamples()
{
    return blockSize;
}

int SimAudioDevice::getXRunCount() const noexcept
{
    return overruns.load();
}

// Manual scenes only. Returns the blocks delivered, which is fewer than asked once no callback is
// installed.
int SimAudioDevice::pump(int blocks)
{
    if (!scene->manual) return 0;
    int done = 0;
    while (done < blocks && deliverBlock())
        ++done;
    return done;
}

// Output devices cycle through the scene's block lengths. For example, with {256,512}, blocks 0,
// 1, 2 get 256, 512, 256 frames. Input devices, and scenes without lengths, always use blockSize.
int SimAudioDevice::framesOfBlock(std::int64_t k) const noexcept
{
    const auto& lengths = scene->outputBlocks;
    if (input || lengths.empty()) return blockSize;
    return lengths[static_cast<std::size_t>(k % static_cast<std::int64_t>(lengths.size()))];
}

// callbackMutex is held for the whole block so stop cannot remove the callback in the middle of
// it. For inputs, n is blockSize, which fits interleaved. With 4 rendered channels and inputIndex
// {1,3}, callback channel 0 takes samples 1, 5, 9 and so on.
bool SimAudioDevice::deliverBlock()
{
    std::lock_guard lock(callbackMutex);
    if (callback == nullptr) return false;
    const int n = framesOfBlock(delivered.load());
    if (renderer != nullptr)
    {
        const int nch = renderer->channels();
        renderer->render(interleaved.data(), n);
        for (std::size_t i = 0; i < inputIndex.size(); ++i)
        {
            float* dst = inputs.getWritePointer(static_cast<int>(i));
            const float* src = interleaved.data() + inputIndex[i];
            for (int f = 0; f < n; ++f)
                dst[f] = src[static_cast<std::ptrdiff_t>(f) * nch];
        }
    }
    const int nOut = activeOutputs.countNumberOfSetBits();
    outputs.clear(0, n);
    callback->audioDeviceIOCallbackWithContext(inputs.getArrayOfReadPointers(),
                                               static_cast<int>(inputIndex.size()),
                                               outputs.getArrayOfWritePointers(), nOut, n, {});
    // A full writer FIFO loses the block, and its frames are counted in dropped. For example, ten
    // delivered 480-frame blocks store 4800 in the count file.
    if (writer != nullptr && !writer->write(outputs.getArrayOfReadPointers(), n)) dropped += n;
    ++delivered;
    if (countMap != nullptr)
        std::atomic_ref<std::int64_t>(*countMap).store(delivered.load() * n, std::memory_order_relaxed);
    return true;
}

namespace
{
// Audio devices call back on real-time threads; so does the simulator where the
// system allows it (it does for root and for users with an rtprio limit), so that
// ordinary load does not stall its clock. Best effort: otherwise it stays as it is.
void raiseToAudioPriority() noexcept
{
    // Priority 50, or the FIFO minimum if that is higher. A refused request is ignored and the
    // thread keeps its policy.
    sched_param param{};
    param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), 50);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
} // namespace

// Each block is due when its last frame is. A positive ppm makes the clock run fast: at 48000 Hz
// and 100 ppm a frame lasts 1/48004.8 s. Jitter only ever delays delivery past that due time. The
// seed mixes in the stream number, so each device has its own jitter sequence. A block more than
// 50 ms late counts an overrun and moves start so that this block is due now; it is still
// delivered.
void SimAudioDevice::run()
{
    raiseToAudioPriority();
    // Named so that a measurement can tell the scene's rendering from the program's threads.
    juce::Thread::setCurrentThreadName(input ? "sim microphone" : "sim output");
    // Seconds per frame; a block is due when its last frame is.
    const double frame = 1.0 / (rate * (1.0 + (input ? scene->ppm : scene->outputPpm) * 1e-6));
    const double jitter = input ? scene->jitter : scene->outputJitter;
    Rng rng(scene->seed * 0xD1B54A32D192ED03ull + stream + 1);
    auto start = Clock::now();
    std::int64_t frames = 0;
    const auto at = [&](double seconds)
    { return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)); };
    for (;;)
    {
        const double dueAt = static_cast<double>(frames + framesOfBlock(delivered.load())) * frame;
        const auto due = at(dueAt);
        const auto target = jitter > 0 ? at(dueAt + jitter * rng.uniform()) : due;
        {
            std::unique_lock lock(pacerMutex);
            // wait_until returns true only once stopRequested is set, which ends the thread.
            if (pacerWake.wait_until(lock, target, [this] { return stopRequested; })) return;
        }
        const auto now = Clock::now();
        if (now - due > std::chrono::duration<double>(kMaxLateSeconds))
        {
            // Far behind (the machine was busy): restart the schedule from now.
            ++overruns;
            start = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dueAt));
        }
        frames += framesOfBlock(delivered.load());
        deliverBlock();
    }
}

// ---------------------------------------------------------------------------------

std::optional<SimScene> sceneFromEnvironment()
{
    // An unset or empty variable means there is no scene. parseScene can throw SceneError, which
    // the callers catch.
    const char* text = std::getenv("TERVIK_SIMULATOR");
    if (text == nullptr || *text == '\0') return std::nullopt;
    return parseScene(text);
}

SimAudioDeviceType::SimAudioDeviceType() : juce::AudioIODeviceType(typeName)
{
    scanForDevices();
}

// On a parse error, the device type keeps the message and falls back to a default scene, so
// devices can still be created and report the error when opened. The new scene replaces the shared
// pointer; devices created earlier keep the old one.
void SimAudioDeviceType::scanForDevices()
{
    SimScene parsed;
    sceneError = {};
    try
    {
        if (auto s = sceneFromEnvironment()) parsed = std::move(*s);
    }
    catch (const SceneError& e)
    {
        sceneError = e.what();
        parsed = SimScene{};
    }
    inputNames.clear();
    // A microphone in flash mode has no working firmware and so no audio interface.
    if (parsed.usb != SimScene::Usb::Flash)
        for (const std::string& serial : parsed.microphones)
            inputNames.add(microphoneName(serial));
    for (const std::string& name : parsed.devices)
        inputNames.add(juce::String(name));
    scene = std::make_shared<const SimScene>(std::move(parsed));
}

juce::StringArray SimAudioDeviceType::getDeviceNames(bool wantInputNames) const
{
    return wantInputNames ? inputNames : juce::StringArray(outputName);
}

// No inputs gives -1; the single output always has index 0.
int SimAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    return forInput && inputNames.isEmpty() ? -1 : 0;
}

int SimAudioDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
    if (device == nullptr) return -1;
    return asInput ? inputNames.indexOf(device->getName()) : (device->getName() == outputName ? 0 : -1);
}

// Each non-empty name must match a listed device, and at least one must be given. stream is the
// input index plus 1, so an output-only device gets 0 and the first input gets 1.
juce::AudioIODevice* SimAudioDeviceType::createDevice(const juce::String& outputDeviceName,
                                                      const juce::String& inputDeviceName)
{
    const int in = inputDeviceName.isEmpty() ? -1 : inputNames.indexOf(inputDeviceName);
    const bool out = outputDeviceName.isNotEmpty() && outputDeviceName == outputName;
    if ((inputDeviceName.isNotEmpty() && in < 0) || (outputDeviceName.isNotEmpty() && !out)) return nullptr;
    if (in < 0 && !out) return nullptr;
    return new SimAudioDevice(scene, in >= 0 ? inputDeviceName : juce::String(),
                              out ? outputDeviceName : juce::String(), static_cast<std::uint64_t>(in + 1),
                              sceneError);
}

void installSimulatedAudio()
{
    setSimulatedAudioDeviceTypeFactory([]() -> std::unique_ptr<juce::AudioIODeviceType>
                                       { return std::make_unique<SimAudioDeviceType>(); });
}

// The USB bus is emptied and refilled from the scene. A scene with no USB puts no microphones on
// the bus, yet scanForDevices still lists them as audio inputs; only flash mode removes those.
void installSimulator()
{
    installSimulatedUsb();
    installSimulatedAudio();
    std::optional<SimScene> scene;
    try
    {
        scene = sceneFromEnvironment();
    }
    catch (const SceneError&)
    {
        // The audio devices report the error when they are opened.
    }
    if (!scene) return;
    const auto bus = SimUsbBus::shared();
    bus->removeAll();
    if (scene->usb != SimScene::Usb::None)
        for (const std::string& serial : scene->microphones)
            bus->addMicrophone(serial, scene->usb == SimScene::Usb::Flash);
}
} // namespace tervik::sim
