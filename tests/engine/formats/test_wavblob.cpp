/*
 * Tests tervik::WavBlob, a WAV header parser, on byte strings built in memory. Little-endian
 * helpers build chunks, an fmt body and a RIFF wrapper. check() parses a text and compares status,
 * offset and the format fields. Table-driven cases cover sample types, chunk order, skipped and
 * truncated chunks, malformed formats, every prefix of one file, bytesPerSample, and read's
 * conversion of samples to float.
 */
#include "formats/wavblob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{
// Writes the low n bytes of v, least significant first; e.g. le(0x0102, 2) gives 0x02 then 0x01,
// and any higher bytes are dropped.
std::string le(std::uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// A chunk: id, declared size (the body's size unless given), body, pad byte when odd.
std::string chunk(const char* id, const std::string& body, std::int64_t declared = -1)
{
    // A negative declared size takes the body's length. Any other value is written as given, so a
    // chunk can claim 0 or more bytes than it holds.
    const std::uint64_t size = declared < 0 ? body.size() : std::uint64_t(declared);
    std::string s = std::string(id, 4) + le(size, 4) + body;
    // Only a chunk sized by its body gets the pad byte, so chunk("LIST", "ab", 1000) is exactly 10
    // bytes.
    if (declared < 0 && (body.size() & 1)) s += '\0';
    return s;
}

std::string fmtBody(int tag, int channels, int rate, int bits)
{
    // Block align is whole bytes per sample times channels; e.g. 2 channels of 24 bits give 2 * 3
    // = 6, and at 96000 Hz a byte rate of 576000.
    const int align = channels * ((bits + 7) / 8);
    // The plain 16-byte body: tag, channels, rate, byte rate, block align, bits, with no extension
    // even for tag 0xFFFE.
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
}

std::string fmt(int tag, int channels, int rate, int bits)
{
    // 8 header bytes plus the 16-byte body make the 24 that the offset sums add for fmt.
    return chunk("fmt ", fmtBody(tag, channels, rate, bits));
}

std::string data(std::size_t nBytes)
{
    return chunk("data", std::string(nBytes, '\x55'));
}

// "RIFF", size, "WAVE" and the chunks in order.
std::string riff(std::initializer_list<std::string> chunks)
{
    std::string body = "WAVE";
    for (const auto& c : chunks)
        body += c;
    // The RIFF size counts "WAVE" and every chunk, i.e. the whole text minus 8.
    return "RIFF" + le(body.size(), 4) + body;
}

// Format fields default to zero and are compared only when the expected status is ok.
struct Expect
{
    int status;
    std::uint64_t offset;
    int sampleType = 0, nFrames = 0, nChannels = 0;
    float sampleRate = 0;
};

void check(const std::string& text, const Expect& e, const char* what)
{
    const tervik::WavBlob w(text);
    // The blob must refer to the caller's string itself, checked by address.
    EXPECT_EQ(w.bytes, &text) << what;
    // ASSERT, so a wrong status stops before the format fields are compared.
    ASSERT_EQ(w.status, e.status) << what;
    EXPECT_EQ(w.offset, e.offset) << what;
    if (e.status != tervik::WavBlob::ok) return;
    EXPECT_EQ(w.sampleType, e.sampleType) << what;
    EXPECT_EQ(w.nFrames, e.nFrames) << what;
    EXPECT_EQ(w.nChannels, e.nChannels) << what;
    EXPECT_EQ(w.sampleRate, e.sampleRate) << what;
}
} // namespace

TEST(WavBlob, NotAWaveText)
{
    // Twelve bytes with the right tags and no chunks still count as notWave, like every shorter or
    // mistagged text.
    const std::string riff12 = "RIFF" + le(4, 4) + "WAVE";
    const std::string cases[] = {"",
                                 "RIFF",
                                 "RIFF" + le(4, 4) + "WAV",
                                 riff12,
                                 "RIFX" + le(4, 4) + "WAVE",
                                 "RIFF" + le(4, 4) + "AVI "};
    for (const auto& text : cases)
    {
        const tervik::WavBlob w(text);
        EXPECT_EQ(w.status, tervik::WavBlob::notWave) << text.size();
    }
    // A header alone ends the walk where the chunks would start.
    EXPECT_EQ(tervik::WavBlob(riff12).offset, 12u);
}

