// The export loop without a window: recordings written by the recorder's own
// embedding rule, exported at the rates of the table and compared with an
// offline render of the same recording by the engine (other block length, the
// whole file at once) and, where the rates differ, with a windowed-sinc
// interpolation of that render in double precision; the files read back with
// libsndfile and sox; gain and level text; a cancel in the middle of a batch
// (also under ThreadSanitizer); the checks before a batch; the faults of a
// missing folder, a refused document, a full disk and an exception on the
// worker.
#include "export/exporter.h"
#include "export_fixture.h"
#include "helpers.h"

#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using exporttest::Recording;
using exporttest::writeRecording;

struct TempFolder
{
    TempFolder()
    {
        std::string t = (fs::temp_directory_path() / "tervik-export-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    // Every entry of the folder, hidden ones included.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

// The application's description as far as an export reads it: the monitor
// output in slot 0 with `beamformer`, and the view and record slots it drops.
std::unique_ptr<tervik::InputState> description(const std::string& beamformer)
{
    auto s = std::make_unique<tervik::InputState>();
    s->makeOutput(0)->setBeamformer(beamformer);
    s->makeOutput(1)->setBeamformer("Ambisonics 1st order");
    s->makeOutput(2)->setBeamformer("Raw array input");
    return s;
}

// The same recording rendered offline by the engine: 0.02 s blocks, the whole
// file in one ring, output rows at rate x U. Returns rows x channels.
std::vector<float> offlineRender(const std::string& path, const std::string& beamformer, int U, int* channels)
{
    Recording rec(path);
    tervik::InputState s;
    auto out0 = s.makeOutput(0);
    out0->setBeamformer(beamformer);
    out0->oversample = U;
    const float rate = rec.file.info.rate;
    const std::int64_t total = rec.frames + 4096;
    out0->bufferSize = total * U;
    s.recording = &rec.file;
    s.anyDev = false;
    s.procInterval = 0.02;
    s.nIntervalBuffer = 4;
    s.fileBufferSeconds = static_cast<float>(total) / rate;
    auto input = s.update(nullptr);
    auto* file = dynamic_cast<tervik::FileInput*>(input.get());
    if (file == nullptr) return {};
    file->ring.storeWriteCount(0);
    file->reader.storeReadPosition(0);
    file->readFromFile(0);
    auto& out = *file->outputs.at(0);
    const int B = file->filterIn->conv->B;
    for (std::int64_t done = 0; done < rec.frames; done += B)
    {
        file->proc(static_cast<unsigned long>(B), tervik::ParallelPool::single);
        out.proc(tervik::ParallelPool::single);
    }
    *channels = out.filter->beams;
    const std::int64_t rows = out.ring.loadWriteCount();
    std::vector<float> all(static_cast<std::size_t>(rows) * static_cast<std::size_t>(*channels));
    tervik::CyclicalBufferReader<float> reader(&out.ring, 0);
    reader.extractZero(static_cast<int>(rows), all.data());
    return all;
}

// The render at fractional row x of channel c: a Blackman-windowed sinc of 64
// taps in double (the rendered signal holds nothing above 3 kHz).
double interpolate(const std::vector<float>& rows, int C, double x, int c)
{
    const std::int64_t count = static_cast<std::int64_t>(rows.size()) / C;
    const auto centre = static_cast<std::int64_t>(std::floor(x));
    double sum = 0;
    for (std::int64_t k = centre - 31; k <= centre + 32; ++k)
    {
        if (k < 0 || k >= count) continue;
        const double d = x - static_cast<double>(k);
        const double sinc = d == 0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
        const double r = d / 32.5;
        const double w = std::fabs(r) < 1 ? 0.42 + 0.5 * std::cos(std::numbers::pi * r) +
                                                0.08 * std::cos(2 * std::numbers::pi * r)
                                          : 0.0;
        sum += rows[static_cast<std::size_t>(k * C + c)] * sinc * w;
    }
    return sum;
}

struct Sound
{
    int channels = 0;
    double rate = 0;
    std::int64_t frames = 0;
    int format = 0;
    std::vector<float> samples; // frames x channels
};

// A file as libsndfile reads it.
Sound readWithLibsndfile(const std::string& path)
{
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return s;
    s.channels = info.channels;
    s.rate = info.samplerate;
    s.frames = info.frames;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// What sox says of a file: "channels rate samples encoding bits".
std::string soxInfo(const std::string& path)
{
    const std::string command = "soxi -c \"" + path + "\" && soxi -r \"" + path + "\" && soxi -s \"" + path +
                                "\" && soxi -e \"" + path + "\" && soxi -b \"" + path + "\"";
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {};
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr)
    {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        text += (text.empty() ? "" : " ") + l;
    }
    pclose(p);
    return text;
}

ExportJob jobFor(Recording& r, const std::string& target, float gain = 1.0f)
{
    ExportJob j;
    j.recording = &r.file;
    j.recordingMutex = &r.mutex;
    j.gain = gain;
    j.seconds = r.seconds();
    j.target = target;
    return j;
}

// Ratio of the difference's energy to the reference's, dB, over [from, to)
// frames of every channel.
double errorDb(const std::vector<double>& difference, const std::vector<double>& reference)
{
    double e = 0, r = 0;
    for (std::size_t i = 0; i < difference.size(); ++i)
    {
        e += difference[i] * difference[i];
        r += reference[i] * reference[i];
    }
    return 10 * std::log10(e / r);
}

struct RateCase
{
    float fileRate, exportRate;
    int U;          // oversampling the export must choose
    bool chunkCopy; // written from the output ring without resampling
};

class ExportRates : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(ExportRates, EqualsTheOfflineRenderAndReadsBack)
{
    const RateCase rc = GetParam();
    const std::string beamformer = "Ambisonics 1st order";
    TempFolder folder;
    const std::string source = folder / "take.wav";
    writeRecording(source, rc.fileRate, 1.5);
    Recording rec(source);
    auto state = description(beamformer);
    ExportProgress progress;
    const std::string target = folder / "take-export.wav";
    const auto results = exportRecordings(*state, {jobFor(rec, target)}, rc.exportRate, progress);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].outcome, ExportResult::Outcome::written) << results[0].text;
    EXPECT_EQ(progress.progress.load(), 1.0);
    // The document's own position is where it was.
    EXPECT_EQ(rec.file.pos, 0);

    const Sound s = readWithLibsndfile(target);
    ASSERT_EQ(s.channels, 4);
    EXPECT_EQ(s.rate, rc.exportRate);
    EXPECT_EQ(s.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(s.frames, results[0].frames);
    // Duration x export rate, within one block of 0.01 s.
    const double expected = rec.seconds() * rc.exportRate;
    EXPECT_NEAR(static_cast<double>(s.frames), expected, std::ceil(0.01 * rc.exportRate) + 8);
    EXPECT_EQ(soxInfo(target), "4 " + std::to_string(static_cast<int>(rc.exportRate)) + " " +
                                   std::to_string(s.frames) + " Floating Point PCM 32");

    int C = 0;
    const std::vector<float> render = offlineRender(source, beamformer, rc.U, &C);
    ASSERT_EQ(C, 4);
    const double step = static_cast<double>(rc.fileRate * rc.U / rc.exportRate);
    // After the first 0.25 s (the output cascades settle from their start at
    // different block lengths) up to the last 0.05 s.
    const auto from = static_cast<std::int64_t>(0.25 * rc.exportRate);
    const auto to = s.frames - static_cast<std::int64_t>(0.05 * rc.exportRate);
    std::vector<double> difference, reference;
    for (std::int64_t j = from; j < to; ++j)
        for (int c = 0; c < C; ++c)
        {
            // The six-tap interpolator reads row k at position k + 0.5.
            const double r = rc.chunkCopy ? render[static_cast<std::size_t>(j * C + c)]
                                          : interpolate(render, C, static_cast<double>(j) * step - 0.5, c);
            reference.push_back(r);
            difference.push_back(s.samples[static_cast<std::size_t>(j * C + c)] - r);
        }
    const double e = errorDb(difference, reference);
    EXPECT_LT(e, -60.0) << "error " << e << " dB";
    RecordProperty("error_dB", std::to_string(e));
    std::printf("%g Hz -> %g Hz: error %.1f dB\n", double(rc.fileRate), double(rc.exportRate), e);
}

INSTANTIATE_TEST_SUITE_P(Table, ExportRates,
                         ::testing::Values(RateCase{48000.0f, 48000.0f, 1, true},
                                           RateCase{48000.0f, 44100.0f, 2, false},
                                           RateCase{96000.0f, 48000.0f, 1, false},
                                           RateCase{44100.0f, 48000.0f, 2, false}),
                         [](const auto& info)
                         {
                             return std::to_string(static_cast<int>(info.param.fileRate)) + "_to_" +
                                    std::to_string(static_cast<int>(info.param.exportRate));
                         });

// Ultrasound in a 96 kHz recording does not fold into an export below 96 kHz:
// a 1 kHz tone and tones from 25 to 47 kHz of the same level on every capsule
// (dithered at the file's last bit, so that rounding leaves no spurs), exported
// at 48 and 44.1 kHz through "Ambisonics 1st order": every channel's folded
// tones at least 90 dB below the loudest channel's 1 kHz tone. At 96 kHz the
// export holds none of them either: the kernels end above the filter sets' band.
TEST(Export, UltrasoundDoesNotFoldIntoTheExport)
{
    TempFolder folder;
    const std::string source = folder / "take.wav";
    const double hz[] = {1000, 25300, 29900, 34700, 40100, 46900};
    {
        const float rate = 96000.0f;
        sfile_info format{0, 3, 84, rate};
        sfile* f = sopen(source.c_str(), SFILE_WRITE, &format);
        ASSERT_NE(f, nullptr);
        tervik::MetadataWords words{2, tervik::toFixed88(20.0f), tervik::toFixed88(0.0f),
                                    tervik::toFixed88(0.0f), tervik::toFixed88(1.0f)};
        std::mt19937 random(3);
        const double step = 63.245552062988281 / 8388608.0; // the last bit of a file's sample
        std::uniform_real_distribution<double> dither(-0.5 * step, 0.5 * step);
        const int frames = static_cast<int>(1.2 * rate);
        std::vector<float> block(4096 * 84);
        for (int done = 0; done < frames;)
        {
            const int n = std::min(4096, frames - done);
            for (int i = 0; i < n; ++i)
            {
                double x = 0;
                for (double f0 : hz)
                    x += 2.0 * std::sin(2 * std::numbers::pi * std::fmod(f0 * (done + i) / rate, 1.0));
                for (int c = 0; c < 84; ++c)
                    block[static_cast<std::size_t>(i) * 84 + c] =
                        static_cast<float>(x + dither(random) + dither(random));
            }
            tervik::embedMetadata(block.data(), n, 84, words, 24, tervik::kMetadataWriteScale);
            ASSERT_EQ(swrite(block.data(), int64_t(n) * 84, f), int64_t(n) * 84);
            done += n;
        }
        ASSERT_EQ(sclose(f), 0);
    }
    for (float exportRate : {48000.0f, 44100.0f, 96000.0f})
    {
        SCOPED_TRACE(exportRate);
        Recording rec(source);
        auto state = description("Ambisonics 1st order");
        ExportProgress progress;
        const std::string target = folder / "take-export.wav";
        const auto results = exportRecordings(*state, {jobFor(rec, target)}, exportRate, progress);
        ASSERT_EQ(results[0].outcome, ExportResult::Outcome::written) << results[0].text;
        const Sound s = readWithLibsndfile(target);
        ASSERT_EQ(s.channels, 4);
        // The last half second, Blackman-Harris window, by a direct DFT.
        const std::int64_t n = static_cast<std::int64_t>(0.5 * exportRate), first = s.frames - n - 100;
        ASSERT_GT(first, 0);
        auto amplitude = [&](int c, double f0)
        {
            std::complex<double> acc = 0;
            double wsum = 0;
            for (std::int64_t j = 0; j < n; ++j)
            {
                const double a = 2 * std::numbers::pi * double(j) / double(n);
                const double w = helpers::blackmanHarris(a);
                acc += w * double(s.samples[static_cast<std::size_t>((first + j) * 4 + c)]) *
                       std::polar(1.0, -2 * std::numbers::pi * f0 * double(j) / exportRate);
                wsum += w;
            }
            return 2 * std::abs(acc) / wsum;
        };
        double ref = 0;
        for (int c = 0; c < 4; ++c)
            ref = std::max(ref, amplitude(c, 1000));
        ASSERT_GT(ref, 0.1);
        std::printf("[ figures  ] export at %.0f Hz:", double(exportRate));
        for (std::size_t k = 1; k < std::size(hz); ++k)
        {
            const double r = std::fmod(hz[k], double(exportRate));
            const double lands = r > exportRate / 2 ? exportRate - r : r;
            double worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, amplitude(c, lands));
            const double dB = 20 * std::log10(std::max(worst, 1e-30) / ref);
            std::printf(" %.0f", dB);
            EXPECT_LT(dB, -90.0) << hz[k] << " Hz, landing at " << lands << " Hz";
        }
        std::printf(" dB re 1 kHz\n");
    }
}

// Parses the number of "Max level: %+.0f dBFS".
double levelOfText(const std::string& text)
{
    return std::stod(text.substr(std::string("Max level: ").size()));
}

TEST(Export, GainAndLevelText)
{
    TempFolder folder;
    const std::string source = folder / "take.wav";
    writeRecording(source, 48000.0f, 0.5);
    Recording rec(source);
    for (const float gain : {0.0f, 0.5f, 100.0f})
    {
        auto state = description("Surround 5.1");
        ExportProgress progress;
        const std::string target = folder / "out.wav";
        const auto r = exportRecordings(*state, {jobFor(rec, target, gain)}, 48000.0f, progress);
        ASSERT_EQ(r[0].outcome, ExportResult::Outcome::written) << r[0].text;
        const Sound s = readWithLibsndfile(target);
        ASSERT_EQ(s.channels, 6);
        float peak = 0;
        for (const float x : s.samples)
            peak = std::max(peak, std::fabs(x));
        const std::string text = exportLevelText(progress.maxLevel.load());
        if (gain == 0.0f)
        {
            EXPECT_EQ(peak, 0.0f);
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_GT(peak, 0.0f);
        EXPECT_EQ(progress.maxLevel.load(), peak) << "gain " << gain;
        EXPECT_NEAR(levelOfText(text), 20 * std::log10(peak), 0.5) << text;
        // Written as float without clipping: gain 100 goes above full scale.
        if (gain == 100.0f)
        {
            EXPECT_GT(peak, 1.0f);
            EXPECT_EQ(text.substr(0, 12), "Max level: +");
        }
    }
}

TEST(Export, LevelText)
{
    EXPECT_EQ(exportLevelText(0.0f), "");
    EXPECT_EQ(exportLevelText(1.0f), "Max level: +0 dBFS");
    EXPECT_EQ(exportLevelText(0.5f), "Max level: -6 dBFS");
    EXPECT_EQ(exportLevelText(2.0f), "Max level: +6 dBFS");
}

// A pre-existing file: what a failed or cancelled export must leave unchanged.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The worker is held after a block of the second document until the message
// thread has cancelled; then the run is joined.
TEST(ExportConcurrency, CancelDuringSecondOfThree)
{
    TempFolder folder;
    std::vector<std::unique_ptr<Recording>> recs;
    for (int i = 0; i < 3; ++i)
    {
        writeRecording(folder / ("take" + std::to_string(i) + ".wav"), 48000.0f, 0.5);
        recs.push_back(std::make_unique<Recording>(folder / ("take" + std::to_string(i) + ".wav")));
    }
    fs::create_directory(folder / "out");
    const std::string out = folder / "out";
    // The user agreed to overwrite the second and third targets.
    writeText(out + "/b.wav", "earlier b");
    writeText(out + "/c.wav", "earlier c");
    std::vector<ExportJob> jobs{jobFor(*recs[0], out + "/a.wav"), jobFor(*recs[1], out + "/b.wav"),
                                jobFor(*recs[2], out + "/c.wav")};

    std::mutex m;
    std::condition_variable cv;
    bool reached = false, cancelled = false;
    auto state = description("Surround 5.1");
    {
        ExportRun run(*state, jobs, 48000.0f,
                      [&](int job, std::int64_t frames)
                      {
                          if (job != 1 || frames < 4800) return;
                          std::unique_lock lock(m);
                          reached = true;
                          cv.notify_all();
                          cv.wait(lock, [&] { return cancelled; });
                      });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return reached; });
            EXPECT_EQ(run.current(), 1);
            EXPECT_FALSE(run.finished());
            EXPECT_GT(run.progress(), 0.3);
            EXPECT_LT(run.progress(), 0.67);
            run.cancel();
            cancelled = true;
            cv.notify_all();
        }
        run.join();
        ASSERT_TRUE(run.finished());
        const auto& r = run.results();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].outcome, ExportResult::Outcome::written);
        EXPECT_EQ(r[1].outcome, ExportResult::Outcome::cancelled);
        EXPECT_EQ(r[2].outcome, ExportResult::Outcome::notStarted);
    }
    const Sound a = readWithLibsndfile(out + "/a.wav");
    EXPECT_EQ(a.channels, 6);
    EXPECT_NEAR(static_cast<double>(a.frames), 0.5 * 48000, 480);
    EXPECT_EQ(readText(out + "/b.wav"), "earlier b");
    EXPECT_EQ(readText(out + "/c.wav"), "earlier c");
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    // The documents are where they were.
    for (auto& r : recs)
        EXPECT_EQ(r->file.pos, 0);
}

