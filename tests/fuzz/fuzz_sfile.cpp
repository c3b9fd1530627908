// Fuzz target: the sound-file layer on arbitrary files, through sfdopen on an
// in-memory file, in read, update and write modes, and sopen on a named pipe.
//
// Input: a 16-byte parameter block, then the file (or, for a new file, the
// sample values). In the file, the bytes FF FE FD FC followed by a 32-bit
// little-endian count n stand for n zero bytes (a hole, no memory used; at most
// 1 GiB in all), so a few bytes can describe a file of any length, a gigabyte
// of empty chunks included.
//
// Parameter block (little-endian):
//   0      what: 0 an existing file (read, then update), 1 a new file (write),
//          2 a named pipe (sopen in mode `format & 3`, must be refused)
//   1      flags: bit 0 no room to grow (the file is sealed against growth,
//          after `extra` zero bytes were added); bit 1 write at the end of the
//          file instead of at `start`; bit 2 a new file in write-and-read mode
//   2      format       3 sample code     4-5 channels   6-9 rate (Hz)
//   10-11  frames to write               12-13 start frame (existing file) or
//          block frames - 1 (new file)   14-15 extra
//
// Properties checked (abort on failure, besides the sanitizers' own checks):
//   - reading returns exactly the samples the file holds, all finite;
//   - a write cut short by the disk ends on a whole frame, the stream standing
//     right after it; what was written reads back as the conversion rules say,
//     also after sclose and reopening;
//   - a file opened for update closes without error, and opens again;
//   - while a new file grows, its header's sizes trail the file by less than
//     half a second of audio;
//   - pipes are refused with SFILE_ENOTFILE, without blocking.
#include "recording/sfile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

