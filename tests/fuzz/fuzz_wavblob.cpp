// Fuzz target: the in-memory WAVE reader (the embedded filter sets' headers)
// on arbitrary bytes.
//
// Properties checked (abort on failure, besides the sanitizers' own checks):
//   - the status is one of the reader's codes, and an accepted header has
//     its offset inside the text and at least one channel;
//   - read() converts exactly the whole samples the text holds after the
//     offset (at the width bytesPerSample gives the sample type), advancing
//     the offset by what it read, and nothing for a refused header.
#include "formats/wavblob.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    tervik::WavBlob wav(text);
    using W = tervik::WavBlob;
    const int known[] = {
        W::ok,         W::notWave,      W::fmtTruncated, W::factTruncated, W::unsupportedFormat,
        W::noChannels, W::countTooLarge};
    bool isKnown = false;
    for (int k : known)
        isKnown = isKnown || wav.status == k;
    check(isKnown, "a known status");
    float buf[37];
    if (wav.status != W::ok)
    {
        check(wav.read(buf, 37) == 0, "nothing is read from a refused header");
        return 0;
    }
    check(wav.offset <= text.size(), "the samples start inside the text");
    check(wav.nChannels >= 1 && wav.nFrames >= 0, "an accepted header describes frames");
    const int bps = tervik::bytesPerSample(wav.sampleType);
    const std::uint64_t holds = (text.size() - wav.offset) / std::uint64_t(bps);
    std::uint64_t total = 0;
    for (std::uint64_t k = 1;; k = k % 37 + 1)
    {
        const std::uint64_t before = wav.offset;
        const std::uint64_t got = wav.read(buf, k);
        check(got <= k, "no more than asked");
        check(wav.offset == before + got * std::uint64_t(bps), "the offset moves by what was read");
        total += got;
        if (got < k) break;
    }
    check(total == holds, "every whole sample after the offset is read");
    return 0;
}
