/*
 * Keeps one document's recording and its length in seconds consistent with its files. Open, close
 * and recovery first stop the recorder and wait until its take is finished; save only waits. Each
 * then changes the recording under the mutex and refreshes the flags. A failed open or adoption
 * leaves an empty recording with length 0. The length is the end position divided by channels and
 * then by the rate, and a non-finite result becomes 0. The window's timer calls step, which
 * collects the recorder's status and, while playing, refills the file input.
 */
#include "document/model.h"

#include "graph/inputs.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sys/stat.h>

namespace
{
// The bar's rule: a length that is not a finite number counts as 0.
double finiteOrZero(double x)
{
    return std::isfinite(x) ? x : 0.0;
}
} // namespace

sfile_info DocumentModel::emptyFormat(double deviceRate)
{
    sfile_info f{};
    f.format = 0;
    f.sampleCode = 3;
    f.channels = 84;
    // Truncates the rate toward zero, so 47999.9 becomes 47999; a NaN, infinite or non-positive
    // rate gives 0, which takeDeviceRate can later replace.
    f.rate =
        deviceRate > 0 && std::isfinite(deviceRate) ? static_cast<float>(static_cast<int>(deviceRate)) : 0.0f;
    return f;
}

DocumentModel::DocumentModel(double deviceRate) : audioFile(emptyFormat(deviceRate)) {}

std::string DocumentModel::open(const std::string& path, double deviceRate)
{
    const sfile_info empty = emptyFormat(deviceRate);
    // Stop ends any take and finish waits for its last frame, so the recorder never writes into a
    // file that is being dropped.
    recorder.stop();
    recorder.finish();
    try
    {
        std::lock_guard lock(mutex);
        audioFile.discardTmp();
        sclose(audioFile.baseFile);
        audioFile.baseFile = nullptr;
        audioFile.invalidSamples = 0;
        audioFile.invalidSamplesTold = false;
        audioFile.name = path;
        // Opens the file (only a regular file): its own format and rate from
        // now on. A refusal says what is wrong (DiskAudio::openFailure); a
        // sound file whose format the layer refuses is "Unrecognized device".
        audioFile.seek(0, 2);
        audioFile.eof = false;
        audioFile.init();
        // Seeking to the end leaves pos at the sample count over all channels: 840000 samples at
        // 84 channels are 10000 frames, about 0.208 s at 48000 Hz.
        audioFile.seek(0, 2);
        const int channels = audioFile.info.channels;
        const double rate = audioFile.info.rate;
        const double frames = channels > 0 ? static_cast<double>(audioFile.pos / channels) : 0.0;
        length = finiteOrZero(rate > 0 ? frames / rate : 0.0);
        // Playback then starts from 0 s with the end-of-file flag cleared.
        audioFile.eof = false;
        audioFile.pos = 0;
        updateFlags();
    }
    catch (const std::string& error)
    {
        // On a refusal the old file is not kept: the recording becomes empty in the new-document
        // format and the reason is returned.
        std::lock_guard lock(mutex);
        sclose(audioFile.baseFile);
        audioFile.baseFile = nullptr;
        audioFile.name.clear();
        audioFile.info = empty;
        audioFile.pos = 0;
        audioFile.eof = false;
        updateFlags();
        length = 0;
        return error;
    }
    return {};
}

std::string DocumentModel::refusal(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
    return tervik::DiskAudio::openFailure(path, SFILE_ENOTFILE);
}

void DocumentModel::close()
{
    recorder.stop();
    recorder.finish();
    {
        std::lock_guard lock(mutex);
        audioFile.discardTmp();
        sclose(audioFile.baseFile);
        audioFile.baseFile = nullptr;
        audioFile.invalidSamples = 0;
        audioFile.invalidSamplesTold = false;
        updateFlags();
    }
    length = 0;
}

