// The simulated microphone's signal against the array model's frequency-domain
// answer and against the definitions of its levels, tone, noise and metadata.
#include "sim/simrender.h"

#include "arraymodel/arraymodel.h"
#include "arraymodel/planewave.h"
#include "dsp/interp6.h"
#include "formats/metadata.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

using tervik::sim::FrameCode;
using tervik::sim::parseScene;
using tervik::sim::SceneRenderer;
using tervik::sim::SimScene;
namespace model = tervik::model;

namespace
{
constexpr double kRate = 96000.0;
constexpr double kPi = std::numbers::pi;

// Renders `frames` frames of the scene, frame-major.
std::vector<float> render(const SimScene& scene, int frames, std::uint64_t stream = 1, int chunk = 192)
{
    SceneRenderer r(scene, kRate, scene.channels, stream);
    std::vector<float> out(static_cast<std::size_t>(frames) * scene.channels);
    for (int done = 0; done < frames; done += chunk)
        r.render(out.data() + static_cast<std::size_t>(done) * scene.channels,
                 std::min(chunk, frames - done));
    return out;
}

// Complex amplitude a*e^{i phi} of the component a*sin(w n + phi) of channel c over
// frames [first, first + n), n a whole number of periods: a direct DFT in double.
std::complex<double> sineAmplitude(const std::vector<float>& x, int channels, int c, double f, int first,
                                   int n)
{
    std::complex<double> sum = 0;
    for (int i = first; i < first + n; ++i)
        sum += double(x[static_cast<std::size_t>(i) * channels + c]) *
               std::polar(1.0, -2.0 * kPi * f * i / kRate);
    return sum * std::complex<double>(0.0, 2.0 / n);
}

double rms(const std::vector<float>& x, int channels, int c, int first, int n, double* meanOut = nullptr)
{
    double mean = 0, sq = 0;
    for (int i = first; i < first + n; ++i)
        mean += x[static_cast<std::size_t>(i) * channels + c];
    mean /= n;
    for (int i = first; i < first + n; ++i)
    {
        const double d = x[static_cast<std::size_t>(i) * channels + c] - mean;
        sq += d * d;
    }
    if (meanOut) *meanOut = mean;
    return std::sqrt(sq / n);
}

// The model's capsule pressures for a wave from (az, el) in the world frame, mounted `mount`.
std::vector<std::complex<double>> modelPressures(double f, double tempC, double az, double el, bool vertical)
{
    const auto rot =
        model::orientationRotation(vertical ? model::Orientation::Vertical : model::Orientation::SideAddress);
    const model::SphereField field(f, model::speedOfSound(tempC));
    std::vector<std::complex<double>> p(model::kCapsules);
    field.capsulePressures(model::worldToArray(rot, model::directionFromAzEl(az, el)), p.data());
    return p;
}
} // namespace

// A sine from a direction: every capsule's amplitude and phase are those of the
// rigid-sphere model at the source's level, delayed by the renderer's latency.
TEST(SimulatedSignal, PlaneWaveMatchesTheArrayModel)
{
    struct Case
    {
        double f, az, el, level;
        const char* mount;
    };
    const Case cases[] = {
        {1000, 30, 20, -20, "vertical"},
        {4000, -120, -30, -26, "vertical"},
        {7000, 75, 10, -14, "side-address"},
    };
    for (const Case& k : cases)
    {
        const std::string text = "tone=off;temp=15;mount=" + std::string(k.mount) +
                                 ";src=sine:" + std::to_string(k.f) + "@az" + std::to_string(k.az) + ",el" +
                                 std::to_string(k.el) + "," + std::to_string(k.level) + "dBFS";
        const SimScene scene = parseScene(text);
        const int first = 2048, n = 9600; // whole periods of every frequency here
        const auto x = render(scene, first + n);
        const auto p = modelPressures(k.f, 15, k.az, k.el, std::string(k.mount) == "vertical");
        const int latency = model::PlaneWaveRenderer::kBlock + model::PlaneWaveRenderer::kFirDelay;
        const double a = std::pow(10.0, k.level / 20.0);
        double worst = 0, front = 0, back = 1e9;
        for (int c = 0; c < 84; ++c)
        {
            const auto expected = a * p[c] * std::polar(1.0, -2.0 * kPi * k.f * latency / kRate);
            const auto got = sineAmplitude(x, 84, c, k.f, first, n);
            worst = std::max(worst, std::abs(got - expected) / a);
            front = std::max(front, std::abs(got));
            back = std::min(back, std::abs(got));
        }
        EXPECT_LT(worst, 0.01) << text;
        // The sphere boosts the capsules facing the wave and shadows the others.
        if (k.f >= 4000)
        {
            EXPECT_GT(front / back, 1.5) << text;
        }
    }
}

