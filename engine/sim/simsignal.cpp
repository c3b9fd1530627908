/*
 * Builds the scene's source signals and the random generator behind its noise. makeSignal converts
 * a SimSource's level into a linear amplitude and picks one of four generators. Each generator
 * keeps its own running state (phase, sweep position, table position or random state), so
 * consecutive generate calls continue one unbroken signal. The WAVE generator reads and resamples
 * its file once at construction, which leaves generate as a plain table lookup. Rng is
 * deterministic for a seed, and its Gaussian samples feed NoiseSignal.
 */
#include "sim/simsignal.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::sim
{
namespace
{
constexpr double twoPi = 2 * std::numbers::pi;

// Fills the four state words from one seed; each call advances x and returns a mixed copy of it.
std::uint64_t splitmix(std::uint64_t& x) noexcept
{
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63, because a shift by 64 is undefined; the callers pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) noexcept
{
    return (x << k) | (x >> (64 - k));
}

// Converts decibels to a linear factor: -20 dBFS at scale 1 gives 0.1, and 0 dBFS gives the scale
// itself.
double amplitude(double levelDb, double scale)
{
    return scale * std::pow(10.0, levelDb / 20.0);
}

// The phase runs in whole cycles and is kept in [0, 1), so that hours of signal
// lose no precision.
class SineSignal final : public SignalGenerator
{
public:
    // step is cycles per sample: 1000 Hz at 48000 Hz gives about 0.0208.
    SineSignal(double frequency, double rate, double peak) : step(frequency / rate), peak(peak) {}
    void generate(float* out, int frames) noexcept override
    {
        for (int i = 0; i < frames; ++i)
        {
            out[i] = static_cast<float>(peak * std::sin(twoPi * phase));
            phase += step;
            phase -= std::floor(phase);
        }
    }

private:
    double step, peak, phase = 0;
};

// Exponential sweep from f1 to f2 over `period` seconds, restarting at f1.
class SweepSignal final : public SignalGenerator
{
public:
    SweepSignal(double f1, double f2, double period, double rate, double peak)
        : f1(f1), ratio(f2 / f1), length(std::max<std::int64_t>(1, std::llround(period * rate))), rate(rate),
          peak(peak)
    {
    }
    void generate(float* out, int frames) noexcept override
    {
        // T is the period rounded to whole frames, so each sweep ends exactly where n wraps, and
        // the next one starts again at phase 0 and f1.
        const double T = static_cast<double>(length) / rate;
        const double logRatio = std::log(ratio);
        for (int i = 0; i < frames; ++i)
        {
            // When f1 equals f2, logRatio is 0 and the integral reduces to f1 * t, which avoids a
            // division by zero.
            const double t = static_cast<double>(n) / rate;
            // Phase in cycles: integral of f1 * ratio^(t/T).
            const double cycles =
                std::abs(logRatio) < 1e-12 ? f1 * t : f1 * T / logRatio * (std::pow(ratio, t / T) - 1.0);
            out[i] = static_cast<float>(peak * std::sin(twoPi * (cycles - std::floor(cycles))));
            if (++n == length) n = 0;
        }
    }

private:
    double f1, ratio;
    std::int64_t length;
    double rate, peak;
    std::int64_t n = 0;
};

class WaveSignal final : public SignalGenerator
{
public:
    explicit WaveSignal(std::vector<float> samples) : samples(std::move(samples)) {}
    void generate(float* out, int frames) noexcept override
    {
        for (int i = 0; i < frames; ++i)
        {
            // position wraps at the end of the table, so the file repeats without a gap.
            out[i] = samples[position];
            if (++position == samples.size()) position = 0;
        }
    }

private:
    std::vector<float> samples;
    std::size_t position = 0;
};

std::vector<float> readWave(const std::string& path, double rate, double gain)
{
    // A relative path is resolved from the current working directory.
    const juce::File file(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path)));
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (auto stream = file.createInputStream()) reader.reset(format.createReaderFor(stream.release(), true));
    if (reader == nullptr) throw SceneError("TERVIK_SIMULATOR: cannot read the WAVE file \"" + path + "\"");
    const auto frames = reader->lengthInSamples;
    // The limit of 2^28 frames keeps the casts to int below in range.
    if (frames <= 0 || frames > (std::int64_t(1) << 28) || reader->sampleRate <= 0)
        throw SceneError("TERVIK_SIMULATOR: the WAVE file \"" + path + "\" is empty or too long");
    juce::AudioBuffer<float> buffer(1, static_cast<int>(frames));
    // The last two arguments make the reader use the left (first) channel only.
    reader->read(&buffer, 0, static_cast<int>(frames), 0, true, false);

    // The file repeats, so it is resampled as one period of a periodic signal:
    // cubic Lagrange interpolation with the neighbours taken round the ends.
    const double speed = reader->sampleRate / rate; // input samples per output sample
    const std::int64_t inFrames = frames;
    // For example, a 44100-frame file at 44100 Hz rendered at 48000 Hz gives a speed of 0.91875
    // and 48000 output frames.
    const std::int64_t outFrames =
        std::max<std::int64_t>(1, std::llround(static_cast<double>(frames) / speed));
    const float* in = buffer.getReadPointer(0);
    // Indexes wrap in both directions, so at(-1) is the last sample and at(inFrames) is the first.
    const auto at = [&](std::int64_t i) { return double(in[((i % inFrames) + inFrames) % inFrames]); };
    std::vector<float> out(static_cast<std::size_t>(outFrames));
    for (std::int64_t j = 0; j < outFrames; ++j)
    {
        // The position uses the ratio of the two frame counts rather than speed, so the output
        // period spans the input exactly once and the loop closes without a jump.
        const double t =
            static_cast<double>(j) * static_cast<double>(inFrames) / static_cast<double>(outFrames);
        const auto i = static_cast<std::int64_t>(std::floor(t));
        const double u = t - static_cast<double>(i);
        const double xm = at(i - 1), x0 = at(i), x1 = at(i + 1), x2 = at(i + 2);
        // These are the Lagrange weights for nodes -1, 0, 1 and 2; at u = 0 they reduce to x0.
        out[static_cast<std::size_t>(j)] =
            static_cast<float>(-u * (u - 1) * (u - 2) / 6 * xm + (u + 1) * (u - 1) * (u - 2) / 2 * x0 -
                               (u + 1) * u * (u - 2) / 2 * x1 + (u + 1) * u * (u - 1) / 6 * x2);
    }
    // The level's gain is applied after resampling.
    for (float& x : out)
        x = static_cast<float>(x * gain);
    return out;
}
} // namespace

