// What the export tests share: recordings written as the recorder writes them,
// opened as a document opens them.
#pragma once

#include "formats/metadata.h"
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace exporttest
{
// An 84-channel 24-bit recording of `seconds` at `rate` as the recorder writes
// one: per capsule three sines (300, 1100 and 2900 Hz, 0.05 Pa each, phases
// of a fixed seed) with the metadata of a microphone at 20 degrees C in the
// sample bits.
inline void writeRecording(const std::string& path, float rate, double seconds)
{
    sfile_info format{0, 3, 84, rate};
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &format);
    ASSERT_NE(f, nullptr);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    std::vector<double> phases(84 * 3);
    for (auto& p : phases)
        p = phase(random);
    tervik::MetadataWords words{2, tervik::toFixed88(20.0f), tervik::toFixed88(0.0f), tervik::toFixed88(0.0f),
                                tervik::toFixed88(1.0f)};
    const double hz[3] = {300.0, 1100.0, 2900.0};
    const auto frames = static_cast<int>(seconds * rate);
    std::vector<float> block(4096 * 84);
    for (int done = 0; done < frames;)
    {
        const int n = std::min(4096, frames - done);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 84; ++c)
            {
                double x = 0;
                for (int k = 0; k < 3; ++k)
                    x +=
                        0.05 * std::sin(2 * std::numbers::pi * hz[k] * (done + i) / rate + phases[c * 3 + k]);
                block[static_cast<std::size_t>(i) * 84 + c] = static_cast<float>(x);
            }
        tervik::embedMetadata(block.data(), n, 84, words, 24, tervik::kMetadataWriteScale);
        ASSERT_EQ(swrite(block.data(), int64_t(n) * 84, f), int64_t(n) * 84);
        done += n;
    }
    ASSERT_EQ(sclose(f), 0);
}

// A document's recording opened as the document opens one.
struct Recording
{
    explicit Recording(const std::string& path) : file(sfile_info{0, 3, 84, 48000.0f})
    {
        file.name = path;
        file.seek(0, 2);
        file.init();
        file.seek(0, 2);
        frames = file.pos / 84;
        file.pos = 0;
        file.eof = false;
    }
    double seconds() const { return static_cast<double>(frames) / file.info.rate; }
    tervik::MetaDiskAudio file;
    std::mutex mutex;
    std::int64_t frames = 0;
};

} // namespace exporttest
