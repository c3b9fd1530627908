// The plug-in at the host's rate on the simulated microphone in simulated time,
// with a scene holding ultrasonic plane waves (24.5 to 37 kHz, below the
// simulator's model taper at 38.4 kHz) at -20 dBFS beside a 1 kHz one, all from
// the front: output 0 is told the host's rate at prepareToPlay, and nothing of
// the ultrasound folds into the host's band (at least 90 dB below a 1 kHz tone
// of their level in every channel), at 44.1 and at 48 kHz.
// - The 1 kHz tone plays 40 dB lower and is scaled up: the drift estimator's
//   steps, which follow the microphone's jittered stamps, give every tone a floor
//   near -85 dB re itself, which would hide what is measured here.
// - The ultrasonic frequencies share no common period with each other or with
//   1 kHz: the simulator rounds to 24 bits, and the rounding error of tones with
//   a common period lands on that period's harmonics, where the folded tones
//   would land too.
// - Measured after one whole pass of the kernel refresh: the outputs are built
//   before the microphone has told its temperature, and while the refresh
//   moves the kernels to it one per block, consecutive blocks of a strong
//   ultrasonic tone no longer add up to the tone through one filter: their
//   edges splatter into the band (-80 dB re the tone for first-order
//   Ambisonics in its first seconds here).
#define TERVIK_PLUGIN_TEST_SCENE                                                                             \
    "mic=00A1B2;pace=manual;temp=20;tone=off;src=sine:1k@az0,-60dBFS;"                                       \
    "src=sine:24517.3@az0,-20dBFS;src=sine:27319.1@az0,-20dBFS;src=sine:30127.7@az0,-20dBFS;"                \
    "src=sine:33709.9@az0,-20dBFS;src=sine:37131.3@az0,-20dBFS"
#include "plugin_fixture.h"

#include "helpers.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace
{
using plugintest::Session;
constexpr double kPi = std::numbers::pi;
const double kUltrasonic[] = {24517.3, 27319.1, 30127.7, 33709.9, 37131.3};

// Largest amplitude within 2 Hz of hz in channel c of `x` (frames of the rate),
// Blackman-Harris window over all of it: the host's clock and the microphone's
// are followed by the drift estimator, so the tones land within a hertz.
double level(const std::vector<std::vector<float>>& x, int c, double hz, double rate)
{
    const std::vector<float>& v = x[std::size_t(c)];
    double best = 0;
    for (double f = hz - 2; f <= hz + 2; f += 0.5)
    {
        std::complex<double> acc = 0;
        double wsum = 0;
        for (std::size_t j = 0; j < v.size(); ++j)
        {
            const double a = 2 * kPi * double(j) / double(v.size());
            const double w = helpers::blackmanHarris(a);
            acc += w * double(v[j]) * std::polar(1.0, -2 * kPi * f * double(j) / rate);
            wsum += w;
        }
        best = std::max(best, 2 * std::abs(acc) / wsum);
    }
    return best;
}

TEST(ProcessorBandLimit, UltrasoundDoesNotFoldIntoTheHostsBand)
{
    struct Case
    {
        const char* beamformer;
        juce::AudioChannelSet bus;
        double rate;
    };
    const Case cases[] = {{"Ambisonics 1st order", juce::AudioChannelSet::ambisonic(1), 44100.0},
                          {"Cardioid", juce::AudioChannelSet::mono(), 48000.0}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.beamformer << " at " << k.rate);
        Session s;
        ASSERT_TRUE(s.setOutput(k.bus));
        s.restore(R"({"LF":80,"beamformer":")" + std::string(k.beamformer) +
                  R"(","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})");
        s.prepare(k.rate, plugintest::kBlock);
        ASSERT_TRUE(s.live());
        {
            std::lock_guard lock(s.live()->outputMutex);
            ASSERT_FALSE(s.live()->outputs.empty());
            EXPECT_EQ(s.live()->outputs[0]->readerRate, float(k.rate)) << "output 0 reads at the host's rate";
        }
        ASSERT_GE(s.untilSound(30), 0);
        // A refresh pass (one kernel per block) and half a second, then one
        // second measured.
        const int C = k.bus.size();
        const int settle = C * 84 + int(0.5 * k.rate / plugintest::kBlock);
        const int measured = int(k.rate / plugintest::kBlock);
        for (int b = 0; b < settle; ++b)
            s.block();
        std::vector<std::vector<float>> out(static_cast<std::size_t>(C));
        for (int b = 0; b < measured; ++b)
        {
            const auto& buffer = s.block();
            for (int c = 0; c < C; ++c)
                out[std::size_t(c)].insert(out[std::size_t(c)].end(), buffer.getReadPointer(c),
                                           buffer.getReadPointer(c) + buffer.getNumSamples());
        }
        double ref = 0;
        for (int c = 0; c < C; ++c)
            ref = std::max(ref, 100 * level(out, c, 1000, k.rate)); // at -20 dBFS
        ASSERT_GT(ref, 1e-3);
        std::printf("[ figures  ] plug-in, %s at %.0f Hz:", k.beamformer, k.rate);
        for (double hz : kUltrasonic)
        {
            const double r = std::fmod(hz, k.rate), lands = r > k.rate / 2 ? k.rate - r : r;
            double worst = 0;
            for (int c = 0; c < C; ++c)
                worst = std::max(worst, level(out, c, lands, k.rate));
            std::printf(" %.0f", helpers::dB(worst / ref));
            EXPECT_LT(helpers::dB(worst / ref), -90.0) << hz << " Hz, landing at " << lands << " Hz";
        }
        std::printf(" dB re 1 kHz\n");
    }
}
} // namespace
