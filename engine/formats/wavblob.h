// Header reader for RIFF/WAVE data held in memory (the embedded filter sets).
#pragma once

#include <cstdint>
#include <string>

namespace tervik
{
// Reads the header of a RIFF/WAVE file held in a string and says where the
// samples start and what they are. Copies nothing: the samples stay in the
// string, little-endian, frame after frame, channel after channel within a
// frame, and read() converts them on request. The header walk does not depend
// on the data size. Never throws and never reads outside the string.
// Any thread; works only on its argument and allocates nothing.
struct WavBlob
{
    enum Status : int
    {
        ok = 0,
        notWave = 1,           // too short, no "RIFF"/"WAVE", or the chunks ended before "fmt " and "data"
        fmtTruncated = 3,      // a "fmt " chunk header with fewer than 16 bytes after it
        factTruncated = 4,     // a "fact" chunk header with fewer than 4 bytes after it
        unsupportedFormat = 6, // format tag other than 1, 3, 0xFFFE, or a float width other than 32/64 bits
        noChannels = 7,        // a "fmt " chunk with 0 channels
        countTooLarge = 8,     // a frame count beyond the range of int
    };

    // Reads the header at once. The string is not copied: it must outlive this
    // record and stay unchanged while the fields are used.
    explicit WavBlob(const std::string& text);
    WavBlob(std::string&&) = delete; // a temporary would leave `bytes` dangling

    int status = ok;          // Status; the fields below `offset` hold only with ok
    const std::string* bytes; // the text read, not owned
    std::uint64_t offset = 0; // ok: byte offset of the first sample; else where the walk stopped
    int sampleType = 0;       // 1..4: integer PCM of that many bytes; 5: float32; 6: float64
    int nFrames = 0;          // frames in the data
    int nChannels = 0;        // channels per frame
    float sampleRate = -1.0f; // the 32-bit rate field of "fmt " (Hz, or the filter sets' own unit)

    // Converts the next samples at `offset` to float into dst (interleaved as
    // stored) and advances `offset` past them: min(n, bytes left / bytes per
    // sample) samples, the count returned. Integer PCM of k bytes is the
    // sign-extended little-endian value times 1 / (2^(8k-1) - 1) in single
    // precision; float32 is copied, float64 narrowed. Reads nothing unless status is ok. No allocation.
    std::uint64_t read(float* dst, std::uint64_t n) noexcept;
};

// Bytes per sample of a WavBlob sample type: 1, 2, 3, 4, 4, 8 for types 1..6,
// 1 for any other value.
constexpr int bytesPerSample(int sampleType) noexcept
{
    switch (sampleType)
    {
    case 2:
        return 2;
    case 3:
        return 3;
    case 4:
    case 5:
        return 4;
    case 6:
        return 8;
    default:
        return 1;
    }
}
} // namespace tervik
