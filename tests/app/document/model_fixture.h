// What the tests of a document's model and of its window share: blocks
// recorded into a model without a microphone, and the overlays a folder holds.
#pragma once

#include "document/model.h"

#include "recording/diskaudio.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace apptest
{
// Records `frames` frames of a constant into the model at `frame` (the
// recorder's write, without a microphone); a model without a rate gets 48 kHz.
inline void recordInto(DocumentModel& model, std::int64_t frame, int frames, float value)
{
    if (!(model.audioFile.info.rate > 0)) model.audioFile.info.rate = 48000.0f;
    std::vector<float> block(static_cast<std::size_t>(frames) * 84, value);
    model.audioFile.pos = frame * 84;
    model.audioFile.record(block.data(), static_cast<std::int64_t>(block.size()));
    model.flags.update(model.audioFile); // as the recorder's thread does after a write
}

// The temporary recordings (overlays) in `folder`.
inline int overlaysIn(const std::string& folder)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        n += e.path().filename().string().rfind(tervik::DiskAudio::tmpPrefix, 0) == 0;
    return n;
}
} // namespace apptest
