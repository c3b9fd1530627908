// End to end: plane waves rendered into the 84 capsule signals by the physical
// model of the array, through the input half and an Output with the embedded
// filter sets, measured against the level each beamformer's pattern promises.
//
// The engine reads a filter's taps as delays 0 .. taps-1 and the kernel set-up
// finds the window that holds their energy, so these runs also prove that the
// generated filter sets follow that convention.
#include "../engine/input_fixture.h"

#include "arraymodel/arraymodel.h"
#include "arraymodel/planewave.h"
#include "formats/configfile.h"
#include "formats/wavblob.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace
{
using helpers::dB;

namespace model = tervik::model;
constexpr double kPi = std::numbers::pi;
constexpr float kFs = 96000.0f;
constexpr int kBlock = 1045; // the live block: 512 output frames at 48 kHz, plus 2 %

struct Render
{
    std::vector<float> out; // frames x beams, interleaved
    int beams = 0;
    int kernelSize = 0;
    int shift = 0;
};

// Renders capsule signals (frames x 84, scaled capsule units) through the
// beamformer in orientation 0 (vertical) or 1 (side-address), with the
// microphone reporting `temperature`. LF and presence as given (presence off
// by default).
Render renderCapsules(const std::vector<float>& capsules, const std::string& beamformer, float temperature,
                      float LF = 80.0f, float presence = 0.0f, int orientation = 0)
{
    const int frames = int(capsules.size() / model::kCapsules);
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    fixture::TestInput input(kFs, kBlock, 4, config, temperature);
    tervik::OutputState settings;
    settings.beamformer = helpers::beamformerIndex(beamformer);
    settings.orientation = orientation;
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(settings.beamformer, orientation) ==
                  (orientation == 0 ? "vertical" : "side-address"),
              beamformer != "Raw array input");
    settings.LF = LF;
    settings.presence_f = presence;
    settings.bufferSize = frames;
    tervik::Output output(input, settings, false, &config);
    for (int t = 0; t < frames; t += kBlock)
    {
        input.feed(capsules.data() + std::size_t(t) * model::kCapsules, std::min(kBlock, frames - t));
        output.proc(tervik::ParallelPool::single);
    }
    Render r;
    r.beams = output.filter->beams;
    r.kernelSize = output.filter->kernelSize;
    r.shift = output.filter->shift;
    EXPECT_EQ(output.ring.loadWriteCount(), frames);
    r.out.assign(std::size_t(frames) * std::size_t(r.beams), 0.0f);
    tervik::CyclicalBufferReader<float> reader(&output.ring, 0);
    reader.extractZero(frames, r.out.data());
    return r;
}

// A plane wave carrying `signal` (pressure at the array centre) from world
// azimuth and elevation (degrees) onto the array in the given mounting.
std::vector<float> planeWave(const std::vector<float>& signal, double az, double el, double temperature,
                             model::Orientation mounting = model::Orientation::Vertical)
{
    const model::Vec3 u =
        model::worldToArray(model::orientationRotation(mounting), model::directionFromAzEl(az, el));
    return model::renderPlaneWave(signal.data(), int(signal.size()), u, kFs, temperature);
}

// Sum of sines of unit amplitude at the given frequencies, `seconds` long.
std::vector<float> tones(const std::vector<double>& hz, double seconds)
{
    std::vector<float> s(std::size_t(seconds * kFs));
    for (std::size_t t = 0; t < s.size(); ++t)
    {
        double v = 0;
        for (double f : hz)
            v += std::sin(2 * kPi * f * double(t) / kFs);
        s[t] = float(v);
    }
    return s;
}

// Complex amplitude of the sinusoid at hz in channel b over the last 0.2 s (a
// whole number of cycles for every frequency used here), by a direct DFT in double.
std::complex<double> amplitude(const Render& r, int b, double hz)
{
    const int frames = int(r.out.size() / std::size_t(r.beams));
    const int from = frames - int(0.2 * kFs);
    std::complex<double> acc = 0;
    for (int t = from; t < frames; ++t)
        acc += double(r.out[std::size_t(t) * std::size_t(r.beams) + std::size_t(b)]) *
               std::polar(1.0, -2 * kPi * hz * t / kFs);
    return 2.0 * acc / double(frames - from);
}

