#include "device/sounddev_juce.h"

#include "core/errorcodes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>

namespace tervik
{
namespace
{
// Frames copied per pass of the capture callback; a missing channel reads these.
constexpr int kZeroRun = 256;
constexpr std::array<float, kZeroRun> zeroRun{};
} // namespace

SoundDev::SoundDev(std::unique_ptr<juce::AudioIODevice> dev, std::string_view serialNumber)
    : MetadataExtractor(kChannels), device(std::move(dev))
{
    reset(kChannels);
    bits = 24;
    gain = kMetadataGain;
    setSerialNumber(serialNumber.substr(0, kSerialLength));
    deviceRate = static_cast<float>(kRate);
}

SoundDev::~SoundDev()
{
    shutdown();
}

juce::String SoundDev::errorText() const
{
    std::lock_guard lock(errorMutex);
    return error;
}

void SoundDev::setError(const juce::String& text)
{
    std::lock_guard lock(errorMutex);
    error = text;
}

void SoundDev::audioDeviceError(const juce::String& errorMessage)
{
    setError(errorMessage);
}

void SoundDev::open(std::uint64_t ringRows)
{
    std::lock_guard lock(openMutex);
    if (closed)
    {
        // After shut-down nothing may run again, however many users it had.
        setError("Device closed");
        tervik::error(Error::OpenDeviceFailed);
    }
    if (openCount.fetch_add(1) != 0) return;

    juce::String text;
    if (device == nullptr)
        text = "No device";
    else
    {
        {
            std::lock_guard callbackLock(callbackMutex);
            deviceRate = static_cast<float>(kRate);
            framesPerMicrosecond = kRate * 1e-6;
            blockFrames = kBufferSize;
        }
        deviceChannels = kChannels;
        deviceBufferSize = kBufferSize;
        try
        {
            ring.setRowWidth(kChannels);
            ring.resize(ringRows);
        }
        catch (const std::bad_alloc&)
        {
            text = "Out of memory for the capture ring";
        }
        if (text.isEmpty())
        {
            juce::BigInteger inputs;
            inputs.setRange(firstChannel, deviceChannels, true);
            text = device->open(inputs, {}, kRate, deviceBufferSize);
            if (text.isEmpty())
            {
                const int active = device->getActiveInputChannels().countNumberOfSetBits();
                if (active != kChannels)
                {
                    device->close();
                    text = "The device delivers " + juce::String(active) + " input channels, not " +
                           juce::String(kChannels);
                }
            }
        }
    }
    setError(text);
    if (text.isNotEmpty())
    {
        openCount.fetch_sub(1);
        tervik::error(Error::OpenDeviceFailed);
    }
}

void SoundDev::addStart()
{
    std::lock_guard lock(openMutex);
    if (startCount.fetch_add(1) == 0 && device != nullptr && device->isOpen()) device->start(this);
}

bool SoundDev::releaseStart()
{
    std::lock_guard lock(openMutex);
    if (startCount.load() <= 0) return false;
    if (startCount.fetch_sub(1) == 1 && device != nullptr) device->stop();
    return true;
}

void SoundDev::shutdown()
{
    std::lock_guard lock(openMutex);
    closed = true;
    if (device == nullptr) return;
    device->stop();
    device->close();
    device.reset();
}

void SoundDev::audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                                float* const*, int, int numSamples,
                                                const juce::AudioIODeviceCallbackContext&)
{
    if (numSamples <= 0) return;
    // The rows are frames of `width` samples; extract reads them at the same stride.
    const int width = channels;
    assert(ring.getCapacity() == 0 || ring.getRowWidth() == static_cast<std::uint64_t>(width));
    std::array<const float*, kChannels> in{};
    const int n = inputChannelData == nullptr ? 0 : std::min(numInputChannels, kChannels);
    for (int j = 0; j < n; ++j)
        in[static_cast<std::size_t>(j)] = inputChannelData[j];
    const int used = std::min(width, kChannels);

    std::lock_guard lock(callbackMutex);
    lastCallback = std::chrono::steady_clock::now();
    int done = 0; // frames of the block consumed so far
    ring.processInsert(numSamples,
                       [&](int count, float* rows)
                       {
                           if (count <= 0) return;
                           if (rows != nullptr)
                           {
                               // Frame after frame, so that the rows are written in
                               // order; a missing channel reads from a run of zeros.
                               for (int f0 = 0; f0 < count; f0 += kZeroRun)
                               {
                                   const int n = std::min(kZeroRun, count - f0);
                                   std::array<const float*, kChannels> src{};
                                   for (int j = 0; j < used; ++j)
                                   {
                                       const float* c = in[static_cast<std::size_t>(j)];
                                       src[static_cast<std::size_t>(j)] = c ? c + done + f0 : zeroRun.data();
                                   }
                                   for (int f = 0; f < n; ++f)
                                   {
                                       float* row = rows + static_cast<std::ptrdiff_t>(f0 + f) * width;
                                       for (int j = 0; j < used; ++j)
                                           row[j] = src[static_cast<std::size_t>(j)][f];
                                       for (int j = used; j < width; ++j)
                                           row[j] = 0.0f;
                                   }
                               }
                               extract(rows, count);
                           }
                           done += count;
                       });
}
} // namespace tervik
