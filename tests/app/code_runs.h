// Reading a recording of the simulated microphone's frame code (code=on:
// channels 0 to 7 name every frame by its capture frame count): the unbroken
// runs of codes it holds, each with the frames it repeats or skips.
#pragma once

#include "sim/simrender.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace apptest
{
// One unbroken run of codes in a recording.
struct CodeRun
{
    std::int64_t firstFrame = 0, frames = 0; // in the file
    double firstCode = 0, lastCode = 0;      // microphone frames
    std::int64_t repeated = 0, skipped = 0;  // frames, inside the run
    std::int64_t undecodable = 0;            // frames after its start without a code
    std::vector<std::int64_t> repeatAt;      // frames into the run
};

struct CodeRuns
{
    std::vector<CodeRun> runs;
    std::int64_t undecodable = 0; // frames without a code, anywhere
};

// The runs of `frames` interleaved frames of `channels` (normalised floats):
// from frame to frame the code steps by `ratio` (microphone rate / file rate);
// a step back or forward by more than `newRunAfter` microphone frames starts a
// new run (the next take), any other step off by more than half a frame is a
// repeated or a skipped frame.
inline CodeRuns codeRuns(const float* x, std::int64_t frames, int channels, double ratio, double newRunAfter)
{
    CodeRuns out;
    std::optional<double> previous;
    for (std::int64_t j = 0; j < frames; ++j)
    {
        const std::optional<double> code =
            tervik::sim::FrameCode::decode(x + static_cast<std::size_t>(j) * static_cast<std::size_t>(channels));
        if (!code)
        {
            ++out.undecodable;
            if (!out.runs.empty()) ++out.runs.back().undecodable;
            continue;
        }
        const double step = previous ? *code - *previous : 0;
        if (!previous || step > newRunAfter || step < -newRunAfter)
            out.runs.push_back({j, 0, *code, *code, 0, 0, 0, {}});
        else if (std::abs(step - ratio) > 0.5 * ratio)
        {
            CodeRun& r = out.runs.back();
            if (step < ratio)
            {
                r.repeated += std::llround((ratio - step) / ratio);
                r.repeatAt.push_back(j - r.firstFrame);
            }
            else
                r.skipped += std::llround((step - ratio) / ratio);
        }
        CodeRun& r = out.runs.back();
        r.lastCode = *code;
        ++r.frames;
        previous = code;
    }
    return out;
}
} // namespace apptest