TEST(RenderEndToEnd, OmnidirectionalIsTheSameFromEveryDirection)
{
    const std::vector<double> hz = {250, 1000, 4000};
    const std::vector<float> signal = tones(hz, 0.35);
    std::vector<std::pair<double, double>> directions = {{0, 0},     {90, 0},     {180, 0}, {-90, 0},
                                                         {0, 90},    {0, -90},    {45, 35}, {135, 35},
                                                         {-45, -35}, {-135, -35}, {20, 10}};
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> az(-180, 180), z(-1, 1);
    for (int i = 0; i < 5; ++i)
        directions.push_back({az(gen), std::asin(z(gen)) * 180 / kPi});

    std::vector<double> lo(hz.size(), 1e9), hi(hz.size(), -1e9);
    for (const auto& [a, e] : directions)
    {
        const Render r = renderCapsules(planeWave(signal, a, e, 20.0), "Omnidirectional", 20.0f);
        ASSERT_EQ(r.beams, 1);
        for (std::size_t i = 0; i < hz.size(); ++i)
        {
            const double level = dB(std::abs(amplitude(r, 0, hz[i])));
            lo[i] = std::min(lo[i], level);
            hi[i] = std::max(hi[i], level);
        }
    }
    for (std::size_t i = 0; i < hz.size(); ++i)
    {
        std::printf("[ figures  ] omni %g Hz over %zu directions: %.2f .. %.2f dB\n", hz[i],
                    directions.size(), lo[i], hi[i]);
        EXPECT_LT(hi[i] - lo[i], 1.0) << hz[i] << " Hz: " << lo[i] << " .. " << hi[i] << " dB";
        // The omni is the pressure at the centre: unit gain.
        EXPECT_NEAR(lo[i], 0.0, 1.0) << hz[i] << " Hz";
    }
}

TEST(RenderEndToEnd, CardioidFrontToBackAtEveryTemperature)
{
    const std::vector<float> signal = tones({1000}, 0.35);
    for (float temperature : {0.0f, 20.0f, 40.0f})
    {
        const auto level = [&](double az)
        {
            return dB(std::abs(amplitude(
                renderCapsules(planeWave(signal, az, 0, temperature), "Cardioid", temperature), 0, 1000)));
        };
        const double front = level(0), side = level(90), back = level(180);
        std::printf(
            "[ figures  ] cardioid 1 kHz at %g C: front %.2f dB, side %.2f dB, front-to-back %.1f dB\n",
            temperature, front, side, front - back);
        EXPECT_GE(front - back, 20.0) << temperature << " C: front " << front << " back " << back;
        EXPECT_NEAR(front, 0.0, 1.0) << temperature << " C";
        // A cardioid is half the front's amplitude at the side.
        EXPECT_NEAR(side - front, dB(0.5), 1.0) << temperature << " C";
    }
}

TEST(RenderEndToEnd, FirstOrderAmbisonicsEncodesTheDirection)
{
    const std::vector<float> signal = tones({1000}, 0.35);
    const std::pair<double, double> directions[] = {{0, 0},    {90, 0},   {45, 30},  {-120, -20},
                                                    {180, 60}, {30, -45}, {-60, 10}, {135, 0}};
    double worstAngle = 0;
    for (const auto& [az, el] : directions)
    {
        const Render r = renderCapsules(planeWave(signal, az, el, 20.0), "Ambisonics 1st order", 20.0f);
        ASSERT_EQ(r.beams, 4);
        const double a = az * kPi / 180, e = el * kPi / 180;
        // AmbiX: ACN order W, Y, Z, X; SN3D.
        const double expected[4] = {1.0, std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
        const std::complex<double> W = amplitude(r, 0, 1000);
        EXPECT_NEAR(dB(std::abs(W)), 0.0, 1.0) << az << " " << el;
        double got[4];
        for (int b = 0; b < 4; ++b)
        {
            // Every channel in phase with W (or opposite): the signed ratio.
            const std::complex<double> ratio = amplitude(r, b, 1000) / W;
            got[b] = ratio.real();
            EXPECT_LT(std::abs(ratio.imag()), 0.1) << az << " " << el << " channel " << b;
            if (std::abs(expected[b]) >= 0.25)
            {
                EXPECT_GT(got[b] * expected[b], 0.0) << az << " " << el << " channel " << b;
                EXPECT_NEAR(dB(std::abs(got[b])), dB(std::abs(expected[b])), 1.0)
                    << az << " " << el << " channel " << b;
            }
            else
                EXPECT_NEAR(got[b], expected[b], 0.11) << az << " " << el << " channel " << b;
        }
        const model::Vec3 recovered{got[3], got[1], got[2]};
        const model::Vec3 truth = model::directionFromAzEl(az, el);
        const double norm = std::sqrt(model::dot(recovered, recovered));
        const double angle = std::acos(std::min(1.0, model::dot(recovered, truth) / norm)) * 180 / kPi;
        worstAngle = std::max(worstAngle, angle);
        EXPECT_LT(angle, 10.0) << az << " " << el;
    }
    std::printf("[ figures  ] first-order Ambisonics 1 kHz: worst direction error %.2f degrees\n",
                worstAngle);
}

// The raw array has no filters: the same whatever the filter sets hold.
TEST(RenderEndToEndRaw, RawArrayIsTheCapsuleSignalsDelayedByTheShift)
{
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> signal(std::size_t(0.1 * kFs));
    for (float& v : signal)
        v = noise(gen);
    const std::vector<float> capsules = planeWave(signal, 30, 20, 20.0);
    const Render r = renderCapsules(capsules, "Raw array input", 20.0f);
    ASSERT_EQ(r.beams, model::kCapsules);
    // The kernel is a unit impulse advanced by the shift: a delay of N - D frames.
    const int delay = (r.kernelSize - r.shift) % r.kernelSize;
    const int frames = int(signal.size());
    ASSERT_LT(delay, frames / 2);
    double peak = 0, err = 0;
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < model::kCapsules; ++c)
        {
            const float expected =
                t >= delay ? capsules[std::size_t(t - delay) * model::kCapsules + c] : 0.0f;
            peak = std::max(peak, double(std::abs(expected)));
            err = std::max(err, double(std::abs(r.out[std::size_t(t) * model::kCapsules + c] - expected)));
        }
    // The advance's phase is rounded in single precision at up to some 800
    // radians: about -95 dB of the peak.
    EXPECT_LT(err, 3e-5 * peak) << "delay " << delay;
}

} // namespace

