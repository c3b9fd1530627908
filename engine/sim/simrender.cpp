/*
 * Turns a scene into interleaved raw sample blocks. Its signal generators feed plane waves (one
 * per source place, plus twelve diffuse noise directions) into a PlaneWaveRenderer that yields
 * capsule pressures. Tone, self-noise and, when enabled, a frame code are added per channel, and
 * embedMetadata then writes the metadata words and maps every sample onto the 24-bit grid.
 * FrameCode encodes a frame index as four cosine/sine pairs and decodes it by the Chinese
 * remainder theorem. The frame counter, tone phase, generators and noise carry over between render
 * calls, so a renderer's blocks must be rendered in order.
 */
#include "sim/simrender.h"

#include "arraymodel/arraymodel.h"
#include "arraymodel/planewave.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::sim
{
namespace
{
constexpr double kPi = std::numbers::pi;
constexpr double twoPi = 2 * kPi;
// The tone table repeats exactly every 1625 samples; at 96000 Hz that is 136 / 1625 * 96000 ≈
// 8034.46 Hz.
constexpr int kToneTurns = 136, kTonePeriod = 1625;

double amplitude(double levelDb)
{
    // Decibels to a linear peak in capsule units: for example, -20 dB gives 0.1 * kCapsuleScale.
    return model::kCapsuleScale * std::pow(10.0, levelDb / 20.0);
}

// The 12 vertices of an icosahedron: directions of the diffuse field's waves,
// evenly spread over the sphere.
std::array<model::Vec3, SceneRenderer::kDiffuseDirections> icosahedron()
{
    // g is the golden ratio; n is the length of (0, 1, g), so dividing by it puts every vertex on
    // the unit sphere.
    const double g = (1.0 + std::sqrt(5.0)) / 2.0, n = std::sqrt(1.0 + g * g);
    std::array<model::Vec3, SceneRenderer::kDiffuseDirections> v{};
    int i = 0;
    // Two signs of a, times two of b, times three cyclic placements, gives the 12 vertices.
    for (double a : {-1.0, 1.0})
        for (double b : {-g, g})
        {
            v[i++] = {0, a / n, b / n};
            v[i++] = {a / n, b / n, 0};
            v[i++] = {b / n, 0, a / n};
        }
    return v;
}

model::Orientation orientation(SimMount mount)
{
    return mount == SimMount::Vertical ? model::Orientation::Vertical : model::Orientation::SideAddress;
}

// Raw sample of the 24-bit grid nearest x, within the range of the grid.
float onGrid(float x) noexcept
{
    constexpr float q = 8388608.0f;
    const float n = std::nearbyint(x * q);
    // q is 2^23, so 1.0 would land one step outside the grid and is clamped to 8388607 / q; NaN
    // becomes silence.
    return std::isnan(n) ? 0.0f : std::clamp(n, -q, q - 1.0f) / q;
}
} // namespace

std::array<double, 3> SceneRenderer::accelerometer(const SimScene& scene)
{
    // A scene's own accelerometer reading wins; otherwise report world up as seen in the array's
    // frame for the mount.
    if (scene.acc) return *scene.acc;
    const model::Vec3 up =
        model::worldToArray(model::orientationRotation(orientation(scene.mount)), model::Vec3{0, 0, 1});
    return {up.x, up.y, up.z};
}

namespace
{
// Decoded frame indices are reduced modulo this; at 96000 Hz it spans about 43182 s, roughly
// twelve hours.
constexpr std::int64_t kCodeCycle = 251LL * 253 * 255 * 256;

// CRT basis: kCodeBasis[i] is 1 modulo period i and 0 modulo the others.
constexpr std::array<std::int64_t, 4> codeBasis()
{
    std::array<std::int64_t, 4> e{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const std::int64_t m = FrameCode::kPeriods[i];
        const std::int64_t rest = kCodeCycle / m;
        std::int64_t t = 1;
        // Brute-force search for the inverse of rest modulo m; it runs at compile time because
        // kCodeBasis is constexpr.
        while ((rest * t) % m != 1)
            ++t;
        e[i] = rest * t;
    }
    return e;
}
constexpr std::array<std::int64_t, 4> kCodeBasis = codeBasis();
} // namespace

void FrameCode::encode(std::int64_t k, float* out) noexcept
{
    for (std::size_t i = 0; i < kPeriods.size(); ++i)
    {
        const std::int64_t m = kPeriods[i];
        // The double modulo keeps the phase in [0, m) for negative k as well.
        const double turn = twoPi * static_cast<double>((k % m + m) % m) / static_cast<double>(m);
        out[2 * i] = static_cast<float>(kAmplitude * std::cos(turn));
        out[2 * i + 1] = static_cast<float>(kAmplitude * std::sin(turn));
    }
}

std::optional<double> FrameCode::decode(const float* channels) noexcept
{
    // Each period's phase, in frames, from its cosine and sine.
    std::array<double, 4> phase{};
    double c = 0, s = 0;
    for (std::size_t i = 0; i < kPeriods.size(); ++i)
    {
        const double m = kPeriods[i];
        const double x = channels[2 * i], y = channels[2 * i + 1];
        // A pair whose magnitude is more than 5% away from kAmplitude is not a frame code, so the
        // whole decode fails.
        if (std::abs(std::hypot(x, y) / kAmplitude - 1) > 0.05) return std::nullopt;
        phase[i] = std::fmod(std::atan2(y, x) / twoPi * m + m, m);
        // The cosine and sine of 2π·phase depend only on the phase's fractional part, so these
        // sums form a circular mean of the four fractions.
        c += std::cos(twoPi * phase[i]);
        s += std::sin(twoPi * phase[i]);
    }
    // The fraction all four share (an interpolated frame lies between two), to
    // a 1024th of a frame: the word bits move a value by 1e-4 frames.
    const double fraction = std::round(std::atan2(s, c) / twoPi * 1024.0) / 1024.0;
    std::int64_t k = 0;
    for (std::size_t i = 0; i < kPeriods.size(); ++i)
    {
        const double whole = std::round(phase[i] - fraction);
        // A residue more than a quarter frame away from an integer means the channels disagree, so
        // nothing is returned.
        if (std::abs(phase[i] - fraction - whole) > 0.25) return std::nullopt;
        const std::int64_t m = kPeriods[i];
        const std::int64_t n = (static_cast<std::int64_t>(whole) % m + m) % m;
        // Example: k = 300 gives residues 49, 47, 45 and 44, and this sum of residue times basis
        // element returns 300. Each product stays below about 1.1e12, so int64 cannot overflow.
        k = (k + n * kCodeBasis[i]) % kCodeCycle;
    }
    return static_cast<double>(k) + fraction;
}

// Adding stream to the scaled scene seed gives every microphone of one scene a different noise
// sequence.
SceneRenderer::SceneRenderer(const SimScene& scene, double rate, int channels, std::uint64_t stream)
    : nChannels(std::clamp(channels, 1, 128)), noise(scene.seed * 0x9E3779B97F4A7C15ull + stream),
      frameCode(scene.frameCode)
{
    const auto acc = accelerometer(scene);
    // The product code, temperature and accelerometer are converted with toFixed88 once; render
    // embeds the same words in every block.
    metadata = {scene.product, toFixed88(static_cast<float>(scene.temperature)),
                toFixed88(static_cast<float>(acc[0])), toFixed88(static_cast<float>(acc[1])),
                toFixed88(static_cast<float>(acc[2]))};

    // Each generator gets a seed of its own, the same for every run of the scene.
    std::uint64_t seed = scene.seed ^ (stream << 32);
    std::vector<model::Vec3> directions;
    const model::Mat3 rot = model::orientationRotation(orientation(scene.mount));
    const auto direction = [&](double az, double el)
    { return model::worldToArray(rot, model::directionFromAzEl(az, el)); };
    for (const SimSource& s : scene.sources)
    {
        // A moving source has a single generator shared by the waves of all its places, so the
        // signal stays continuous while it moves.
        const int g = static_cast<int>(generators.size());
        generators.push_back(makeSignal(s, rate, model::kCapsuleScale, ++seed));
        const int places = 1 + static_cast<int>(s.moves.size());
        waves.push_back({g, 0, places, 1.0f});
        directions.push_back(direction(s.azimuth, s.elevation));
        for (int k = 1; k < places; ++k)
        {
            const SimPlace& p = s.moves[static_cast<std::size_t>(k - 1)];
            // Each move's gain is its level relative to the source's: a move 6 dB below gives
            // about 0.501.
            waves.push_back({g, k, places, static_cast<float>(std::pow(10.0, (p.level - s.level) / 20.0))});
            directions.push_back(direction(p.azimuth, p.elevation));
        }
    }
    if (scene.diffuse)
    {
        // Independent noise from every direction; the powers add up to the level.
        SimSource part;
        part.kind = SimSource::Kind::Noise;
        // Twelve equal parts each lose 10·log10(12) ≈ 10.79 dB, so their powers add up to the
        // diffuse level.
        part.level = *scene.diffuse - 10.0 * std::log10(double(kDiffuseDirections));
        for (const model::Vec3& d : icosahedron())
        {
            // The generator index is taken before its push_back, so it names the generator added
            // on the next line.
            waves.push_back({static_cast<int>(generators.size()), 0, 1, 1.0f});
            generators.push_back(makeSignal(part, rate, model::kCapsuleScale, ++seed));
            directions.push_back(d);
        }
    }
    // Example: a dwell of 0.5 s at 96000 Hz gives 48000 frames with a 960-frame fade. A one-frame
    // dwell gets no fade.
    dwellFrames = std::max<std::int64_t>(1, std::llround(scene.dwell * rate));
    fadeFrames = std::min<std::int64_t>(std::llround(0.01 * rate), dwellFrames / 2);
    // Without waves, field stays null and pressures keep the zeros assigned below, so only tone,
    // self-noise and code remain.
    if (!waves.empty())
    {
        field = std::make_unique<model::PlaneWaveRenderer>(rate, static_cast<int>(waves.size()),
                                                           scene.temperature);
        for (std::size_t i = 0; i < directions.size(); ++i)
            field->setDirection(static_cast<int>(i), directions[i]);
        generated.resize(generators.size() * kChunk);
        waveSamples.resize(waves.size() * kChunk);
        // The pointers stay valid because waveSamples is not resized after this.
        for (std::size_t i = 0; i < waves.size(); ++i)
            wavePointers.push_back(waveSamples.data() + i * kChunk);
    }
    pressures.assign(static_cast<std::size_t>(kChunk) * kCapsules, 0.0f);
    if (scene.selfNoise) selfNoise = amplitude(*scene.selfNoise);
    if (scene.tone)
    {
        // Exactly periodic: 136 turns in 1625 samples.
        const double peak = amplitude(*scene.tone);
        tone.resize(kTonePeriod);
        // Reducing 136·i modulo 1625 keeps the sine argument small, so the table is periodic
        // without drift.
        for (int i = 0; i < kTonePeriod; ++i)
            tone[static_cast<std::size_t>(i)] = static_cast<float>(
                peak * std::sin(twoPi * double((kToneTurns * i) % kTonePeriod) / kTonePeriod));
    }
}

SceneRenderer::~SceneRenderer() = default;

// Gives a place's weight in a raised-cosine crossfade from the previous place into the current
// one. Example: dwell 48000, fade 960, two places, t = 48100: stay is 1 and into is 100, so place
// 1 weighs about 0.027 and place 0 about 0.973.
float SceneRenderer::placeWeight(std::int64_t t, int place, int places) const noexcept
{
    const std::int64_t stay = t / dwellFrames, into = t % dwellFrames;
    const int now = static_cast<int>(stay % places);
    // The first dwell starts at its place without a fade.
    if (into >= fadeFrames || stay == 0) return place == now ? 1.0f : 0.0f;
    const int before = (now + places - 1) % places;
    const double rise =
        0.5 - 0.5 * std::cos(kPi * (static_cast<double>(into) + 0.5) / static_cast<double>(fadeFrames));
    if (place == now) return static_cast<float>(rise);
    if (place == before) return static_cast<float>(1.0 - rise);
    return 0.0f;
}

// Fills frames × nChannels interleaved samples, working in pieces of at most kChunk frames because
// the scratch buffers hold that many.
void SceneRenderer::render(float* out, int frames) noexcept
{
    const int nch = nChannels;
    const int capsules = std::min(nch, kCapsules);
    for (int done = 0; done < frames;)
    {
        const int n = std::min(kChunk, frames - done);
        float* block = out + static_cast<std::ptrdiff_t>(done) * nch;
        if (field)
        {
            for (std::size_t g = 0; g < generators.size(); ++g)
                generators[g]->generate(generated.data() + g * kChunk, n);
            for (std::size_t i = 0; i < waves.size(); ++i)
            {
                const Wave& w = waves[i];
                const float* src = generated.data() + static_cast<std::size_t>(w.generator) * kChunk;
                float* dst = waveSamples.data() + i * kChunk;
                // A fixed source has gain 1 and weight 1, so a plain copy is enough.
                if (w.places == 1)
                    std::copy(src, src + n, dst);
                else
                    for (int f = 0; f < n; ++f)
                        dst[f] = src[f] * w.gain * placeWeight(frame + f, w.place, w.places);
            }
            field->process(wavePointers.data(), n, pressures.data());
        }
        for (int f = 0; f < n; ++f)
        {
            float* row = block + static_cast<std::ptrdiff_t>(f) * nch;
            const float* p = pressures.data() + static_cast<std::ptrdiff_t>(f) * kCapsules;
            // The tone is the same on every channel and its phase advances once per frame.
            const float common = tone.empty() ? 0.0f : tone[static_cast<std::size_t>(tonePhase)];
            if (!tone.empty() && ++tonePhase == kTonePeriod) tonePhase = 0;
            for (int c = 0; c < nch; ++c)
            {
                // Channels beyond the capsules carry only tone and self-noise.
                float x = (c < capsules ? p[c] : 0.0f) + common;
                // Each channel draws its own Gaussian sample, so self-noise is independent across
                // channels.
                if (selfNoise > 0) x += static_cast<float>(selfNoise * noise.gaussian());
                row[c] = x;
            }
            // The code replaces the pressure, tone and noise on its channels rather than adding to
            // them.
            if (frameCode)
            {
                // Raw code values as pressures: the embedding below scales them back.
                float code[FrameCode::kChannels];
                FrameCode::encode(frame + f, code);
                for (int c = 0; c < std::min(nch, FrameCode::kChannels); ++c)
                    row[c] = code[c] / kMetadataWriteScale;
            }
        }
        frame += n;
        // Pressure to raw samples: channels below 80 onto the grid with their word
        // bit, the rest scaled only; those are then rounded onto the grid.
        embedMetadata(block, n, nch, metadata, 24, kMetadataWriteScale);
        // Channels from kMetadataChannels upward were only scaled by embedMetadata and still need
        // rounding onto the grid.
        if (nch > kMetadataChannels)
            for (int f = 0; f < n; ++f)
                for (int c = kMetadataChannels; c < nch; ++c)
                    block[static_cast<std::ptrdiff_t>(f) * nch + c] =
                        onGrid(block[static_cast<std::ptrdiff_t>(f) * nch + c]);
        done += n;
    }
}
} // namespace tervik::sim
