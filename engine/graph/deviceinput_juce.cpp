#include "graph/deviceinput_juce.h"

#include "dsp/bandlimit.h"
#include "dsp/convolution.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace tervik
{
namespace
{
// ceil(value) as a positive count an int holds; garbage throws.
int positiveCount(double value, const char* what)
{
    const double c = std::ceil(value);
    if (!(c >= 1.0 && c <= double(INT_MAX))) throw std::invalid_argument(what);
    return int(c);
}
} // namespace

DeviceInput::DeviceInput(std::shared_ptr<SoundDev> microphone, const InputState& s, const ConfigFile& config)
    : soundDev(std::move(microphone))
{
    if (!soundDev) throw std::invalid_argument("no microphone");
    if (!(s.procInterval > 0.0) || !std::isfinite(s.procInterval))
        throw std::invalid_argument("processing interval");
    const double fs = soundDev->deviceRate;
    const int block = positiveCount(fs * s.procInterval * 1.02, "processing interval");
    // The ring outlives its first opener: at least captureSeconds (a second by
    // default), so that a host that later runs with longer blocks still finds
    // its frames there, and an output device that stalls finds those it missed.
    const int ringRows =
        std::max(positiveCount(double(std::max(s.nIntervalBuffer, 1)) * fs * s.procInterval, "capture ring"),
                 positiveCount(fs * std::max(s.captureSeconds, 1.0), "capture rate"));

    procInterval = s.procInterval;
    nIntervalBuffer = s.nIntervalBuffer;
    soundDev->open(std::uint64_t(ringRows));
    reader = std::make_unique<CyclicalBufferReader<float>>(&soundDev->ring, soundDev->ring.loadWriteCount());
    filterIn = std::make_shared<MetaFilterIn>(float(fs), block, s.nIntervalBuffer, *soundDev, config,
                                              bandLimitRoom(fs));
    const ConvMtxIn& conv = *filterIn->conv;
    frames.assign(std::size_t(conv.n) * conv.ring.getCapacity() * std::size_t(SoundDev::kChannels), 0.0f);
}

DeviceInput::~DeviceInput()
{
    giveBackStart();
}

float DeviceInput::getFs() noexcept
{
    return soundDev->deviceRate;
}

Metadata* DeviceInput::getMetadata() noexcept
{
    return soundDev.get();
}

bool DeviceInput::sameState(InputState& s)
{
    if (!s.anyDev && soundDev->serialNumber() != s.serialNumber) return false;
    if (procInterval != s.procInterval) return false;
    return nIntervalBuffer == s.nIntervalBuffer;
}

bool DeviceInput::holdsStart() const noexcept
{
    return started && soundDev->startCount.load() > 0;
}

void DeviceInput::takeStart()
{
    if (holdsStart()) return;
    resync = true;
    reader->storeReadPosition(soundDev->ring.loadWriteCount());
    soundDev->addStart();
    started = true;
}

void DeviceInput::giveBackStart()
{
    if (!started) return;
    soundDev->releaseStart();
    started = false;
}
} // namespace tervik
