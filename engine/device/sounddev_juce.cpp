/*
 * SoundDev ties one JUCE audio input device to a capture ring. The first open sets the capture
 * constants, sizes the ring and opens the device, all under openMutex. addStart and releaseStart
 * start and stop the device by a shared count, and shutdown stops it for good. On the device's
 * audio thread, the callback takes callbackMutex, stamps the time and turns the per-channel input
 * arrays into interleaved frame rows of the ring through interleave, then hands those rows to
 * extract. Error texts from opening or from the device go through one string guarded by
 * errorMutex.
 */
#include "device/sounddev_juce.h"

#include "core/errorcodes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tervik
{
namespace
{
// Frames copied per pass of the capture callback; a missing channel reads these.
constexpr int kZeroRun = 256;
// Zero-initialised and as long as any pass of the callback, so a channel with a null pointer can
// be read for up to kZeroRun frames without allocating on the audio thread.
constexpr std::array<float, kZeroRun> zeroRun{};

// Frame f of channel j (src[j][f], j < used) to rows[f * width + j]; columns
// used .. width-1 become 0. With AVX2, blocks of eight channels by eight frames
// go through registers as one transpose, which the capture callback, writing
// 84 x 192 samples into frames, needs several times less time for than one
// sample at a time; the rest goes sample by sample. A copy either way.
void interleave(const float* const* src, int used, int frames, float* rows, int width) noexcept
{
    int f = 0;
#if defined(__AVX2__)
    // Only whole groups of eight frames take the vector path; the at most seven frames left over
    // fall to the scalar loop below, which resumes from the same f.
    for (; f + 8 <= frames; f += 8)
    {
        int j = 0;
        // Eight channels at a time; with used = 84 this covers channels 0 to 79, and j then stays
        // at 80 for the per-sample tail.
        for (; j + 8 <= used; j += 8)
        {
            __m256 v[8];
            for (int i = 0; i < 8; ++i)
                v[i] = _mm256_loadu_ps(src[j + i] + f);
            // unpacklo/unpackhi pair up channels inside each 128-bit lane, the shuffles gather
            // four channels per lane, and permute2f128 joins the low lanes (0x20) or the high
            // lanes (0x31): u0 with u4 gives frame f+0 of channels j..j+7 through 0x20 and frame
            // f+4 through 0x31.
            const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
            const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
            const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
            const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
            // Consecutive stores are width floats apart, so each one writes eight adjacent columns
            // of one frame's row; rows of 84 floats (336 bytes) do not all start on 32-byte
            // boundaries, hence the unaligned loads and stores.
            float* r = rows + static_cast<std::ptrdiff_t>(f) * width + j;
            _mm256_storeu_ps(r + 0 * width, _mm256_permute2f128_ps(u0, u4, 0x20));
            _mm256_storeu_ps(r + 1 * width, _mm256_permute2f128_ps(u1, u5, 0x20));
            _mm256_storeu_ps(r + 2 * width, _mm256_permute2f128_ps(u2, u6, 0x20));
            _mm256_storeu_ps(r + 3 * width, _mm256_permute2f128_ps(u3, u7, 0x20));
            _mm256_storeu_ps(r + 4 * width, _mm256_permute2f128_ps(u0, u4, 0x31));
            _mm256_storeu_ps(r + 5 * width, _mm256_permute2f128_ps(u1, u5, 0x31));
            _mm256_storeu_ps(r + 6 * width, _mm256_permute2f128_ps(u2, u6, 0x31));
            _mm256_storeu_ps(r + 7 * width, _mm256_permute2f128_ps(u3, u7, 0x31));
        }
        // Finishes these eight frames: the channels the eight-wide loop left over, then zeros for
        // columns used to width-1.
        for (int g = 0; g < 8; ++g)
        {
            float* row = rows + static_cast<std::ptrdiff_t>(f + g) * width;
            for (int k = j; k < used; ++k)
                row[k] = src[k][f + g];
            for (int k = used; k < width; ++k)
                row[k] = 0.0f;
        }
    }
#endif
    // Without AVX2 this loop handles every frame; with it, only the last frames % 8.
    for (; f < frames; ++f)
    {
        float* row = rows + static_cast<std::ptrdiff_t>(f) * width;
        for (int j = 0; j < used; ++j)
            row[j] = src[j][f];
        for (int j = used; j < width; ++j)
            row[j] = 0.0f;
    }
}
} // namespace

SoundDev::SoundDev(std::unique_ptr<juce::AudioIODevice> dev, std::string_view serialNumber)
    : MetadataExtractor(kChannels), device(std::move(dev))
{
    reset(kChannels);
    bits = 24;
    gain = kMetadataGain;
    // substr clamps to the string's length, so a shorter serial number is kept whole and a longer
    // one keeps its first 16 characters.
    setSerialNumber(serialNumber.substr(0, kSerialLength));
    deviceRate = static_cast<float>(kRate);
}

SoundDev::~SoundDev()
{
    // Stopping here keeps the device's thread from calling into an object that is being destroyed.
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
    // fetch_add returns the old value, so only the call that takes the count from 0 goes on to
    // open; with two users open, a third call sees 2 and returns at once.
    if (openCount.fetch_add(1) != 0) return;

    juce::String text;
    if (device == nullptr)
        text = "No device";
    else
    {
        {
            // The callback works under the same lock, so it never sees these values half updated;
            // framesPerMicrosecond = 96000 × 1e-6 = 0.096.
            std::lock_guard callbackLock(callbackMutex);
            deviceRate = static_cast<float>(kRate);
            framesPerMicrosecond = kRate * 1e-6;
            blockFrames = kBufferSize;
        }
        deviceChannels = kChannels;
        deviceBufferSize = kBufferSize;
        try
        {
            // The row width is set before resize so the storage is laid out in rows of 84 floats;
            // a bad_alloc from either becomes the error text instead of escaping.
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
            // Sets bits firstChannel to firstChannel+83; with firstChannel 2, for example, inputs
            // 2 to 85 are asked for.
            inputs.setRange(firstChannel, deviceChannels, true);
            text = device->open(inputs, {}, kRate, deviceBufferSize);
            if (text.isEmpty())
            {
                // A device may open with fewer inputs than were asked for, but the rows and
                // extract expect exactly kChannels.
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
    // Stored even when empty, so a successful open clears an earlier error.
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
    // Only the call that raises the count from 0 starts the device, and only if it is open; this
    // object becomes its callback.
    if (startCount.fetch_add(1) == 0 && device != nullptr && device->isOpen()) device->start(this);
}

bool SoundDev::releaseStart()
{
    std::lock_guard lock(openMutex);
    // An unmatched release returns false and leaves the count at 0 rather than going negative.
    if (startCount.load() <= 0) return false;
    // fetch_sub returns the old value: 1 means this call brought the count to 0, so it stops the
    // device.
    if (startCount.fetch_sub(1) == 1 && device != nullptr) device->stop();
    return true;
}

void SoundDev::shutdown()
{
    std::lock_guard lock(openMutex);
    // Set under openMutex, so any open that comes later sees it.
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
    // A null channel array counts as no channels, and channels past kChannels are dropped; entries
    // of in[] that get no pointer stay null and read as zeros.
    const int n = inputChannelData == nullptr ? 0 : std::min(numInputChannels, kChannels);
    for (int j = 0; j < n; ++j)
        in[static_cast<std::size_t>(j)] = inputChannelData[j];
    const int used = std::min(width, kChannels);

    // Held across the timestamp and the whole ring write, matching open, which changes the capture
    // constants under the same lock.
    std::lock_guard lock(callbackMutex);
    lastCallback = std::chrono::steady_clock::now();
    int done = 0; // frames of the block consumed so far
    // done carries the block offset across calls of the lambda, so each call reads the inputs
    // where the last one stopped; a call with null rows still advances done without copying.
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
                                   // Passes of at most 256 frames keep zeroRun long enough; for
                                   // example, count 600 runs as 256, 256 and 88.
                                   const int n = std::min(kZeroRun, count - f0);
                                   std::array<const float*, kChannels> src{};
                                   for (int j = 0; j < used; ++j)
                                   {
                                       const float* c = in[static_cast<std::size_t>(j)];
                                       // Both offsets apply: done for the part of the block
                                       // already written and f0 for this pass, matching the rows
                                       // pointer advanced by f0 rows.
                                       src[static_cast<std::size_t>(j)] = c ? c + done + f0 : zeroRun.data();
                                   }
                                   interleave(src.data(), used, n,
                                              rows + static_cast<std::ptrdiff_t>(f0) * width, width);
                               }
                               // Runs once per call, after all passes, on the count rows just
                               // written, at the same width stride.
                               extract(rows, count);
                           }
                           done += count;
                       });
}
} // namespace tervik