// A moving source: in each dwell the capsules hear the wave of that place at its
// level, as the array model has it, and the route starts again after the last.
TEST(SimulatedSignal, MovingSourceVisitsItsPlacesInTurn)
{
    const SimScene scene = parseScene("tone=off;temp=20;dwell=0.1s;src=sine:1k@az0,-20dB>az90,-26dB>el60");
    ASSERT_EQ(scene.sources.size(), 1u);
    ASSERT_EQ(scene.sources[0].moves.size(), 2u);
    const int dwell = 9600, n = 4800; // 0.1 s; 50 periods of 1 kHz
    const auto x = render(scene, 4 * dwell);
    const int latency = model::PlaneWaveRenderer::kBlock + model::PlaneWaveRenderer::kFirDelay;
    struct Place
    {
        double az, el, level;
    };
    const Place route[] = {{0, 0, -20}, {90, 0, -26}, {90, 60, -26}, {0, 0, -20}}; // the third keeps az90
    for (int k = 0; k < 4; ++k)
    {
        // Past the crossfade and the renderer's latency.
        const int first = k * dwell + latency + 1500;
        const auto p = modelPressures(1000, 20, route[k].az, route[k].el, true);
        const double a = std::pow(10.0, route[k].level / 20.0);
        double worst = 0;
        for (int c = 0; c < 84; ++c)
        {
            const auto expected = a * p[c] * std::polar(1.0, -2.0 * kPi * 1000 * latency / kRate);
            worst = std::max(worst, std::abs(sineAmplitude(x, 84, c, 1000, first, n) - expected) / a);
        }
        EXPECT_LT(worst, 0.01) << "dwell " << k;
    }
}

TEST(SimulatedSignal, ToneIsTheSameInEveryChannelAt136Over1625)
{
    const SimScene scene = parseScene("tone=-60dBFS;channels=90");
    const int n = 1625 * 6;
    const auto x = render(scene, n);
    const double f = SceneRenderer::toneFrequency(kRate);
    EXPECT_NEAR(f, 8034.4615, 1e-3);
    const auto ref = sineAmplitude(x, 90, 0, f, 0, n);
    EXPECT_NEAR(std::abs(ref), 1e-3, 1e-3 * 0.005);
    for (int c = 0; c < 90; ++c)
        EXPECT_LT(std::abs(sineAmplitude(x, 90, c, f, 0, n) - ref), 1e-3 * 0.005) << c;
    // Exactly periodic in 1625 frames.
    for (int i = 0; i < 1625; ++i)
        ASSERT_EQ(x[static_cast<std::size_t>(i) * 90 + 85], x[static_cast<std::size_t>(i + 3250) * 90 + 85]);
}

