/*
 * Builds the whole RIFF/WAVE image in memory, writing each field low byte first. The image is a
 * 58-byte header followed by interleaved 32-bit float taps of every beam, and it goes to disk with
 * one write.
 */
#include "wavfile.h"

#include "arraymodel/arraymodel.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tervik::beamdesign
{
namespace
{
void put32(std::vector<char>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}
void put16(std::vector<char>& out, std::uint16_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}
void tag(std::vector<char>& out, const char* t)
{
    out.insert(out.end(), t, t + 4);
}
} // namespace

void writeFilterSet(const std::string& path, const std::vector<const std::vector<float>*>& beams)
{
    constexpr int C = model::kCapsules, frames = model::kFilterTaps;
    const std::uint32_t channels = std::uint32_t(C * beams.size());
    const std::uint32_t dataBytes = frames * channels * 4;
    std::vector<char> out;
    out.reserve(58 + dataBytes);
    tag(out, "RIFF");
    // RIFF size leaves out the "RIFF" tag and this field. 58 = 12 (RIFF, size, WAVE) + 26 (fmt
    // chunk) + 12 (fact) + 8 (data header).
    put32(out, 58 + dataBytes - 8);
    tag(out, "WAVE");
    tag(out, "fmt ");
    // 18 bytes: the 16 of the basic format plus the zero extension size written last.
    put32(out, 18);
    put16(out, 3); // IEEE float
    put16(out, std::uint16_t(channels));
    put32(out, model::kFilterRate);
    put32(out, model::kFilterRate * 4); // the byte-rate field as the sets carry it
    put16(out, std::uint16_t(4 * channels));
    put16(out, 32);
    put16(out, 0);
    tag(out, "fact");
    put32(out, 4);
    put32(out, frames);
    tag(out, "data");
    put32(out, dataBytes);
    // Frame-major order, then beam, then capsule, so the channel index is b * C + c.
    for (int t = 0; t < frames; ++t)
        for (const std::vector<float>* beam : beams)
            for (int c = 0; c < C; ++c)
            {
                const float v = (*beam)[std::size_t(t) * C + c];
                std::uint32_t bits;
                // Copies the float's bit pattern into an integer so put32 can emit it byte by
                // byte.
                std::memcpy(&bits, &v, 4);
                put32(out, bits);
            }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    // Checked once after the write; a file that failed to open also leaves the stream failed.
    if (!file) throw std::runtime_error("cannot write " + path);
}
} // namespace tervik::beamdesign
