#include "export/exporter.h"

#include "core/errorcodes.h"
#include "core/parallel.h"
#include "dsp/convolution.h"
#include "dsp/resample.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Outcome = ExportResult::Outcome;

ExportResult failure(std::string text)
{
    ExportResult r;
    r.outcome = Outcome::failed;
    r.text = std::move(text);
    return r;
}

std::string fileName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The permissions a new file gets from this process (0666 less the umask),
// read without changing the umask (another thread may be creating files).
mode_t newFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

// The target's temporary sibling, open for writing: ".<name>.XXXXXX" in the
// target's folder (so the final rename stays on one file system), with the
// permissions the target has or a new file would get.
struct TempFile
{
    std::string path;
    int fd = -1;
};
TempFile createBeside(const std::string& target)
{
    TempFile t;
    t.path = folderOf(target) + "/." + fileName(target) + ".XXXXXX";
    t.fd = mkstemp(t.path.data());
    if (t.fd < 0) return t;
    struct stat existing
    {
    };
    const mode_t mode = stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();
    fchmod(t.fd, mode);
    return t;
}

// The partial file of a document that an exception stops: closed and removed
// on the way out, unless released (the normal ends handle the file themselves).
struct PartialFile
{
    ~PartialFile()
    {
        if (file == nullptr) return;
        sclose(file);
        unlink(path.c_str());
    }
    void release() noexcept { file = nullptr; }
    std::string path;
    sfile* file;
};

// The document's position and end-of-file flag, put back on leaving.
struct KeepPosition
{
    explicit KeepPosition(tervik::MetaDiskAudio& r) : rec(r), pos(r.pos), eof(r.eof) {}
    ~KeepPosition()
    {
        rec.pos = pos;
        rec.eof = eof;
    }
    tervik::MetaDiskAudio& rec;
    const std::int64_t pos;
    const bool eof;
};

// The private graph on one recording: its file input and output 0, and what
// the render loop reads of them.
struct Render
{
    std::shared_ptr<tervik::InputBase> input;
    tervik::FileInput* file = nullptr;
    std::shared_ptr<tervik::Output> out;
    std::int64_t length = 0; // the recording's frames
    float rate = 0.0f;       // the recording's rate, Hz
    int C = 0;               // rendered channels
    int U = 1;               // oversampling of output 0
    bool chunkCopy = false;  // rate x U is the export rate: rows go out as they are
    double step = 1.0;       // rows of output 0 per exported frame
    int B = 0;               // frames fed to the input per block: a transform's full capacity
    std::int64_t end = 0;    // frames fed in all: whole nominal blocks up to the recording's end
    std::size_t most = 0;    // the largest block either path writes, frames
};

// Builds the graph on the job's recording from its first frame, read under the
// document's mutex; the recording's position is put back. A failure: its text.
std::string buildRender(tervik::InputState& state, const ExportJob& job, float exportRate, Render& r)
{
    tervik::MetaDiskAudio& rec = *job.recording;
    try
    {
        std::lock_guard lock(*job.recordingMutex);
        r.rate = rec.info.rate;
        if (!(r.rate > 0.0f) || rec.info.channels <= 0) return "The recording holds no sound";
        state.recording = &rec;
        state.fileBufferSeconds = static_cast<float>(kExportFileRing / static_cast<double>(r.rate));
        state.serialNumber.clear();
        state.anyDev = false;
        state.start = false;
        state.procInterval = kExportInterval;
        state.nIntervalBuffer = static_cast<std::int32_t>(
            std::ceil(kExportFileRing / (static_cast<double>(r.rate) * kExportInterval)));
        tervik::OutputState& monitor = *state.outputs.at(0);
        monitor.bufferSize = kExportOutputRing;
        monitor.oversample = r.rate != exportRate && r.rate <= 48000.0f ? 2 : 1;
        monitor.readerRate = exportRate;

        KeepPosition keep(rec);
        rec.seek(0, 2);
        r.length = rec.pos / rec.info.channels;
        r.input = state.update(nullptr);
    }
    catch (...)
    {
        return "Unable to render the recording: " + tervik::exceptionText();
    }
    r.file = dynamic_cast<tervik::FileInput*>(r.input.get());
    if (r.file == nullptr) return "Unable to read the recording";
    // From the file's first frame, whatever the document's position.
    r.file->ring.storeWriteCount(0);
    r.file->reader.storeReadPosition(0);
    {
        std::lock_guard lock(r.file->outputMutex);
        if (!r.file->outputs.empty()) r.out = r.file->outputs[0];
    }
    r.C = r.out && r.out->filter ? r.out->filter->beams : 0;
    if (r.C <= 0) return "The beamformer renders no channel";

    r.U = r.out->oversample;
    const float fsU = r.rate * static_cast<float>(r.U);
    r.chunkCopy = fsU == exportRate;
    r.step = static_cast<double>(fsU / exportRate);
    // Each block fills its transform (n frames, more than the nominal block when
    // the transform size rounds up), as long as output 0's ring holds two
    // blocks' rows: fewer transforms per second of audio.
    const tervik::ConvMtxIn& conv = *r.file->filterIn->conv;
    r.B = std::min(conv.n, std::max(conv.B, kExportOutputRing / (2 * r.U)));
    // The render stops where whole nominal blocks passed the recording's end,
    // as it did block by block: the file's length does not depend on r.B.
    r.end = (r.length + conv.B - 1) / conv.B * conv.B;
    // U x B rows, or the frames they resample to (plus the fraction carried over).
    r.most = static_cast<std::size_t>(std::ceil(static_cast<double>(r.U) * r.B / std::min(r.step, 1.0))) + 8;
    return {};
}

