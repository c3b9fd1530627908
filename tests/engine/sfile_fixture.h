// Helpers shared by the sound-file and recording tests: a scratch folder,
// whole-file byte access and a builder for hand-made headers.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace sfiletest
{
using Bytes = std::vector<unsigned char>;

// A folder of its own under the given parent (the system's temporary folder by
// default), removed with everything in it.
class ScratchDir
{
public:
    explicit ScratchDir(const std::string& parent = std::filesystem::temp_directory_path().string())
    {
        std::string pattern = parent + "/sfiletest.XXXXXX";
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline Bytes slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends fields in either byte order.
struct Builder
{
    Bytes b;
    bool big = false;

    Builder& id(const char* four)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(four[i]));
        return *this;
    }
    Builder& u16(uint32_t v)
    {
        if (big)
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
        return *this;
    }
    Builder& u32(uint32_t v) { return big ? u16(v >> 16).u16(v & 0xFFFF) : u16(v & 0xFFFF).u16(v >> 16); }
    Builder& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Builder& raw(const Bytes& x)
    {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Builder& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    // The common 16-byte PCM/float fmt body.
    Builder& fmt16(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits)
    {
        const uint32_t align = channels * ((bits + 7) / 8);
        return u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits);
    }
    // An AIFF COMM body (18 bytes) for a rate that is a whole number.
    Builder& comm(uint32_t channels, uint32_t frames, uint32_t bits, uint32_t rate)
    {
        int e = 31;
        while (e > 0 && !(rate >> e))
            --e;
        const uint32_t hi = rate << (31 - e);
        return u16(channels).u32(frames).u16(bits).u16(16383 + e).u32(hi).u32(0);
    }
};

inline Builder be()
{
    Builder b;
    b.big = true;
    return b;
}

// A RIFF/WAVE file from chunks already laid out: the true RIFF size, or
// 0xFFFFFFFF for RF64, whose sizes live in its ds64 chunk.
inline Bytes riff(const Bytes& chunks, const char* form = "RIFF")
{
    Builder h;
    const bool rf64 = std::string(form) == "RF64";
    h.id(form).u32(rf64 ? 0xFFFFFFFFu : uint32_t(chunks.size() + 4)).id("WAVE").raw(chunks);
    return h.b;
}

inline Bytes form(const Bytes& chunks, const char* type = "AIFF")
{
    Builder h;
    h.big = true;
    h.id("FORM").u32(uint32_t(chunks.size() + 4)).id(type).raw(chunks);
    return h.b;
}

// A disk that fills up: writes that would make any file larger than `bytes`
// fail with EFBIG for as long as this object lives (SIGXFSZ ignored).
// lift() gives the space back early.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    void lift()
    {
        if (lifted) return;
        lifted = true;
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }

private:
    rlimit saved{};
    void (*oldHandler)(int) = nullptr;
    bool lifted = false;
};

inline bool haveCommand(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
} // namespace sfiletest
