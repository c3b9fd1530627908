/*
 * Parses a RIFF/WAVE header held in a string by walking its chunks from byte 12. It records the
 * format from "fmt ", a frame count from "fact" and the position of "data", and stops once both
 * "fmt " and "data" have been seen, leaving `offset` at the first sample. read() then converts
 * samples from `offset` onward and advances it, so repeated calls stream the data in order. On an
 * error status, `offset` marks where the walk stopped.
 */
#include "formats/wavblob.h"

#include <climits>
#include <cstring>

namespace tervik
{
namespace
{
std::uint32_t le16(const char* p) noexcept
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8;
}

std::uint32_t le32(const char* p) noexcept
{
    // Bytes go through unsigned char so that a byte of 0x80 or above is not sign-extended before
    // shifting.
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

    // A chunk header needs 8 bytes (id and size); a shorter tail ends the walk with notWave.
    while (left(cursor) >= 8)
    {
        const char* id = s + cursor;
        const std::uint64_t chunkSize = le32(s + cursor + 4);
        const std::uint64_t body = cursor + 8;
        // Chunk bodies are padded to even length, and 64-bit sums cannot overflow: chunkSize 5 at
        // cursor 12 gives next 12 + 8 + 5 + 1 = 26.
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
            // The data body is not checked against the string here; read() bounds every access by
            // the string's size.
            haveData = true;
            dataOffset = body;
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
            const int width = int((bits + 7) / 8);
            // Tag 1 is integer PCM of `width` bytes; tag 3 maps 32 or 64 bits to types 5 or 6;
            // 0xFFFE takes a 4-byte width as float32 and any other width as integer, so 24-bit
            // gives type 3.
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

        // Checked after every chunk, so "fmt " may come before or after "data".
        if (haveFmt && haveData)
        {
            if (nChannels == 0)
            {
                status = noChannels;
                return;
            }
            const std::uint64_t width = std::uint64_t(bytesPerSample(sampleType));
            std::uint64_t samples;
            // Counts come from "fact" first, then the data size, then the bytes to the string's
            // end: 1200 bytes of 16-bit stereo give 600 samples, 300 frames.
            if (factFrames != 0)
                samples = factFrames * std::uint64_t(nChannels);
            else if (dataSize != 0)
                samples = dataSize / width;
            else
                samples = left(dataOffset) / width;
            const std::uint64_t frames = samples / std::uint64_t(nChannels);
            // nFrames is an int, so larger counts are refused.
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
    offset = cursor;
    status = notWave;
}
} // namespace tervik

namespace tervik
{
std::uint64_t WavBlob::read(float* dst, std::uint64_t n) noexcept
{
    if (status != ok || bytes == nullptr) return 0;
    const std::uint64_t size = bytes->size();
    const int width = bytesPerSample(sampleType);
    // Only whole samples count; a trailing partial sample is never read.
    const std::uint64_t available = offset < size ? (size - offset) / std::uint64_t(width) : 0;
    const std::uint64_t count = n < available ? n : available;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + offset);
    if (sampleType == 5)
        std::memcpy(dst, p, count * 4);
    else if (sampleType == 6)
        for (std::uint64_t i = 0; i < count; ++i)
        {
            double v;
            std::memcpy(&v, p + 8 * i, 8);
            dst[i] = float(v);
        }
    else
    {
        const int bits = 8 * width;
        // For 16-bit this is 1/32767, so -32768 maps slightly below -1.
        const float scale = 1.0f / float((std::uint64_t(1) << (bits - 1)) - 1);
        for (std::uint64_t i = 0; i < count; ++i)
        {
            std::uint64_t u = 0;
            // Assembled little-endian, then shifted up to bit 63 and arithmetically back: 24-bit
            // 0xFFFFFF becomes -1.
            for (int b = 0; b < width; ++b)
                u |= std::uint64_t(p[std::uint64_t(width) * i + std::uint64_t(b)]) << (8 * b);
            // Sign-extend from `bits` bits.
            const std::int64_t v = std::int64_t(u << (64 - bits)) >> (64 - bits);
            dst[i] = float(v) * scale;
        }
    }
    // Advancing by the bytes consumed lets the next call continue where this one ended.
    offset += count * std::uint64_t(width);
    return count;
}
} // namespace tervik
