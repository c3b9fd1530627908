// Source signals of the simulated microphone's scene, and the generator of its
// noise.
#pragma once

#include "sim/simscene.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tervik::sim
{
// xoshiro256** seeded through splitmix64, with Gaussian samples by the polar
// method: the same numbers on every platform and standard library for a seed.
class Rng
{
public:
    explicit Rng(std::uint64_t seed) noexcept;
    std::uint64_t next() noexcept;
    // Uniform in [0, 1).
    double uniform() noexcept;
    // Standard normal.
    double gaussian() noexcept;

private:
    std::uint64_t s[4];
    double spare = 0;
    bool hasSpare = false;
};

// One source's signal: the pressure of its wave at the array centre, sample
// after sample at the device rate, in the unit the caller chose (the scale).
class SignalGenerator
{
public:
    virtual ~SignalGenerator() = default;
    // Writes the next `frames` samples. Audio thread: no allocation, no lock.
    virtual void generate(float* out, int frames) noexcept = 0;
};

// The generator of `source` at `rate` Hz with amplitude `scale` times the
// source's level (peak of a sine or sweep, RMS of noise, gain of a WAVE file
// whose full scale is 1). A WAVE file is read whole here, its first channel,
// resampled to `rate` when its own differs; it then repeats. Allocates; throws
// SceneError for a file that cannot be read. Set-up thread.
std::unique_ptr<SignalGenerator> makeSignal(const SimSource& source, double rate, double scale,
                                            std::uint64_t seed);

// White Gaussian noise of the given RMS.
class NoiseSignal final : public SignalGenerator
{
public:
    NoiseSignal(double rms, std::uint64_t seed) noexcept : rms(rms), rng(seed) {}
    void generate(float* out, int frames) noexcept override;

private:
    double rms;
    Rng rng;
};
} // namespace tervik::sim