namespace
{
using cd = std::complex<double>;

// 1/24-octave points through 1 kHz from lo to hi, both ends included.
std::vector<double> octaveGrid(double lo, double hi)
{
    std::vector<double> hz;
    for (int k = -24 * 8; k <= 24 * 5; ++k)
    {
        const double f = 1000 * std::pow(2.0, k / 24.0);
        if (f >= lo * (1 - 1e-9) && f <= hi * (1 + 1e-9)) hz.push_back(f);
    }
    if (hz.empty() || hz.back() < hi * (1 - 1e-9)) hz.push_back(hi);
    return hz;
}

// The product's transfer function from a plane wave to one output channel: an
// impulse arriving from (az, el) onto the array in mounting `orientation` (0
// vertical, 1 side-address), rendered through the beamformer at its default
// low cut (80 Hz, so compacted beams go through the de-emphasis); the
// channel's spectrum at each of hz by a direct DFT in double over the whole
// response, which has decayed long before the end.
std::vector<cd> transfer(const std::string& beamformer, int channel, double az, double el, float temperature,
                         int orientation, const std::vector<double>& hz)
{
    constexpr int kFrames = 48000, kAt = 3000; // the impulse well after the output's muted start
    std::vector<float> impulse(kFrames, 0.0f);
    impulse[kAt] = 1.0f;
    const model::Orientation mounting =
        orientation == 0 ? model::Orientation::Vertical : model::Orientation::SideAddress;
    const Render r = renderCapsules(planeWave(impulse, az, el, temperature, mounting), beamformer,
                                    temperature, 80.0f, 0.0f, orientation);
    std::vector<cd> H;
    for (double f : hz)
    {
        const cd step = std::polar(1.0, -2 * kPi * f / kFs);
        cd phasor = 1, acc = 0;
        for (int t = 0; t < kFrames; ++t, phasor *= step)
            acc += double(r.out[std::size_t(t) * std::size_t(r.beams) + std::size_t(channel)]) * phasor;
        H.push_back(acc);
    }
    return H;
}

// The lowest and highest value of a curve over hz, and where.
struct Extremes
{
    double lo = 1e9, hi = -1e9, loAt = 0, hiAt = 0;
    void add(double v, double f)
    {
        if (v < lo) lo = v, loAt = f;
        if (v > hi) hi = v, hiAt = f;
    }
};

const char* mountingName(int orientation)
{
    return orientation == 0 ? "vertical" : "side-address";
}
} // namespace