uint32_t le(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct Params
{
    int what, flags, format, code, channels;
    uint32_t rate;
    int frames, start, extra;
};

std::string fifoPath;

// Samples written per input: enough for many frames of 84 channels, few enough
// to keep the runs fast.
constexpr int64_t kMaxSamples = 1 << 13;

// Writes the file description into fd, expanding holes. False when it asks
// for more than the cap.
bool expand(int fd, const uint8_t* p, size_t n)
{
    static const uint8_t hole[4] = {0xFF, 0xFE, 0xFD, 0xFC};
    uint64_t at = 0, holes = 0;
    size_t i = 0;
    while (i < n)
    {
        const uint8_t* h = static_cast<const uint8_t*>(memmem(p + i, n - i, hole, 4));
        const size_t run = h ? size_t(h - (p + i)) : n - i;
        if (run && pwrite(fd, p + i, run, off_t(at)) != ssize_t(run)) return false;
        at += run;
        i += run;
        if (!h) break;
        i += 4;
        uint32_t gap = 0;
        if (n - i >= 4)
        {
            gap = le(p + i, 4);
            i += 4;
        }
        holes += gap;
        if (holes > (uint64_t(1) << 30)) return false;
        at += gap;
    }
    return ftruncate(fd, off_t(at)) == 0;
}

// What a sample reads back as after the layer stored it (the conversion rules).
float readBack(const sfile_info& in, float x)
{
    const bool aiff = in.format == 1 || in.format == 2;
    if (!aiff && in.sampleCode >= 5) return x;
    const int bits = 8 * in.sampleCode;
    if (aiff)
    {
        double v = std::trunc(double(x) * 2147483648.0);
        v = std::min(std::max(v, -2147483648.0), 2147483647.0);
        const double step = std::ldexp(1.0, 32 - bits);
        return float(std::floor(v / step) * step / 2147483648.0);
    }
    const double scale = std::ldexp(1.0, bits - 1);
    double v = std::trunc(double(x) * scale);
    v = std::min(std::max(v, -scale), scale - 1);
    return float(v / scale);
}

std::vector<float> values(const uint8_t* p, size_t n, int64_t count)
{
    std::vector<float> x(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        x[size_t(i)] = n >= 2 ? float(int16_t(le(p + (size_t(2 * i) % (n - 1)), 2))) / 32768.0f : 0.0f;
    return x;
}

int64_t fileSize(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void noRoom(int fd, int extra)
{
    const int64_t size = fileSize(fd);
    check(ftruncate(fd, off_t(size + extra)) == 0, "extend");
    check(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) == 0, "seal");
}

// Reads everything from the first sample on (at most 2^13 samples).
void readAll(sfile* f)
{
    const int64_t have = ssamples(f);
    check(have >= 0, "ssamples");
    check(fseeko(f->file, off_t(f->dataOffset), SEEK_SET) == 0, "seek to the samples");
    static std::vector<float> y(1 << 13);
    const int64_t cap = std::min<int64_t>(have, int64_t(y.size()));
    int64_t total = 0;
    for (int64_t k = 1; total < cap; k = k * 3 + 1)
    {
        const int64_t got = sread(y.data() + total, std::min(k, cap - total), f);
        if (got == 0) break;
        total += got;
    }
    check(total == cap, "reads exactly the samples the file holds");
    for (int64_t i = 0; i < total; ++i)
        check(std::isfinite(y[size_t(i)]), "samples are finite");
}

// Reads [start, start + x.size()) and compares with what x must read back as.
void readsBack(sfile* f, int64_t start, const std::vector<float>& x, int64_t n, const sfile_info& in)
{
    if (n <= 0) return;
    const int bps = sbytes(f->info.sampleCode);
    std::vector<float> y(static_cast<size_t>(n));
    check(fseeko(f->file, off_t(f->dataOffset + start * bps), SEEK_SET) == 0, "seek back");
    check(sread(y.data(), n, f) == n, "written samples read back");
    for (int64_t i = 0; i < n; ++i)
        check(y[size_t(i)] == readBack(in, x[size_t(i)]), "written samples read back as converted");
}

// A short write that the disk (not a foreign file's trailing chunks) cut:
// it ends on a whole frame and the stream stands right after it.
void wholeFrames(sfile* f, int64_t start, int64_t want, int64_t wrote)
{
    const int bps = sbytes(f->info.sampleCode);
    check(wrote >= 0 && wrote <= want, "count within the request");
    int64_t room = want;
    if (f->dataEnd >= 0)
        room = std::min(want, std::max<int64_t>(0, (f->dataEnd - f->dataOffset) / bps - start));
    if (wrote == room) return;
    check(f->error == SFILE_EFULL || f->error == SFILE_EIO, "a short write sets the error");
    check(ftello(f->file) == f->dataOffset + (start + wrote) * bps, "stream after the last sample written");
    if (wrote > 0 && start % f->info.channels == 0)
        check((start + wrote) % f->info.channels == 0, "a short write ends on a whole frame");
}

void existingFile(const Params& p, int fd, const uint8_t* body, size_t n)
{
    sfile_info info{};
    sfile* r = sfdopen(dup(fd), SFILE_READ, &info);
    if (!r)
    {
        check(serror() >= 1 && serror() <= SFILE_EFULL, "refusals have a code");
        return;
    }
    readAll(r);
    check(sclose(r) == 0, "closing a file read");

    sfile* u = sfdopen(dup(fd), SFILE_UPDATE, &info);
    check(u != nullptr, "what opens for reading opens for update");
    if (p.flags & 1) noRoom(fd, p.extra);
    const int bps = sbytes(u->info.sampleCode);
    const int64_t have = ssamples(u);
    const int64_t start = (p.flags & 2) ? have : int64_t(p.start) * info.channels;
    const int64_t want = std::min<int64_t>(int64_t(p.frames) * info.channels, kMaxSamples);
    const auto x = values(body, n, want);
    int64_t wrote = 0;
    if (want > 0)
    {
        check(fseeko(u->file, off_t(u->dataOffset + start * bps), SEEK_SET) == 0, "seek to write");
        wrote = swrite(x.data(), want, u);
        wholeFrames(u, start, want, wrote);
        readsBack(u, start, x, wrote, u->info);
    }
    const sfile_info written = u->info;
    const int rc = sclose(u);
    check(rc == 0 || rc == SFILE_ESIZE, "a file opened for update closes");
    if (rc) return;
    sfile* again = sfdopen(dup(fd), SFILE_READ, &info);
    check(again != nullptr, "a file updated opens again");
    check(ssamples(again) >= start + wrote || wrote == 0, "what was written is still there");
    readsBack(again, start, x, wrote, written);
    sclose(again);
}

// The sizes a header of this layer's layout declares, in samples.
int64_t declared(int fd, const sfile_info& in)
{
    uint8_t h[94] = {};
    if (pread(fd, h, sizeof h, 0) < 54) return -1;
    const int bps = sbytes(in.sampleCode);
    if (!std::memcmp(h, "FORM", 4))
        return int64_t(uint32_t(h[22] << 24 | h[23] << 16 | h[24] << 8 | h[25])) * in.channels;
    if (!std::memcmp(h, "RF64", 4)) return int64_t(le(h + 28, 4) | uint64_t(le(h + 32, 4)) << 32) / bps;
    const uint32_t bytes = le(h + 90, 4);
    return bytes == 0xFFFFFFFFu ? -1 : int64_t(bytes) / bps;
}

void newFile(const Params& p, int fd, const uint8_t* body, size_t n)
{
    sfile_info info{p.format, p.code, p.channels, float(p.rate)};
    const sfile_mode mode = (p.flags & 4) ? SFILE_WRITEREAD : SFILE_WRITE;
    sfile* w = sfdopen(dup(fd), mode, &info);
    if (!w)
    {
        check(serror() == SFILE_EUNSUPPORTED, "only a format is refused");
        return;
    }
    if (p.flags & 1) noRoom(fd, p.extra);
    const int bps = sbytes(info.sampleCode);
    const int64_t every = std::max<int64_t>(1, int64_t(info.rate / 2.0f)) * info.channels;
    const int64_t total = std::min<int64_t>(int64_t(p.frames) * info.channels, kMaxSamples);
    // At most 32 writes, each of whole frames.
    const int64_t block =
        std::max<int64_t>(int64_t(p.start) + 1, total / info.channels / 32 + 1) * info.channels;
    const auto x = values(body, n, total);
    int64_t at = 0;
    while (at < total)
    {
        const int64_t k = std::min(block, total - at);
        const int64_t wrote = swrite(x.data() + at, k, w);
        wholeFrames(w, at, k, wrote);
        at += wrote;
        const int64_t size = fileSize(fd), d = declared(fd, w->info);
        if (d >= 0 && size >= w->dataOffset)
            check((size - w->dataOffset) / bps - d < every, "the header trails by less than half a second");
        if (wrote < k) break;
    }
    const sfile_info written = w->info;
    check(sclose(w) == 0, "a new file closes");
    sfile_info back{};
    sfile* r = sfdopen(dup(fd), SFILE_READ, &back);
    check(r != nullptr, "a new file opens");
    check(ssamples(r) >= at, "a new file holds what was written");
    readsBack(r, 0, x, at, written);
    sclose(r);
}

void pipeRefused(const Params& p)
{
    sfile_info info{0, 3, 2, 48000.0f};
    sfile* f = sopen(fifoPath.c_str(), sfile_mode(p.format & 3), &info);
    check(f == nullptr && serror() == SFILE_ENOTFILE, "a named pipe is refused");
    int ends[2];
    check(pipe(ends) == 0, "pipe");
    f = sfdopen(ends[p.format & 1], sfile_mode(p.format & 3), &info);
    check(f == nullptr && serror() == SFILE_ENOTFILE, "a pipe's descriptor is refused");
    close(ends[1 - (p.format & 1)]);
}

void removeFifo()
{
    unlink(fifoPath.c_str());
    rmdir(fifoPath.substr(0, fifoPath.rfind('/')).c_str());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* t = std::getenv("TMPDIR");
    std::string dir = std::string(t && *t ? t : "/tmp") + "/fuzz_sfile.XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    fifoPath = dir + "/pipe.wav";
    if (mkfifo(fifoPath.c_str(), 0600) != 0) std::abort();
    std::atexit(removeFifo);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 16) return 0;
    Params p{};
    p.what = data[0] % 3;
    p.flags = data[1];
    p.format = data[2];
    p.code = data[3];
    p.channels = int(le(data + 4, 2));
    p.rate = le(data + 6, 4);
    p.frames = int(le(data + 10, 2));
    p.start = int(le(data + 12, 2));
    p.extra = int(le(data + 14, 2));
    const uint8_t* body = data + 16;
    const size_t n = size - 16;
    if (p.what == 2)
    {
        pipeRefused(p);
        return 0;
    }
    const int fd = memfd_create("fuzz_sfile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) std::abort();
    if (p.what == 0)
    {
        if (expand(fd, body, n)) existingFile(p, fd, body, n);
    }
    else
        newFile(p, fd, body, n);
    close(fd);
    return 0;
}