TEST(SimulatedSignal, SelfNoiseHasItsLevelAndIsIndependentPerCapsule)
{
    const SimScene scene = parseScene("tone=off;noise=-60dBFS;seed=3");
    const int n = 48000;
    const auto x = render(scene, n);
    std::vector<double> mean(84);
    for (int c = 0; c < 84; ++c)
        EXPECT_NEAR(rms(x, 84, c, 0, n, &mean[c]), 1e-3, 1e-3 * 0.03) << c;
    for (int c = 0; c + 1 < 84; c += 7)
    {
        double cov = 0;
        for (int i = 0; i < n; ++i)
            cov += (x[static_cast<std::size_t>(i) * 84 + c] - mean[c]) *
                   (x[static_cast<std::size_t>(i) * 84 + c + 1] - mean[c + 1]);
        EXPECT_LT(std::abs(cov / n) / 1e-6, 0.03) << c;
    }
}

// White diffuse noise: every capsule gets the same power, at least the level
// (the field at low frequency) and at most 3 dB above it (a rigid surface at
// most doubles the power of a diffuse field, at high frequency).
TEST(SimulatedSignal, DiffuseFieldReachesEveryCapsuleAlike)
{
    const SimScene scene = parseScene("tone=off;diffuse=-40dBFS;seed=5");
    const int first = 1024, n = 24000;
    const auto x = render(scene, first + n);
    double lo = 1e9, hi = -1e9;
    for (int c = 0; c < 84; ++c)
    {
        const double db = 20 * std::log10(rms(x, 84, c, first, n));
        lo = std::min(lo, db);
        hi = std::max(hi, db);
    }
    EXPECT_GT(lo, -40.3);
    EXPECT_LT(hi, -37.0);
    EXPECT_LT(hi - lo, 0.6);
}

