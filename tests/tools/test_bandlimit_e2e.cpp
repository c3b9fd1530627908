// End to end, in simulated time: plane-wave tones on the rigid-sphere model of
// the array (the exact steady state of the sphere at each tone's frequency, so
// the ultrasonic tones reach the capsules at full level), rendered by the
// engine's outputs on an input with the graph's room for band limits and read
// by the band-limited reader at 48 and 44.1 kHz (a clock 30 ppm off, so every
// fraction of a frame occurs), one beamformer per family. Against the same
// beamformer read at 96 kHz (its rows):
//  - a tone anywhere from 24 to 48 kHz reaches the output at least 90 dB below
//    the same tone at 1 kHz (the largest channel and direction of each);
//  - from 50 Hz to 20 kHz every channel from every direction (within 40 dB of the
//    tone's loudest) is within 0.1 dB and 0.5 degrees of the 96 kHz output's:
//    response, patterns and latency unchanged.
#include "../engine/input_fixture.h"

#include "arraymodel/arraymodel.h"
#include "dsp/bandlimit.h"
#include "dsp/resample.h"
#include "formats/configfile.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace
{
namespace model = tervik::model;
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;
constexpr float kFs = 96000.0f;
constexpr int kBlock = 1045; // the live block: 512 frames of a 48 kHz device, plus 2 %
constexpr float kTemperature = 18.0f;
constexpr int kFrames = 36 * kBlock;   // 0.39 s rendered
constexpr double kSpanSeconds = 0.2;   // analysed: the last 0.2 s but 500 rows
constexpr double kDrift = 1.0 + 30e-6; // the reader's clock against the microphone's
const double kReaders[] = {48000.0, 44100.0};

struct Direction
{
    double az, el;
};
const Direction kDirections[] = {{0, 0}, {90, 0}, {180, 0}, {30, 60}};
// Tones from 24 to 48 kHz; every one folds to its own frequency at both rates.
const double kUltrasonic[] = {24050, 25900, 28700, 31900, 35300, 38900, 42700, 46000, 47900};
const double kAudible[] = {50, 200, 1000, 4000, 10000, 16000, 19000, 20000};

// Capsule signals (frames x 84) of unit plane waves from d at the given
// frequencies, in the steady state of the sphere.
std::vector<float> capsules(const Direction& d, const std::vector<double>& hz)
{
    const model::Vec3 u = model::worldToArray(model::orientationRotation(model::Orientation::Vertical),
                                              model::directionFromAzEl(d.az, d.el));
    std::vector<float> x(std::size_t(kFrames) * model::kCapsules, 0.0f);
    std::vector<cd> p(model::kCapsules);
    for (double f : hz)
    {
        model::SphereField(f, model::speedOfSound(kTemperature)).capsulePressures(u, p.data());
        const cd step = std::polar(1.0, 2 * kPi * f / kFs);
        for (int c = 0; c < model::kCapsules; ++c)
        {
            cd v = 0.05 * p[std::size_t(c)];
            for (int t = 0; t < kFrames; ++t, v *= step)
                x[std::size_t(t) * model::kCapsules + std::size_t(c)] += float(v.real());
        }
    }
    return x;
}

// What one output gives a reader: frames x channels and the ring time (rows,
// fractional) of each frame.
struct Read
{
    int channels = 0;
    std::vector<float> frames;
    std::vector<double> at;
};

// Complex amplitude of hz in every channel over the read's last kSpanSeconds
// (but 500 rows), referred to ring time: comparable between readers.
std::vector<cd> phasors(const Read& r, double hz)
{
    const double end = r.at.back() - 500, span = kSpanSeconds * kFs;
    std::vector<cd> acc(std::size_t(r.channels), 0.0);
    double wsum = 0;
    for (std::size_t j = 0; j < r.at.size(); ++j)
    {
        const double t = r.at[j];
        if (t > end || t < end - span) continue;
        // Blackman-Harris window over the span: a loud 1 kHz tone leaks far below
        // -120 dB at the folded tones.
        const double x = 2 * kPi * (t - (end - span)) / span;
        const double w = helpers::blackmanHarris(x);
        const cd e = w * std::polar(1.0, -2 * kPi * std::fmod(hz * t / kFs, 1.0));
        const float* frame = r.frames.data() + j * std::size_t(r.channels);
        for (std::size_t c = 0; c < acc.size(); ++c)
            acc[c] += double(frame[c]) * e;
        wsum += w;
    }
    for (cd& a : acc)
        a *= 2.0 / wsum;
    return acc;
}

// Where a tone of hz lands at a reader of `rate` Hz on a clock kDrift fast:
// folded below the Nyquist frequency of the rate it really reads at.
double landsAt(double hz, double rate)
{
    const double real = rate / kDrift;
    const double r = std::fmod(hz, real);
    return r > real / 2 ? real - r : r;
}

struct Rendered
{
    Read rows;               // the 96 kHz reader: the ring itself
    std::vector<Read> reads; // per kReaders
};

// One direction's tones through the outputs for 96 kHz and each reader.
Rendered render(fixture::TestInput& input, std::vector<std::unique_ptr<tervik::Output>>& outs,
                const std::vector<float>& x)
{
    for (auto& o : outs)
        o->ring.storeWriteCount(0);
    for (int t = 0; t < kFrames; t += kBlock)
    {
        input.feed(x.data() + std::size_t(t) * model::kCapsules, std::min(kBlock, kFrames - t));
        for (auto& o : outs)
            o->proc(tervik::ParallelPool::single);
    }
    Rendered r;
    const int C = outs[0]->filter->beams;
    r.rows.channels = C;
    r.rows.frames.resize(std::size_t(kFrames) * std::size_t(C));
    tervik::CyclicalBufferReader<float> rows(&outs[0]->ring, 0);
    rows.extractZero(kFrames, r.rows.frames.data());
    for (int t = 0; t < kFrames; ++t)
        r.rows.at.push_back(t);
    for (std::size_t i = 0; i < std::size(kReaders); ++i)
    {
        Read read;
        read.channels = C;
        const double step = kFs / kReaders[i] * kDrift, start = 0.37;
        const int n = int((kFrames - 20 - start) / step);
        read.frames.resize(std::size_t(n) * std::size_t(C));
        tervik::CyclicalBufferReader<float> reader(&outs[i + 1]->ring, 0);
        tervik::resampleBandLimited(reader, read.frames.data(), start, step, n, C);
        for (int j = 0; j < n; ++j)
            read.at.push_back(start + j * step - 0.5);
        r.reads.push_back(std::move(read));
    }
    return r;
}

struct Family
{
    const char* family;
    const char* beamformer;
};

class BandLimitEndToEnd : public ::testing::TestWithParam<Family>
{
};

TEST_P(BandLimitEndToEnd, NoFoldingAboveTheBandAndTheSameBeamformerBelowIt)
{
    const Family& fam = GetParam();
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    fixture::TestInput input(kFs, kBlock, 4, config, kTemperature, model::kCapsules,
                             tervik::bandLimitRoom(kFs));
    std::vector<std::unique_ptr<tervik::Output>> outs;
    for (double reader : {96000.0, kReaders[0], kReaders[1]})
    {
        tervik::OutputState s;
        s.beamformer = helpers::beamformerIndex(fam.beamformer);
        s.bufferSize = kFrames;
        s.readerRate = float(reader);
        outs.push_back(std::make_unique<tervik::Output>(input, s, false, &config));
    }
    const int C = outs[0]->filter->beams;
    ASSERT_GT(C, 0);

    // Ultrasonic tones and the 1 kHz reference, direction by direction.
    std::vector<double> ultra(kUltrasonic, kUltrasonic + std::size(kUltrasonic));
    ultra.push_back(1000);
    std::vector<double> ref(std::size(kReaders), 0.0);
    std::vector<std::vector<double>> folded(std::size(kReaders), std::vector<double>(std::size(kUltrasonic)));
    for (const Direction& d : kDirections)
    {
        const Rendered r = render(input, outs, capsules(d, ultra));
        for (std::size_t i = 0; i < std::size(kReaders); ++i)
        {
            for (const cd& a : phasors(r.reads[i], 1000))
                ref[i] = std::max(ref[i], std::abs(a));
            for (std::size_t k = 0; k < std::size(kUltrasonic); ++k)
                for (const cd& a : phasors(r.reads[i], landsAt(kUltrasonic[k], kReaders[i])))
                    folded[i][k] = std::max(folded[i][k], std::abs(a));
        }
    }
    for (std::size_t i = 0; i < std::size(kReaders); ++i)
    {
        ASSERT_GT(ref[i], 0.0);
        std::printf("[ figures  ] %-20s %-26s %5.0f Hz:", fam.family, fam.beamformer, kReaders[i]);
        for (std::size_t k = 0; k < std::size(kUltrasonic); ++k)
        {
            const double level = helpers::dB(folded[i][k] / ref[i]);
            std::printf(" %.0f", level);
            EXPECT_LT(level, -90.0) << kUltrasonic[k] << " Hz at " << kReaders[i] << " Hz";
        }
        std::printf(" dB re 1 kHz\n");
    }

    // The audible tones: every channel from every direction as at 96 kHz.
    const std::vector<double> audible(kAudible, kAudible + std::size(kAudible));
    double worstDb = 0, worstDeg = 0;
    for (const Direction& d : kDirections)
    {
        const Rendered r = render(input, outs, capsules(d, audible));
        for (double hz : audible)
        {
            const std::vector<cd> at96 = phasors(r.rows, hz);
            double loudest = 0;
            for (const cd& a : at96)
                loudest = std::max(loudest, std::abs(a));
            for (std::size_t i = 0; i < std::size(kReaders); ++i)
            {
                const std::vector<cd> read = phasors(r.reads[i], hz);
                for (int c = 0; c < C; ++c)
                {
                    const cd want = at96[std::size_t(c)], got = read[std::size_t(c)];
                    if (std::abs(want) < loudest * 0.01) continue;
                    const double dB = helpers::dB(std::abs(got) / std::abs(want));
                    const double deg = std::abs(std::arg(got / want)) * 180 / kPi;
                    worstDb = std::max(worstDb, std::fabs(dB));
                    worstDeg = std::max(worstDeg, deg);
                    EXPECT_LT(std::fabs(dB), 0.1) << hz << " Hz, channel " << c << ", reader " << kReaders[i];
                    EXPECT_LT(deg, 0.5) << hz << " Hz, channel " << c << ", reader " << kReaders[i];
                }
            }
        }
    }
    std::printf("[ figures  ] %-20s %-26s 50 Hz-20 kHz against 96 kHz: %.4f dB, %.3f degrees at most\n",
                fam.family, fam.beamformer, worstDb, worstDeg);
}

INSTANTIATE_TEST_SUITE_P(
    Families, BandLimitEndToEnd,
    ::testing::Values(Family{"virtual microphone", "Cardioid"}, Family{"stereo pair", "X/Y Stereo"},
                      Family{"binaural", "KU-100 dummy head"}, Family{"Ambisonics", "Ambisonics 1st order"},
                      Family{"surround", "Surround 5.1"}, Family{"raw array", "Raw array input"}),
    [](const auto& info)
    {
        std::string name = info.param.beamformer;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });
} // namespace
