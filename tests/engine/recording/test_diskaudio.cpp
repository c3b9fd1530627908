#include "engine/sfile_fixture.h"
#include "recording/diskaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sndfile.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace diskaudio_tests
{

using namespace sfiletest;
using tervik::DiskAudio;

namespace
{
// 16-bit WAVE, 2 channels, 1000 Hz: every test value below is exact at 16 bits.
constexpr int kChannels = 2;
constexpr int kRate = 1000;
const sfile_info kFormat{0, 2, kChannels, float(kRate)};

// Base samples are positive, overlay samples negative, so every sample read
// back tells where it came from.
float baseSample(int64_t i)
{
    return float(i % 30000 + 1) / 32768.0f;
}
float overlaySample(int64_t i)
{
    return -float(i % 30000 + 1) / 32768.0f;
}

struct Range
{
    int64_t a, b; // samples
};

// What the recording holds: later recorded ranges over earlier ones over the
// base; silence where neither reaches, up to the longer of the two.
std::vector<float> oracle(int64_t baseLen, const std::vector<Range>& recorded)
{
    int64_t end = baseLen;
    for (const auto& r : recorded)
        end = std::max(end, r.b);
    std::vector<float> x(size_t(end), 0.0f);
    for (int64_t i = 0; i < baseLen; ++i)
        x[size_t(i)] = baseSample(i);
    for (const auto& r : recorded)
        for (int64_t i = r.a; i < r.b; ++i)
            x[size_t(i)] = overlaySample(i);
    return x;
}

std::vector<float> samples(int64_t a, int64_t b, float (*f)(int64_t))
{
    std::vector<float> x;
    for (int64_t i = a; i < b; ++i)
        x.push_back(f(i));
    return x;
}

void writeBase(const std::string& path, int64_t len, sfile_info info = kFormat)
{
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const auto x = samples(0, len, baseSample);
    ASSERT_EQ(swrite(x.data(), len, f), len);
    ASSERT_EQ(sclose(f), 0);
}

void recordRange(DiskAudio& d, Range r)
{
    const auto x = samples(r.a, r.b, overlaySample);
    d.pos = r.a;
    ASSERT_EQ(d.record(x.data(), r.b - r.a), r.b - r.a);
    EXPECT_EQ(d.pos, r.b);
}

std::vector<float> readAllFrom(DiskAudio& d, int64_t frames = 100000)
{
    const int64_t channels = d.info.channels;
    std::vector<float> y(size_t(frames * channels));
    d.seek(0, 0);
    const auto [n, rest] = d.read(y.data(), int(frames));
    y.resize(size_t(n * channels + rest));
    return y;
}

std::vector<float> readFile(const std::string& path)
{
    sfile_info info{};
    sfile* f = sopen(path.c_str(), SFILE_READ, &info);
    if (!f) return {};
    std::vector<float> y(1 << 20);
    y.resize(size_t(sread(y.data(), int64_t(y.size()), f)));
    sclose(f);
    return y;
}

std::vector<std::string> overlaysIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(DiskAudio::tmpPrefix, 0) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> entriesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string thrown(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::string& s)
    {
        return s;
    }
    return "";
}

class Recording : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path.empty());
        ASSERT_FALSE(docs.path.empty());
        savedTmpDir = DiskAudio::tmpDir;
        DiskAudio::tmpDir = tmp.path;
    }
    void TearDown() override { DiskAudio::tmpDir = savedTmpDir; }

    ScratchDir tmp, docs;
    std::string savedTmpDir;
};
} // namespace

TEST_F(Recording, PunchInReadsMergeBaseAndOverlay)
{
    const std::string base = docs / "base.wav";
    const int64_t baseLen = 10 * kRate * kChannels; // 10 s
    writeBase(base, baseLen);
    DiskAudio d(kFormat);
    d.name = base;
    d.seek(0, 2);
    EXPECT_EQ(d.pos, baseLen);
    const std::vector<Range> recorded = {{4000, 6000}, {12000, 13000}}; // 2 s to 3 s, 6 s to 6.5 s
    for (const auto& r : recorded)
        recordRange(d, r);
    ASSERT_EQ(d.segments.size(), 2u);
    const auto expected = oracle(baseLen, recorded);

    const struct
    {
        const char* what;
        int64_t frame;
        int frames;
        bool eof;
    } reads[] = {
        {"before the segments", 0, 100, false},
        {"into the first segment", 1900, 200, false},
        {"inside a segment", 2100, 50, false},
        {"out of the first segment", 2950, 100, false},
        {"across both segments and the gap", 1500, 5000, false},
        {"from inside the gap", 4000, 2100, false},
        {"after the segments", 7000, 100, false},
        {"everything", 0, 10000, false},
        {"past the end", 9990, 20, true},
    };
    for (const auto& r : reads)
    {
        SCOPED_TRACE(r.what);
        d.seek(r.frame, 0);
        std::vector<float> y(size_t(r.frames * kChannels), 99.0f);
        const auto [n, rest] = d.read(y.data(), r.frames);
        const int64_t want = std::min<int64_t>(r.frames, baseLen / kChannels - r.frame);
        EXPECT_EQ(n, want);
        EXPECT_EQ(rest, 0);
        EXPECT_EQ(d.eof, r.eof);
        EXPECT_EQ(d.pos, (r.frame + want) * kChannels);
        for (int64_t i = 0; i < want * kChannels; ++i)
            ASSERT_EQ(y[size_t(i)], expected[size_t(r.frame * kChannels + i)]) << "sample " << i;
    }
}

