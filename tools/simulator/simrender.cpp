/*
 * Renders a simulated scene into interleaved raw microphone samples. The constructor turns each
 * source, and an optional diffuse field, into a signal generator with a fixed direction in array
 * coordinates, and builds the metadata words from temperature and accelerometer. It also prepares
 * an optional self-noise level and a one-period tone table. render then works in chunks: it
 * generates every wave, lets the plane-wave renderer produce capsule pressures, and adds the
 * common tone and per-channel Gaussian noise. It then encodes metadata and grid-rounds the
 * remaining channels. The tone phase and the noise generator carry over between render calls, so
 * consecutive calls continue one stream.
 */
#include "simrender.h"

#include "arraymodel.h"
#include "planewave.h"

#include <algorithm>
#include <cmath>

namespace tervik::sim
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr int kToneTurns = 136, kTonePeriod = 1625;

// Converts a dB level to linear amplitude in capsule units: -20 dB gives 0.1 × kCapsuleScale.
double amplitude(double levelDb)
{
    return model::kCapsuleScale * std::pow(10.0, levelDb / 20.0);
}

// The 12 vertices of an icosahedron: directions of the diffuse field's waves,
// evenly spread over the sphere.
std::array<model::Vec3, SceneRenderer::kDiffuseDirections> icosahedron()
{
    // g is the golden ratio, and n is the length of (0, 1, g), so every vertex below has unit
    // length.
    const double g = (1.0 + std::sqrt(5.0)) / 2.0, n = std::sqrt(1.0 + g * g);
    std::array<model::Vec3, SceneRenderer::kDiffuseDirections> v{};
    int i = 0;
    // Two signs of a times two signs of b times three cyclic placements give exactly 12 vertices.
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
    // A 24-bit grid step is 1/q. The clamp keeps n within [-q, q-1], so 1.0 becomes 8388607/q and
    // -1.0 stays -1.0. NaN becomes 0.
    constexpr float q = 8388608.0f;
    const float n = std::nearbyint(x * q);
    return std::isnan(n) ? 0.0f : std::clamp(n, -q, q - 1.0f) / q;
}
} // namespace

std::array<double, 3> SceneRenderer::accelerometer(const SimScene& scene)
{
    // An explicit accelerometer reading wins. Otherwise world up is rotated into array coordinates
    // for the mount.
    if (scene.acc) return *scene.acc;
    const model::Vec3 up =
        model::worldToArray(model::orientationRotation(orientation(scene.mount)), model::Vec3{0, 0, 1});
    return {up.x, up.y, up.z};
}

