/*
 * Parses a RIFF/WAVE header held in a string, finding the channel count, sample rate, sample type
 * and frame count. The constructor walks chunks from byte 12, takes "fmt ", "fact" and "data" in
 * any order, and stops once both fmt and data have been seen. On success offset is the start of
 * the sample data; otherwise status names the failure and offset the position reached. Multi-byte
 * fields are read little-endian, and the string's address is kept in bytes.
 */
#include "wavblob.h"

#include <climits>
#include <cstring>

namespace tervik
{
namespace
{
std::uint32_t le16(const char* p) noexcept
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Reading through unsigned char keeps bytes above 0x7F from sign-extending.
    return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8;
}

std::uint32_t le32(const char* p) noexcept
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 |
           std::uint32_t(u[3]) << 24;
}

bool isId(const char* p, const char* id) noexcept
{
    return std::memcmp(p, id, 4) == 0;
}
} // namespace

WavBlob::WavBlob(const std::string& text) : bytes(&text)
{
    // 64-bit positions keep body + chunkSize from overflowing when chunkSize is near 0xFFFFFFFF.
    const std::uint64_t size = text.size();
    const char* s = text.data();
    if (size < 12 || !isId(s, "RIFF") || !isId(s + 8, "WAVE"))
    {
        status = notWave;
        return;
    }

    // Bytes left from a position, 0 at or beyond the end.
    const auto left = [size](std::uint64_t at) { return at < size ? size - at : 0; };

    std::uint64_t cursor = 12;
    offset = cursor;
    bool haveFmt = false, haveData = false;
    std::uint64_t dataOffset = 0, dataSize = 0, factFrames = 0;

    while (left(cursor) >= 8)
    {
        const char* id = s + cursor;
        const std::uint64_t chunkSize = le32(s + cursor + 4);
        const std::uint64_t body = cursor + 8;
        // Bodies are padded to even length: a 7-byte chunk at cursor 12 makes next 12 + 8 + 7 + 1
        // = 28.
        const std::uint64_t next = body + chunkSize + (chunkSize & 1);

        if (isId(id, "fact"))
        {
            if (left(body) < 4)
            {
                offset = body;
                status = factTruncated;
                return;
            }
            factFrames = le32(s + body);
        }
        else if (isId(id, "data"))
        {
            haveData = true;
            dataOffset = body;
            // The declared size is kept as is, even if it runs past the end of the text.
            dataSize = chunkSize;
        }
        else if (isId(id, "fmt "))
        {
            if (left(body) < 16)
            {
                offset = body;
                status = fmtTruncated;
                return;
            }
            const std::uint32_t tag = le16(s + body);
            nChannels = int(le16(s + body + 2));
            sampleRate = float(le32(s + body + 4));
            const std::uint32_t bits = le16(s + body + 14);
            // Rounds up: 24 bits give 3 bytes and 12 bits give 2.
            const int width = int((bits + 7) / 8);
            // Integer PCM uses its byte width as the type; 32- and 64-bit float give 5 and 6; an
            // extensible format with 4-byte samples also gives 5.
            if (tag == 1)
                sampleType = width;
            else if (tag == 3 && (bits == 32 || bits == 64))
                sampleType = bits == 32 ? 5 : 6;
            else if (tag == 0xFFFE)
                sampleType = width == 4 ? 5 : width;
            else
            {
                // Other tags, and float widths no reader handles.
                offset = next;
                status = unsupportedFormat;
                return;
            }
            haveFmt = true;
        }

        cursor = next;
        offset = cursor;

        if (haveFmt && haveData)
        {
            // Zero channels is rejected here because the frame count divides by nChannels.
            if (nChannels == 0)
            {
                status = noChannels;
                return;
            }
            const std::uint64_t width = std::uint64_t(bytesPerSample(sampleType));
            std::uint64_t samples;
            // Precedence: fact frames times channels, else data size over width, else bytes to the
            // text's end over width. Example: a 48000-byte stereo 16-bit data chunk gives 24000
            // samples and 12000 frames.
            if (factFrames != 0)
                samples = factFrames * std::uint64_t(nChannels);
            else if (dataSize != 0)
                samples = dataSize / width;
            else
                samples = left(dataOffset) / width;
            const std::uint64_t frames = samples / std::uint64_t(nChannels);
            if (frames > std::uint64_t(INT_MAX))
            {
                status = countTooLarge;
                return;
            }
            nFrames = int(frames);
            offset = dataOffset;
            return;
        }
    }
    // The chunks ran out before both fmt and data were seen.
    offset = cursor;
    status = notWave;
}
} // namespace tervik
