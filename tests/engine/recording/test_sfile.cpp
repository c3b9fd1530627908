/*
 * Exercises the sfile sound-file layer from the outside: small helpers write a signal with sopen,
 * swrite and sclose, read it back with sread, and compute from the conversion rules the exact
 * bytes and values each format must produce, so results are checked against arithmetic rather than
 * against the layer itself. Tests then pin WAVE, RF64 and AIFF headers byte for byte, the switch
 * to RF64 near 2^31 bytes, short writes on a full disk, header sizes that follow an unclosed
 * writer, refusal of non-regular and hostile inputs, and in-place updates of own and foreign
 * layouts. libsndfile, and sox when installed, act as independent readers and writers. Every test
 * works inside its own ScratchDir, and a Handle closes whatever an early-returning assertion
 * leaves open.
 */
#include "engine/sfile_fixture.h"
#include "recording/sfile.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace sfile_tests
{

using namespace sfiletest;

namespace
{
// Owns one sfile for a scope, so a failed ASSERT that returns early still closes it; the
// destructor hands sclose whatever f holds, including nullptr, which the tests also pass to sclose
// directly after refused opens.
struct Handle
{
    sfile* f = nullptr;
    ~Handle() { sclose(f); }
    // Closes before the scope ends and returns sclose's result so it can be asserted on; clearing
    // f afterwards stops the destructor from closing the same handle a second time.
    int close()
    {
        const int rc = sclose(f);
        f = nullptr;
        return rc;
    }
};

// Fields in aggregate order: container format, sample code, channel count, rate. Across these
// tests formats 0 and 3 use the little-endian 94-byte header and 1 and 2 the big-endian AIFF one;
// codes 1 to 4 are integers of that many bytes, 5 and 6 are 32- and 64-bit floats.
sfile_info makeInfo(int format, int code, int channels, float rate)
{
    return sfile_info{format, code, channels, rate};
}

// Success needs both that swrite accepted every sample and that sclose returned 0; the close
// result matters because the final header sizes are written there, as FailuresAreReported shows.
// info is taken by value, so sopen may adjust the copy without touching the caller's.
bool writeFile(const std::string& path, sfile_info info, const std::vector<float>& x)
{
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
    if (!f) return false;
    const bool ok = swrite(x.data(), int64_t(x.size()), f) == int64_t(x.size());
    return sclose(f) == 0 && ok;
}

// Fills info (or a throwaway) from the header and returns what one sread call delivers, at most
// max samples; a refused open returns an empty vector, so callers tell refusal from an empty file
// by checking serror() as well. The default of 2^20 samples is far above any file written here.
std::vector<float> readAll(const std::string& path, sfile_info* info = nullptr, size_t max = 1 << 20)
{
    sfile_info local{};
    sfile* f = sopen(path.c_str(), SFILE_READ, info ? info : &local);
    if (!f) return {};
    std::vector<float> out(max);
    // sread returns the number of samples it delivered; resizing to it keeps exactly those and
    // drops the unfilled tail of the buffer.
    out.resize(size_t(sread(out.data(), int64_t(max), f)));
    sclose(f);
    return out;
}

std::vector<float> testSignal(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x = {1.0f, -1.0f, 0.0f, 0.5f, -0.5f, 0.25f, 1.5f, -1.5f, 1e-9f, -1e-9f};
    while (x.size() < n)
        x.push_back(u(rng));
    // Trims the fixed prefix too when n is below ten.
    x.resize(n);
    return x;
}

// What a sample reads back as after the layer stored it, computed in double
// from the conversion rules (WAVE: trunc at the width; AIFF: trunc at 32 bits,
// then the top bytes, that is rounded toward minus infinity).
double expectedReadBack(int format, int code, float x)
{
    // Formats 1 and 2 take the AIFF path; WAVE float and double codes return x unchanged, since
    // either stores a float exactly.
    const bool aiff = format == 1 || format == 2;
    if (!aiff && code == 5) return x;
    if (!aiff && code == 6) return x;
    const int bits = 8 * code;
    if (aiff)
    {
        // AIFF starts from a 32-bit integer: scale by 2^31, truncate toward zero, then clamp, so
        // +1.0 (2147483648) and +1.5 both land on 2147483647 and -1.5 on -2147483648.
        double v = std::trunc(double(x) * 2147483648.0);
        v = std::min(std::max(v, -2147483648.0), 2147483647.0);
        // step is the weight of the lowest kept bit: keeping the top bits/8 bytes drops 32 - bits
        // low bits, and floor(v / step) mimics an arithmetic right shift. At 16 bits, -1e-9 gives
        // v = -2, floor(-2 / 65536) = -1, so it reads back as -2^-15 rather than 0; +1.0 gives
        // floor(32767.99...) = 32767, i.e. 32767/32768.
        const double step = std::ldexp(1.0, 32 - bits);
        return std::floor(v / step) * step / 2147483648.0;
    }
    // WAVE integers scale by 2^(bits-1), truncate toward zero and clamp to [-scale, scale - 1]. At
    // 16 bits +1.0 gives 32768, clamped to 32767 and read as 32767/32768; -1.0 gives exactly -1;
    // both ±1e-9 become 0, unlike the AIFF path.
    const double scale = std::ldexp(1.0, bits - 1);
    double v = std::trunc(double(x) * scale);
    v = std::min(std::max(v, -scale), scale - 1);
    return v / scale;
}

// Stored bytes of one sample, meant for x = ±1.0: floats as their IEEE bit patterns written low
// byte first, integers as the two's complement extremes that ±1.0 clamp to. n is the stored width,
// so codes 5 and 6 take 4 and 8 bytes.
Bytes expectedBytesOfFullScale(int format, int code, float x)
{
    const bool aiff = format == 1 || format == 2;
    const int n = code == 5 ? 4 : code == 6 ? 8 : code;
    Bytes b(size_t(n), 0);
    if (code == 5)
    {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        for (int i = 0; i < 4; ++i)
            b[size_t(i)] = uint8_t(u >> (8 * i));
        return b;
    }
    if (code == 6)
    {
        const double d = x;
        uint64_t u;
        std::memcpy(&u, &d, 8);
        for (int i = 0; i < 8; ++i)
            b[size_t(i)] = uint8_t(u >> (8 * i));
        return b;
    }
    // Unsigned 8-bit WAVE: +1.0 clamps to 127, stored with the 0x80 offset as 0xFF; -1.0 is -128,
    // stored as 0x00.
    if (!aiff && code == 1) return {uint8_t(x > 0 ? 0xFF : 0x00)};
    // Two's complement extremes: 0x7F FF .. or 0x80 00 .., in the file's order.
    for (int i = 0; i < n; ++i)
    {
        // The sign-carrying byte comes first in AIFF and last in WAVE: 24-bit WAVE +1.0 is FF FF
        // 7F, 16-bit AIFF -1.0 is 80 00, and 8-bit AIFF stays signed, 7F or 80.
        const bool top = aiff ? i == 0 : i == n - 1;
        b[size_t(i)] = x > 0 ? (top ? 0x7F : 0xFF) : (top ? 0x80 : 0x00);
    }
    return b;
}
} // namespace

// ---- conversions and headers ------------------------------------------------

TEST(SoundFile, RoundTripEveryFormatAndWidth)
{
    // Writes the same 300-sample, 3-channel signal (100 frames) in each listed format and width to
    // one path, then checks the file's exact size, the first two stored samples byte for byte, the
    // header fields read back, and every sample against expectedReadBack. The exact size check
    // also requires each write to replace the previous case's file.
    ScratchDir dir;
    const struct
    {
        int format, code;
    } cases[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {3, 3},
                 {3, 5}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}};
    const auto x = testSignal(300, 7);
    for (const auto& c : cases)
    {
        SCOPED_TRACE("format " + std::to_string(c.format) + " code " + std::to_string(c.code));
        const std::string path = dir / "rt.snd";
        ASSERT_TRUE(writeFile(path, makeInfo(c.format, c.code, 3, 48000.0f), x));

        const Bytes bytes = slurp(path);
        const bool aiff = c.format == 1 || c.format == 2;
        // The header is 54 bytes for AIFF and 94 for formats 0 and 3 at every width, the same
        // sizes the golden-header tests pin.
        const size_t offset = aiff ? 54 : 94;
        const size_t n = size_t(sbytes(c.code));
        // No bytes after the samples: for 24-bit WAVE that is 94 + 300 x 3 = 994 bytes.
        ASSERT_EQ(bytes.size(), offset + n * x.size());
        // testSignal begins with +1.0 then -1.0, so the first two stored samples must be the
        // full-scale patterns.
        EXPECT_EQ(Bytes(bytes.begin() + long(offset), bytes.begin() + long(offset + n)),
                  expectedBytesOfFullScale(c.format, c.code, 1.0f));
        EXPECT_EQ(Bytes(bytes.begin() + long(offset + n), bytes.begin() + long(offset + 2 * n)),
                  expectedBytesOfFullScale(c.format, c.code, -1.0f));
        if (!aiff && c.code == 1)
        {
            EXPECT_EQ(bytes[offset + 2], 0x80); // 0.0 is the unsigned midpoint
        }

        sfile_info info{};
        const auto y = readAll(path, &info);
        EXPECT_EQ(info.format, c.format == 2 ? 1 : c.format); // AIFC sources are written as AIFF
        EXPECT_EQ(info.sampleCode, c.code);
        EXPECT_EQ(info.channels, 3);
        EXPECT_EQ(info.rate, 48000.0f);
        ASSERT_EQ(y.size(), x.size());
        // Exact equality: the expected value is computed in double and rounded to float once, and
        // the layer's float must match it bit for bit.
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(y[i], float(expectedReadBack(c.format, c.code, x[i]))) << "sample " << i;
    }
}