Rng::Rng(std::uint64_t seed) noexcept
{
    std::uint64_t x = seed;
    for (auto& word : s)
        word = splitmix(x);
}

std::uint64_t Rng::next() noexcept
{
    // The output is taken from s[1] before the state advances.
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

double Rng::uniform() noexcept
{
    // The top 53 bits fill a double's mantissa exactly, giving multiples of 2^-53 from 0 up to
    // just below 1.
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

double Rng::gaussian() noexcept
{
    // Each accepted pair gives two independent normals, and the second is kept for the next call.
    if (hasSpare)
    {
        hasSpare = false;
        return spare;
    }
    double u, v, q;
    do
    {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        q = u * u + v * v;
    } while (q >= 1.0 || q == 0.0);
    // Points outside the unit disc or at its centre were rejected above, because log(0) and q >= 1
    // would break this transform.
    const double f = std::sqrt(-2.0 * std::log(q) / q);
    spare = v * f;
    hasSpare = true;
    return u * f;
}

void NoiseSignal::generate(float* out, int frames) noexcept
{
    for (int i = 0; i < frames; ++i)
        out[i] = static_cast<float>(rms * rng.gaussian());
}

std::unique_ptr<SignalGenerator> makeSignal(const SimSource& source, double rate, double scale,
                                            std::uint64_t seed)
{
    // Only noise uses the seed; the other kinds are fully determined by their parameters.
    const double a = amplitude(source.level, scale);
    switch (source.kind)
    {
    case SimSource::Kind::Sine:
        return std::make_unique<SineSignal>(source.frequency, rate, a);
    case SimSource::Kind::Noise:
        return std::make_unique<NoiseSignal>(a, seed);
    case SimSource::Kind::Sweep:
        return std::make_unique<SweepSignal>(source.frequency, source.frequency2, source.period, rate, a);
    case SimSource::Kind::Wave:
        // readWave may throw SceneError here, before the generator is constructed.
        return std::make_unique<WaveSignal>(readWave(source.path, rate, a));
    }
    return nullptr;
}
} // namespace tervik::sim