// Destroying a run that is still working cancels and joins it: the worker,
// held after its third block, goes on once the destructor has cancelled.
TEST(ExportConcurrency, DestroyedWhileRunning)
{
    TempFolder folder;
    writeRecording(folder / "take.wav", 96000.0f, 1.0);
    Recording rec(folder / "take.wav");
    auto state = description("Ambisonics 3rd order");
    std::atomic<int> blocks{0};
    std::atomic<ExportRun*> running{nullptr};
    {
        ExportRun run(*state, {jobFor(rec, folder / "x.wav")}, 48000.0f,
                      [&](int, std::int64_t)
                      {
                          if (++blocks != 3) return;
                          ExportRun* r = nullptr;
                          while ((r = running.load()) == nullptr || !r->cancelled())
                              std::this_thread::yield();
                      });
        running = &run;
        while (blocks.load() < 3)
            std::this_thread::yield();
    }
    EXPECT_GE(blocks.load(), 3);
    EXPECT_FALSE(fs::exists(folder / "x.wav"));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"take.wav"});
}

// Whatever the render or the disk throws on the worker ends that document
// only: it fails with the reason, its partial file is gone, the file the user
// agreed to overwrite is as it was, the next document is written, and the
// program goes on (an exception leaving the thread would end it).
TEST(ExportConcurrency, AnExceptionOnTheWorkerStopsThatDocumentOnly)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        const char* text;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("the render failed"); }, "the render failed"},
        {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"the sound-file layer's text", [] { throw std::string("Read error"); }, "Read error"},
        {"anything else", [] { throw 7; }, "unknown error"},
    };
    TempFolder folder;
    writeRecording(folder / "take.wav", 48000.0f, 0.3);
    Recording rec(folder / "take.wav");
    fs::create_directory(folder / "out");
    const std::string out = folder / "out";
    auto state = description("Surround 5.1");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeText(out + "/a.wav", "earlier a");
        fs::remove(out + "/b.wav");
        // Thrown from the third block of the first document, after its first
        // frames are in the partial file's batch.
        ExportRun run(*state, {jobFor(rec, out + "/a.wav"), jobFor(rec, out + "/b.wav")}, 48000.0f,
                      [&c, blocks = 0](int job, std::int64_t) mutable
                      {
                          if (job == 0 && ++blocks == 3) c.raise();
                      });
        run.join();
        ASSERT_TRUE(run.finished());
        const auto& r = run.results();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].outcome, ExportResult::Outcome::failed);
        EXPECT_EQ(r[0].text, std::string("Export stopped: ") + c.text);
        EXPECT_EQ(r[1].outcome, ExportResult::Outcome::written);
        EXPECT_EQ(readText(out + "/a.wav"), "earlier a");
        EXPECT_EQ(readWithLibsndfile(out + "/b.wav").channels, 6);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav"})) << "no partial file left";
        EXPECT_EQ(rec.file.pos, 0) << "the document's position is put back";
    }
}