TEST(SoundFile, GoldenWaveHeader)
{
    // Ten zero samples of 24-bit stereo are 5 frames and 30 data bytes. The expected bytes fix the
    // whole 94-byte layout: RIFF, a JUNK chunk at offset 12 that Rf64SwitchAtTheBoundary shows
    // becoming ds64, an 18-byte fmt, a fact chunk and the data header.
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir / "g.wav", makeInfo(0, 3, 2, 96000.0f), std::vector<float>(10, 0.0f)));
    const Bytes expected = {'R',  'I',  'F',  'F', 0x74, 0,   0,   0,  'W', 'A', 'V', 'E', 'J', 'U', 'N',
                            'K',  28,   0,    0,   0,    0,   0,   0,  0,   0,   0,   0,   0,   0,   0,
                            0,    0,    0,    0,   0,    0,   0,   0,  0,   0,   0,   0,   0,   0,   0,
                            0,    0,    0,    'f', 'm',  't', ' ', 18, 0,   0,   0,   1,   0, // tag 1
                            2,    0,                                                          // channels
                            0x00, 0x77, 0x01, 0,                                              // 96000
                            0x00, 0xCA, 0x08, 0,                                              // 576000 B/s
                            6,    0,    24,   0,   0,    0,                              // align, bits, cb
                            'f',  'a',  'c',  't', 4,    0,   0,   0,  5,   0,   0,   0, // 5 frames
                            'd',  'a',  't',  'a', 30,   0,   0,   0};
    const Bytes bytes = slurp(dir / "g.wav");
    // 94 header bytes plus 10 samples x 3 bytes.
    ASSERT_EQ(bytes.size(), 94u + 30u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 94), expected);
}

TEST(SoundFile, GoldenAiffHeader)
{
    ScratchDir dir;
    // 16-bit stereo, ten zeros: 5 frames and 20 sample bytes after a 54-byte header of FORM, COMM
    // with its 10-byte extended-precision rate, and an SSND with zero offset and block size.
    // Reading the file back checks that this rate field decodes to exactly 96000.
    ASSERT_TRUE(writeFile(dir / "g.aif", makeInfo(1, 2, 2, 96000.0f), std::vector<float>(10, 0.0f)));
    const Bytes expected = {'F',  'O',  'R',  'M',  0, 0, 0, 66, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M',
                            0,    0,    0,    18,   0, 2, 0, 0,  0,   5,   0,   16, // ch, frames, bits
                            0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0,  0,   0,            // 96000
                            'S',  'S',  'N',  'D',  0, 0, 0, 28, 0,   0,   0,   0,   0,   0,   0,   0};
    const Bytes bytes = slurp(dir / "g.aif");
    ASSERT_EQ(bytes.size(), 54u + 20u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 54), expected);
    sfile_info info{};
    readAll(dir / "g.aif", &info);
    EXPECT_EQ(info.rate, 96000.0f);
}

// The RIFF size reaches 2^31 at 2^31 - 86 sample bytes: from there the same 94
// bytes carry RF64 and ds64; the 32-bit data and frame fields saturate only
// once they pass 0x7FFFFFFF themselves. Sparse mono 8-bit files, so bytes are
// samples and nothing is really written.
TEST(SoundFile, Rf64SwitchAtTheBoundary)
{
    // Each case seeks the handle's stream to the last sample position of a mono 8-bit file and
    // writes one sample there, leaving a hole before it, then reads the header the close leaves:
    // the magic, the chunk id at 12, the 32-bit RIFF, fact and data sizes, and for RF64 the 64-bit
    // sizes at 20, 28 and 36.
    ScratchDir dir;
    const int64_t two31 = int64_t(1) << 31;
    const struct
    {
        int64_t bytes;
        bool rf64;
    } cases[] = {{two31 - 87, false}, {two31 - 86, true}, {two31, true}, {two31 + 4097, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        const std::string path = dir / "big.wav";
        sfile_info info = makeInfo(0, 1, 1, 48000.0f);
        {
            Handle h;
            h.f = sopen(path.c_str(), SFILE_WRITE, &info);
            ASSERT_NE(h.f, nullptr);
            // The write lands at offset 94 + bytes - 1, so this one sample's end sets the file
            // length the header must describe.
            ASSERT_EQ(fseeko(h.f->file, off_t(94 + c.bytes - 1), SEEK_SET), 0);
            const float last = 0.5f;
            ASSERT_EQ(swrite(&last, 1, h.f), 1);
            ASSERT_EQ(h.close(), 0);
        }
        // The header is read with plain stdio, independent of the layer.
        const Bytes head = [&]
        {
            Bytes b(94);
            FILE* fp = fopen(path.c_str(), "rb");
            EXPECT_EQ(fread(b.data(), 1, 94, fp), 94u);
            fclose(fp);
            return b;
        }();
        // Little-endian 32-bit field at offset at.
        auto le32 = [&](size_t at) {
            return uint32_t(head[at] | head[at + 1] << 8 | head[at + 2] << 16) | uint32_t(head[at + 3]) << 24;
        };
        auto le64 = [&](size_t at) { return uint64_t(le32(at)) | uint64_t(le32(at + 4)) << 32; };
        const uint32_t sat = 0xFFFFFFFFu;
        // Expected content of a 32-bit size field: the exact value up to 0x7FFFFFFF, else
        // 0xFFFFFFFF.
        const auto clip = [&](int64_t v) { return v > 0x7FFFFFFF ? sat : uint32_t(v); };
        EXPECT_EQ(std::string(head.begin(), head.begin() + 4), c.rf64 ? "RF64" : "RIFF");
        EXPECT_EQ(std::string(head.begin() + 12, head.begin() + 16), c.rf64 ? "ds64" : "JUNK");
        EXPECT_EQ(le32(4), c.rf64 ? sat : uint32_t(c.bytes + 86));
        EXPECT_EQ(le32(82), clip(c.bytes)); // fact frames
        EXPECT_EQ(le32(90), clip(c.bytes)); // data size
        if (c.rf64)
        {
            // ds64 carries the RIFF size, the data size and the sample count, the latter two equal
            // to bytes for 8-bit mono, followed by a 32-bit zero at 44.
            EXPECT_EQ(le64(20), uint64_t(c.bytes + 86));
            EXPECT_EQ(le64(28), uint64_t(c.bytes));
            EXPECT_EQ(le64(36), uint64_t(c.bytes));
            EXPECT_EQ(le32(44), 0u);
        }
        Handle r;
        r.f = sopen(path.c_str(), SFILE_READ, &info);
        ASSERT_NE(r.f, nullptr);
        EXPECT_EQ(info.format, c.rf64 ? 3 : 0);
        EXPECT_EQ(ssamples(r.f), c.bytes);
        float y[2] = {9, 9};
        // Reads the last two samples: the hole before the written one reads as byte 0, which
        // unsigned 8-bit maps to -1.0, and the written 0.5 (stored as 64 + 128) comes back
        // exactly.
        ASSERT_EQ(fseeko(r.f->file, off_t(94 + c.bytes - 2), SEEK_SET), 0);
        EXPECT_EQ(sread(y, 2, r.f), 2);
        EXPECT_EQ(y[0], -1.0f); // the hole reads as byte 0
        EXPECT_EQ(y[1], 0.5f);

        // The referee agrees on the length of both layouts.
        SF_INFO si{};
        SNDFILE* s = sf_open(path.c_str(), SFM_READ, &si);
        ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(si.frames, c.bytes);
        sf_close(s);
        r.close();
        // Removing the sparse file frees its space before the next case reuses the path.
        std::remove(path.c_str());
    }
}

TEST(SoundFile, CutBeforeCloseStillReadsWhole)
{
    // Five frames of 24-bit stereo are written and read back twice, once while the writer still
    // holds the file and once after its close; both reads must find all ten samples.
    ScratchDir dir;
    const std::string path = dir / "cut.wav";
    sfile_info info = makeInfo(0, 3, 2, 48000.0f);
    Handle w;
    w.f = sopen(path.c_str(), SFILE_WRITE, &info);
    ASSERT_NE(w.f, nullptr);
    const auto x = testSignal(10, 1);
    ASSERT_EQ(swrite(x.data(), 10, w.f), 10);
    // The writer has not closed: the header still says zero samples.
    EXPECT_EQ(readAll(path).size(), 10u);
    ASSERT_EQ(w.close(), 0);
    EXPECT_EQ(readAll(path).size(), 10u);
}

// Writing stops on a whole frame when the disk fills: the count, the stream's
// position and the file all end on the last whole frame, so the next write
// after space came back continues with the right channel order.
TEST(SoundFile, ShortWritesEndOnAWholeFrame)
{
    // Each case caps the file size with FileSizeLimit and writes 20 frames in one call: exactly 10
    // whole frames must be accepted, SFILE_EFULL set, and the stream position and the file size
    // must both end on the frame boundary, not inside the partial frame the limit would still
    // allow.
    ScratchDir dir;
    const struct
    {
        int format, code, channels;
    } cases[] = {{0, 3, 84}, {1, 2, 3}, {0, 5, 5}, {1, 3, 84}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("format " + std::to_string(c.format) + " code " + std::to_string(c.code) + " channels " +
                     std::to_string(c.channels));
        const std::string path = dir / "full.snd";
        sfile_info info = makeInfo(c.format, c.code, c.channels, 48000.0f);
        Handle w;
        w.f = sopen(path.c_str(), SFILE_WRITE, &info);
        ASSERT_NE(w.f, nullptr);
        // With 84 channels of 24 bits a frame is 252 bytes, so the first case allows offset + 2520
        // + 126 + 1 bytes: 127 bytes into frame 11, one byte into its 43rd sample.
        const int64_t frameBytes = int64_t(c.channels) * sbytes(c.code);
        const int64_t offset = w.f->dataOffset;
        const auto x = testSignal(size_t(c.channels) * 20, 3);
        {
            // Room for 10 frames and a half, the half ending inside a sample.
            FileSizeLimit full(rlim_t(offset + 10 * frameBytes + frameBytes / 2 + 1));
            EXPECT_EQ(swrite(x.data(), int64_t(x.size()), w.f), 10 * c.channels);
            EXPECT_EQ(w.f->error, SFILE_EFULL);
            EXPECT_EQ(ftello(w.f->file), offset + 10 * frameBytes);
            struct stat st;
            ASSERT_EQ(fstat(fileno(w.f->file), &st), 0);
            EXPECT_EQ(st.st_size, offset + 10 * frameBytes);
            // Still full: nothing more, and nothing moves.
            EXPECT_EQ(swrite(x.data(), int64_t(x.size()), w.f), 0);
            EXPECT_EQ(ftello(w.f->file), offset + 10 * frameBytes);
        }
        // Space is back: the next frames follow on.
        EXPECT_EQ(swrite(x.data() + 10 * c.channels, 5 * int64_t(c.channels), w.f), 5 * c.channels);
        ASSERT_EQ(w.close(), 0);
        const auto y = readAll(path);
        ASSERT_EQ(y.size(), size_t(15 * c.channels));
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expectedReadBack(c.format, c.code, x[i]), 1e-9) << "sample " << i;
    }
}

