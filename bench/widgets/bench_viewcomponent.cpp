// The sound-field view's work per 33 ms tick on the message thread: the
// analysis of one block (proc: 1600 frames of W, Y, Z, X at 24 kHz) and the
// paint of the whole view at its on-screen size of 318 pixels (the picture,
// scaled, and the mask), into a window-sized image as a repaint draws it.
// The blocks are five seconds of a busy scene, rendered by the engine's
// "Ambisonics 1st order" output from the simulated microphone beforehand (not
// timed): broadband noise from the front left, a repeating sweep from above
// and a diffuse field, so that every bin carries light and splats land on
// every pyramid level. Also timed alone: the picture (the inner component's
// paint at 256 pixels, without scaling and mask).
//
// One thread. Each repetition runs the 150 ticks once after a warm-up pass;
// the program ends with the table of per-tick times (median over ticks, the
// median repetition, and the worst repetition) and the goal.
#include "viewcomponent.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "simview.h"

#include "measure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=20;noise=-90dBFS;diffuse=-45dBFS;"
                               "src=noise@az45,el10,-24dBFS;src=sweep:150-9000:2@el75,az200,-22dBFS";
constexpr int kTicks = 150;
constexpr int kSize = 318;

std::vector<std::vector<float>>& blocks()
{
    static std::vector<std::vector<float>> recorded = []
    {
        std::vector<std::vector<float>> b;
        tervik::sim::ViewFeed feed;
        for (int k = 0; k < 15; ++k) // let the clock lock and the rings fill
            feed.tick();
        for (int k = 0; k < kTicks; ++k)
            b.push_back(feed.tick());
        return b;
    }();
    return recorded;
}

using tervik::bench::Clock;
using tervik::bench::seconds;

// Per repetition: the median over ticks of each stage, ms.
std::map<std::string, std::vector<std::vector<double>>> figures;

double median(std::vector<double> v)
{
    return tervik::bench::stats(std::move(v), false).median;
}

void BM_ViewTick(benchmark::State& state)
{
    const auto& input = blocks();
    ViewComponent view(tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate, kSize);
    view.setBounds(0, 0, kSize, kSize);
    juce::Image target(juce::Image::ARGB, kSize, kSize, true);
    std::vector<double> proc, paint, total;
    for (auto _ : state)
    {
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& block : input)
            {
                juce::Graphics g(target);
                const auto t0 = Clock::now();
                view.proc(block.data());
                const auto t1 = Clock::now();
                view.paintEntireComponent(g, true);
                const auto t2 = Clock::now();
                if (pass == 0) continue; // warm-up
                proc.push_back(1e3 * seconds(t0, t1));
                paint.push_back(1e3 * seconds(t1, t2));
                total.push_back(1e3 * seconds(t0, t2));
            }
    }
    state.counters["proc_ms"] = median(proc);
    state.counters["paint_ms"] = median(paint);
    state.counters["tick_ms"] = median(total);
    figures["proc"].push_back(proc);
    figures["paint 318 px"].push_back(paint);
    figures["tick"].push_back(total);
}

void BM_ViewPicture(benchmark::State& state)
{
    const auto& input = blocks();
    ViewComponent view(tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate, 256);
    juce::Image target(juce::Image::ARGB, 256, 256, true);
    std::vector<double> picture;
    for (auto _ : state)
    {
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& block : input)
            {
                juce::Graphics g(target);
                view.proc(block.data());
                const auto t0 = Clock::now();
                view.paintPicture(g);
                const auto t1 = Clock::now();
                if (pass == 1) picture.push_back(1e3 * seconds(t0, t1));
            }
    }
    state.counters["picture_ms"] = median(picture);
    figures["picture 256 px"].push_back(picture);
}

BENCHMARK(BM_ViewTick)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ViewPicture)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
} // namespace

int main(int argc, char** argv)
{
    setenv("TERVIK_SIMULATOR", kScene, 1);
    const juce::ScopedJuceInitialiser_GUI juce;
    blocks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf(
        "\nSound-field view, ms per 33 ms tick on one core (%d ticks of the busy scene per repetition)\n",
        kTicks);
    std::printf("%-16s %12s %12s %12s %16s\n", "stage", "median tick", "95 % tick", "worst tick",
                "worst rep. median");
    for (const char* name : {"proc", "paint 318 px", "tick", "picture 256 px"})
    {
        auto& reps = figures[name];
        if (reps.empty()) continue;
        std::vector<double> medians;
        for (const auto& r : reps)
            medians.push_back(median(r));
        // The repetition with the median of the medians.
        std::vector<std::size_t> order(reps.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return medians[a] < medians[b]; });
        std::vector<double> rep = reps[order[order.size() / 2]];
        std::sort(rep.begin(), rep.end());
        std::printf("%-16s %12.3f %12.3f %12.3f %16.3f\n", name, rep[rep.size() / 2],
                    rep[rep.size() * 95 / 100], rep.back(), medians[order.back()]);
    }
    std::printf("goal: proc + paint under 3 ms per tick (10 %% of the 33 ms frame)\n");
    tervik::releaseRetired();
    tervik::closeAllMicrophones();
    return 0;
}