// A target that cannot be created and a refused document fail with their
// texts; the documents after them are still written, and nothing is written
// through a handle that did not open.
TEST(Export, FailedTargetsAreReportedAndTheOthersWritten)
{
    TempFolder folder;
    writeRecording(folder / "take.wav", 48000.0f, 0.3);
    Recording rec(folder / "take.wav");
    auto state = description("Ambisonics 1st order");
    ExportJob refused = jobFor(rec, folder / ".wav");
    refused.refusal = "This file has no name";
    ExportProgress progress;
    const auto r = exportRecordings(
        *state, {jobFor(rec, folder / "missing/take.wav"), refused, jobFor(rec, folder / "take-out.wav")},
        48000.0f, progress);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].outcome, ExportResult::Outcome::failed);
    EXPECT_EQ(r[0].text, "Unable to create " + (folder / "missing/take.wav") + ": No such file or directory");
    EXPECT_EQ(r[1].outcome, ExportResult::Outcome::failed);
    EXPECT_EQ(r[1].text, "This file has no name");
    EXPECT_EQ(r[2].outcome, ExportResult::Outcome::written);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"take-out.wav", "take.wav"}));
}

// The disk fills up (the file-size limit stands in for it): "Write error", the
// partial file removed, the file that was there before unchanged.
TEST(Export, ShortWriteIsAWriteError)
{
    TempFolder folder;
    writeRecording(folder / "take.wav", 48000.0f, 1.0);
    Recording rec(folder / "take.wav");
    writeText(folder / "out.wav", "earlier");
    auto state = description("Surround 5.1");
    ExportProgress progress;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before;
    limit.rlim_cur = 256 * 1024; // about 0.2 s of six float channels
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto r = exportRecordings(*state, {jobFor(rec, folder / "out.wav")}, 48000.0f, progress);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, ExportResult::Outcome::failed);
    EXPECT_EQ(r[0].text, "Write error");
    EXPECT_EQ(readText(folder / "out.wav"), "earlier");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"out.wav", "take.wav"}));
}

