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

// One document into its target.
ExportResult exportOne(tervik::InputState& state, const ExportJob& job, int index, float exportRate,
                       double doneSeconds, double totalSeconds, ExportProgress& shared)
{
    if (!job.refusal.empty()) return failure(job.refusal);
    if (job.recording == nullptr || job.recordingMutex == nullptr) return failure("No recording");
    tervik::MetaDiskAudio& rec = *job.recording;

    // The private graph on this recording, and the recording's length.
    std::shared_ptr<tervik::InputBase> input;
    std::int64_t length = 0;
    float rate = 0.0f;
    try
    {
        std::lock_guard lock(*job.recordingMutex);
        rate = rec.info.rate;
        if (!(rate > 0.0f) || rec.info.channels <= 0) return failure("The recording holds no sound");
        state.recording = &rec;
        state.fileBufferSeconds = static_cast<float>(kExportFileRing / static_cast<double>(rate));
        state.serialNumber.clear();
        state.anyDev = false;
        state.start = false;
        state.procInterval = kExportInterval;
        state.nIntervalBuffer = static_cast<std::int32_t>(
            std::ceil(kExportFileRing / (static_cast<double>(rate) * kExportInterval)));
        tervik::OutputState& monitor = *state.outputs.at(0);
        monitor.bufferSize = kExportOutputRing;
        monitor.oversample = rate != exportRate && rate <= 48000.0f ? 2 : 1;
        monitor.readerRate = exportRate;

        KeepPosition keep(rec);
        rec.seek(0, 2);
        length = rec.pos / rec.info.channels;
        input = state.update(nullptr);
    }
    catch (...)
    {
        return failure("Unable to render the recording: " + tervik::exceptionText());
    }
    auto* file = dynamic_cast<tervik::FileInput*>(input.get());
    if (file == nullptr) return failure("Unable to read the recording");
    // From the file's first frame, whatever the document's position.
    file->ring.storeWriteCount(0);
    file->reader.storeReadPosition(0);

    std::shared_ptr<tervik::Output> out;
    {
        std::lock_guard lock(file->outputMutex);
        if (!file->outputs.empty()) out = file->outputs[0];
    }
    const int C = out && out->filter ? out->filter->beams : 0;
    if (C <= 0) return failure("The beamformer renders no channel");

    const int U = out->oversample;
    const float fsU = rate * static_cast<float>(U);
    const bool chunkCopy = fsU == exportRate;
    const double step = static_cast<double>(fsU / exportRate);
    const int B = file->filterIn->conv->B;

    // The largest block either path writes: U x B rows, or the frames they
    // resample to (plus the fraction carried over).
    const std::size_t most =
        static_cast<std::size_t>(std::ceil(static_cast<double>(U) * B / std::min(step, 1.0))) + 8;
    std::vector<float> block(most * static_cast<std::size_t>(C));

    TempFile temp = createBeside(job.target);
    if (temp.fd < 0) return failure("Unable to create " + job.target + ": " + std::strerror(errno));
    sfile_info format{};
    format.format = 0;
    format.sampleCode = 5;
    format.channels = C;
    format.rate = exportRate;
    sfile* f = sfdopen(temp.fd, SFILE_WRITE, &format);
    if (f == nullptr)
    {
        unlink(temp.path.c_str());
        return failure("Unable to create " + job.target);
    }
    PartialFile partial{temp.path, f};

    ExportResult result;
    bool writeFailed = false;
    float level = shared.maxLevel.load();
    std::int64_t produced = 0; // frames rendered for the file, written or waiting in `pending`
    // Rendered frames are written in batches of about 256 KiB: one write per
    // 0.01 s block would spend more on the system calls than on the samples.
    std::vector<float> pending;
    pending.reserve(std::max<std::size_t>(kExportWriteBatch, block.size()));
    auto flush = [&]
    {
        const auto samples = static_cast<std::int64_t>(pending.size());
        if (samples == 0 || writeFailed) return;
        if (swrite(pending.data(), samples, f) != samples)
            writeFailed = true;
        else
            result.frames += samples / C;
        pending.clear();
    };
    // Gain and level of k frames in `block`, then into the batch.
    auto emit = [&](int k)
    {
        const std::size_t samples = static_cast<std::size_t>(k) * static_cast<std::size_t>(C);
        for (std::size_t i = 0; i < samples; ++i)
        {
            const float x = block[i] * job.gain;
            block[i] = x;
            level = std::max(level, std::fabs(x));
        }
        if (pending.size() + samples > pending.capacity()) flush();
        pending.insert(pending.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(samples));
        produced += k;
    };

    tervik::ParallelPool pool(1);
    std::int64_t readCount = out->ring.loadWriteCount();
    double consumed = 0.0;
    while (!writeFailed)
    {
        try
        {
            std::lock_guard lock(*job.recordingMutex);
            KeepPosition keep(rec);
            file->readFromFile(0.0f);
        }
        catch (...)
        {
            result = failure("Read error: " + tervik::exceptionText());
            break;
        }
        const std::int64_t taken = file->reader.loadReadPosition();
        if (shared.cancel.load() || taken >= length) break;
        if (totalSeconds > 0)
            shared.progress =
                std::clamp((static_cast<double>(taken) / rate + doneSeconds) / totalSeconds, 0.0, 1.0);

        const std::int64_t waiting = file->ring.loadWriteCount() - taken;
        const int n = static_cast<int>(std::min<std::int64_t>(B, waiting));
        file->proc(static_cast<unsigned long>(n), pool);
        out->proc(pool);

        if (chunkCopy)
        {
            out->ring.extractProcess(
                U * n,
                [&](int count, float* rows)
                {
                    // Rows not there (not rendered, overwritten) are skipped;
                    // each render appends exactly U x n rows, so none are.
                    if (rows == nullptr || count <= 0 || writeFailed) return;
                    std::copy(rows, rows + static_cast<std::size_t>(count) * static_cast<std::size_t>(C),
                              block.begin());
                    emit(count);
                },
                readCount);
        }
        else
        {
            // Up to the newest row minus the reader's reach and a few spare.
            const double last =
                static_cast<double>(file->reader.loadReadPosition()) * U - (tervik::kBandLimitedReach + 3.0);
            const auto F = static_cast<std::int64_t>((last - consumed) / step);
            if (F > 0)
            {
                const int k = static_cast<int>(std::min<std::int64_t>(F, static_cast<std::int64_t>(most)));
                tervik::CyclicalBufferReader<float> reader(&out->ring, out->ring.loadWriteCount());
                tervik::resampleBandLimited(reader, block.data(), consumed, step, k, C);
                emit(k);
                consumed += k * step;
            }
        }
        shared.maxLevel = level;
        if (shared.afterBlock) shared.afterBlock(index, produced);
    }
    // Every frame of the recording taken: the file is complete (a cancel that
    // came after the last block changes nothing).
    const bool complete = file->reader.loadReadPosition() >= length;
    if (result.outcome != Outcome::failed && complete) flush();

    partial.release();
    const int closed = sclose(f);
    if (result.outcome == Outcome::failed)
    {
        unlink(temp.path.c_str());
        return result;
    }
    if (writeFailed || closed != 0)
    {
        unlink(temp.path.c_str());
        result.outcome = Outcome::failed;
        result.text = "Write error";
        return result;
    }
    if (!complete)
    {
        unlink(temp.path.c_str());
        result.outcome = Outcome::cancelled;
        return result;
    }
    if (std::rename(temp.path.c_str(), job.target.c_str()) != 0)
    {
        const std::string why = std::strerror(errno);
        unlink(temp.path.c_str());
        return failure("Unable to create " + job.target + ": " + why);
    }
    result.outcome = Outcome::written;
    return result;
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

std::string exportLevelText(float level)
{
    if (!(level > 0.0f)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "Max level: %+.0f dBFS", static_cast<double>(20.0f * std::log10(level)));
    return text;
}