TEST(SimulatedSignal, MetadataWordsTravelInTheLowestBits)
{
    struct Case
    {
        const char* scene;
        std::uint16_t product;
        float temperature, ax, ay, az;
    };
    const Case cases[] = {
        {"temp=-0.5;acc=0.25,-1,0.5;product=1", 1, -0.5f, 0.25f, -1.0f, 0.5f},
        // The mountings keep the array's y axis up.
        {"temp=31.25;mount=vertical", 2, 31.25f, 0.0f, 1.0f, 0.0f},
        {"temp=20;mount=side-address", 2, 20.0f, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& k : cases)
    {
        // A loud source and noise: the words survive any signal.
        const SimScene scene = parseScene(std::string(k.scene) + ";src=noise@az10,-10dBFS;noise=-50dBFS");
        auto x = render(scene, 1000);
        tervik::MetadataExtractor ex(84);
        ex.extract(x.data(), 1000);
        EXPECT_EQ(ex.product.load(), k.product) << k.scene;
        EXPECT_EQ(ex.temperature.load(), k.temperature) << k.scene;
        EXPECT_EQ(ex.acc[0].load(), k.ax) << k.scene;
        EXPECT_EQ(ex.acc[1].load(), k.ay) << k.scene;
        EXPECT_EQ(ex.acc[2].load(), k.az) << k.scene;
    }
}

TEST(SimulatedSignal, SamplesLieOnThe24BitGridEvenWhenClipping)
{
    const SimScene scene = parseScene("channels=100;src=sine:300@az0,6dBFS;noise=-70dBFS");
    const auto x = render(scene, 4000);
    float peak = 0;
    for (float v : x)
    {
        const double n = double(v) * 8388608.0;
        ASSERT_EQ(n, std::floor(n));
        ASSERT_GE(n, -8388608.0);
        ASSERT_LE(n, 8388607.0);
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 0.99f); // it did clip
    // A silent scene is the word bits alone.
    const auto s = render(parseScene("tone=off"), 10);
    const auto words = SceneRenderer(parseScene("tone=off"), kRate, 84, 1).words();
    for (int c = 0; c < 84; ++c)
        ASSERT_EQ(s[static_cast<std::size_t>(9) * 84 + c] * 8388608.0f, float(tervik::metadataBit(words, c)));
}

TEST(SimulatedSignal, SameSceneSameSamplesWhateverTheBlocks)
{
    const SimScene scene = parseScene("src=noise@az40,-30dBFS;src=sweep:50-5000:0.05s@el30;noise=-80dBFS");
    const auto a = render(scene, 6000, 1, 192);
    const auto b = render(scene, 6000, 1, 100);
    EXPECT_EQ(a, b);
    const auto other = render(scene, 6000, 2, 192); // another microphone of the scene
    EXPECT_NE(a, other);
}

TEST(SimulatedSignal, WaveFileSourceIsResampledAndRepeated)
{
    const juce::File file = juce::File::createTempFile(".wav");
    {
        // 0.1 s of 1 kHz at 48 kHz, amplitude 0.5: 100 whole periods, so it repeats seamlessly.
        juce::AudioBuffer<float> sine(1, 4800);
        for (int i = 0; i < 4800; ++i)
            sine.setSample(0, i, 0.5f * static_cast<float>(std::sin(2.0 * kPi * 1000.0 * i / 48000.0)));
        auto stream = std::make_unique<juce::FileOutputStream>(file);
        ASSERT_TRUE(stream->openedOk());
        std::unique_ptr<juce::AudioFormatWriter> w(
            juce::WavAudioFormat().createWriterFor(stream.get(), 48000.0, 1, 32, {}, 0));
        ASSERT_NE(w, nullptr);
        stream.release();
        ASSERT_TRUE(w->writeFromAudioSampleBuffer(sine, 0, 4800));
    }
    const SimScene scene =
        parseScene("tone=off;src=wav:" + file.getFullPathName().toStdString() + "@az0,el0,0dBFS");
    const int first = 9600, n = 9600;
    const auto x = render(scene, first + n);
    const auto p = modelPressures(1000, 20, 0, 0, true);
    const int latency = model::PlaneWaveRenderer::kBlock + model::PlaneWaveRenderer::kFirDelay;
    for (int c = 0; c < 84; ++c)
    {
        const auto expected = 0.5 * p[c] * std::polar(1.0, -2.0 * kPi * 1000.0 * latency / kRate);
        EXPECT_LT(std::abs(sineAmplitude(x, 84, c, 1000, first, n) - expected), 0.5 * 0.01) << c;
    }
    file.deleteFile();

    EXPECT_THROW(SceneRenderer(parseScene("src=wav:/no/such/file.wav"), kRate, 84, 1),
                 tervik::sim::SceneError);
}

TEST(SimulatedSignal, SweepRisesFromItsFirstToItsLastFrequency)
{
    tervik::sim::SimSource s;
    s.kind = tervik::sim::SimSource::Kind::Sweep;
    s.frequency = 100;
    s.frequency2 = 1000;
    s.period = 0.5;
    s.level = 0;
    auto g = tervik::sim::makeSignal(s, kRate, 1.0, 1);
    std::vector<float> x(96000);
    g->generate(x.data(), 96000);
    // Zero crossings per 20 ms: twice the frequency times 0.02.
    const auto crossings = [&](int start)
    {
        int count = 0;
        for (int i = start + 1; i < start + 1920; ++i)
            count += (x[i - 1] < 0) != (x[i] < 0);
        return count;
    };
    EXPECT_NEAR(crossings(0), 2 * 100 * 0.02 * 1.03, 1.5);    // about 103 Hz over the first 20 ms
    EXPECT_NEAR(crossings(46080), 2 * 1000 * 0.02 * 0.97, 2); // about 970 Hz over the last 20 ms
    for (int i = 0; i < 48000; ++i)
        ASSERT_EQ(x[i], x[i + 48000]); // it repeats every 0.5 s
}

// The frame code names every frame of the stream, also past the product of
// two of its periods; the other channels are
// the scene's as without the code, and channels 0 to 7 keep their word bits.
TEST(SimulatedSignal, FrameCodeNamesEveryFrame)
{
    const SimScene plain = parseScene("temp=-5;src=sine:1k@az0,-20dBFS;tone=off");
    SimScene coded = plain;
    coded.frameCode = true;
    // Past 251 x 253 frames, so that more than two periods must agree.
    constexpr int frames = 70000;
    const std::vector<float> a = render(plain, frames, 1, 192);
    const std::vector<float> b = render(coded, frames, 1, 100);
    std::int64_t wrong = 0, otherChannels = 0;
    for (int k = 0; k < frames; ++k)
    {
        const float* row = b.data() + static_cast<std::size_t>(k) * 84;
        const std::optional<double> at = FrameCode::decode(row);
        wrong += !at || *at != static_cast<double>(k);
        for (int c = FrameCode::kChannels; c < 84; ++c)
            otherChannels += row[c] != a[static_cast<std::size_t>(k) * 84 + c];
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(otherChannels, 0);
    // Product 2 and -5 C in the word bits, channels 0 to 7 included.
    SceneRenderer r(coded, kRate, 84, 1);
    std::vector<float> one(84);
    r.render(one.data(), 1);
    std::uint16_t word0 = 0, word1 = 0;
    for (int j = 0; j < 16; ++j)
    {
        word0 |= static_cast<std::uint16_t>(
            (static_cast<std::int32_t>(std::lround(one[static_cast<std::size_t>(j)] * 8388608.0f)) & 1) << j);
        word1 |= static_cast<std::uint16_t>(
            (static_cast<std::int32_t>(std::lround(one[static_cast<std::size_t>(16 + j)] * 8388608.0f)) & 1)
            << j);
    }
    EXPECT_EQ(word0, 2);
    EXPECT_EQ(word1, 0xFB00);

    // Far into the stream (hours) the code still names the frame, and a code
    // that is not one is refused.
    float code[FrameCode::kChannels];
    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{250}, std::int64_t{255}, std::int64_t{63503},
                                 std::int64_t{4145386239}, std::int64_t{1234567890}})
    {
        FrameCode::encode(k, code);
        const std::optional<double> at = FrameCode::decode(code);
        ASSERT_TRUE(at) << k;
        EXPECT_EQ(*at, static_cast<double>(k));
    }
    FrameCode::encode(1000, code);
    code[3] = 0.0f; // one period's pair is no longer on its circle
    code[2] = 0.1f;
    EXPECT_FALSE(FrameCode::decode(code));
    const float silence[FrameCode::kChannels] = {};
    EXPECT_FALSE(FrameCode::decode(silence));
}