// The export file: 32-bit float WAVE under a temporary name beside the target.
struct Target
{
    TempFile temp;
    sfile* f = nullptr;
};

// Opens the temporary file for C channels at the export rate. A failure: its
// text (nothing is left behind).
std::string openTarget(const std::string& target, int C, float exportRate, Target& t)
{
    t.temp = createBeside(target);
    if (t.temp.fd < 0) return "Unable to create " + target + ": " + std::strerror(errno);
    sfile_info format{};
    format.format = 0;
    format.sampleCode = 5;
    format.channels = C;
    format.rate = exportRate;
    t.f = sfdopen(t.temp.fd, SFILE_WRITE, &format);
    if (t.f != nullptr) return {};
    unlink(t.temp.path.c_str());
    return "Unable to create " + target;
}

// Rendered frames on their way into the file, with the gain and the level:
// written in batches of about 256 KiB, since one write per 0.01 s block would
// spend more on the system calls than on the samples.
struct Batches
{
    Batches(sfile* file, int channels, float gain, float level, std::size_t block)
        : f(file), C(channels), gain(gain), level(level)
    {
        pending.reserve(std::max<std::size_t>(kExportWriteBatch, block));
    }

    // Writes what waits; a short write fails the file (nothing more is written).
    void flush()
    {
        const auto samples = static_cast<std::int64_t>(pending.size());
        if (samples == 0 || writeFailed) return;
        if (swrite(pending.data(), samples, f) != samples)
            writeFailed = true;
        else
            written += samples / C;
        pending.clear();
    }
    // Gain and level of k frames in `block`, then into the batch.
    void emit(std::vector<float>& block, int k)
    {
        const std::size_t samples = static_cast<std::size_t>(k) * static_cast<std::size_t>(C);
        for (std::size_t i = 0; i < samples; ++i)
        {
            const float x = block[i] * gain;
            block[i] = x;
            level = std::max(level, std::fabs(x));
        }
        if (pending.size() + samples > pending.capacity()) flush();
        pending.insert(pending.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(samples));
        produced += k;
    }

    sfile* f;
    const int C;
    const float gain;
    float level; // the largest magnitude so far (the whole list's)
    std::vector<float> pending;
    bool writeFailed = false;
    std::int64_t written = 0;  // frames in the file
    std::int64_t produced = 0; // frames rendered for the file, written or waiting in `pending`
};

// Where the rows output 0 rendered go into the batches: chunk by chunk from
// its ring when the rates agree, else through the six-tap interpolator.
struct Emitter
{
    Emitter(Render& render, Batches& into)
        : r(render), batches(into), block(render.most * static_cast<std::size_t>(render.C)),
          readCount(render.out->ring.loadWriteCount())
    {
    }

    // After a render of n input frames.
    void emit(int n)
    {
        if (r.chunkCopy)
        {
            r.out->ring.extractProcess(
                r.U * n,
                [&](int count, float* rows)
                {
                    // Rows not there (not rendered, overwritten) are skipped;
                    // each render appends exactly U x n rows, so none are.
                    if (rows == nullptr || count <= 0 || batches.writeFailed) return;
                    std::copy(rows, rows + static_cast<std::size_t>(count) * static_cast<std::size_t>(r.C),
                              block.begin());
                    batches.emit(block, count);
                },
                readCount);
            return;
        }
        // Up to the newest row minus the reader's reach and a few spare.
        const double last =
            static_cast<double>(r.file->reader.loadReadPosition()) * r.U - (tervik::kBandLimitedReach + 3.0);
        const auto F = static_cast<std::int64_t>((last - consumed) / r.step);
        if (F <= 0) return;
        const int k = static_cast<int>(std::min<std::int64_t>(F, static_cast<std::int64_t>(r.most)));
        tervik::CyclicalBufferReader<float> reader(&r.out->ring, r.out->ring.loadWriteCount());
        tervik::resampleBandLimited(reader, block.data(), consumed, r.step, k, r.C);
        batches.emit(block, k);
        consumed += k * r.step;
    }