// While a file is written, its header's sizes follow at least every twentieth
// of a second of audio, from the first block on, so that other programs read
// all but the last moments of a file whose writer never closed it (a crash); a
// file adopted for update keeps following as it grows. supdate brings them up
// to the last sample at once (a recorder's take that ends).
TEST(SoundFile, HeaderFollowsTheWriting)
{
    // For each mode, 100 blocks of a thirtieth of a second are written, and after each one
    // libsndfile opens the file as an outside reader: its frame count must never exceed what was
    // written and must lag by less than a twentieth of a second. The update case starts from a
    // file of one zero frame, so frames starts at 1.
    ScratchDir dir;
    const struct
    {
        int format, code, channels, rate;
        sfile_mode mode;
    } cases[] = {{0, 3, 84, 8000, SFILE_WRITE},
                 {0, 2, 2, 1000, SFILE_WRITEREAD},
                 {1, 3, 84, 8000, SFILE_WRITE},
                 {0, 3, 84, 8000, SFILE_UPDATE}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("format " + std::to_string(c.format) + " mode " + std::to_string(c.mode));
        const std::string path = dir / (c.format == 1 ? "follow.aiff" : "follow.wav");
        sfile_info info = makeInfo(c.format, c.code, c.channels, float(c.rate));
        Handle w;
        if (c.mode == SFILE_UPDATE)
        {
            ASSERT_TRUE(writeFile(path, info, std::vector<float>(size_t(c.channels), 0.0f)));
            w.f = sopen(path.c_str(), SFILE_UPDATE, &info);
            ASSERT_NE(w.f, nullptr);
            // Seeking to the end makes the blocks append after the existing frame instead of
            // overwriting it.
            ASSERT_EQ(fseeko(w.f->file, 0, SEEK_END), 0);
        }
        else
            w.f = sopen(path.c_str(), c.mode, &info);
        ASSERT_NE(w.f, nullptr);
        // blockFrames is 266 at 8000 Hz and 33 at 1000 Hz, so the lag bound rate / 20 is 400 and
        // 50 frames: a lag of one block passes, two blocks do not.
        const int blockFrames = c.rate / 30; // a recorder tick
        const auto x = testSignal(size_t(blockFrames * c.channels), 4);
        int64_t frames = c.mode == SFILE_UPDATE ? 1 : 0, worst = 0;
        for (int b = 0; b < 100; ++b)
        {
            ASSERT_EQ(swrite(x.data(), int64_t(x.size()), w.f), int64_t(x.size()));
            frames += blockFrames;
            SF_INFO si{};
            SNDFILE* s = sf_open(path.c_str(), SFM_READ, &si);
            ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
            sf_close(s);
            // An outside reader may never be promised frames that were not written yet.
            ASSERT_LE(si.frames, frames);
            worst = std::max(worst, frames - int64_t(si.frames));
        }
        EXPECT_LT(worst, c.rate / 20);
        // One frame past the last block, then supdate: from here the header must count every
        // frame, with no lag allowed.
        ASSERT_EQ(swrite(x.data(), int64_t(c.channels), w.f), int64_t(c.channels)); // one frame more
        ++frames;
        ASSERT_EQ(supdate(w.f), 0);
        SF_INFO si{};
        SNDFILE* s = sf_open(path.c_str(), SFM_READ, &si);
        ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
        sf_close(s);
        EXPECT_EQ(si.frames, frames) << "supdate describes every frame";
        ASSERT_EQ(w.close(), 0);
    }
}