TEST_F(Recording, ReadsWithoutBaseOrOverlay)
{
    // A recording past the end of its base reads the overlay after the base.
    const std::string base = docs / "short.wav";
    writeBase(base, 1001); // ends inside a frame
    DiskAudio d(kFormat);
    d.name = base;
    d.seek(0, 2);
    recordRange(d, {2000, 2100});
    d.seek(0, 2);
    EXPECT_EQ(d.pos, 2100);
    std::vector<float> y(4000);
    d.seek(0, 0);
    auto [n, rest] = d.read(y.data(), 2000);
    // The base ends at sample 1001, before the segment: the read stops there.
    EXPECT_EQ(n, 500);
    EXPECT_EQ(rest, 1);
    EXPECT_TRUE(d.eof);
    d.seek(1000, 0);
    std::tie(n, rest) = d.read(y.data(), 50);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(y[0], overlaySample(2000));

    // A recording that lost its overlay (reopening failed) reads nothing there.
    DiskAudio lost(kFormat);
    lost.segments[0] = 100;
    lost.seek(0, 0);
    std::tie(n, rest) = lost.read(y.data(), 10);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(lost.eof);
    EXPECT_EQ(thrown([&] { lost.save(docs / "x.wav"); }), "No such tmp file");
    lost.name = base;
    EXPECT_EQ(thrown([&] { lost.save(docs / "x.wav"); }), "No such tmp file");
    EXPECT_EQ(thrown([&] { lost.save(base); }), "No such tmp file");
}