    Render& r;
    Batches& batches;
    std::vector<float> block; // the largest block either path writes
    std::int64_t readCount;   // chunk copy: output 0's rows taken
    double consumed = 0.0;    // interpolation: rows of output 0 consumed
};

// Renders the recording block by block into the batches until it is all read,
// the export is cancelled or a write fails. A read error: its text.
std::string renderAll(Render& r, const ExportJob& job, int index, double doneSeconds, double totalSeconds,
                      ExportProgress& shared, Batches& batches)
{
    tervik::MetaDiskAudio& rec = *job.recording;
    tervik::ParallelPool pool(1);
    Emitter emitter(r, batches);
    while (!batches.writeFailed)
    {
        try
        {
            std::lock_guard lock(*job.recordingMutex);
            KeepPosition keep(rec);
            r.file->readFromFile(0.0f);
        }
        catch (...)
        {
            return "Read error: " + tervik::exceptionText();
        }
        const std::int64_t taken = r.file->reader.loadReadPosition();
        if (shared.cancel.load() || taken >= r.length) break;
        if (totalSeconds > 0)
            shared.progress =
                std::clamp((static_cast<double>(taken) / r.rate + doneSeconds) / totalSeconds, 0.0, 1.0);

        const std::int64_t waiting = r.file->ring.loadWriteCount() - taken;
        const int n = static_cast<int>(std::min({static_cast<std::int64_t>(r.B), waiting, r.end - taken}));
        r.file->proc(static_cast<unsigned long>(n), pool);
        r.out->proc(pool);
        emitter.emit(n);
        shared.maxLevel = batches.level;
        if (shared.afterBlock) shared.afterBlock(index, batches.produced);
    }
    return {};
}

// Closes the file and renames it over the target when everything went in;
// otherwise the temporary file goes and `result` says why.
ExportResult finishTarget(Target& t, const std::string& target, ExportResult result, bool writeFailed,
                          bool complete)
{
    const int closed = sclose(t.f);
    if (result.outcome == Outcome::failed)
    {
        unlink(t.temp.path.c_str());
        return result;
    }
    if (writeFailed || closed != 0)
    {
        unlink(t.temp.path.c_str());
        result.outcome = Outcome::failed;
        result.text = "Write error";
        return result;
    }
    if (!complete)
    {
        unlink(t.temp.path.c_str());
        result.outcome = Outcome::cancelled;
        return result;
    }
    if (std::rename(t.temp.path.c_str(), target.c_str()) != 0)
    {
        const std::string why = std::strerror(errno);
        unlink(t.temp.path.c_str());
        return failure("Unable to create " + target + ": " + why);
    }
    result.outcome = Outcome::written;
    return result;
}

// One document into its target.
ExportResult exportOne(tervik::InputState& state, const ExportJob& job, int index, float exportRate,
                       double doneSeconds, double totalSeconds, ExportProgress& shared)
{
    if (!job.refusal.empty()) return failure(job.refusal);
    if (job.recording == nullptr || job.recordingMutex == nullptr) return failure("No recording");

    Render r;
    if (std::string why = buildRender(state, job, exportRate, r); !why.empty()) return failure(why);
    Target t;
    if (std::string why = openTarget(job.target, r.C, exportRate, t); !why.empty()) return failure(why);
    PartialFile partial{t.temp.path, t.f};

    Batches batches(t.f, r.C, job.gain, shared.maxLevel.load(), r.most * static_cast<std::size_t>(r.C));
    ExportResult result;
    if (std::string why = renderAll(r, job, index, doneSeconds, totalSeconds, shared, batches); !why.empty())
        result = failure(why);
    // Every frame of the recording taken: the file is complete (a cancel that
    // came after the last block changes nothing).
    const bool complete = r.file->reader.loadReadPosition() >= r.length;
    if (result.outcome != Outcome::failed)
    {
        if (complete) batches.flush();
        result.frames = batches.written;
    }
    partial.release();
    return finishTarget(t, job.target, result, batches.writeFailed, complete);
}
} // namespace