SceneRenderer::SceneRenderer(const SimScene& scene, double rate, int channels, std::uint64_t stream)
    : nChannels(std::clamp(channels, 1, 128)), noise(scene.seed * 0x9E3779B97F4A7C15ull + stream)
{
    const auto acc = accelerometer(scene);
    metadata = {scene.product, toFixed88(static_cast<float>(scene.temperature)),
                toFixed88(static_cast<float>(acc[0])), toFixed88(static_cast<float>(acc[1])),
                toFixed88(static_cast<float>(acc[2]))};

    // Each generator gets a seed of its own, the same for every run of the scene.
    std::uint64_t seed = scene.seed ^ (stream << 32);
    std::vector<model::Vec3> directions;
    const model::Mat3 rot = model::orientationRotation(orientation(scene.mount));
    for (const SimSource& s : scene.sources)
    {
        waves.push_back(makeSignal(s, rate, model::kCapsuleScale, ++seed));
        // Directions are fixed at construction. The renderer is not told of later scene changes.
        directions.push_back(model::worldToArray(rot, model::directionFromAzEl(s.azimuth, s.elevation)));
    }
    if (scene.diffuse)
    {
        // Independent noise from every direction; the powers add up to the level.
        SimSource part;
        part.kind = SimSource::Kind::Noise;
        // Subtracting 10·log10(12) ≈ 10.8 dB per part makes the 12 uncorrelated powers sum to the
        // diffuse level.
        part.level = *scene.diffuse - 10.0 * std::log10(double(kDiffuseDirections));
        for (const model::Vec3& d : icosahedron())
        {
            waves.push_back(makeSignal(part, rate, model::kCapsuleScale, ++seed));
            directions.push_back(d);
        }
    }
    // With no waves there is no field, so pressures stay at the zeros assigned below and the
    // output is only tone and noise.
    if (!waves.empty())
    {
        field = std::make_unique<model::PlaneWaveRenderer>(rate, static_cast<int>(waves.size()),
                                                           scene.temperature);
        for (std::size_t i = 0; i < directions.size(); ++i)
            field->setDirection(static_cast<int>(i), directions[i]);
        // One contiguous buffer holds kChunk samples per wave, and wavePointers point into it. It
        // must not be resized after this.
        waveSamples.resize(waves.size() * kChunk);
        for (std::size_t i = 0; i < waves.size(); ++i)
            wavePointers.push_back(waveSamples.data() + i * kChunk);
    }
    pressures.assign(static_cast<std::size_t>(kChunk) * kCapsules, 0.0f);
    // selfNoise stays 0 when absent, which render uses to skip the Gaussian draw.
    if (scene.selfNoise) selfNoise = amplitude(*scene.selfNoise);
    if (scene.tone)
    {
        // Exactly periodic: 136 turns in 1625 samples.
        const double peak = amplitude(*scene.tone);
        tone.resize(kTonePeriod);
        for (int i = 0; i < kTonePeriod; ++i)
            tone[static_cast<std::size_t>(i)] = static_cast<float>(
                peak * std::sin(twoPi * double((kToneTurns * i) % kTonePeriod) / kTonePeriod));
    }
}

SceneRenderer::~SceneRenderer() = default;

// out must hold frames × nChannels floats, interleaved.
void SceneRenderer::render(float* out, int frames) noexcept
{
    const int nch = nChannels;
    // Channels past kCapsules get no pressure, only the tone and noise.
    const int capsules = std::min(nch, kCapsules);
    for (int done = 0; done < frames;)
    {
        // Chunks of at most kChunk fit the scratch buffers sized in the constructor.
        const int n = std::min(kChunk, frames - done);
        float* block = out + static_cast<std::ptrdiff_t>(done) * nch;
        if (field)
        {
            for (std::size_t i = 0; i < waves.size(); ++i)
                waves[i]->generate(waveSamples.data() + i * kChunk, n);
            field->process(wavePointers.data(), n, pressures.data());
        }
        for (int f = 0; f < n; ++f)
        {
            float* row = block + static_cast<std::ptrdiff_t>(f) * nch;
            const float* p = pressures.data() + static_cast<std::ptrdiff_t>(f) * kCapsules;
            const float common = tone.empty() ? 0.0f : tone[static_cast<std::size_t>(tonePhase)];
            // tonePhase is a member, so the tone continues seamlessly into the next call.
            if (!tone.empty() && ++tonePhase == kTonePeriod) tonePhase = 0;
            for (int c = 0; c < nch; ++c)
            {
                float x = (c < capsules ? p[c] : 0.0f) + common;
                // Noise is drawn per channel and sample, so it is independent across channels,
                // unlike the tone.
                if (selfNoise > 0) x += static_cast<float>(selfNoise * noise.gaussian());
                row[c] = x;
            }
        }
        // Pressure to raw samples: channels below 80 onto the grid with their word
        // bit, the rest scaled only; those are then rounded onto the grid.
        embedMetadata(block, n, nch, metadata, 24, kMetadataWriteScale);
        if (nch > kMetadataChannels)
            for (int f = 0; f < n; ++f)
                for (int c = kMetadataChannels; c < nch; ++c)
                    block[static_cast<std::ptrdiff_t>(f) * nch + c] =
                        onGrid(block[static_cast<std::ptrdiff_t>(f) * nch + c]);
        done += n;
    }
}
} // namespace tervik::sim