// First-order beams on their axes against the omnidirectional beam on its
// axis (the front), through the whole product, on a 1/24-octave grid from
// 250 Hz to 16 kHz: within 0.3 dB at every point, at the temperatures the
// filters are stretched for and in both mountings. The physics (plane waves on
// the modelled sphere) is independent of the design. Between the filter
// grids' points is where a de-emphasis divided out on the filters' 199-point
// circle, or filters fitted only at their design bins, ripple.
TEST(RenderEndToEndResponse, FirstOrderBeamsFollowTheOmniOnAxis)
{
    struct Probe
    {
        const char* beamformer;
        int channel;
        double az, el; // the channel's axis
        const char* family;
    };
    const Probe probes[] = {{"Figure-of-eight front", 0, 0, 0, "figure-of-eight"},
                            {"Figure-of-eight side", 0, 90, 0, "figure-of-eight"},
                            {"Ambisonics 1st order", 1, 90, 0, "Ambisonics order 1"},
                            {"Ambisonics 1st order", 2, 0, 90, "Ambisonics order 1"},
                            {"Ambisonics 1st order", 3, 0, 0, "Ambisonics order 1"}};
    const std::vector<double> hz = octaveGrid(250, 16000);
    std::map<std::string, Extremes> families, low, high; // all; below and above 2 kHz
    for (float temperature : {0.0f, 20.0f, 40.0f})
        for (int orientation : {0, 1})
        {
            const std::vector<cd> omni = transfer("Omnidirectional", 0, 0, 0, temperature, orientation, hz);
            for (const Probe& p : probes)
            {
                const std::vector<cd> beam =
                    transfer(p.beamformer, p.channel, p.az, p.el, temperature, orientation, hz);
                Extremes e;
                for (std::size_t i = 0; i < hz.size(); ++i)
                {
                    const double d = dB(std::abs(beam[i]) / std::abs(omni[i]));
                    e.add(d, hz[i]);
                    families[p.family].add(d, hz[i]);
                    (hz[i] < 2000 ? low : high)[p.family].add(d, hz[i]);
                    EXPECT_NEAR(d, 0.0, 0.3)
                        << p.beamformer << " channel " << p.channel << ", " << mountingName(orientation)
                        << ", " << temperature << " C, " << hz[i] << " Hz";
                }
                std::printf(
                    "[ figures  ] %s channel %d, %s, %g C, against the omni on axis: %+.3f dB (%.0f Hz) "
                    ".. %+.3f dB (%.0f Hz)\n",
                    p.beamformer, p.channel, mountingName(orientation), temperature, e.lo, e.loAt, e.hi,
                    e.hiAt);
            }
        }
    for (const auto& [family, e] : families)
        std::printf("[ figures  ] %s on axis against the omni, 0-40 C, both mountings: 250 Hz-16 kHz "
                    "%+.3f dB (%.0f Hz) .. %+.3f dB (%.0f Hz); below 2 kHz %+.3f .. %+.3f dB, above %+.3f .. "
                    "%+.3f dB\n",
                    family.c_str(), e.lo, e.loAt, e.hi, e.hiAt, low[family].lo, low[family].hi,
                    high[family].lo, high[family].hi);
}

// The omnidirectional beam on axis in the top octave, through the whole
// product: within 1 dB from 250 Hz to 18 kHz from 0 to 40 degrees C (the
// filters' grid, 40202 Hz at 25 C, shrinks with the speed of sound: its
// Nyquist frequency is 19.2 kHz at 0 C). The band's end (-3 dB) is reported.
TEST(RenderEndToEndResponse, OmniHoldsItsLevelTo18Kilohertz)
{
    const std::vector<double> hz = octaveGrid(250, 18000);
    std::vector<double> above; // 12 to 21 kHz in 25 Hz steps, for the band's end
    for (double f = 12000; f <= 21000; f += 25)
        above.push_back(f);
    for (int orientation : {0, 1})
        for (float temperature : {0.0f, 20.0f, 40.0f})
        {
            const std::vector<cd> omni = transfer("Omnidirectional", 0, 0, 0, temperature, orientation, hz);
            Extremes e;
            double at16 = 0;
            for (std::size_t i = 0; i < hz.size(); ++i)
            {
                const double level = dB(std::abs(omni[i]));
                e.add(level, hz[i]);
                if (std::abs(hz[i] - 16000) < 1e-6) at16 = level;
                EXPECT_NEAR(level, 0.0, 1.0)
                    << mountingName(orientation) << ", " << temperature << " C, " << hz[i] << " Hz";
            }
            const std::vector<cd> top = transfer("Omnidirectional", 0, 0, 0, temperature, orientation, above);
            double end = above.back();
            for (std::size_t i = 0; i < above.size(); ++i)
                if (dB(std::abs(top[i])) < -3.0)
                {
                    end = above[i];
                    break;
                }
            std::printf(
                "[ figures  ] omni on axis, %s, %g C: 16 kHz %+.2f dB, 18 kHz %+.2f dB, 250 Hz-18 kHz "
                "%+.2f (%.0f Hz) .. %+.2f dB (%.0f Hz), -3 dB at %.0f Hz\n",
                mountingName(orientation), temperature, at16, dB(std::abs(omni.back())), e.lo, e.loAt, e.hi,
                e.hiAt, end);
        }
}