TEST(WavBlob, SampleTypesAndChunkOrder)
{
    const std::string f32 = fmt(3, 2, 48000, 32);
    // 12 (RIFF header) + 24 (fmt chunk) + 8 (data chunk header)
    const std::uint64_t afterFmt = 12 + 24 + 8;
    // Sample types as the rows expect: 1, 2, 3, 4 for 8-, 16-, 24- and 32-bit PCM, 5 for float32,
    // 6 for float64, and 0xFFFE with 32 bits also 5. nFrames is the data size over block align: 10
    // bytes of mono 16-bit give 5, 12 bits round to 2 bytes so 8 give 4. With data before fmt the
    // offset stays 20, just past the data header.
    const struct
    {
        const char* what;
        std::string text;
        Expect e;
    } table[] = {
        {"float32 fmt, data", riff({f32, data(6 * 8)}), {0, afterFmt, 5, 6, 2, 48000}},
        {"data before fmt", riff({data(6 * 8), f32}), {0, 20, 5, 6, 2, 48000}},
        {"pcm 16", riff({fmt(1, 1, 44100, 16), data(10)}), {0, afterFmt, 2, 5, 1, 44100}},
        {"pcm 24", riff({fmt(1, 2, 96000, 24), data(12)}), {0, afterFmt, 3, 2, 2, 96000}},
        {"pcm 12 bits rounds up to 2 bytes",
         riff({fmt(1, 1, 8000, 12), data(8)}),
         {0, afterFmt, 2, 4, 1, 8000}},
        {"pcm 8", riff({fmt(1, 1, 8000, 8), data(7)}), {0, afterFmt, 1, 7, 1, 8000}},
        {"pcm 32", riff({fmt(1, 1, 8000, 32), data(8)}), {0, afterFmt, 4, 2, 1, 8000}},
        {"float64", riff({fmt(3, 1, 8000, 64), data(24)}), {0, afterFmt, 6, 3, 1, 8000}},
        {"extensible 32 reads as float",
         riff({fmt(0xFFFE, 1, 8000, 32), data(8)}),
         {0, afterFmt, 5, 2, 1, 8000}},
        {"extensible 24", riff({fmt(0xFFFE, 1, 8000, 24), data(9)}), {0, afterFmt, 3, 3, 1, 8000}},
        {"filter-set rate field",
         riff({fmt(3, 84, 40202, 32), data(84 * 4 * 2)}),
         {0, afterFmt, 5, 2, 84, 40202}},
    };
    for (const auto& row : table)
        check(row.text, row.e, row.what);
}

TEST(WavBlob, ChunkWalk)
{
    const std::string f16 = fmt(1, 2, 48000, 16); // 24 bytes
    // Counts from fact override the data size: 10 frames where 16 bytes / 4 would give 4. A
    // claimed size of 400 gives 400 / 4 = 100 frames. Status 1 is expected when fmt or data never
    // appears; its offset is where the walk stopped.
    const struct
    {
        const char* what;
        std::string text;
        Expect e;
    } table[] = {
        // An odd-sized chunk of another kind is skipped with its pad byte.
        {"odd LIST skipped",
         riff({chunk("LIST", "abcde"), f16, data(8)}),
         {0, 12 + 14 + 24 + 8, 2, 2, 2, 48000}},
        // A fact chunk of size 8 is skipped by its size; its first word counts.
        {"fact of size 8",
         riff({chunk("fact", le(3, 4) + le(0, 4)), f16, data(8)}),
         {0, 12 + 16 + 24 + 8, 2, 3, 2, 48000}},
        {"fact 10 before 4 frames",
         riff({f16, chunk("fact", le(10, 4)), data(16)}),
         {0, 12 + 24 + 12 + 8, 2, 10, 2, 48000}},
        // The walk stops at the later of fmt and data; a fact chunk after them is not read.
        {"fact after both unread",
         riff({f16, data(16), chunk("fact", le(10, 4))}),
         {0, 12 + 24 + 8, 2, 4, 2, 48000}},
        // A data chunk of size 0 runs to the end of the text.
        {"data size 0",
         riff({f16, chunk("data", std::string(16, 'x'), 0)}),
         {0, 12 + 24 + 8, 2, 4, 2, 48000}},
        // A data chunk that claims more than the text holds is accepted by its size.
        {"data claims more",
         riff({f16, chunk("data", std::string(4, 'x'), 400)}),
         {0, 12 + 24 + 8, 2, 100, 2, 48000}},
        {"data without fmt", riff({data(8)}), {1, 12 + 16}},
        {"fmt without data", riff({f16}), {1, 12 + 24}},
        // A chunk whose size runs past the end ends the walk.
        {"fmt past end", riff({chunk("LIST", "ab", 1000), f16, data(8)}), {1, 12 + 8 + 1000}},
        {"trailing bytes after fmt", riff({f16}) + "data", {1, 12 + 24}},
    };
    for (const auto& row : table)
        check(row.text, row.e, row.what);
}