std::vector<ExportResult> exportRecordings(tervik::InputState& description,
                                           const std::vector<ExportJob>& jobs, float exportRate,
                                           ExportProgress& shared)
{
    std::vector<ExportResult> results(jobs.size());
    if (!(exportRate > 0.0f) || description.outputs.empty() || !description.outputs[0])
    {
        for (auto& r : results)
            r = failure("No output device rate to export at");
        return results;
    }
    double total = 0.0;
    for (const auto& j : jobs)
        total += std::max(j.seconds, 0.0);
    double doneSeconds = 0.0;
    for (std::size_t i = 0; i < jobs.size(); ++i)
    {
        if (shared.cancel.load()) break;
        shared.current = static_cast<int>(i);
        try
        {
            results[i] =
                exportOne(description, jobs[i], static_cast<int>(i), exportRate, doneSeconds, total, shared);
        }
        catch (...)
        {
            // Whatever the render or the disk threw ends this document only:
            // its partial file is gone (PartialFile), the next one is exported.
            results[i] = failure("Export stopped: " + tervik::exceptionText());
        }
        doneSeconds += std::max(jobs[i].seconds, 0.0);
        // The graph of this document goes now, on this thread.
        description.recording = nullptr;
    }
    if (!shared.cancel.load()) shared.progress = 1.0;
    return results;
}

ExportRun::ExportRun(tervik::InputState& description, std::vector<ExportJob> jobs, float exportRate,
                     std::function<void(int, std::int64_t)> afterBlock)
    : jobList(std::move(jobs)), rate(exportRate)
{
    {
        std::lock_guard lock(description.mutex);
        copy = std::make_unique<tervik::InputState>(description);
    }
    // Only the monitor's slot is rendered; the view and record outputs and the
    // clocks of the live graph have no part in an export.
    if (copy->outputs.size() > 1) copy->outputs.resize(1);
    copy->clocks.clear();
    shared.afterBlock = std::move(afterBlock);
    thread = std::thread(
        [this]
        {
            // Nothing thrown on this thread may end the program.
            try
            {
                out = exportRecordings(*copy, jobList, rate, shared);
            }
            catch (...)
            {
                out.assign(jobList.size(), failure("Export stopped: " + tervik::exceptionText()));
            }
            done = true;
        });
}

ExportRun::~ExportRun()
{
    cancel();
    join();
}

void ExportRun::join()
{
    if (thread.joinable()) thread.join();
}

std::string checkExportTargets(const std::vector<std::string>& targets,
                               const std::vector<std::string>& openFiles)
{
    auto identity = [](const std::string& path) -> std::pair<dev_t, ino_t>
    {
        struct stat s
        {
        };
        if (path.empty() || stat(path.c_str(), &s) != 0) return {0, 0};
        return {s.st_dev, s.st_ino};
    };
    std::set<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> existing;
    for (const auto& t : targets)
    {
        const auto id = identity(t);
        if (!paths.insert(t).second || (id.second != 0 && !existing.insert(id).second))
            return "These documents would be exported to the same file:\n" + fileName(t) +
                   "\nPlease rename one of them before exporting.";
    }
    for (const auto& source : openFiles)
    {
        const auto id = identity(source);
        if (id.second == 0) continue;
        for (const auto& t : targets)
            if (identity(t) == id)
                return "Cannot export to " + fileName(t) +
                       ": it is the recording of an open document. Please choose another file or folder.";
    }
    return {};
}

std::string exportProposal(const std::string& recording, const std::string& output)
{
    if (recording.empty()) return {};
    std::string stem = fileName(recording);
    if (const auto dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    std::string shown = output.empty() ? std::string("export") : output;
    for (char& c : shown)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    const std::string base = folderOf(recording) + "/" + stem + " " + shown;
    const auto exists = [](const std::string& path)
    {
        struct stat s
        {
        };
        return lstat(path.c_str(), &s) == 0; // a dangling link is a name taken too
    };
    if (!exists(base + ".wav")) return base + ".wav";
    for (int n = 2; n < 10000; ++n)
    {
        const std::string numbered = base + " " + std::to_string(n) + ".wav";
        if (!exists(numbered)) return numbered;
    }
    return base + ".wav"; // the chooser asks before it is replaced
}

std::string exportLevelText(float level)
{
    if (!(level > 0.0f)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "Max level: %+.0f dBFS", static_cast<double>(20.0f * std::log10(level)));
    return text;
}
