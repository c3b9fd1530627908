// One live microphone: its audio device and the capture callback that turns the
// device's blocks into frames of the capture ring.
#pragma once

#include "clock/sync.h"
#include "core/cyclicalbuffer.h"
#include "formats/metadata.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace tervik
{
// The capture object of one microphone, made by discovery (getDeviceList) and
// kept for the life of the process. The processing graph opens it once (open),
// starts and stops it by a use count (addStart, releaseStart) and reads its ring
// through readers of its own. The metadata decoded by the callback (temperature,
// acc, product) and the serial number are the Metadata part.
//
// Threads: the capture callback runs on the device's audio thread and is the only
// writer of ring, lastCallback and the metadata values. open, addStart,
// releaseStart and shutdown run on any other thread (message thread, a host's
// preparation thread) and serialise on openMutex.
class SoundDev : public juce::AudioIODeviceCallback, public MetadataExtractor, public CaptureClock
{
public:
    static constexpr int kChannels = 84;     // capsule channels per frame
    static constexpr double kRate = 96000.0; // Hz
    static constexpr int kBufferSize = 192;  // frames per device block
    static constexpr int kSerialLength = 16; // characters kept of the serial number

    // A capture object for `device` (owned, closed; null for a capture object fed
    // only by direct calls of its callback). The metadata part is reset to 84
    // channels, 24 bits, gain sqrt(4000) and the first 16 characters of
    // serialNumber. Allocates.
    SoundDev(std::unique_ptr<juce::AudioIODevice> device, std::string_view serialNumber);
    // Stops and closes the device (shutdown). Not on the device's audio thread.
    ~SoundDev() override;
    SoundDev(const SoundDev&) = delete;
    SoundDev& operator=(const SoundDev&) = delete;

    // Index of the first input channel to open.
    std::int32_t firstChannel = 0;
    // The microphone's device, owned; null after shutdown. Opened, started, stopped
    // and closed only through the members below (under openMutex).
    std::unique_ptr<juce::AudioIODevice> device;
    // The capture ring: one row is one frame of 84 floats, capsule c at column c,
    // metadata bits stripped and sqrt(4000) applied (scaled capsule units). Sized
    // by open; before that it has no storage and the callback only counts frames.
    CyclicalBufferWriter<float> ring;
    // Started inputs of this device; the device runs while it is above 0.
    std::atomic<std::int32_t> startCount{0};
    // Set by the first open: frames per device block and input channels to open.
    int deviceBufferSize = 0;
    int deviceChannels = 0;
    // Inputs that use the device; the device is opened when it first leaves 0.
    std::atomic<std::int32_t> openCount{0};
    // Guards opening, openCount and the device's start, stop and close.
    std::mutex openMutex;

    // The device's last error: the text that opening gave, or one the device
    // reported through audioDeviceError. Empty means none. Any thread; allocates.
    juce::String errorText() const;

    // The graph's opening of the microphone. Increments openCount; when it was 0,
    // sets the capture constants (96000 Hz, 84 channels, 192-frame blocks, 0.096
    // frames per microsecond), gives the ring rows of 84 floats and `ringRows` rows,
    // and opens `deviceChannels` inputs from firstChannel on, no outputs, at 96000 Hz
    // with 192-frame blocks. A device that opens with other than 84 active inputs is
    // closed again and refused: the ring's rows hold exactly 84 channels. On failure
    // the text is stored (errorText), openCount is restored and error 1 ("Unable to
    // open device") is thrown, so that the next call tries again. Once open, the
    // device stays open until shutdown. Any thread but the device's; allocates.
    void open(std::uint64_t ringRows);

    // Takes one start: increments startCount and starts the device with this object
    // as its callback when the count was 0 (and the device is open). Any thread but
    // the device's; may wait for the device.
    void addStart();
    // Gives one start back: decrements startCount when it is above 0 and stops the
    // device when it reaches 0. Returns whether a start was given back. Any thread
    // but the device's; waits until a running callback has returned.
    bool releaseStart();

    // Stops and closes the device and destroys it, so that no device thread runs
    // after the call; later opens fail with "Device closed". For shut-down (see
    // closeAllMicrophones). Any thread but the device's; waits for the device.
    void shutdown();

    // The capture callback, on the device's audio thread: stamps lastCallback and
    // appends the block's numSamples frames to the ring under callbackMutex, each
    // frame the inputs' samples in channel order (channels past the ring's width
    // are ignored, missing ones and null channel pointers read as 0), then strips
    // and decodes the metadata of the rows written. A block longer than the ring
    // keeps its last frames. Outputs are not touched. No allocation; no lock but
    // callbackMutex, which readers hold only to copy two values.
    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    // Stores the message as the error text. Any thread; allocates.
    void audioDeviceError(const juce::String& errorMessage) override;

    // The ring's write count. Any thread; lock-free.
    std::int64_t capturedFrames() const noexcept override { return ring.loadWriteCount(); }

private:
    void setError(const juce::String& text);

    mutable std::mutex errorMutex; // guards error: devices report from any thread
    juce::String error;
    bool closed = false; // after shutdown; under openMutex
};
} // namespace tervik