TEST(WavBlob, MalformedHeaders)
{
    // Expected statuses: 3 for a fmt body and 4 for a fact body cut short, both with the offset at
    // the body start (20); 6 for an unsupported tag and bit depth, with the offset after fmt; 7
    // for zero channels and 8 for a fact count above int, both with the offset at the end of the
    // data chunk.
    const struct
    {
        const char* what;
        std::string text;
        Expect e;
    } table[] = {
        // The texts end inside the chunk body.
        {"fmt with 15 body bytes",
         riff({chunk("fmt ", fmtBody(1, 1, 8000, 16))}).substr(0, 20 + 15),
         {3, 20}},
        {"fmt with 10 body bytes",
         riff({chunk("fmt ", fmtBody(1, 1, 8000, 16))}).substr(0, 20 + 10),
         {3, 20}},
        {"fact with 3 bytes", riff({chunk("fact", le(1, 4))}).substr(0, 20 + 3), {4, 20}},
        // Unsupported format: the walk stops after the chunk.
        {"tag 2", riff({fmt(2, 1, 8000, 4), data(8)}), {6, 12 + 24}},
        {"float 16", riff({fmt(3, 1, 8000, 16), data(8)}), {6, 12 + 24}},
        {"float 24", riff({data(9), fmt(3, 1, 8000, 24)}), {6, 12 + 18 + 24}},
        {"zero channels", riff({fmt(1, 0, 8000, 16), data(8)}), {7, 12 + 24 + 16}},
        {"zero channels, fact",
         riff({fmt(1, 0, 8000, 16), chunk("fact", le(5, 4)), data(8)}),
         {7, 12 + 24 + 12 + 16}},
        {"frame count beyond int",
         riff({fmt(1, 1, 8000, 8), chunk("fact", le(0xFFFFFFFFu, 4)), data(8)}),
         {8, 12 + 24 + 12 + 16}},
    };
    for (const auto& row : table)
        check(row.text, row.e, row.what);
}

TEST(WavBlob, EveryPrefixOfAFile)
{
    // Each prefix is copied so that its end is the end of its buffer (ASan checks
    // the reads). The header is complete once the data chunk's header is in.
    const std::string full =
        riff({chunk("LIST", "abc"), fmt(3, 2, 48000, 32), chunk("fact", le(3, 4)), data(24)});
    // 12 RIFF + 12 LIST (8 + 3 + pad) + 24 fmt + 12 fact + 8 data header = 68. The 3 frames come
    // from fact, so a prefix ending anywhere in the data body is still ok.
    const std::size_t headerEnd = 12 + 12 + 24 + 12 + 8;
    for (std::size_t n = 0; n <= full.size(); ++n)
    {
        const std::string prefix = full.substr(0, n);
        const tervik::WavBlob w(prefix);
        EXPECT_EQ(w.status == tervik::WavBlob::ok, n >= headerEnd) << n;
        if (w.status == tervik::WavBlob::ok)
        {
            EXPECT_EQ(w.offset, headerEnd);
            EXPECT_EQ(w.nFrames, 3);
        }
    }
}

