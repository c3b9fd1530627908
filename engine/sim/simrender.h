// The signal of the simulated microphone: its scene rendered through the array
// model into the raw samples that the microphone's audio interface delivers.
#pragma once

#include "formats/metadata.h"
#include "sim/simscene.h"
#include "sim/simsignal.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tervik::model
{
class PlaneWaveRenderer;
}

namespace tervik::sim
{
// The frame code (the scene's `code=on`): channels 0 to 7 carry the number k of
// each frame (frames since the device opened, the capture ring's frame count)
// instead of the scene. Channels 2i and 2i + 1 hold the cosine and the sine of
// 2 pi k / kPeriods[i] at kAmplitude (raw full scale): a frame's phase in each
// period, which an interpolator keeps (pure tones of about 380 Hz, nothing near
// the tone canceller's 8 kHz), so a recording at any rate shows which frames
// it took, and where between two. Together the four periods count
// 251 x 253 x 255 x 256 frames (12 h at 96 kHz) before the code repeats.
struct FrameCode
{
    static constexpr int kChannels = 8;
    static constexpr std::array<int, 4> kPeriods{251, 253, 255, 256};
    static constexpr double kAmplitude = 0.25; // raw full scale

    // The raw samples of frame k in channels 0 to 7 (out[0..7]). No allocation.
    static void encode(std::int64_t k, float* out) noexcept;
    // The frame position that channels 0 to 7 of a recorded frame encode, in
    // frames (a fraction when the frame was interpolated between two), or
    // nothing when the channels hold no consistent code. No allocation.
    static std::optional<double> decode(const float* channels) noexcept;
};

// Renders one microphone's stream. Per frame and capsule: the plane waves of the
// scene's sources (a moving source is one wave per place, its signal faded from
// place to place) and of the diffuse field (the rigid-sphere model of the array,
// engine/arraymodel), plus the capsule's self-noise and the interfering tone at
// 136/1625 of the rate (electrical: the same in every channel), all in scaled
// capsule units; then divided by sqrt(4000) onto the 24-bit grid, channels 0 to
// 79 carrying the metadata words in their lowest bit (the recorder's embedding
// rule, engine/formats/metadata.h). Channels past the 84 capsules carry noise and tone only.
// With the frame code, channels 0 to 7 carry it instead (and their word bits).
//
// Levels (dBFS) are relative to the full scale of a raw sample: a wave at 0 dBFS
// gives every capsule a raw peak (sine, sweep) or RMS (noise) of 1 at low
// frequency, where the array does not disturb the field. A source reaches the
// capsules after the model's latency (model::PlaneWaveRenderer::latency frames).
class SceneRenderer
{
public:
    static constexpr int kCapsules = 84;
    static constexpr int kChunk = 256; // frames rendered per internal step
    static constexpr int kDiffuseDirections = 12;

    // A renderer for `channels` input channels (1 to 128) at `rate` Hz. `stream`
    // distinguishes the noise of several microphones of one scene. Allocates
    // (the model's filters for every source: milliseconds each); throws
    // SceneError for a WAVE source that cannot be read. Set-up thread.
    SceneRenderer(const SimScene& scene, double rate, int channels, std::uint64_t stream);
    ~SceneRenderer();
    SceneRenderer(const SceneRenderer&) = delete;
    SceneRenderer& operator=(const SceneRenderer&) = delete;

    // Writes the next `frames` frames: frames x channels floats, frame-major, raw
    // samples in -1..1 on the 24-bit grid. Device thread: no allocation, no lock.
    void render(float* out, int frames) noexcept;

    // The five metadata words every frame carries.
    const MetadataWords& words() const noexcept { return metadata; }
    int channels() const noexcept { return nChannels; }

    // The accelerometer vector (g) that a scene's mounting gives: the upward
    // direction in the array frame, unless the scene sets one.
    static std::array<double, 3> accelerometer(const SimScene& scene);
    // Frequency of the interfering tone at `rate`: 136/1625 of it.
    static double toneFrequency(double rate) noexcept { return rate * 136.0 / 1625.0; }

private:
    // Weight of place `place` of a source with `places` places at frame t: 1 at the
    // current place, a raised-cosine crossfade during the first fadeFrames of a
    // dwell, 0 elsewhere.
    float placeWeight(std::int64_t t, int place, int places) const noexcept;

    int nChannels;
    MetadataWords metadata{};
    // One plane wave of the field: the signal of generator `generator` at `gain`
    // times its place's weight; a moving source has one wave per place.
    struct Wave
    {
        int generator;
        int place;  // index among the source's places
        int places; // the source's number of places (1: it does not move)
        float gain; // level of the place relative to the generator's
    };
    std::vector<std::unique_ptr<SignalGenerator>> generators; // sources, then the diffuse field
    std::vector<Wave> waves;
    std::unique_ptr<model::PlaneWaveRenderer> field; // null without waves
    std::vector<float> generated;                    // generators x kChunk, generator-major
    std::vector<float> waveSamples;                  // waves x kChunk, wave-major
    std::vector<const float*> wavePointers;
    std::int64_t frame = 0;       // frames rendered so far
    std::int64_t dwellFrames;     // frames a moving source stays at a place
    std::int64_t fadeFrames;      // frames of the crossfade from one place to the next
    std::vector<float> pressures; // kChunk x 84, frame-major, scaled capsule units
    double selfNoise = 0;         // RMS, scaled capsule units; 0: none
    Rng noise;
    std::vector<float> tone; // one period of 1625 samples, scaled capsule units; empty: none
    int tonePhase = 0;
    bool frameCode = false;
};
} // namespace tervik::sim