// Documents come from the user's choice of path: a named pipe, a device or a
// folder is refused at once, before anything waits for a writer or a reader.
TEST(SoundFile, NonRegularFilesAreRefusedWithoutBlocking)
{
    // Each path is opened in every mode on its own thread, so an open that waits on the pipe shows
    // as a timeout instead of hanging the whole test.
    ScratchDir dir;
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A named pipe, two character devices and a directory.
    const std::string paths[] = {fifo, "/dev/null", "/dev/zero", dir.path};
    for (const auto& path : paths)
        for (sfile_mode mode : {SFILE_READ, SFILE_UPDATE, SFILE_WRITE, SFILE_WRITEREAD})
        {
            SCOPED_TRACE(path + " mode " + std::to_string(int(mode)));
            auto opened = std::async(std::launch::async,
                                     [&]
                                     {
                                         sfile_info info = makeInfo(0, 3, 2, 48000.0f);
                                         sfile* f = sopen(path.c_str(), mode, &info);
                                         // The error code is captured on the thread that made the
                                         // call, before sclose runs.
                                         const int code = serror();
                                         sclose(f);
                                         return std::make_pair(f == nullptr, code);
                                     });
            // A refusal takes no time; a minute means the open is waiting on
            // the pipe, which is then given a partner so the test can end.
            const bool blocked = opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
            EXPECT_FALSE(blocked) << "sopen blocked";
            if (blocked)
            {
                // On Linux, opening a FIFO read-write returns at once and gives a waiting reader
                // or writer its partner, so the stuck open can return and the future be collected.
                const int partner = open(fifo.c_str(), O_RDWR);
                opened.wait();
                close(partner);
            }
            const auto [refused, code] = opened.get();
            EXPECT_TRUE(refused);
            // When the open was blocked, only the refusal itself is checked, not its code.
            if (!blocked)
            {
                EXPECT_EQ(code, SFILE_ENOTFILE);
            }
        }
    // An open descriptor of a pipe is refused alike, and closed.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    for (sfile_mode mode : {SFILE_READ, SFILE_WRITE})
    {
        // The read end in read mode, the write end in write mode.
        const int fd = mode == SFILE_READ ? p[0] : p[1];
        sfile_info info = makeInfo(0, 3, 2, 48000.0f);
        EXPECT_EQ(sfdopen(fd, mode, &info), nullptr);
        EXPECT_EQ(serror(), SFILE_ENOTFILE);
        // F_GETFD failing shows the descriptor is no longer open: sfdopen closes it even when it
        // refuses.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}

namespace
{
// CPU time used by the calling thread alone, in seconds, so the timing checks below measure the
// parse and not waits or other threads.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
} // namespace

// Headers are read through a buffer, and a file with more chunks before its
// samples than any sound file has is refused early: 100 MB of empty chunks
// (zero bytes are chunks of id 0 and size 0) with a valid format and data at
// the end cost one unbuffered read and seek each before. Judged on the
// thread's CPU time, which a busy machine does not inflate.
TEST(SoundFile, ChunkFloodsAreRefusedAtOnce)
{
    ScratchDir dir;
    // A 16-bit stereo fmt and an 8-byte data chunk; aiffTail below holds the same in big-endian
    // COMM and SSND chunks with zero offset and block size.
    const Bytes tail = Builder().id("fmt ").u32(16).fmt16(1, 2, 48000, 16).id("data").u32(8).zeros(8).b;
    Builder aiffTail;
    aiffTail.big = true;
    aiffTail.id("COMM").u32(18).comm(2, 2, 16, 48000).id("SSND").u32(16).u32(0).u32(0).zeros(8);
    // head goes at offset 0 and end at offset size; the bytes between are a hole that reads as
    // zeros.
    auto sparse = [&](const std::string& path, const Bytes& head, uint64_t size, const Bytes& end)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        ASSERT_EQ(pwrite(fd, end.data(), end.size(), off_t(size)), ssize_t(end.size()));
        close(fd);
    };
    const std::string wave = dir / "flood.wav", aiff = dir / "flood.aiff";
    // The tail starts 100 MB after the 12-byte header, and the 0xFFFFFFFF form size does not end
    // the walk earlier; the 8-byte groups of zeros between would parse as about 12.5 million
    // chunks of id 0 and size 0.
    sparse(wave, Bytes{'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'}, 100000012, tail);
    sparse(aiff, Bytes{'F', 'O', 'R', 'M', 0xFF, 0xFF, 0xFF, 0xFF, 'A', 'I', 'F', 'F'}, 100000012,
           aiffTail.b);
    for (const auto& path : {wave, aiff})
        for (sfile_mode mode : {SFILE_READ, SFILE_UPDATE})
        {
            SCOPED_TRACE(path);
            sfile_info info{};
            const double t0 = threadSeconds();
            sfile* f = sopen(path.c_str(), mode, &info);
            const double spent = threadSeconds() - t0;
            EXPECT_EQ(f, nullptr);
            sclose(f);
            EXPECT_EQ(serror(), SFILE_ECHUNKS);
            // Refusal, with SFILE_ECHUNKS, must cost under half a second of thread CPU time in
            // both modes.
            EXPECT_LT(spent, 0.5);
        }

    // Just below the limit, named empty chunks still open, and fast.
    Builder junk;
    // SFILE_MAXCHUNKS - 2 JUNK chunks plus fmt and data make SFILE_MAXCHUNKS chunks in all, which
    // still opens; the second file adds one more JUNK and is refused with SFILE_ECHUNKS, so the
    // limit is inclusive.
    for (int i = 0; i < SFILE_MAXCHUNKS - 2; ++i)
        junk.id("JUNK").u32(0);
    const std::string many = dir / "many.wav";
    spit(many, riff(Builder().raw(junk.b).raw(tail).b));
    sfile_info info{};
    const double t0 = threadSeconds();
    Handle r;
    r.f = sopen(many.c_str(), SFILE_READ, &info);
    const double spent = threadSeconds() - t0;
    ASSERT_NE(r.f, nullptr) << serror();
    // The tail's 8 data bytes are four 16-bit samples.
    EXPECT_EQ(ssamples(r.f), 4);
    EXPECT_LT(spent, 0.5);
    spit(many, riff(Builder().raw(junk.b).id("JUNK").u32(0).raw(tail).b));
    EXPECT_EQ(readAll(many).size(), 0u);
    EXPECT_EQ(serror(), SFILE_ECHUNKS);
}

// ---- parsing of files written by others --------------------------------------

TEST(SoundFile, HostileHeadersAreRefusedQuickly)
{
    // Each case is a whole file image written to disk and opened in both read modes: every open
    // must fail with the listed serror code and leave the bytes on disk as they were, and all
    // cases plus one missing path must finish within two seconds of process CPU time.
    ScratchDir dir;
    Builder pcm;
    pcm.id("fmt ").u32(16).fmt16(1, 2, 48000, 16);
    const Bytes fmt = pcm.b;
    const Bytes data = Builder().id("data").u32(8).zeros(8).b;
    // A 16-byte fmt chunk with the given tag, channels, rate and bits.
    auto wfmt = [](uint32_t tag, uint32_t ch, uint32_t rate, uint32_t bits)
    { return Builder().id("fmt ").u32(16).fmt16(tag, ch, rate, bits).b; };
    // Concatenates the parts in order.
    auto cat = [](std::initializer_list<Bytes> parts)
    {
        Bytes b;
        for (const auto& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // A big-endian COMM chunk declaring 4 frames with the given channels, bits and rate.
    auto aiffComm = [](uint32_t ch, uint32_t bits, uint32_t rate)
    {
        Builder c;
        c.big = true;
        return c.id("COMM").u32(18).comm(ch, 4, bits, rate).b;
    };
    Builder ssnd;
    ssnd.big = true;
    ssnd.id("SSND").u32(16).u32(0).u32(0).zeros(8);
    Builder badRate; // exponent 0x7FFF: infinity
    badRate.big = true;
    // COMM fields in order: 1 channel, 4 frames, 16 bits, then the 10-byte rate as a 16-bit
    // sign-and-exponent word and a 64-bit mantissa.
    badRate.id("COMM").u32(18).u16(1).u32(4).u16(16).u16(0x7FFF).u32(0x80000000).u32(0);
    Builder negRate;
    negRate.big = true;
    // The sign bit is set on an exponent of 16383 + 15, making a rate of ordinary magnitude but
    // negative.
    negRate.id("COMM").u32(18).u16(1).u32(4).u16(16).u16(0x8000 | (16383 + 15)).u32(0xBB800000).u32(0);
    Builder aifc;
    aifc.big = true;
    // A 24-byte COMM: the 18-byte fixed part, a four-byte compression type and an empty name.
    aifc.id("COMM").u32(24).comm(1, 4, 16, 48000).id("sowt").u16(0);
    Builder ssndShort, ssndPast;
    ssndShort.big = ssndPast.big = true;
    // Four bytes cannot hold the SSND's fixed offset and block-size fields.
    ssndShort.id("SSND").u32(4).u32(0);
    ssndPast.id("SSND").u32(16).u32(100).u32(0).zeros(8); // offset points past the chunk

    // Each case names the flaw, gives the whole file image and the serror code both read modes
    // must report; most differ from a valid file in a single field, so the code also shows which
    // check refused it.
    const struct
    {
        const char* what;
        Bytes bytes;
        int error;
    } cases[] = {
        {"empty file", {}, SFILE_ENOTSOUND},
        {"not a sound file", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, SFILE_ENOTSOUND},
        {"zero channels", riff(cat({wfmt(1, 0, 48000, 16), data})), SFILE_EUNSUPPORTED},
        {"0 bits", riff(cat({wfmt(1, 2, 48000, 0), data})), SFILE_EUNSUPPORTED},
        {"40 bits", riff(cat({wfmt(1, 2, 48000, 40), data})), SFILE_EUNSUPPORTED},
        {"12 bits", riff(cat({wfmt(1, 2, 48000, 12), data})), SFILE_EUNSUPPORTED},
        {"16-bit float", riff(cat({wfmt(3, 2, 48000, 16), data})), SFILE_EUNSUPPORTED},
        {"ADPCM tag", riff(cat({wfmt(2, 2, 48000, 4), data})), SFILE_EUNSUPPORTED},
        {"rate 0", riff(cat({wfmt(1, 2, 0, 16), data})), SFILE_EUNSUPPORTED},
        {"rate 2 MHz", riff(cat({wfmt(1, 2, 2000000, 16), data})), SFILE_EUNSUPPORTED},
        {"fmt shorter than its fixed part",
         riff(cat({Builder().id("fmt ").u32(8).fmt16(1, 2, 48000, 16).b, data})), SFILE_ECHUNK},
        {"fmt cut off by the end of the file", riff(Builder().id("fmt ").u32(16).u16(1).u16(2).b),
         SFILE_ECHUNK},
        {"ds64 shorter than its fixed part",
         riff(cat({Builder().id("ds64").u32(10).zeros(10).b, fmt, data}), "RF64"), SFILE_ECHUNK},
        {"fact shorter than its fixed part", riff(cat({fmt, Builder().id("fact").u32(2).zeros(2).b, data})),
         SFILE_EDATAHEADER},
        // 8 + 0xFFFFFFF8 wraps to 0 in 32 bits: a parser adding in 32 bits reads this chunk forever.
        {"chunk loop", riff(cat({Builder().id("LIST").u32(0xFFFFFFF8u).zeros(8).b, fmt, data})),
         SFILE_EHEADER},
        {"negative size", riff(cat({Builder().id("LIST").u32(0x80000000u).zeros(8).b, fmt, data})),
         SFILE_EHEADER},
        {"samples of unknown size before fmt",
         riff(cat({Builder().id("data").u32(0xFFFFFFFFu).zeros(8).b, fmt})), SFILE_EHEADER},
        {"no data chunk", riff(fmt), SFILE_EHEADER},
        {"truncated after the RIFF header",
         Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm'}, SFILE_EHEADER},
        {"AIFF zero channels", form(cat({aiffComm(0, 16, 48000), ssnd.b})), SFILE_EUNSUPPORTED},
        {"AIFF 0 bits", form(cat({aiffComm(1, 0, 48000), ssnd.b})), SFILE_EUNSUPPORTED},
        {"AIFF 40 bits", form(cat({aiffComm(1, 40, 48000), ssnd.b})), SFILE_EUNSUPPORTED},
        {"AIFF infinite rate", form(cat({badRate.b, ssnd.b})), SFILE_EUNSUPPORTED},
        {"AIFF negative rate", form(cat({negRate.b, ssnd.b})), SFILE_EUNSUPPORTED},
        {"AIFF COMM shorter than its fixed part", form(cat({be().id("COMM").u32(4).zeros(4).b, ssnd.b})),
         SFILE_ECHUNK},
        {"AIFC compressed", form(cat({aifc.b, ssnd.b}), "AIFC"), SFILE_EUNSUPPORTED},
        {"AIFC COMM without compression type", form(cat({aiffComm(1, 16, 48000), ssnd.b}), "AIFC"),
         SFILE_ECHUNK},
        {"AIFF without SSND", form(aiffComm(1, 16, 48000)), SFILE_EAIFFEND},
        {"AIFF SSND shorter than its fixed part", form(cat({aiffComm(1, 16, 48000), ssndShort.b})),
         SFILE_EDATAHEADER},
        {"AIFF SSND offset past its chunk", form(cat({aiffComm(1, 16, 48000), ssndPast.b})),
         SFILE_EDATAHEADER},
        {"AIFF chunk loop", form(cat({be().id("MARK").u32(0xFFFFFFF8u).zeros(8).b, aiffComm(1, 16, 48000)})),
         SFILE_EAIFFEND},
        // A size that cannot be taken at its word (unknown, or past the end of
        // the file) must not let the offset put the samples past the end.
        {"AIFF SSND of unknown size, offset past the end",
         form(cat({aiffComm(1, 16, 48000), be().id("SSND").u32(0xFFFFFFFFu).u32(0x10000).u32(0).zeros(8).b})),
         SFILE_EDATAHEADER},
        {"AIFF SSND larger than the file, offset past the end",
         form(cat({aiffComm(1, 16, 48000), be().id("SSND").u32(0x20000).u32(0x10000).u32(0).zeros(8).b})),
         SFILE_EDATAHEADER},
    };
    // Refusing is quick: CPU time, which a busy machine does not stretch.
    const std::clock_t start = std::clock();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "hostile";
        spit(path, c.bytes);
        for (sfile_mode mode : {SFILE_READ, SFILE_UPDATE})
        {
            // Read modes take the format from the file; these starting values differ from every
            // case's header.
            sfile_info info = makeInfo(0, 3, 84, 96000.0f);
            sfile* f = sopen(path.c_str(), mode, &info);
            EXPECT_EQ(f, nullptr);
            sclose(f);
            EXPECT_EQ(serror(), c.error);
        }
        EXPECT_EQ(slurp(path), c.bytes); // refusing never writes
    }
    sfile_info info{};
    // A path that does not exist fails with SFILE_EOPEN, distinct from every parse error above.
    EXPECT_EQ(sopen((dir / "missing").c_str(), SFILE_READ, &info), nullptr);
    EXPECT_EQ(serror(), SFILE_EOPEN);
    // std::clock counts the process's CPU time, covering every case in both modes.
    EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 2.0);
}

TEST(SoundFile, ExtensibleFormatsFollowTheirSubFormat)
{
    // Builds mono tag-0xFFFE WAVE files of two samples, with or without the extension block, and
    // checks that the sample code follows the SubFormat or, without one, the bit width; an unknown
    // SubFormat and 64-bit integers must be refused.
    ScratchDir dir;
    auto extensible = [](uint32_t bits, uint32_t sub, bool withGuid)
    {
        Builder c;
        c.id("fmt ").u32(withGuid ? 40 : 18).fmt16(0xFFFE, 1, 48000, bits);
        if (withGuid)
            c.u16(22).u16(bits).u32(4).u32(sub).raw({0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
        else
            c.u16(0);
        // Sample 0 has only its top byte set to 0x40 and sample 1 is zero, so each interpretation
        // of the same bytes yields a known first value.
        const uint32_t n = bits / 8;
        Bytes body(n * 2, 0);
        // Sample 0: 0x40000000 at 32 bits (0.5 as an integer), the top bytes at other widths.
        body[n - 1] = 0x40;
        return riff(Builder().raw(c.b).id("data").u32(n * 2).raw(body).b);
    };
    float half = 0.5f, two = 2.0f; // 0x40000000 read as float is 2.0
    const struct
    {
        const char* what;
        Bytes bytes;
        int code;
        float first;
    } cases[] = {
        {"24-bit PCM", extensible(24, 1, true), 3, half},
        {"32-bit PCM", extensible(32, 1, true), 4, half},
        {"32-bit float", extensible(32, 3, true), 5, two},
        {"64-bit float", extensible(64, 3, true), 6, 2.0f}, // 0x40000000 00000000: the top bytes of 2.0
        {"32 bits without SubFormat", extensible(32, 0, false), 5, two},
        {"16 bits without SubFormat", extensible(16, 0, false), 2, half},
        {"ADPCM SubFormat", extensible(16, 2, true), 0, 0},
        {"64-bit PCM", extensible(64, 1, true), 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        spit(dir / "x.wav", c.bytes);
        sfile_info info{};
        const auto y = readAll(dir / "x.wav", &info);
        // code 0 marks files that must be refused with SFILE_EUNSUPPORTED. Without the extension,
        // 32 bits reads as float (2.0) and 16 bits as integer (0.5), as the expected codes and
        // first samples show.
        if (!c.code)
        {
            EXPECT_TRUE(y.empty());
            EXPECT_EQ(serror(), SFILE_EUNSUPPORTED);
            continue;
        }
        EXPECT_EQ(info.sampleCode, c.code);
        ASSERT_EQ(y.size(), 2u);
        EXPECT_EQ(y[0], c.first);
    }
}

TEST(SoundFile, DeclaredDataSizeBoundsTheSamples)
{
    // Every case stores the same four 16-bit samples and varies the declared data size and what
    // follows it; both the samples read and ssamples must equal the expected count, bounded by the
    // declared size or the file's end, whichever ends first.
    ScratchDir dir;
    const Bytes fmt = Builder().id("fmt ").u32(16).fmt16(1, 1, 8000, 16).b;
    const Bytes four = {0, 0x40, 0, 0xC0, 0, 0x20, 0, 0x10}; // 0.5, -0.5, 0.25, 0.125
    const Bytes list = Builder().id("LIST").u32(4).id("INFO").b;
    // A 16-bit mono fmt, a data chunk declaring declared bytes, the four samples, then after.
    auto wave = [&](uint32_t declared, const Bytes& after)
    { return riff(Builder().raw(fmt).id("data").u32(declared).raw(four).raw(after).b); };
    Builder ssnd;
    ssnd.big = true;
    ssnd.id("COMM").u32(18).comm(1, 4, 16, 8000).id("SSND").u32(16).u32(0).u32(0);
    // Eight big-endian sample bytes fill the SSND's declared 16 (8 fixed plus 8), and the MARK
    // chunk after them must not be read as samples.
    ssnd.raw({0x40, 0, 0xC0, 0, 0x20, 0, 0x10, 0}).id("MARK").u32(2).u16(0);
    Builder rf64;
    // ds64 declares a data size of 6 bytes and 3 frames, fewer than the 8 bytes present, while the
    // data chunk's own size is 0xFFFFFFFF; the reader must take 6 bytes, three samples.
    rf64.id("ds64")
        .u32(28)
        .u64(0)
        .u64(6)
        .u64(3)
        .u32(0)
        .raw(fmt)
        .id("data")
        .u32(0xFFFFFFFFu)
        .raw(four)
        .raw(list);

    const struct
    {
        const char* what;
        Bytes bytes;
        size_t samples;
    } cases[] = {
        {"trailing chunk", wave(8, list), 4},
        {"declared size 0 (recording cut off)", wave(0, {}), 4},
        {"declared size 0xFFFFFFFF", wave(0xFFFFFFFFu, {}), 4},
        {"declared size past the end of the file", wave(64, {}), 4},
        {"declared size shorter than the samples", wave(6, list), 3},
        {"AIFF with a chunk after SSND", form(ssnd.b), 4},
        {"RF64 takes the ds64 data size", riff(rf64.b, "RF64"), 3},
    };
    const float expected[] = {0.5f, -0.5f, 0.25f, 0.125f};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        spit(dir / "t.snd", c.bytes);
        const auto y = readAll(dir / "t.snd");
        ASSERT_EQ(y.size(), c.samples);
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_EQ(y[i], expected[i]);
        Handle h;
        sfile_info info{};
        h.f = sopen((dir / "t.snd").c_str(), SFILE_READ, &info);
        // ssamples on a fresh handle gives the same count before any read.
        EXPECT_EQ(ssamples(h.f), int64_t(c.samples));
    }
}

TEST(SoundFile, DataChunkBeforeFormatAndPaddedChunks)
{
    // The odd chunk's 3 bytes are followed by a pad byte, so the samples start at 12 (RIFF header)
    // + 12 (odd chunk with pad) + 8 (data header) = 32; the data chunk's known size of 4 bytes
    // bounds them, even though fmt only comes afterwards.
    ScratchDir dir;
    // An odd-sized chunk first (pad byte), then the samples, then the format.
    const Bytes bytes = riff(Builder()
                                 .id("odd ")
                                 .u32(3)
                                 .raw({1, 2, 3, 0})
                                 .id("data")
                                 .u32(4)
                                 .raw({0, 0x40, 0, 0xC0})
                                 .id("fmt ")
                                 .u32(16)
                                 .fmt16(1, 2, 44100, 16)
                                 .b);
    spit(dir / "d.wav", bytes);
    Handle h;
    sfile_info info{};
    h.f = sopen((dir / "d.wav").c_str(), SFILE_READ, &info);
    ASSERT_NE(h.f, nullptr);
    EXPECT_EQ(h.f->dataOffset, 12 + 12 + 8);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.rate, 44100.0f);
    float y[4];
    ASSERT_EQ(fseeko(h.f->file, h.f->dataOffset, SEEK_SET), 0);
    ASSERT_EQ(sread(y, 4, h.f), 2); // the fmt chunk after the samples is not read as samples
    EXPECT_EQ(y[0], 0.5f);
    EXPECT_EQ(y[1], -0.5f);
}

TEST(SoundFile, NonFiniteFloatSamplesReadAsZero)
{
    // The float file holds inf, NaN, -inf and 0.5; the double file holds 1e300, finite but beyond
    // float range, then NaN, -inf and 0.25. Each unusable value must read as 0 while the last
    // sample keeps its value.
    ScratchDir dir;
    const float f32[] = {INFINITY, NAN, -INFINITY, 0.5f};
    const double f64[] = {1e300, NAN, -INFINITY, 0.25};
    Bytes b32(sizeof f32), b64(sizeof f64);
    std::memcpy(b32.data(), f32, sizeof f32);
    std::memcpy(b64.data(), f64, sizeof f64);
    spit(dir / "a.wav",
         riff(Builder().id("fmt ").u32(16).fmt16(3, 1, 8000, 32).id("data").u32(16).raw(b32).b));
    spit(dir / "b.wav",
         riff(Builder().id("fmt ").u32(16).fmt16(3, 1, 8000, 64).id("data").u32(32).raw(b64).b));
    EXPECT_EQ(readAll(dir / "a.wav"), (std::vector<float>{0, 0, 0, 0.5f}));
    EXPECT_EQ(readAll(dir / "b.wav"), (std::vector<float>{0, 0, 0, 0.25f}));
}

// Finite float samples so large that the beamformers' sums would overflow
// read as 0 like NaN and infinity; up to the limit they read as they are. The
// handle counts what it gave as 0, over every read.
TEST(SoundFile, UnusableFloatSamplesAreCounted)
{
    // Exactly SFILE_SAMPLE_LIMIT in either sign reads unchanged; twice it, -3e38 and NaN read as
    // 0. In the double file -1e9 and 1e-30 pass while 1.5e9, 1e300 and -inf read as 0, so each
    // file yields three zeroed samples.
    ScratchDir dir;
    const float f32[] = {SFILE_SAMPLE_LIMIT, -SFILE_SAMPLE_LIMIT, 2 * SFILE_SAMPLE_LIMIT, -3e38f, NAN, 0.5f};
    const double f64[] = {-1e9, 1.5e9, 1e300, -INFINITY, 0.25, 1e-30};
    Bytes b32(sizeof f32), b64(sizeof f64);
    std::memcpy(b32.data(), f32, sizeof f32);
    std::memcpy(b64.data(), f64, sizeof f64);
    spit(dir / "a.wav", riff(Builder().id("fmt ").u32(16).fmt16(3, 1, 8000, 32).id("data").u32(24).raw(b32).b));
    spit(dir / "b.wav", riff(Builder().id("fmt ").u32(16).fmt16(3, 1, 8000, 64).id("data").u32(48).raw(b64).b));
    struct Case
    {
        const char* file;
        std::vector<float> read;
        int64_t unusable;
    };
    const Case cases[] = {
        {"a.wav", {SFILE_SAMPLE_LIMIT, -SFILE_SAMPLE_LIMIT, 0, 0, 0, 0.5f}, 3},
        {"b.wav", {-1e9f, 0, 0, 0, 0.25f, 1e-30f}, 3},
    };
    for (const Case& c : cases)
    {
        sfile_info info{};
        sfile* f = sopen((dir / c.file).c_str(), SFILE_READ, &info);
        ASSERT_NE(f, nullptr) << c.file;
        std::vector<float> y(6);
        // Two reads of three samples each; the zeroed samples straddle both reads in both files,
        // so f->unusable reaching 3 shows the count accumulates across calls.
        ASSERT_EQ(sread(y.data(), 3, f), 3);
        ASSERT_EQ(sread(y.data() + 3, 3, f), 3);
        EXPECT_EQ(y, c.read) << c.file;
        EXPECT_EQ(f->unusable, c.unusable) << c.file;
        sclose(f);
    }
}

// ---- writing: validation, update, failures -----------------------------------

TEST(SoundFile, InvalidWriteFormatTouchesNothing)
{
    // Each sfile_info must be refused with SFILE_EUNSUPPORTED in both write modes while the
    // existing four-byte file stays exactly as it was, so every check runs before the file is
    // truncated or written.
    ScratchDir dir;
    const std::string path = dir / "keep.wav";
    const Bytes original = {'k', 'e', 'e', 'p'};
    // In order: 0 and 70000 channels, codes 0 and 7, float codes in AIFF and AIFC, rates 0, NaN
    // and 2 MHz, format 4, and a frame too wide for its field.
    const sfile_info cases[] = {
        {0, 3, 0, 48000}, {0, 3, 70000, 48000}, {0, 0, 2, 48000},     {0, 7, 2, 48000},
        {1, 5, 2, 48000}, {2, 6, 2, 48000},     {0, 3, 2, 0},         {0, 3, 2, NAN},
        {0, 3, 2, 2e6f},  {4, 3, 2, 48000},     {0, 4, 65535, 48000}, // a 16-bit block align cannot hold
                                                                      // 65535 x 4 bytes
    };
    for (const auto& c : cases)
    {
        spit(path, original);
        for (sfile_mode mode : {SFILE_WRITE, SFILE_WRITEREAD})
        {
            sfile_info info = c;
            EXPECT_EQ(sopen(path.c_str(), mode, &info), nullptr);
            EXPECT_EQ(serror(), SFILE_EUNSUPPORTED);
        }
        EXPECT_EQ(slurp(path), original);
    }
    sfile_info ok = makeInfo(2, 3, 2, 48000.0f); // AIFC asked: AIFF written
    ASSERT_TRUE(writeFile(path, ok, {0.0f, 0.0f}));
    sfile_info back{};
    readAll(path, &back);
    // Format 2 was requested, and format 1 is what the file reads back as.
    EXPECT_EQ(back.format, 1);
}

TEST(SoundFile, ModesRefuseTheWrongDirection)
{
    // A write-only handle delivers nothing from sread and a read-only handle accepts nothing from
    // swrite; both calls return 0.
    ScratchDir dir;
    sfile_info info = makeInfo(0, 2, 1, 8000.0f);
    const float x[2] = {0.5f, 0.25f};
    float y[2];
    Handle w;
    w.f = sopen((dir / "m.wav").c_str(), SFILE_WRITE, &info);
    ASSERT_NE(w.f, nullptr);
    EXPECT_EQ(swrite(x, 2, w.f), 2);
    EXPECT_EQ(sread(y, 2, w.f), 0);
    ASSERT_EQ(w.close(), 0);
    Handle r;
    r.f = sopen((dir / "m.wav").c_str(), SFILE_READ, &info);
    EXPECT_EQ(swrite(x, 2, r.f), 0);
    EXPECT_EQ(sread(y, 2, r.f), 2);
}

TEST(SoundFile, UpdateOfOwnLayoutRewritesTheWholeHeader)
{
    // one.wav holds all 40 samples and two.wav only the first 24; two.wav is then opened for
    // update, positioned after its 24 samples (48 bytes past the 94-byte header) and given the
    // other 16. After the close the two files must be byte-identical, so the whole header was
    // rewritten with the new sizes.
    ScratchDir dir;
    const auto x = testSignal(40, 3);
    const sfile_info fmt = makeInfo(0, 2, 4, 44100.0f);
    ASSERT_TRUE(writeFile(dir / "one.wav", fmt, x));
    ASSERT_TRUE(writeFile(dir / "two.wav", fmt, std::vector<float>(x.begin(), x.begin() + 24)));
    sfile_info info{};
    Handle u;
    u.f = sopen((dir / "two.wav").c_str(), SFILE_UPDATE, &info);
    ASSERT_NE(u.f, nullptr);
    // own is 1 for a file in this layer's own layout, which lets its data grow without a limit.
    EXPECT_EQ(u.f->own, 1);
    EXPECT_EQ(smaxsamples(u.f), INT64_MAX);
    ASSERT_EQ(fseeko(u.f->file, 94 + 24 * 2, SEEK_SET), 0);
    ASSERT_EQ(swrite(x.data() + 24, 16, u.f), 16);
    ASSERT_EQ(u.close(), 0);
    EXPECT_EQ(slurp(dir / "two.wav"), slurp(dir / "one.wav"));
}

// A foreign header opened for update keeps its layout: only its size fields
// change, and the result is byte-exact.
TEST(SoundFile, UpdateOfForeignLayoutsPatchesOnlySizes)
{
    // Five foreign layouts holding four 16-bit mono samples are opened for update; sample 1 is
    // overwritten and samples 4 and 5 appended, growing the data by four bytes. Each result must
    // equal the same layout built for six samples, so only size fields changed and chunk order,
    // the leading comment chunk and the SSND offset bytes stayed as they were.
    ScratchDir dir;
    const Bytes s4 = {0, 0x40, 0, 0xC0, 0, 0x20, 0, 0x10};
    // After the update: 0.5, 0.0625, 0.25, 0.125, 0.03125, 0.015625.
    const Bytes s6 = {0, 0x40, 0, 0x08, 0, 0x20, 0, 0x10, 0, 0x04, 0, 0x02};
    const Bytes s6be = {0x40, 0, 0x08, 0, 0x20, 0, 0x10, 0, 0x04, 0, 0x02, 0};
    const Bytes fmt = Builder().id("fmt ").u32(16).fmt16(1, 1, 8000, 16).b;
    auto wave44 = [&](const Bytes& s)
    { return riff(Builder().raw(fmt).id("data").u32(uint32_t(s.size())).raw(s).b); };
    // RIFF size 4 + 36 + 24 + 8 + data: the form type, ds64 with its header, fmt with its header,
    // and the data header; the frame count is data / 2 for 16-bit mono.
    auto rf64 = [&](const Bytes& s)
    {
        return riff(Builder()
                        .id("ds64")
                        .u32(28)
                        .u64(4 + 36 + 24 + 8 + s.size())
                        .u64(s.size())
                        .u64(s.size() / 2)
                        .u32(0)
                        .raw(fmt)
                        .id("data")
                        .u32(0xFFFFFFFFu)
                        .raw(s)
                        .b,
                    "RF64");
    };
    auto wave = [&](const Bytes& s) { // with a fact chunk, as other writers put before the samples
        return riff(Builder()
                        .raw(fmt)
                        .id("fact")
                        .u32(4)
                        .u32(uint32_t(s.size() / 2))
                        .id("data")
                        .u32(uint32_t(s.size()))
                        .raw(s)
                        .b);
    };
    auto aiff = [&](const Bytes& s, const char* type)
    {
        Builder c;
        c.big = true;
        c.id("COMT").u32(6).u16(0).u32(0); // a chunk before COMM, as sox writes
        if (!std::strcmp(type, "AIFC"))
            c.id("FVER")
                .u32(4)
                .u32(0xA2805140)
                .id("COMM")
                .u32(24)
                .comm(1, uint32_t(s.size() / 2), 16, 8000)
                .id("NONE")
                .u16(0);
        else
            c.id("COMM").u32(18).comm(1, uint32_t(s.size() / 2), 16, 8000);
        // The SSND size counts its 8 fixed bytes, the 4 offset bytes holding 0xDEADBEEF, and the
        // samples; the update must start its samples after those four bytes and leave them
        // untouched.
        c.id("SSND").u32(uint32_t(8 + 4 + s.size())).u32(4).u32(0).u32(0xDEADBEEF).raw(s); // offset 4
        return form(c.b, type);
    };
    const Bytes s4be = {0x40, 0, 0xC0, 0, 0x20, 0, 0x10, 0};

    const struct
    {
        const char* what;
        Bytes before, after;
    } cases[] = {
        {"44-byte WAVE", wave44(s4), wave44(s6)},
        {"WAVE with fact", wave(s4), wave(s6)},
        {"RF64", rf64(s4), rf64(s6)},
        {"AIFF", aiff(s4be, "AIFF"), aiff(s6be, "AIFF")},
        {"AIFC", aiff(s4be, "AIFC"), aiff(s6be, "AIFC")},
    };
    const float update[] = {0.0625f, 0.03125f, 0.015625f}; // samples 1, 4, 5
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "f.snd";
        spit(path, c.before);
        sfile_info info{};
        Handle u;
        u.f = sopen(path.c_str(), SFILE_UPDATE, &info);
        ASSERT_NE(u.f, nullptr);
        EXPECT_EQ(u.f->own, 0);
        // A foreign file can still grow, here to at least a million samples although the data ends
        // at four.
        EXPECT_GE(smaxsamples(u.f), 1000000);
        // dataOffset points at sample 0 in every layout, past the AIFF offset bytes too, since the
        // expected bytes show the writes landing on samples 1, 4 and 5.
        ASSERT_EQ(fseeko(u.f->file, u.f->dataOffset + 2, SEEK_SET), 0);
        ASSERT_EQ(swrite(update, 1, u.f), 1);
        ASSERT_EQ(fseeko(u.f->file, u.f->dataOffset + 8, SEEK_SET), 0);
        ASSERT_EQ(swrite(update + 1, 2, u.f), 2);
        ASSERT_EQ(u.close(), 0);
        EXPECT_EQ(slurp(path), c.after);
        EXPECT_EQ(readAll(path).size(), 6u);
    }
}

TEST(SoundFile, UpdateNeverWritesIntoTrailingChunks)
{
    // A LIST chunk follows the 8 data bytes, so the data cannot grow: smaxsamples is 4, and a
    // two-sample write starting at sample 3 writes only that sample, sets SFILE_EIO, and leaves
    // the LIST chunk and every size field as they were.
    ScratchDir dir;
    const Bytes list = Builder().id("LIST").u32(4).id("INFO").b;
    const Bytes before =
        riff(Builder().id("fmt ").u32(16).fmt16(1, 1, 8000, 16).id("data").u32(8).zeros(8).raw(list).b);
    const std::string path = dir / "t.wav";
    spit(path, before);
    sfile_info info{};
    Handle u;
    u.f = sopen(path.c_str(), SFILE_UPDATE, &info);
    ASSERT_NE(u.f, nullptr);
    EXPECT_EQ(smaxsamples(u.f), 4);
    const float x[2] = {0.5f, 0.5f};
    ASSERT_EQ(fseeko(u.f->file, u.f->dataOffset + 6, SEEK_SET), 0);
    EXPECT_EQ(swrite(x, 2, u.f), 1); // only sample 3 fits
    EXPECT_EQ(u.f->error, SFILE_EIO);
    ASSERT_EQ(u.close(), 0);
    Bytes after = before;
    // The LIST chunk is the last 12 bytes; the byte before it is the high byte of sample 3,
    // little-endian 0x4000.
    after[after.size() - 12 - 1] = 0x40; // sample 3 = 0.5, little-endian 0x4000
    EXPECT_EQ(slurp(path), after);
}

// A full device: the writes and the close report it.
TEST(SoundFile, FailuresAreReported)
{
    // Failures are forced by swapping the descriptor under the handle's FILE: /dev/full fails
    // writes with ENOSPC, a read-only descriptor fails them with another errno, and a write-only
    // one fails reads.
    ScratchDir dir;
    sfile_info info = makeInfo(0, 3, 2, 48000.0f);
    // A device is refused before anything is written to it.
    EXPECT_EQ(sopen("/dev/full", SFILE_WRITE, &info), nullptr);
    EXPECT_EQ(serror(), SFILE_ENOTFILE);

    sfile* f = sopen((dir / "x.wav").c_str(), SFILE_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // From here every write on the handle, including the header rewrite at close, goes to
    // /dev/full and fails with ENOSPC.
    ASSERT_GE(dup2(full, fileno(f->file)), 0);
    close(full);
    const float x[4] = {};
    EXPECT_EQ(swrite(x, 4, f), 0);
    EXPECT_EQ(f->error, SFILE_EFULL); // ENOSPC
    // ssync and sclose both report the failure with a nonzero result.
    EXPECT_NE(ssync(f), 0);
    EXPECT_NE(sclose(f), 0); // the header rewrite failed: the close says so

    // Any other refusal of the write is an I/O error, not a full disk.
    f = sopen((dir / "z.wav").c_str(), SFILE_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const int ro = open((dir / "z.wav").c_str(), O_RDONLY);
    ASSERT_GE(dup2(ro, fileno(f->file)), 0);
    close(ro);
    EXPECT_EQ(swrite(x, 4, f), 0);
    EXPECT_EQ(f->error, SFILE_EIO);
    sclose(f);

    // A read error is not an end of file.
    ASSERT_TRUE(writeFile(dir / "y.wav", info, std::vector<float>(8, 0.25f)));
    Handle r;
    r.f = sopen((dir / "y.wav").c_str(), SFILE_READ, &info);
    ASSERT_NE(r.f, nullptr);
    const int wo = open((dir / "y.wav").c_str(), O_WRONLY);
    ASSERT_GE(dup2(wo, fileno(r.f->file)), 0);
    close(wo);
    float y[8];
    // Reading through a write-only descriptor fails, so sread returns 0 but sets SFILE_EIO, which
    // tells the failure apart from the end of the samples.
    EXPECT_EQ(sread(y, 8, r.f), 0);
    EXPECT_EQ(r.f->error, SFILE_EIO);
}

TEST(SoundFile, DescriptorOpenTakesOwnership)
{
    // sfdopen takes the mkstemp descriptor and closes it together with the handle; when it
    // refuses, here for sample code 9, it closes the descriptor too and leaves the file's three
    // samples readable.
    ScratchDir dir;
    std::string path = dir / "fd.XXXXXX";
    // mkstemp replaces the XXXXXX in path itself, so path then names the file created.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    sfile_info info = makeInfo(1, 2, 1, 22050.0f);
    sfile* f = sfdopen(fd, SFILE_WRITEREAD, &info);
    ASSERT_NE(f, nullptr);
    const float x[3] = {0.5f, -0.5f, 0.0f};
    EXPECT_EQ(swrite(x, 3, f), 3);
    EXPECT_EQ(sclose(f), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed with the handle
    EXPECT_EQ(readAll(path), (std::vector<float>{0.5f, -0.5f, 0.0f}));
    sfile_info bad = makeInfo(0, 9, 1, 8000.0f);
    const int fd2 = open(path.c_str(), O_RDWR);
    EXPECT_EQ(sfdopen(fd2, SFILE_WRITE, &bad), nullptr);
    EXPECT_EQ(fcntl(fd2, F_GETFD), -1);
    EXPECT_EQ(readAll(path).size(), 3u); // refused before truncating
}

// ---- interoperability: libsndfile and sox as referees ------------------------

namespace
{
// What libsndfile reports for a file, plus all its samples as floats.
struct SndInfo
{
    int channels = 0, rate = 0;
    int64_t frames = 0;
    std::vector<float> samples;
};

// A file libsndfile cannot open yields a default SndInfo with zero channels and no samples, which
// the callers' channel checks catch.
SndInfo readWithSndfile(const std::string& path)
{
    SndInfo r;
    SF_INFO si{};
    SNDFILE* s = sf_open(path.c_str(), SFM_READ, &si);
    if (!s) return r;
    r.channels = si.channels;
    r.rate = si.samplerate;
    r.frames = si.frames;
    r.samples.resize(size_t(si.frames * si.channels));
    // Keeps only the samples sf_read_float actually returned.
    r.samples.resize(size_t(sf_read_float(s, r.samples.data(), sf_count_t(r.samples.size()))));
    sf_close(s);
    return r;
}

// Resolution of a stored sample: the largest difference rounding may make.
float lsb(int code)
{
    // Floats get 1e-7, near float's precision around 1.0; integers get one step of the 2^(bits-1)
    // scale, 2^(1 - 8 x code): 2^-15 at 16 bits, 2^-23 at 24.
    return code >= 5 ? 1e-7f : std::ldexp(1.0f, 1 - 8 * code);
}
} // namespace

TEST(SoundFileInterop, SndfileReadsEverythingWeWrite)
{
    // Each case is written by this layer and read by libsndfile, which must agree on channels,
    // rate and frame count and read every sample within one step of what was stored.
    ScratchDir dir;
    const struct
    {
        int format, code, channels, frames;
    } cases[] = {{0, 1, 5, 1001}, {0, 2, 5, 1001}, {0, 3, 5, 1001}, {0, 4, 5, 1001}, {0, 5, 5, 1001},
                 {0, 6, 5, 1001}, {3, 3, 5, 1001}, {3, 5, 84, 100}, {1, 1, 5, 1001}, {1, 2, 5, 1001},
                 {1, 3, 3, 5},    {1, 3, 84, 101}, {1, 4, 5, 1001}, {0, 3, 84, 101}, {1, 1, 1, 7}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("format " + std::to_string(c.format) + " code " + std::to_string(c.code) + " channels " +
                     std::to_string(c.channels));
        const std::string path = dir / "ours.snd";
        const auto x = testSignal(size_t(c.channels * c.frames), 11);
        ASSERT_TRUE(writeFile(path, makeInfo(c.format, c.code, c.channels, 96000.0f), x));
        const SndInfo s = readWithSndfile(path);
        ASSERT_EQ(s.channels, c.channels) << sf_strerror(nullptr);
        EXPECT_EQ(s.rate, 96000);
        EXPECT_EQ(s.frames, c.frames);
        ASSERT_EQ(s.samples.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i)
        {
            // Integers clip at full scale; floats keep what they were given.
            const float stored = c.code >= 5 ? x[i] : std::min(std::max(x[i], -1.0f), 1.0f);
            ASSERT_NEAR(s.samples[i], stored, lsb(c.code)) << "sample " << i;
        }
    }
}

// libsndfile writes each listed format from a signal clipped to [-1, 0.999]; this layer must
// report the format, code, channels and rate and read the same samples libsndfile itself reads
// back, within 1e-7. Code 0 marks the AIFC variants with float or little-endian data, which must
// be refused.
TEST(SoundFileInterop, WeReadWhatSndfileWrites)
{
    ScratchDir dir;
    const struct
    {
        const char* what;
        int format;
        int code;
        // Expected info.format: 0 for every WAVE variant, 3 for RF64, 1 for AIFF.
        int ourFormat;
    } cases[] = {
        {"WAVE 8-bit (44-byte header)", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 0},
        {"WAVE 16-bit (44-byte header)", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0},
        {"WAVE 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, 0},
        {"WAVE 32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 4, 0},
        {"WAVE float (fact, PEAK)", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 5, 0},
        {"WAVE double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 6, 0},
        {"extensible 16-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 0},
        {"extensible 24-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 3, 0},
        {"extensible 32-bit integer", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 4, 0},
        {"extensible float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 5, 0},
        {"RF64 24-bit", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 3, 3},
        {"RF64 float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 5, 3},
        {"AIFF 8-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 1},
        {"AIFF 16-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 1},
        {"AIFF 24-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3, 1},
        {"AIFF 32-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 4, 1},
        {"AIFC float (compressed type fl32)", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0, 0},
        {"AIFC little-endian", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 0, 0},
    };
    const int channels = 6, frames = 999;
    const auto x = testSignal(size_t(channels * frames), 5);
    std::vector<float> clipped(x);
    for (auto& v : clipped)
        v = std::min(std::max(v, -1.0f), 0.999f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "theirs.snd";
        SF_INFO si{};
        si.channels = channels;
        si.samplerate = 88200;
        si.format = c.format;
        SNDFILE* s = sf_open(path.c_str(), SFM_WRITE, &si);
        ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_write_float(s, clipped.data(), sf_count_t(clipped.size())), sf_count_t(clipped.size()));
        sf_close(s);
        const SndInfo ref = readWithSndfile(path);
        ASSERT_EQ(ref.samples.size(), clipped.size());

        sfile_info info{};
        const auto y = readAll(path, &info);
        if (!c.code)
        {
            EXPECT_TRUE(y.empty());
            EXPECT_EQ(serror(), SFILE_EUNSUPPORTED);
            continue;
        }
        EXPECT_EQ(info.format, c.ourFormat);
        EXPECT_EQ(info.sampleCode, c.code);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.rate, 88200.0f);
        ASSERT_EQ(y.size(), ref.samples.size());
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], ref.samples[i], 1e-7f) << "sample " << i;
    }
}

TEST(SoundFileInterop, SoxAgrees)
{
    // Skipped unless haveCommand finds sox.
    if (!haveCommand("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDir dir;
    const int channels = 4, frames = 500;
    auto x = testSignal(size_t(channels * frames), 9);
    for (auto& v : x) // sox clips floats on reading
        v = std::min(std::max(v, -1.0f), 1.0f);
    // Runs a shell command with stderr discarded; true only on exit status 0.
    auto run = [](const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; };
    // Reads a headerless file of native-order 32-bit floats, dropping any trailing partial value.
    auto raw = [](const std::string& path)
    {
        const Bytes b = slurp(path);
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    };
    // Our files through sox to raw float: same samples, rate and length.
    const struct
    {
        int format, code;
        const char* ext;
    } ours[] = {{0, 2, "wav"}, {0, 3, "wav"}, {0, 5, "wav"}, {1, 3, "aiff"}, {1, 2, "aiff"}};
    for (const auto& c : ours)
    {
        SCOPED_TRACE(std::string(c.ext) + " code " + std::to_string(c.code));
        const std::string in = dir / (std::string("ours.") + c.ext), out = dir / "ours.f32";
        ASSERT_TRUE(writeFile(in, makeInfo(c.format, c.code, channels, 48000.0f), x));
        ASSERT_TRUE(run("sox " + in + " -t f32 -e floating-point " + out));
        const auto y = raw(out);
        const auto back = readAll(in);
        ASSERT_EQ(y.size(), back.size());
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], back[i], 1e-7f) << i;
        // One popen runs the three sox --i queries so fscanf reads rate, channels and the -s
        // sample count in that order; the count must equal frames.
        FILE* p = popen(("sox --i -r " + in + "; sox --i -c " + in + "; sox --i -s " + in).c_str(), "r");
        ASSERT_NE(p, nullptr);
        long rate = 0, ch = 0, samples = 0;
        EXPECT_EQ(fscanf(p, "%ld %ld %ld", &rate, &ch, &samples), 3);
        pclose(p);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(ch, channels);
        EXPECT_EQ(samples, frames);
    }
    // Files sox writes (extensible WAVE, AIFF with a comment chunk, AIFC "NONE") read as sox reads them.
    const struct
    {
        const char* name;
        const char* args;
        int format, code;
    } theirs[] = {{"s.wav", "-b 24", 0, 3},
                  {"s16.wav", "-b 16", 0, 2},
                  {"s.aiff", "-b 24", 1, 3},
                  {"s.aifc", "-b 16 -e signed-integer", 2, 2},
                  {"s32.aifc", "-b 32 -e signed-integer", 2, 4}};
    // src holds x as raw native floats for sox to convert; the .aifc outputs must read back as
    // format 2, whereas asking this layer to write format 2 gives format 1.
    const std::string src = dir / "src.f32";
    spit(src,
         [&]
         {
             Bytes b(x.size() * 4);
             std::memcpy(b.data(), x.data(), b.size());
             return b;
         }());
    for (const auto& c : theirs)
    {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name, out = dir / "theirs.f32";
        // -t f32 -r 48000 -c 4 describe the headerless input; the args set the output's width and
        // encoding and the file name's extension its container.
        ASSERT_TRUE(run("sox -t f32 -r 48000 -c 4 " + src + " " + c.args + " " + file));
        ASSERT_TRUE(run("sox " + file + " -t f32 -e floating-point " + out));
        const auto ref = raw(out);
        sfile_info info{};
        const auto y = readAll(file, &info);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.sampleCode, c.code);
        EXPECT_EQ(info.channels, channels);
        ASSERT_EQ(y.size(), ref.size());
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], ref[i], 1e-7f) << i;
    }
}
} // namespace sfile_tests