TEST(Export, NoRateRefusesEveryDocument)
{
    TempFolder folder;
    writeRecording(folder / "take.wav", 48000.0f, 0.1);
    Recording rec(folder / "take.wav");
    auto state = description("Ambisonics 1st order");
    ExportProgress progress;
    const auto r = exportRecordings(*state, {jobFor(rec, folder / "x.wav")}, 0.0f, progress);
    EXPECT_EQ(r[0].outcome, ExportResult::Outcome::failed);
    EXPECT_FALSE(fs::exists(folder / "x.wav"));
}

TEST(Export, TargetChecks)
{
    TempFolder folder;
    writeText(folder / "rec.wav", "a recording");
    writeText(folder / "overlay", "an overlay");
    fs::create_hard_link(folder / "rec.wav", folder / "link.wav");
    writeText(folder / "other.wav", "an earlier export");
    const std::vector<std::string> open{folder / "rec.wav", folder / "overlay", ""};
    struct Case
    {
        std::vector<std::string> targets;
        std::string message; // empty: accepted
    };
    const Case cases[] = {
        {{folder / "a.wav", folder / "b.wav", folder / "other.wav"}, ""},
        {{folder / "a.wav", folder / "a.wav"},
         "These documents would be exported to the same file:\na.wav\nPlease rename one of them before "
         "exporting."},
        // Two paths of one existing file.
        {{folder / "other.wav", folder / "./other.wav"},
         "These documents would be exported to the same file:\nother.wav\nPlease rename one of them before "
         "exporting."},
        {{folder / "a.wav", folder / "rec.wav"},
         "Cannot export to rec.wav: it is the recording of an open document. Please choose another file or "
         "folder."},
        // Another name of the same file.
        {{folder / "link.wav"},
         "Cannot export to link.wav: it is the recording of an open document. Please choose another file or "
         "folder."},
        {{folder / "overlay"},
         "Cannot export to overlay: it is the recording of an open document. Please choose another file or "
         "folder."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkExportTargets(c.targets, open), c.message) << c.targets.back();
}

// The name Export... proposes: beside the recording, never the recording, never
// a file (or a link, even a dangling one) that is already there, and always
// accepted by the checks above.
TEST(Export, ProposedNameIsNeitherTheRecordingNorAnExistingFile)
{
    TempFolder folder;
    for (const char* name : {"take-01.wav", "take-02 Surround 22.2.wav", "take-02 Surround 22.2 2.wav",
                             "take-04 Cardioid.wav", "x.WAV"})
        std::ofstream(folder / name) << "RIFF";
    ASSERT_EQ(symlink((folder / "nowhere").c_str(), (folder / "take-03 Raw array input.wav").c_str()), 0);
    struct Case
    {
        std::string recording, output, proposal; // file names in the folder
    };
    const Case cases[] = {
        {"take-01.wav", "Cardioid", "take-01 Cardioid.wav"},
        {"take-02.wav", "Surround 22.2", "take-02 Surround 22.2 3.wav"},
        {"take-03.wav", "Raw array input", "take-03 Raw array input 2.wav"},
        // A recording named like an earlier export of itself.
        {"take-04 Cardioid.wav", "Cardioid", "take-04 Cardioid Cardioid.wav"},
        {"take.v2.wav", "ORTF close-spaced stereo", "take.v2 ORTF close-spaced stereo.wav"},
        {"x.WAV", "Ambisonics 3rd order", "x Ambisonics 3rd order.wav"},
        {"no extension", "", "no extension export.wav"},
        {".hidden", "A/B\tC", ".hidden A_B_C.wav"},
    };
    for (const auto& c : cases)
    {
        const std::string recording = folder / c.recording;
        const std::string proposal = exportProposal(recording, c.output);
        EXPECT_EQ(proposal, folder / c.proposal) << c.recording << " as " << c.output;
        EXPECT_NE(proposal, recording);
        EXPECT_EQ(checkExportTargets({proposal}, {recording}), "") << proposal;
    }
    EXPECT_EQ(exportProposal("", "Cardioid"), "") << "a recording never saved has no name to start from";
}
} // namespace