std::string DocumentModel::save(const std::string& name)
{
    // Only finish, not stop: a take that runs goes on after the save.
    recorder.finish();
    try
    {
        std::lock_guard lock(mutex);
        try
        {
            audioFile.save(name);
        }
        catch (...)
        {
            // The flags are refreshed before rethrowing, so unsaved() and savable() match the
            // files as the failed save left them.
            updateFlags();
            throw;
        }
        updateFlags();
    }
    catch (const std::string& e)
    {
        // Each kind of thrown value becomes the returned reason; a null C string gives an empty
        // text.
        return e;
    }
    catch (const char* e)
    {
        return e != nullptr ? e : "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

void DocumentModel::adopt(const std::string& path)
{
    // The format before adoption, restored if adoption fails.
    const sfile_info empty = audioFile.info;
    recorder.stop();
    recorder.finish();
    std::lock_guard lock(mutex);
    auto& rec = audioFile;
    rec.invalidSamples = 0;
    rec.invalidSamplesTold = false;
    try
    {
        rec.adoptTmp(path);
        rec.init();
        rec.seek(0, 2);
        // Same frame and seconds derivation as open.
        const double frames = static_cast<double>(rec.pos / rec.info.channels);
        length = finiteOrZero(rec.info.rate > 0 ? frames / rec.info.rate : 0.0);
        rec.eof = false;
        rec.pos = 0;
        updateFlags();
    }
    catch (...)
    {
        // Back to an empty recording without deleting the file: it is tried
        // again at the next start.
        rec.releaseTmp();
        rec.info = empty;
        rec.pos = 0;
        rec.eof = false;
        updateFlags();
        length = 0;
        throw;
    }
}

bool DocumentModel::takeInvalidSamplesNotice()
{
    std::lock_guard lock(mutex);
    return audioFile.takeInvalidNotice();
}

void DocumentModel::rewind()
{
    // With no channels there is nothing to move, so the mutex is not taken.
    if (audioFile.info.channels <= 0) return;
    std::lock_guard lock(mutex);
    audioFile.eof = false;
    audioFile.pos = 0;
}

std::optional<double> DocumentModel::toEnd()
{
    if (audioFile.info.channels <= 0) return std::nullopt;
    std::lock_guard lock(mutex);
    audioFile.seek(0, 2);
    if (!(audioFile.info.rate > 0)) return std::nullopt;
    // For example pos 4032000 at 84 channels and 48000 Hz is 48000 frames, 1 s.
    return static_cast<double>(audioFile.pos / audioFile.info.channels) / audioFile.info.rate;
}

void DocumentModel::takeDeviceRate(double deviceRate)
{
    // Only a rateless recording that holds nothing takes the device's rate, truncated as in
    // emptyFormat.
    if (!(audioFile.info.rate > 0) && blank()) audioFile.info.rate = emptyFormat(deviceRate).rate;
}

std::int64_t DocumentModel::startRecording(AppProcessor& source, double seconds)
{
    // A non-positive rate or a non-finite product starts at frame 0, negative seconds clamp to 0;
    // 1.5 s at 48000 Hz gives frame 72000.
    const double rate = audioFile.info.rate;
    // The nearest frame: a bar left at a take's end (end / rate) goes on at
    // that frame, not one before it.
    const double frames = rate > 0 && std::isfinite(seconds * rate) ? std::max(0.0, std::round(seconds * rate)) : 0.0;
    return recorder.start(source, static_cast<std::int64_t>(frames));
}

std::int64_t DocumentModel::stopRecording()
{
    return recorder.stop();
}

DocumentModel::Step DocumentModel::step(Mode mode, tervik::InputBase* input, double playFrames, bool held)
{
    Step s;
    Recorder::Status r = recorder.poll();
    const double rate = audioFile.info.rate;
    // The length only grows here: a take ending at frame 96000 at 48000 Hz gives 2 s, which raises
    // a 1.5 s length and marks it changed.
    if (r.moved && rate > 0)
    {
        const double seconds = finiteOrZero(static_cast<double>(r.end) / rate);
        if (seconds > length)
        {
            length = seconds;
            s.lengthChanged = true;
        }
        s.moved = true;
        s.position = seconds;
    }
    s.savableChanged = r.wroteFirst;
    s.takeFrom = r.from;
    s.error = std::move(r.error);
    s.losses = std::move(r.losses);
    // Refill runs only while playing with the bar not held and only for a file input; its position
    // replaces any the recorder set.
    if (mode == Mode::play && !held)
        if (auto* file = dynamic_cast<tervik::FileInput*>(input))
        {
            const Recorder::Refill f = Recorder::refill(*file, audioFile, playFrames, mutex);
            s.moved = true;
            s.position = f.seconds;
            s.ended = f.ended;
        }
    return s;
}