// Interpolated by the six-tap interpolator at a fraction of a frame, the code
// gives that position: a recorder that resamples still shows which frames it
// took, and where between them.
TEST(SimulatedSignal, FrameCodeSurvivesTheInterpolator)
{
    SimScene coded = parseScene("tone=off");
    coded.frameCode = true;
    constexpr int frames = 3000;
    const std::vector<float> x = render(coded, frames);
    double worst = 0;
    int refused = 0;
    for (const double at : {0.0, 0.25, 0.5, 0.75})
        for (int k = 10; k < frames - 10; ++k)
        {
            // Taps k-2 .. k+3 around a point k + at, as the ring resampler weighs them.
            float w[6];
            tervik::interp6Weights(static_cast<float>(at) - 0.5f, w);
            float y[FrameCode::kChannels] = {};
            for (int t = 0; t < 6; ++t)
                for (int c = 0; c < FrameCode::kChannels; ++c)
                    y[c] += w[t] * x[static_cast<std::size_t>(k - 2 + t) * 84 + static_cast<std::size_t>(c)];
            const std::optional<double> got = FrameCode::decode(y);
            if (!got)
            {
                ++refused;
                continue;
            }
            worst = std::max(worst, std::abs(*got - (k + at)));
        }
    EXPECT_EQ(refused, 0);
    EXPECT_LT(worst, 1e-3);
}