TEST(WavBlob, BytesPerSample)
{
    // Types 1 to 6 give 1, 2, 3, 4, 4, 8 bytes. Type 0 and out-of-range types 7, 8 and -1 give 1.
    const int expected[] = {1, 1, 2, 3, 4, 4, 8, 1, 1};
    for (int type = 0; type < 9; ++type)
        EXPECT_EQ(tervik::bytesPerSample(type), expected[type]) << type;
    EXPECT_EQ(tervik::bytesPerSample(-1), 1);
}

TEST(WavBlob, ReadConvertsEachSampleTypeAndStopsAtTheEnd)
{
    struct Case
    {
        const char* what;
        int tag, bits;
        std::string payload; // little-endian samples
        std::vector<float> expected;
    };
    // f32 and f64 copy the value's in-memory bytes as the sample's payload.
    const auto f32 = [](float v)
    {
        std::string s(4, '\0');
        std::memcpy(s.data(), &v, 4);
        return s;
    };
    const auto f64 = [](double v)
    {
        std::string s(8, '\0');
        std::memcpy(s.data(), &v, 8);
        return s;
    };
    // Integers divide by the largest positive value, so the most negative sample lands just below
    // -1. The 24-bit 0xFFFFFF is sign-extended to -1.
    const Case table[] = {
        {"int8", 1, 8, le(0x7F, 1) + le(0x80, 1) + le(0xFF, 1), {1.0f, -128.0f / 127.0f, -1.0f / 127.0f}},
        {"int16",
         1,
         16,
         le(0x7FFF, 2) + le(0x8000, 2) + le(1, 2),
         {1.0f, -32768.0f / 32767.0f, 1.0f / 32767.0f}},
        {"int24",
         1,
         24,
         le(0x7FFFFF, 3) + le(0xFFFFFF, 3) + le(0x400000, 3),
         {1.0f, -1.0f / 8388607.0f, 4194304.0f / 8388607.0f}},
        {"int32",
         1,
         32,
         le(0x7FFFFFFF, 4) + le(0x80000000u, 4) + le(2, 4),
         {1.0f, -2147483648.0f / 2147483647.0f, 2.0f / 2147483647.0f}},
        {"float32", 3, 32, f32(0.25f) + f32(-3.5f) + f32(1e-30f), {0.25f, -3.5f, 1e-30f}},
        {"float64", 3, 64, f64(0.1) + f64(-2.0) + f64(1e300), {float(0.1), -2.0f, float(1e300)}},
    };
    for (const auto& row : table)
    {
        // Declared data of 5 samples, 3 present: reading 5 yields 3.
        const std::string file = riff({fmt(row.tag, 1, 8000, row.bits)}) + "data" +
                                 le(5 * std::uint64_t(row.bits / 8), 4) + row.payload;
        // The text ends after 3 samples with no pad, so the claimed 5 cannot all be read.
        tervik::WavBlob w(file);
        ASSERT_EQ(w.status, tervik::WavBlob::ok) << row.what;
        const std::uint64_t start = w.offset;
        std::vector<float> got(5, 99.0f);
        // The first read takes 2. The second asks for 3 and gets the 1 left. The offset moves only
        // by the bytes consumed, and got[3] keeps its 99 sentinel.
        EXPECT_EQ(w.read(got.data(), 2), 2u) << row.what;
        EXPECT_EQ(w.read(got.data() + 2, 3), 1u) << row.what;
        EXPECT_EQ(w.offset, start + 3 * std::uint64_t(row.bits / 8)) << row.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(got[i], row.expected[i]) << row.what << " sample " << i;
        EXPECT_EQ(got[3], 99.0f) << row.what;
        // At the end of the text, read returns 0.
        EXPECT_EQ(w.read(got.data(), 1), 0u) << row.what;
    }
    const std::string notWave = "RIFX";
    // A blob that is not a wave reads nothing and leaves the destination untouched.
    tervik::WavBlob bad(notWave);
    float x = 7.0f;
    EXPECT_EQ(bad.read(&x, 1), 0u);
    EXPECT_EQ(x, 7.0f);
}