TEST_F(Recording, SegmentsMergeWhenTheyOverlapOrTouch)
{
    using Map = std::map<int64_t, int64_t>;
    const struct
    {
        const char* what;
        std::vector<Range> ranges;
        Map expected;
    } cases[] = {
        {"touching", {{100, 200}, {200, 300}}, {{100, 200}}},
        {"touching, then inside", {{100, 200}, {200, 300}, {150, 250}}, {{100, 200}}},
        {"overlapping", {{100, 200}, {150, 300}}, {{100, 200}}},
        {"overlapping from before", {{150, 300}, {100, 200}}, {{100, 200}}},
        {"contained", {{100, 300}, {150, 200}}, {{100, 200}}},
        {"containing", {{150, 200}, {100, 300}}, {{100, 200}}},
        {"disjoint", {{300, 400}, {100, 200}}, {{100, 100}, {300, 100}}},
        {"bridging", {{100, 200}, {300, 400}, {150, 350}}, {{100, 300}}},
        {"bridging exactly", {{100, 200}, {300, 400}, {200, 300}}, {{100, 300}}},
        {"bridging three", {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 45}}, {{0, 50}, {60, 10}}},
        {"same start, longer", {{100, 200}, {100, 400}}, {{100, 300}}},
        {"empty range", {{100, 200}, {250, 250}}, {{100, 100}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        DiskAudio d(kFormat);
        for (const auto& r : c.ranges)
            d.addSegment(r.a, r.b);
        EXPECT_EQ(d.segments, c.expected);
    }
}

TEST_F(Recording, FreshRecordingSavesByRename)
{
    const std::string target = docs / "take1.wav";
    spit(target, {'o', 'l', 'd'});
    ::chmod(target.c_str(), 0640);
    DiskAudio d(kFormat);
    recordRange(d, {0, 2 * kRate}); // 1 s
    ASSERT_EQ(overlaysIn(tmp.path).size(), 1u);
    struct stat o;
    ASSERT_EQ(::stat(d.tmpName.c_str(), &o), 0);
    EXPECT_EQ(o.st_mode & 0777, 0600u);

    d.save(target);
    EXPECT_TRUE(overlaysIn(tmp.path).empty());
    EXPECT_EQ(d.name, target);
    EXPECT_TRUE(d.segments.empty());
    EXPECT_EQ(d.tmpFile, nullptr);
    EXPECT_EQ(d.baseFile, nullptr);
    struct stat t;
    ASSERT_EQ(::stat(target.c_str(), &t), 0);
    EXPECT_EQ(t.st_ino, o.st_ino); // renamed, not copied
    EXPECT_EQ(t.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(target), oracle(0, {{0, 2 * kRate}}));
    const Bytes bytes = slurp(target);
    EXPECT_EQ(bytes[90] | bytes[91] << 8, 2 * kRate * 2); // the header has the true length

    // Recording on after the save writes into a new overlay at the freed name,
    // and saving again goes into the saved file.
    const std::string freed = d.tmpName;
    d.seek(0, 2);
    recordRange(d, {2 * kRate, 3 * kRate});
    EXPECT_EQ(d.tmpName, freed);
    d.save("");
    EXPECT_EQ(readFile(target), oracle(0, {{0, 3 * kRate}}));
    EXPECT_TRUE(overlaysIn(tmp.path).empty());
}

TEST_F(Recording, SaveIntoOwnBaseIsExact)
{
    const std::string base = docs / "base.wav", expectedPath = docs / "expected.wav";
    const int64_t baseLen = 10 * kRate * kChannels;
    writeBase(base, baseLen);
    DiskAudio d(kFormat);
    d.name = base;
    d.seek(0, 2);
    // A punch-in inside and a take that starts past the end (a gap of silence).
    const std::vector<Range> recorded = {{4000, 6000}, {baseLen + 1000, baseLen + 3000}};
    for (const auto& r : recorded)
        recordRange(d, r);
    d.save(base);
    EXPECT_EQ(d.baseFile, nullptr);
    EXPECT_EQ(d.tmpFile, nullptr);
    EXPECT_TRUE(d.segments.empty());
    EXPECT_TRUE(overlaysIn(tmp.path).empty());
    sfile_info info = kFormat;
    sfile* f = sopen(expectedPath.c_str(), SFILE_WRITE, &info);
    const auto x = oracle(baseLen, recorded);
    ASSERT_EQ(swrite(x.data(), int64_t(x.size()), f), int64_t(x.size()));
    ASSERT_EQ(sclose(f), 0);
    EXPECT_EQ(slurp(base), slurp(expectedPath));
    d.seek(0, 2); // the base file stays closed until the next seek to the end
    EXPECT_EQ(d.pos, int64_t(x.size()));
    EXPECT_EQ(readAllFrom(d), x);
}

TEST_F(Recording, SaveIntoForeignBaseKeepsItsLayout)
{
    // A common 44-byte WAVE header: the save patches its sizes in place.
    const int64_t baseLen = 2000;
    auto chunks = [](const std::vector<float>& x)
    {
        Builder b;
        b.id("fmt ").u32(16).fmt16(1, kChannels, kRate, 16).id("data").u32(uint32_t(x.size() * 2));
        for (float v : x)
            b.u16(uint16_t(int16_t(v * 32768.0f)));
        return b;
    };
    auto wave44 = [&](const std::vector<float>& x) { return riff(chunks(x).b); };
    const std::string base = docs / "foreign.wav";
    spit(base, wave44(oracle(baseLen, {})));
    DiskAudio d(kFormat);
    d.name = base;
    d.seek(0, 2);
    EXPECT_EQ(d.baseFile->dataOffset, 44);
    const std::vector<Range> recorded = {{100, 300}, {1900, 2600}};
    for (const auto& r : recorded)
        recordRange(d, r);
    d.save(base);
    EXPECT_EQ(slurp(base), wave44(oracle(baseLen, recorded)));

    // With a chunk after the samples, a take that extends the file cannot be
    // saved in place: it becomes a merged copy in this layer's layout...
    const Bytes list = Builder().id("LIST").u32(4).id("INFO").b;
    auto tagged = [&](const std::vector<float>& x) { return riff(chunks(x).raw(list).b); };
    spit(base, tagged(oracle(baseLen, {})));
    DiskAudio e(kFormat);
    e.name = base;
    e.seek(0, 2);
    recordRange(e, {1900, 2600});
    e.save(base);
    EXPECT_EQ(readFile(base), oracle(baseLen, {{1900, 2600}}));
    EXPECT_EQ(slurp(base).size(), 94u + 2600u * 2u);

    // The same through a symbolic link: the file it points to gets the copy.
    spit(base, tagged(oracle(baseLen, {})));
    const std::string link = docs / "link.wav";
    ASSERT_EQ(::symlink(base.c_str(), link.c_str()), 0);
    DiskAudio l(kFormat);
    l.name = link;
    l.seek(0, 2);
    recordRange(l, {1900, 2600});
    l.save("");
    EXPECT_EQ(readFile(base), oracle(baseLen, {{1900, 2600}}));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // ...while a punch-in inside keeps the foreign file, chunk and all.
    spit(base, tagged(oracle(baseLen, {})));
    DiskAudio g(kFormat);
    g.name = base;
    g.seek(0, 2);
    recordRange(g, {100, 300});
    g.save("");
    EXPECT_EQ(slurp(base), tagged(oracle(baseLen, {{100, 300}})));
}

TEST_F(Recording, SaveAsMergedCopy)
{
    const std::string base = docs / "base.wav", target = docs / "copy.wav";
    const int64_t baseLen = 6000;
    writeBase(base, baseLen);
    const Bytes original = slurp(base);
    const std::vector<Range> recorded = {{0, 100}, {1000, 1500}, {5900, 7000}};
    for (const bool targetExists : {false, true})
    {
        SCOPED_TRACE(targetExists);
        if (targetExists) spit(target, {'x'});
        DiskAudio d(kFormat);
        d.name = base;
        d.seek(0, 2);
        for (const auto& r : recorded)
            recordRange(d, r);
        d.save(target);
        EXPECT_EQ(d.name, target);
        ASSERT_NE(d.baseFile, nullptr);
        EXPECT_EQ(d.tmpFile, nullptr);
        EXPECT_TRUE(d.segments.empty());
        EXPECT_TRUE(overlaysIn(tmp.path).empty());
        EXPECT_EQ(slurp(base), original);
        EXPECT_EQ(readFile(target), oracle(baseLen, recorded));
        EXPECT_EQ(readAllFrom(d), oracle(baseLen, recorded));
        EXPECT_EQ(entriesIn(docs.path), (std::vector<std::string>{"base.wav", "copy.wav"}));
    }
}

TEST_F(Recording, SaveAsUnderAnotherSpellingOfTheBase)
{
    const std::string base = docs / "base.wav";
    ASSERT_EQ(::mkdir((docs / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(base.c_str(), (docs / "link.wav").c_str()), 0);
    const int64_t baseLen = 4000;
    std::vector<Range> recorded;
    writeBase(base, baseLen);
    ASSERT_EQ(::link(base.c_str(), (docs / "hard.wav").c_str()), 0);
    int take = 0;
    for (const std::string& spelling :
         {docs / "sub/../base.wav", docs / "link.wav", docs.path + "//base.wav", docs / "hard.wav"})
    {
        SCOPED_TRACE(spelling);
        DiskAudio d(kFormat);
        d.name = base;
        d.seek(0, 2);
        const Range r{100 * take, 100 * take + 50};
        ++take;
        recordRange(d, r);
        recorded.push_back(r);
        d.save(spelling);
        // The base was updated in place, not truncated before it was read.
        EXPECT_EQ(readFile(base), oracle(baseLen, recorded));
    }
    struct stat l;
    ASSERT_EQ(::lstat((docs / "link.wav").c_str(), &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode));

    // The overlay itself is no place to save to: that would delete the recording.
    DiskAudio d(kFormat);
    recordRange(d, {0, 100});
    EXPECT_EQ(thrown([&] { d.save(d.tmpName); }), "Write error");
    EXPECT_EQ(readAllFrom(d), oracle(0, {{0, 100}}));
}

TEST_F(Recording, SaveAcrossFileSystems)
{
    ScratchDir shm("/dev/shm");
    if (shm.path.empty()) GTEST_SKIP() << "no /dev/shm";
    ScratchDir here(std::filesystem::current_path().string());
    struct stat a, b;
    ASSERT_EQ(::stat(shm.path.c_str(), &a), 0);
    ASSERT_EQ(::stat(here.path.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the build tree are one file system";
    DiskAudio::tmpDir = shm.path;
    DiskAudio d(kFormat);
    recordRange(d, {0, 3000});
    const std::string target = here / "moved.wav";
    d.save(target);
    EXPECT_TRUE(overlaysIn(shm.path).empty());
    EXPECT_EQ(readFile(target), oracle(0, {{0, 3000}}));
    EXPECT_EQ(entriesIn(here.path), std::vector<std::string>{"moved.wav"});

    // Disk full on the target's file system: the overlay survives, reopened.
    DiskAudio e(kFormat);
    recordRange(e, {0, 30000});
    const std::string full = here / "full.wav";
    {
        FileSizeLimit limit(16384);
        EXPECT_EQ(thrown([&] { e.save(full); }), "Write error");
    }
    EXPECT_EQ(entriesIn(here.path), std::vector<std::string>{"moved.wav"});
    ASSERT_NE(e.tmpFile, nullptr);
    EXPECT_EQ(readAllFrom(e), oracle(0, {{0, 30000}}));
    e.save(full);
    EXPECT_EQ(readFile(full), oracle(0, {{0, 30000}}));
    EXPECT_TRUE(overlaysIn(shm.path).empty());
}

TEST_F(Recording, FailedSavesLoseNothing)
{
    const std::string base = docs / "base.wav", other = docs / "other.wav";
    const int64_t baseLen = 20000;
    writeBase(base, baseLen);
    spit(other, {'k', 'e', 'e', 'p'});
    const Bytes original = slurp(base);
    const std::vector<Range> recorded = {{1000, 2000}, {baseLen - 100, baseLen + 8000}};
    const auto expected = oracle(baseLen, recorded);
    auto intact = [&](DiskAudio& d)
    {
        EXPECT_EQ(slurp(base), original);
        EXPECT_EQ(slurp(other), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(overlaysIn(tmp.path).size(), 1u);
        EXPECT_EQ(d.segments.size(), 2u);
        EXPECT_EQ(readAllFrom(d), expected);
        EXPECT_EQ(entriesIn(docs.path), (std::vector<std::string>{"base.wav", "other.wav"}));
    };

    DiskAudio d(kFormat);
    d.name = base;
    d.seek(0, 2);
    for (const auto& r : recorded)
        recordRange(d, r);
    const rlim_t room = rlim_t(original.size() + 1000);
    {
        FileSizeLimit limit(room);
        EXPECT_EQ(thrown([&] { d.save(base); }), "Write error"); // in place, extension refused
    }
    intact(d);
    {
        FileSizeLimit limit(room);
        EXPECT_EQ(thrown([&] { d.save(other); }), "Write error"); // merged copy over an existing file
    }
    intact(d);
    EXPECT_EQ(thrown([&] { d.save(docs / "missing/x.wav"); }), "Write error");
    intact(d);
    // A read error of the base is reported, not saved as silence.
    {
        const int wo = ::open(base.c_str(), O_WRONLY);
        const int keep = ::dup(fileno(d.baseFile->file));
        ASSERT_GE(::dup2(wo, fileno(d.baseFile->file)), 0);
        EXPECT_EQ(thrown([&] { d.save(other); }), "Read error");
        ASSERT_GE(::dup2(keep, fileno(d.baseFile->file)), 0);
        ::close(keep);
        ::close(wo);
    }
    intact(d);

    d.save(other);
    EXPECT_EQ(readFile(other), expected);
    EXPECT_EQ(slurp(base), original);
    EXPECT_TRUE(overlaysIn(tmp.path).empty());

    // A fresh recording whose target folder is missing keeps its overlay.
    DiskAudio f(kFormat);
    recordRange(f, {0, 500});
    EXPECT_EQ(thrown([&] { f.save(docs / "missing/take.wav"); }), "Write error");
    ASSERT_NE(f.tmpFile, nullptr);
    EXPECT_EQ(readAllFrom(f), oracle(0, {{0, 500}}));
    recordRange(f, {500, 600}); // recording goes on into the reopened overlay
    f.save(docs / "take.wav");
    EXPECT_EQ(readFile(docs / "take.wav"), oracle(0, {{0, 600}}));
}

// A save whose close failed is a failed save: the overlay's header cannot be
// written here (its descriptor now points at a full device).
TEST_F(Recording, FailedCloseFailsTheSave)
{
    DiskAudio d(kFormat);
    recordRange(d, {0, 400});
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, fileno(d.tmpFile->file)), 0);
    ::close(full);
    const std::string target = docs / "t.wav";
    EXPECT_EQ(thrown([&] { d.save(target); }), "Write error");
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    ASSERT_NE(d.tmpFile, nullptr); // reopened from its file
    EXPECT_EQ(readAllFrom(d), oracle(0, {{0, 400}}));
    d.save(target);
    EXPECT_EQ(readFile(target), oracle(0, {{0, 400}}));
}

TEST_F(Recording, LeftoverOverlayIsAdoptedWhole)
{
    std::string leftover;
    {
        DiskAudio d(kFormat);
        recordRange(d, {0, 5000});
        // A crash before the header was first brought up to date leaves the
        // overlay with its header for zero samples.
        leftover = tmp / (std::string(DiskAudio::tmpPrefix) + "crash1");
        Bytes bytes = slurp(d.tmpName);
        const std::string empty = docs / "empty.wav";
        writeBase(empty, 0);
        const Bytes header = slurp(empty);
        ASSERT_EQ(header.size(), 94u);
        std::copy(header.begin(), header.end(), bytes.begin());
        spit(leftover, bytes);
    }
    const Bytes bytes = slurp(leftover);
    ASSERT_EQ(bytes.size(), 94u + 10000u);
    EXPECT_EQ(bytes[90] | bytes[91] << 8, 0);

    sfile_info other{1, 3, 84, 96000};
    DiskAudio d(other);
    d.adoptTmp(leftover);
    EXPECT_EQ(d.info.format, 0);
    EXPECT_EQ(d.info.sampleCode, 2);
    EXPECT_EQ(d.info.channels, kChannels);
    EXPECT_EQ(d.segments, (std::map<int64_t, int64_t>{{0, 5000}}));
    d.seek(0, 2);
    EXPECT_EQ(d.pos, 5000);
    EXPECT_EQ(readAllFrom(d), oracle(0, {{0, 5000}}));
    d.save(docs / "recovered.wav");
    EXPECT_EQ(readFile(docs / "recovered.wav"), oracle(0, {{0, 5000}}));

    DiskAudio none(kFormat);
    EXPECT_EQ(thrown([&] { none.adoptTmp(tmp / "nothing"); }), "No such tmp file");
}

TEST_F(Recording, OverlayNamesAreNeverReusedNonExclusively)
{
    const std::string victim = docs / "victim.txt";
    spit(victim, {'v'});
    DiskAudio d(kFormat);
    recordRange(d, {0, 100});
    d.save(docs / "a.wav");
    const std::string freed = d.tmpName;
    // Someone puts a link where the overlay was.
    ASSERT_EQ(::symlink(victim.c_str(), freed.c_str()), 0);
    d.seek(0, 2);
    recordRange(d, {100, 200});
    EXPECT_NE(d.tmpName, freed);
    EXPECT_EQ(slurp(victim), (Bytes{'v'}));
    d.save("");
    EXPECT_EQ(readFile(docs / "a.wav"), oracle(0, {{0, 200}}));
    ::unlink(freed.c_str());

    DiskAudio::tmpDir = docs / "no such folder";
    DiskAudio e(kFormat);
    const float x[2] = {};
    EXPECT_EQ(thrown([&] { e.record(x, 2); }), "No such tmp file");
    EXPECT_TRUE(e.segments.empty());
}

TEST_F(Recording, SeekAndLifetime)
{
    const std::string base = docs / "base.wav";
    writeBase(base, 4000);
    std::string overlay;
    {
        DiskAudio d(kFormat);
        d.name = base;
        d.seek(0, 2);
        EXPECT_EQ(d.pos, 4000);
        d.seek(-10, 2);
        EXPECT_EQ(d.pos, 4000 - 10 * kChannels);
        d.seek(5, 1);
        EXPECT_EQ(d.pos, 4000 - 5 * kChannels);
        recordRange(d, {3900, 4600});
        d.eof = true;
        d.seek(0, 2);
        EXPECT_FALSE(d.eof);
        EXPECT_EQ(d.pos, 4600);
        d.seek(7, 0);
        EXPECT_EQ(d.pos, 7 * kChannels);
        d.eof = true;
        d.seek(3, 9); // any other whence only clears eof
        EXPECT_FALSE(d.eof);
        EXPECT_EQ(d.pos, 7 * kChannels);
        overlay = d.tmpName;
        EXPECT_EQ(::access(overlay.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(overlay.c_str(), F_OK), 0); // an unsaved recording goes with its owner
    EXPECT_EQ(readFile(base), oracle(4000, {}));

    DiskAudio m(kFormat);
    m.name = docs / "gone.wav";
    EXPECT_EQ(thrown([&] { m.seek(0, 2); }), "No such file");
    DiskAudio n(kFormat);
    EXPECT_EQ(thrown([&] { n.save(""); }), "No filename");
    EXPECT_EQ(thrown([&] { n.save(docs / "x.wav"); }), "No such tmp file");
}

// ---- the recording's metadata --------------------------------------------------

namespace
{
// Words 0..4 as the microphone sends them: product 2, 21.5 degC, acc -0.5, 1.0, 0.25.
const uint16_t kWords[5] = {2, 0x1580, 0xFF80, 0x0100, 0x0040};

// 84-channel frames whose samples carry the word bits at `bits` resolution:
// channel j holds the integer 2 * (j % 30 + 1) + bit (exact at every width).
std::vector<float> embeddedFrames(int frames, int bits)
{
    std::vector<float> x;
    const double c = std::ldexp(1.0, bits - 1);
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < 84; ++j)
        {
            const int bit = j < 80 ? (kWords[j / 16] >> (j % 16)) & 1 : 0;
            x.push_back(float((2 * (j % 30 + 1) + bit) / c));
        }
    return x;
}
} // namespace

TEST_F(Recording, MetadataIsDecodedAtTheFileResolution)
{
    const struct
    {
        int format, code, bits;
    } cases[] = {{0, 1, 8},  {0, 2, 16}, {0, 3, 24}, {0, 4, 32},
                 {0, 5, 32}, {0, 6, 64}, {3, 3, 24}, {1, 3, 24}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("format " + std::to_string(c.format) + " code " + std::to_string(c.code));
        const std::string path = docs / "mic.snd";
        sfile_info info{c.format, c.code, 84, 96000.0f};
        sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const auto x = embeddedFrames(3, c.bits);
        ASSERT_EQ(swrite(x.data(), int64_t(x.size()), f), int64_t(x.size()));
        ASSERT_EQ(sclose(f), 0);

        tervik::MetaDiskAudio d(sfile_info{0, 3, 84, 48000.0f});
        EXPECT_EQ(d.bits, 24);
        EXPECT_EQ(d.writeBits, 24);
        EXPECT_FLOAT_EQ(d.gain * d.writeScale, 1.0f);
        d.name = path;
        d.seek(0, 2);
        d.temperature = 99.0f;
        d.init();
        EXPECT_EQ(d.bits, c.bits);
        EXPECT_EQ(d.writeBits, c.bits);
        EXPECT_EQ(d.channels, 84);
        EXPECT_EQ(d.product.load(), 2);
        EXPECT_EQ(d.temperature.load(), 21.5f);
        EXPECT_EQ(d.acc[0].load(), -0.5f);
        EXPECT_EQ(d.acc[1].load(), 1.0f);
        EXPECT_EQ(d.acc[2].load(), 0.25f);
        EXPECT_EQ(d.pos, 0);
        EXPECT_FALSE(d.eof);
    }
}

TEST_F(Recording, MetadataNeedsAnArrayRecordingWithAFrame)
{
    const std::string two = docs / "two.wav", empty = docs / "empty.wav";
    writeBase(two, 100);
    sfile_info info{0, 3, 84, 96000.0f};
    ASSERT_EQ(sclose(sopen(empty.c_str(), SFILE_WRITE, &info)), 0);
    for (const auto& path : {two, empty})
    {
        tervik::MetaDiskAudio d(info);
        d.name = path;
        d.seek(0, 2);
        EXPECT_EQ(thrown([&] { d.init(); }), "Unrecognized device");
    }
    // An adopted overlay is prepared the same way.
    {
        tervik::MetaDiskAudio d(info);
        const auto x = embeddedFrames(2, 24);
        ASSERT_EQ(d.record(x.data(), int64_t(x.size())), int64_t(x.size()));
        const std::string leftover = tmp / (std::string(DiskAudio::tmpPrefix) + "meta");
        spit(leftover, slurp(d.tmpName));
        tervik::MetaDiskAudio e(sfile_info{0, 2, 2, 1000.0f});
        e.adoptTmp(leftover);
        e.init();
        EXPECT_EQ(e.temperature.load(), 21.5f);
        EXPECT_EQ(e.product.load(), 2);
    }
}

// ---- full disks and crashes ---------------------------------------------------

namespace
{
// The raw-array format. Every sample tells its frame and channel, exactly at
// 24 bits, so a frame stored with rotated channels cannot pass for a right one.
const sfile_info kArray{0, 3, 84, 96000.0f};

float arraySample(int64_t i)
{
    return float(i % 7000001 - 3500000) / 8388608.0f;
}

std::vector<float> arraySamples(int64_t a, int64_t b)
{
    std::vector<float> x;
    x.reserve(size_t(b - a));
    for (int64_t i = a; i < b; ++i)
        x.push_back(arraySample(i));
    return x;
}

// Records whole blocks of `frames` frames at pos until the disk refuses, then
// checks that the recording ends on the last whole frame and reads back
// exactly; then frees space, records on and checks everything again,
// including what start-up recovery would adopt. The first difference, or "".
std::string diskFullScenario(const std::function<void()>& freeSpace, int frames)
{
    std::ostringstream why;
    const int64_t ch = kArray.channels, block = int64_t(frames) * ch;
    DiskAudio d(kArray);
    std::string error;
    // Blocks are whole frames, as the recorder makes them, for the frame at pos.
    auto blockAt = [&](int64_t pos) { return arraySamples(pos / ch * ch, pos / ch * ch + block); };
    for (bool full = false; !full;)
    {
        const auto x = blockAt(d.pos);
        int64_t n = 0;
        error = thrown([&] { n = d.record(x.data(), block); });
        full = !error.empty() || n < block;
    }
    if (error != "Disk full") why << "recording ended with \"" << error << "\", not \"Disk full\"; ";
    const int64_t stopped = d.pos;
    if (stopped % ch) why << "position " << stopped << " inside a frame; ";
    if (stopped <= 0) why << "nothing recorded; ";
    if (d.segments != std::map<int64_t, int64_t>{{0, stopped}})
        why << "segments do not end at the position; ";
    struct stat st;
    if (::stat(d.tmpName.c_str(), &st) != 0 || st.st_size != 94 + stopped * 3)
        why << "overlay of " << st.st_size << " bytes, not " << 94 + stopped * 3 << "; ";
    // Still full: refused again, and nothing moves.
    const auto more = blockAt(stopped);
    if (thrown([&] { d.record(more.data(), block); }) != "Disk full")
        why << "a second write was not refused; ";
    if (d.pos != stopped) why << "a refused write moved the position; ";
    if (readAllFrom(d, stopped / ch + 10) != arraySamples(0, stopped))
        why << "the recording does not read back; ";
    d.pos = stopped;

    freeSpace();
    for (int i = 0; i < 3; ++i)
    {
        const auto x = blockAt(d.pos);
        const std::string e = thrown([&] { d.record(x.data(), block); });
        if (!e.empty()) return why.str() + "recording after space came back: " + e;
    }
    const int64_t end = d.pos;
    if (end != stopped + 3 * block)
        why << "position " << end << " after recording on, not " << stopped + 3 * block << "; ";
    if (readAllFrom(d, end / ch + 10) != arraySamples(0, end / ch * ch))
        why << "frames after the full disk differ; ";
    // Recovery takes the overlay only once its recording has let go of it (as
    // a crash lets go): while it records, the overlay's lock refuses it.
    DiskAudio adopted(kFormat);
    const std::string overlay = d.tmpName;
    if (thrown([&] { adopted.adoptTmp(overlay); }) != DiskAudio::kInUse)
        why << "a live overlay was adopted; ";
    d.releaseTmp();
    adopted.adoptTmp(overlay);
    if (readAllFrom(adopted, end / ch + 10) != arraySamples(0, end)) why << "the adopted overlay differs; ";
    return why.str();
}
} // namespace

// A disk that fills during a recording: it stops at the last whole frame with
// "Disk full", stays readable, and records correct frames once space is back.
TEST_F(Recording, DiskFullStopsOnAWholeFrame)
{
    // The overlay may grow to 94 bytes of header and 1000.5 frames, the last
    // frame cut inside a sample; blocks of 333 frames do not divide that.
    FileSizeLimit limit(94 + 1000 * 252 + 127);
    EXPECT_EQ(diskFullScenario([&] { limit.lift(); }, 333), "");
}

// The same on a real small file system (tmpfs) that a second file fills, when
// this process may mount one in a mount namespace of its own.
TEST_F(Recording, DiskFullOnASmallFileSystem)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(report[0]);
        auto say = [&](const std::string& text)
        {
            if (::write(report[1], text.data(), text.size()) < 0) ::_exit(2);
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tmp.path.c_str(), "tmpfs", 0, "size=2m") != 0)
            say("skip: " + std::string(std::strerror(errno)));
        // Fill the file system, then give back 25 pages: about four blocks.
        const std::string filler = tmp / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> page(4096, 'x');
        while (::write(fd, page.data(), page.size()) > 0)
        {
        }
        struct stat st;
        ::fstat(fd, &st);
        if (::ftruncate(fd, st.st_size - 25 * 4096) != 0) say("cannot free space");
        ::close(fd);
        say(diskFullScenario([&] { ::unlink(filler.c_str()); }, 100));
    }
    ::close(report[1]);
    std::string result;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        result.append(buf, size_t(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << result.substr(6);
    EXPECT_EQ(result, "");
}

namespace
{
struct Declared
{
    int64_t frames = -1;
    std::vector<float> samples;
};

Declared readWithSndfile(const std::string& path)
{
    Declared r;
    SF_INFO si{};
    SNDFILE* s = sf_open(path.c_str(), SFM_READ, &si);
    if (!s) return r;
    r.frames = si.frames;
    r.samples.resize(size_t(si.frames * si.channels));
    r.samples.resize(size_t(sf_read_float(s, r.samples.data(), sf_count_t(r.samples.size()))));
    sf_close(s);
    return r;
}

int64_t soxFrames(const std::string& path)
{
    FILE* p = ::popen(("sox --i -s " + path + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    long long n = -1;
    if (std::fscanf(p, "%lld", &n) != 1) n = -1;
    ::pclose(p);
    return n;
}
} // namespace

// A recording whose program is killed mid-way opens in other programs
// (libsndfile, sox) with all but at most its last second, not as an empty
// file: the overlay's header follows the recording while it runs.
TEST_F(Recording, KilledRecordingOpensInOtherPrograms)
{
    const bool sox = haveCommand("sox");
    const struct
    {
        const char* what;
        sfile_info format;
    } cases[] = {{"WAVE", {0, 3, 84, 48000.0f}}, {"AIFF", {1, 3, 84, 48000.0f}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int ch = c.format.channels, rate = int(c.format.rate);
        const int64_t blockFrames = rate / 30;
        int names[2];
        ASSERT_EQ(::pipe(names), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // Records blocks a little faster than real time until killed (or,
            // should the test be gone, for at most a minute).
            ::alarm(60);
            ::close(names[0]);
            DiskAudio d(c.format);
            for (int64_t b = 0;; ++b)
            {
                const auto x = arraySamples(d.pos, d.pos + blockFrames * ch);
                try
                {
                    d.record(x.data(), int64_t(x.size()));
                }
                catch (...)
                {
                    ::_exit(1);
                }
                if (b == 0 && ::write(names[1], d.tmpName.c_str(), d.tmpName.size()) < 0) ::_exit(1);
                if (b == 0) ::close(names[1]);
                ::usleep(3000);
            }
        }
        ::close(names[1]);
        std::string overlay;
        char buf[512];
        for (ssize_t n; (n = ::read(names[0], buf, sizeof buf)) > 0;)
            overlay.append(buf, size_t(n));
        ::close(names[0]);
        ASSERT_FALSE(overlay.empty());
        const int64_t dataOffset = c.format.format == 1 ? 54 : 94, frameBytes = int64_t(ch) * 3;
        // Kill it somewhere after 2.3 s of audio, a moment it does not choose.
        struct stat st
        {
        };
        while (::stat(overlay.c_str(), &st) == 0 && st.st_size < dataOffset + frameBytes * rate * 23 / 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder stopped by itself";

        ASSERT_EQ(::stat(overlay.c_str(), &st), 0);
        const int64_t frames = (st.st_size - dataOffset) / frameBytes; // whole frames on disk
        const Declared s = readWithSndfile(overlay);
        EXPECT_GE(s.frames, frames - rate) << "of " << frames << " frames";
        EXPECT_LE(s.frames, frames);
        ASSERT_EQ(s.samples.size(), size_t(std::max<int64_t>(s.frames, 0) * ch));
        EXPECT_EQ(s.samples, arraySamples(0, int64_t(s.samples.size())));
        if (sox)
        {
            EXPECT_EQ(soxFrames(overlay), s.frames);
        }
        std::printf("figures: %s killed after %lld frames, other programs read %lld (%.3f s short)\n", c.what,
                    static_cast<long long>(frames), static_cast<long long>(s.frames),
                    double(frames - s.frames) / rate);
        // Our own reader recovers every whole frame.
        DiskAudio adopted(kFormat);
        adopted.adoptTmp(overlay);
        adopted.seek(0, 2);
        EXPECT_EQ(adopted.pos / ch, frames);
        ::unlink(overlay.c_str());
    }
}
} // namespace diskaudio_tests
