// Plane-wave rendering of the simulated array at 96 kHz: the block renderer
// beside a direct time-domain convolution with the same 84 x 257-tap responses.
// Counters: items are frames; "realtime" is audio seconds rendered per second.
#include "arraymodel/planewave.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
using namespace tervik::model;
constexpr double kRate = 96000;
constexpr int kFrames = 4096;

std::vector<float> noise(int n, unsigned seed)
{
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i)
    {
        // One linear congruential step per sample, so a given seed always yields the same
        // sequence.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, shifted down by 2^23 and scaled by 2^-23, give a float in [-1, 1): 0
        // maps to -1.0 and 2^24 - 1 to 1 - 2^-23.
        x[i] = float(int(seed >> 8) - (1 << 23)) / float(1 << 23);
    }
    return x;
}

void BM_Renderer(benchmark::State& state)
{
    const int sources = int(state.range(0));
    PlaneWaveRenderer r(kRate, sources);
    std::vector<std::vector<float>> in;
    std::vector<const float*> ptr;
    for (int s = 0; s < sources; ++s)
    {
        r.setDirection(s, directionFromAzEl(40.0 * s, 10.0 * s - 20.0));
        in.push_back(noise(kFrames, 11u + s));
    }
    for (auto& v : in)
        ptr.push_back(v.data());
    // Output is frame-major: kCapsules samples for each of kFrames frames.
    std::vector<float> out(std::size_t(kFrames) * kCapsules);
    for (auto _ : state)
    {
        r.process(ptr.data(), kFrames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // Each iteration renders 4096 / 96000 ≈ 0.043 s of audio; kIsRate divides the total by the
    // elapsed time.
    state.counters["realtime"] =
        benchmark::Counter(double(kFrames) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Renderer)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Reference: the renderer's own impulse responses applied tap by tap.
void BM_DirectConvolution(benchmark::State& state)
{
    const int sources = int(state.range(0));
    constexpr int taps = PlaneWaveRenderer::kFirLength;
    std::vector<std::vector<float>> h; // per source: taps x 84
    std::vector<std::vector<float>> in;
    for (int s = 0; s < sources; ++s)
    {
        std::vector<float> click(taps + PlaneWaveRenderer::kBlock, 0.0f);
        click[0] = 1.0f;
        PlaneWaveRenderer r(kRate, 1);
        r.setDirection(0, directionFromAzEl(40.0 * s, 10.0 * s - 20.0));
        std::vector<float> ir(click.size() * kCapsules);
        const float* src[1] = {click.data()};
        r.process(src, int(click.size()), ir.data());
        // Drops the first kBlock output frames, keeping taps frames laid out as h[s][k * kCapsules
        // + c].
        h.emplace_back(ir.begin() + std::size_t(PlaneWaveRenderer::kBlock) * kCapsules, ir.end());
        // taps extra samples keep index t + taps - 1 - k within 0 .. kFrames + taps - 2.
        std::vector<float> x = noise(kFrames + taps, 11u + s);
        in.push_back(x);
    }
    std::vector<float> out(std::size_t(kFrames) * kCapsules);
    for (auto _ : state)
    {
        // The loop below only adds into out, so it is cleared on every iteration.
        std::fill(out.begin(), out.end(), 0.0f);
        for (int s = 0; s < sources; ++s)
            for (int t = 0; t < kFrames; ++t)
                for (int k = 0; k < taps; ++k)
                {
                    const float x = in[s][std::size_t(t + taps - 1 - k)];
                    const float* hk = &h[s][std::size_t(k) * kCapsules];
                    float* o = &out[std::size_t(t) * kCapsules];
                    for (int c = 0; c < kCapsules; ++c)
                        o[c] += x * hk[c];
                }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["realtime"] =
        benchmark::Counter(double(kFrames) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectConvolution)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
