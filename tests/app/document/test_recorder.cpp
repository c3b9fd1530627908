// The recorder and the playback refill of the document timer, headless: the
// real application parts on the simulated microphone and the simulated output
// device, both pumped by hand in simulated time, the timer ticked every 33 ms of
// simulated time.
//
// The microphone hears a 1 kHz sine from the front at -20 dBFS, at -5 degrees C.
// A recording of it must hold every frame once (a sine fitted over the whole
// file leaves no residue where a frame was lost or doubled), the tone at its
// level, and the metadata words in the sample bits; other programs must read
// the file.
#include "recorder_fixture.h"
#include "sanitized.h"

using namespace apptest;
using namespace apptest::rec;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new SceneEnvironment("mic=00A1B2;pace=manual;temp=-5;src=sine:1k@az0,-20dBFS;tone=off"));
} // namespace

// New, Rec, 3 s of ticks (1 s under a sanitizer), Stop, Save As, at the three
// document rates.
TEST(Recorder, RecordsEveryFrameOnceAtTheDocumentsRate)
{
    for (const double rate : {48000.0, 96000.0, 44100.0})
    {
        SCOPED_TRACE(rate);
        App app(rate);
        const double ratio = kMicRate / rate;
        app.startRecording();
        auto out2 = app.recordOutput();
        ASSERT_TRUE(out2);

        // The take begins at the key: the first tick already shows a tick's
        // frames (no tick only anchors), and every later tick about one more
        // (the ring grows by whole processing intervals, one output block).
        std::int64_t previous = 0;
        // A take of 3 s; 1 s under a sanitizer (every tick runs the same path).
        const int ticks = tervik::test::roundsOf(91, 31);
        for (int k = 0; k < ticks; ++k)
        {
            app.tick();
            ui->call(
                [&]
                {
                    const std::int64_t frames = app.doc->model.audioFile.pos / 84;
                    EXPECT_NEAR(static_cast<double>(frames - previous), kTick * rate,
                                app.outPeriod * rate + 1)
                        << "tick " << k;
                    EXPECT_NEAR(app.doc->positionBar.seconds(), static_cast<double>(frames) / rate, 1e-4);
                    EXPECT_NEAR(app.doc->positionBar.duration, static_cast<double>(frames) / rate, 1e-4);
                    previous = frames;
                });
        }
        const juce::File saved = app.files.file("take.tervik");
        // The take runs from the key's frame to the Stop's, to the frame (the
        // device stops once the record output holds the last one).
        const std::int64_t atStop = app.stopRecording();
        EXPECT_EQ(atStop, static_cast<std::int64_t>(std::ceil(static_cast<double>(app.stopKey - app.recKey) / ratio)));
        app.saveAs(saved);
        ui->call(
            [&]
            {
                EXPECT_TRUE(app.dialogs->shown.empty());
                EXPECT_EQ(app.doc->model.audioFile.name, saved.getFullPathName().toStdString());
                EXPECT_EQ(app.doc->model.audioFile.tmpFile, nullptr);
                EXPECT_FALSE(app.doc->unsaved());
                EXPECT_EQ(app.core->properties->getValue("recent0"), saved.getFullPathName());
            });
        EXPECT_EQ(overlaysIn(app.tmp.path), 0) << "no temporary file left behind";

        const Read r = readFile(saved.getFullPathName().toStdString());
        ASSERT_EQ(r.info.channels, 84);
        EXPECT_EQ(r.info.samplerate, static_cast<int>(rate));
        EXPECT_EQ(r.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        EXPECT_EQ(r.info.frames, atStop) << "the file holds what the take wrote";
        EXPECT_NEAR(static_cast<double>(r.info.frames) / rate, (ticks - 1) * kTick, 2 * kTick);
        EXPECT_EQ(soxInfo(saved.getFullPathName().toStdString(), 'c'), "84");
        EXPECT_EQ(soxInfo(saved.getFullPathName().toStdString(), 'r'),
                  std::to_string(static_cast<int>(rate)));
        EXPECT_EQ(soxInfo(saved.getFullPathName().toStdString(), 'b'), "24");

        // The tone on the capsules at its level, its phase continuous through
        // the whole file: a lost or doubled frame would leave a residue of
        // 2 sin(pi f / rate) (13 % at 48 kHz, 6.5 % at 96 kHz) after it.
        for (const int c : {0, 17, 40, 83})
        {
            const Fit f = fitSine(r, c, kTone, 0, r.info.frames, static_cast<int>(rate / 50));
            EXPECT_NEAR(dB(f.amplitude / kToneLevel), 0.0, 3.0) << "channel " << c;
            EXPECT_LT(f.worstResidual, 0.01) << "channel " << c;
        }

        // The metadata words in every frame: product 2, -5 degrees C as 0xFB00.
        for (const std::int64_t frame : {std::int64_t{0}, r.info.frames / 2, r.info.frames - 1})
        {
            EXPECT_EQ(wordAt(r, frame, 0, 24), 2);
            EXPECT_EQ(wordAt(r, frame, 1, 24), 0xFB00);
        }
        // And the application reads them back.
        ui->call(
            [&]
            {
                Document reopened(app.core.get());
                ASSERT_TRUE(reopened.open(saved.getFullPathName().toStdString()));
                EXPECT_EQ(reopened.model.audioFile.temperature.load(), -5.0f);
                EXPECT_EQ(reopened.model.audioFile.product.load(), 2);
            });
    }
}

// After a Stop the device runs on until the record output holds the Stop's
// frame; a callback that renders nothing for 2 s ends the take with what it
// has. The 2 s are the processor's time: a test thread that pumps the devices
// and gets no CPU for longer than that (a loaded machine) must not end the take
// early, while a device that stops calling back does end it, with every frame
// it rendered.
TEST(Recorder, OnlyACallbackSilentForTwoSecondsOfItsTimeEndsAStoppedTake)
{
    struct Case
    {
        const char* name;
        bool deviceDies; // no block after the Stop, 2.5 s of simulated time pass
    };
    const Case cases[] = {
        {"the pumping thread held up for 2.5 s of wall time after the Stop", false},
        {"the output device calls back no more after the Stop", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app(96000.0);
        app.startRecording();
        for (int k = 0; k < 10; ++k)
            app.tick();
        std::int64_t shown = 0;
        ui->call(
            [&]
            {
                shown = app.doc->model.audioFile.pos / 84;
                app.stopKey = app.micFrames();
                ASSERT_TRUE(app.core->setMode(Mode::stop, app.doc.get()));
            });
        if (c.deviceDies)
            app.time.seconds = app.time.seconds + 2.5;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (!c.deviceDies) app.tick();
        // The recorder's thread ends the take by itself (a minute of wall time
        // is far more than it needs on any machine; no callback runs meanwhile).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (app.doc->model.recorder.busy() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(app.doc->model.recorder.busy()) << "the take ended";
        std::int64_t frames = 0;
        ui->call(
            [&]
            {
                app.doc->model.recorder.finish();
                app.doc->timerCallback();
                frames = app.doc->model.audioFile.pos / 84;
                EXPECT_TRUE(app.dialogs->shown.empty()) << "no loss, no error";
            });
        const std::int64_t full = app.stopKey - app.recKey;
        if (c.deviceDies)
        {
            EXPECT_GE(frames, shown) << "what was written stays";
            EXPECT_LT(frames, full) << "the take ends with the last frame rendered";
        }
        else
            EXPECT_EQ(frames, full) << "the take runs from its Rec to its Stop, to the frame";
    }
}

namespace
{
// An 84-channel WAVE file of `seconds` at `rate` and `bits`, a different ramp of
// values in every channel (so that a misplaced frame or channel shows).
bool writeOriginal(const juce::File& file, double rate, double seconds, int bits)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    if (!stream) return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 84, bits, {}, 0));
    if (!writer) return false;
    stream.release();
    const int frames = static_cast<int>(seconds * rate);
    juce::AudioBuffer<float> block(84, 4096);
    for (int done = 0; done < frames;)
    {
        const int n = std::min(4096, frames - done);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 84; ++c)
                block.setSample(c, i, 0.5f * std::sin(0.001f * static_cast<float>((done + i) * (c + 1))));
        if (!writer->writeFromAudioSampleBuffer(block, 0, n)) return false;
        done += n;
    }
    return true;
}

// Document::open's steps on a bare recording.
void openRecording(tervik::MetaDiskAudio& r, const std::string& path)
{
    r.name = path;
    r.seek(0, 2);
    r.eof = false;
    r.init();
}
} // namespace

// Two punch-ins into an opened file, at 2 s and at 9.5 s (past its end at 10 s),
// recorded into two copies at once: the samples outside the recorded segments
// stay those of the original, the segments carry the metadata at the file's
// resolution, and saving in place (Save) and into a new file (Save As) give the
// same samples.
TEST(Recorder, PunchInKeepsTheRestAndSaveEqualsSaveAs)
{
    constexpr double fileRate = 8000.0;
    for (const int bits : {24, 16})
    {
        SCOPED_TRACE(bits);
        App app(48000.0);
        const juce::File original = app.files.file("original.wav");
        ASSERT_TRUE(writeOriginal(original, fileRate, 10.0, bits));
        const juce::File a = app.files.file("a.wav"), b = app.files.file("b.wav"),
                         c = app.files.file("c.wav");
        ASSERT_TRUE(original.copyFileTo(a));
        ASSERT_TRUE(original.copyFileTo(b));

        sfile_info none{};
        tervik::MetaDiskAudio ra(none), rb(none);
        std::mutex mutex;
        RecordingFlags flagsA, flagsB;
        auto recA = std::make_unique<Recorder>(ra, mutex, flagsA);
        auto recB = std::make_unique<Recorder>(rb, mutex, flagsB);
        ui->call(
            [&]
            {
                openRecording(ra, a.getFullPathName().toStdString());
                openRecording(rb, b.getFullPathName().toStdString());
                EXPECT_EQ(ra.writeBits, bits);
                app.core->setMonitoring(true, app.doc.get());
                app.doc->stopTimer();
            });
        while (app.t < 0.3)
            app.tick();
        auto input = app.live();
        auto out2 = app.recordOutput();
        ASSERT_TRUE(input && out2);

        // Rec at `from` seconds for `ticks` ticks, both recorders at the same
        // key; Stop, and the takes written to their last frame.
        const auto punch = [&](double from, int ticks)
        {
            ui->call(
                [&]
                {
                    const auto at = static_cast<std::int64_t>(from * fileRate);
                    EXPECT_EQ(recA->start(app.core->processor, at), recB->start(app.core->processor, at));
                });
            for (int k = 0; k < ticks; ++k)
            {
                app.t += kTick;
                app.run(app.t);
                recA->sync();
                recB->sync();
                ui->call(
                    [&]
                    {
                        const Recorder::Status ta = recA->poll(), tb = recB->poll();
                        EXPECT_EQ(ta.error, "");
                        EXPECT_EQ(ta.end, tb.end);
                        EXPECT_TRUE(ta.moved) << "tick " << k << ": the take begins at once";
                    });
            }
            ui->call(
                [&]
                {
                    EXPECT_EQ(recA->stop(), recB->stop());
                });
            app.t += kTick;
            app.run(app.t);
            ui->call(
                [&]
                {
                    recA->finish();
                    recB->finish();
                    EXPECT_FALSE(recA->busy());
                    EXPECT_EQ(ra.pos, rb.pos);
                });
        };
        punch(2.0, 30);
        punch(9.5, 30);

        recA.reset();
        recB.reset();
        std::int64_t end2 = 0;
        ui->call(
            [&]
            {
                ASSERT_EQ(ra.segments, rb.segments);
                ASSERT_EQ(ra.segments.size(), 2u);
                const auto first = ra.segments.begin();
                const auto second = std::next(first);
                EXPECT_EQ(first->first, 84 * 16000);
                EXPECT_EQ(second->first, 84 * 76000);
                end2 = (second->first + second->second) / 84;
                EXPECT_NEAR(static_cast<double>(end2) / fileRate, 10.5, 2 * kTick);
                ra.save("");                                // Save: into the base file
                rb.save(c.getFullPathName().toStdString()); // Save As: a new file
                EXPECT_TRUE(ra.segments.empty());
                EXPECT_TRUE(ra.tmpName.empty() || !juce::File(ra.tmpName).exists());
            });
        EXPECT_EQ(overlaysIn(app.tmp.path), 0);

        const Read orig = readFile(original.getFullPathName().toStdString());
        const Read saved = readFile(a.getFullPathName().toStdString());
        const Read savedAs = readFile(c.getFullPathName().toStdString());
        ASSERT_EQ(saved.info.frames, end2);
        EXPECT_EQ(saved.info.format & SF_FORMAT_SUBMASK, bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
        EXPECT_EQ(savedAs.info.format & SF_FORMAT_SUBMASK, saved.info.format & SF_FORMAT_SUBMASK);
        EXPECT_TRUE(saved.ints == savedAs.ints) << "Save and Save As give the same samples";
        // Outside the segments: the original's samples.
        // The first segment ends where the original's samples come back.
        std::int64_t differing = 0;
        std::int64_t firstSegmentEnd = 0;
        for (std::int64_t f = 16000; f < 76000; ++f)
            if (saved.ints[static_cast<std::size_t>(f * 84)] == orig.ints[static_cast<std::size_t>(f * 84)] &&
                saved.ints[static_cast<std::size_t>(f * 84 + 83)] ==
                    orig.ints[static_cast<std::size_t>(f * 84 + 83)])
            {
                firstSegmentEnd = f;
                break;
            }
        EXPECT_NEAR(static_cast<double>(firstSegmentEnd - 16000) / fileRate, 1.0, 2 * kTick);
        for (std::int64_t f = 0; f < 76000; ++f)
        {
            if (f >= 16000 && f < firstSegmentEnd) continue;
            for (int ch = 0; ch < 84; ++ch)
            {
                const auto i = static_cast<std::size_t>(f * 84 + ch);
                differing += saved.ints[i] != orig.ints[i];
            }
        }
        EXPECT_EQ(differing, 0) << "samples outside the segments changed";
        // Inside them: the tone, and the words at the file's resolution.
        for (const std::int64_t f : {std::int64_t{16000}, firstSegmentEnd - 1, std::int64_t{76000}, end2 - 1})
        {
            EXPECT_EQ(wordAt(saved, f, 0, bits), 2) << f;
            EXPECT_EQ(wordAt(saved, f, 1, bits), 0xFB00) << f;
        }
        const Fit tone = fitSine(saved, 5, kTone, 76000 + 800, end2, 400);
        EXPECT_NEAR(dB(tone.amplitude / kToneLevel), 0.0, 3.0);
        EXPECT_LT(tone.worstResidual, bits == 16 ? 0.02 : 0.01);
        // The application decodes the words of the saved file.
        tervik::MetaDiskAudio back(none);
        openRecording(back, c.getFullPathName().toStdString());
        back.pos = 84 * 76000;
        float frame[84];
        back.read(frame, 1);
        back.extract(frame, 1);
        EXPECT_EQ(back.temperature.load(), -5.0f);
    }
}

// A recording that cannot go on stops with one message and keeps what it wrote,
// ending on a whole frame: a temporary "folder" that is a regular file (no
// overlay can be made), and a file-size limit reached after a few blocks (the
// disk refuses part of a block).
TEST(Recorder, AFailingRecordingStopsWithOneMessageAndKeepsWholeFrames)
{
    struct Case
    {
        const char* name;
        bool tmpIsAFile;
        rlim_t sizeLimit; // bytes; 0: none
        const char* text; // the start of the message
    };
    const Case cases[] = {
        {"temporary folder is a file", true, 0, "Recording stopped: no temporary file can be made in "},
        {"file-size limit", false, 1000000, "Recording stopped: the disk is full"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app(48000.0);
        const juce::File notAFolder = app.files.file("not-a-folder");
        ASSERT_TRUE(notAFolder.replaceWithText("x"));
        if (c.tmpIsAFile)
            ui->call([&] { tervik::DiskAudio::tmpDir = notAFolder.getFullPathName().toStdString(); });
        app.startRecording();
        app.tick(); // anchors

        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.sizeLimit != 0)
        {
            rlimit limited = before;
            limited.rlim_cur = c.sizeLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        std::int64_t framesAtStop = -1;
        for (int k = 0; k < 30; ++k)
        {
            app.tick();
            ui->call(
                [&]
                {
                    if (framesAtStop < 0 && app.core->mode() == Mode::stop)
                        framesAtStop = app.doc->model.audioFile.pos / 84;
                });
        }
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);

        ui->call(
            [&]
            {
                EXPECT_EQ(app.core->mode(), Mode::stop) << "the recording stopped";
                EXPECT_EQ(app.core->currentDocument(), nullptr);
                ASSERT_EQ(app.dialogs->shown.size(), 1u) << "one message";
                EXPECT_EQ(app.dialogs->shown[0].title, "Tervik");
                EXPECT_EQ(app.dialogs->shown[0].icon, Dialogs::Icon::warning);
                EXPECT_TRUE(app.dialogs->shown[0].text.startsWith(c.text)) << app.dialogs->shown[0].text;
                EXPECT_EQ(app.doc->model.audioFile.pos / 84, framesAtStop)
                    << "nothing written after the stop";
                EXPECT_EQ(app.doc->model.audioFile.pos % 84, 0);
                EXPECT_NEAR(app.doc->positionBar.seconds(), static_cast<double>(framesAtStop) / 48000.0,
                            1e-4);
            });
        if (c.tmpIsAFile)
        {
            EXPECT_EQ(framesAtStop, 0);
            ui->call([&] { EXPECT_FALSE(app.doc->unsaved()) << "nothing to save"; });
            continue;
        }
        // The overlay ends on the last whole frame it holds: the header's 94
        // bytes, then 84 x 3 bytes a frame.
        std::string overlay;
        ui->call([&] { overlay = app.doc->model.audioFile.tmpName; });
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(overlay));
        EXPECT_LE(size, static_cast<std::int64_t>(c.sizeLimit));
        EXPECT_EQ((size - 94) % 252, 0) << size;
        EXPECT_EQ((size - 94) / 252, framesAtStop);
        EXPECT_GT(framesAtStop, 1600) << "blocks before the limit were written";
        // Saved, it is a whole recording.
        const juce::File saved = app.files.file("kept.tervik");
        app.saveAs(saved);
        const Read r = readFile(saved.getFullPathName().toStdString());
        EXPECT_EQ(r.info.frames, framesAtStop);
        EXPECT_LT(fitSine(r, 3, kTone, 0, r.info.frames, 480).worstResidual, 0.01);
    }
}

// Playback of a short file stops by itself once the file input has consumed
// its last frame, with the bar at the end; while the bar is held nothing moves.
TEST(Recorder, PlaybackStopsAfterTheLastFrame)
{
    App app(48000.0);
    const juce::File file = app.files.file("short.wav");
    ASSERT_TRUE(writeArrayFile(file, 48000.0, 0.5, 440.0, 0.1f));
    ui->call(
        [&]
        {
            ASSERT_TRUE(app.doc->open(file.getFullPathName().toStdString()));
            ASSERT_TRUE(app.core->setMode(Mode::play, app.doc.get()));
            app.doc->stopTimer();
        });
    // The bar is held from 0.2 s to 0.4 s and dragged back to 0.1 s: nothing is
    // refilled, the timer leaves the bar where the hand put it, and playback
    // stands still for that long (the seek on release is not made here).
    constexpr int holdFrom = 6, holdTicks = 6;
    const double hold = holdTicks * kTick;
    double stoppedAt = -1, barAtStop = 0, lastBar = 0;
    std::int64_t heldRing = 0;
    const auto fileRing = [&]
    {
        auto input = std::dynamic_pointer_cast<tervik::FileInput>(app.core->processor.currentInput.load());
        return input ? input->ring.loadWriteCount() : -1;
    };
    for (int k = 0; app.t < 1.5 && stoppedAt < 0; ++k)
    {
        const bool held = k >= holdFrom && k < holdFrom + holdTicks;
        ui->call(
            [&]
            {
                app.doc->positionBar.dragging = held;
                if (k == holdFrom) app.doc->positionBar.setPosition(0.1);
                if (k == holdFrom + holdTicks) lastBar = 0;
            });
        app.tick();
        ui->call(
            [&]
            {
                if (held)
                {
                    if (k == holdFrom) heldRing = fileRing();
                    EXPECT_NEAR(app.doc->positionBar.seconds(), 0.1, 1e-9) << "the held bar is not moved";
                    EXPECT_EQ(fileRing(), heldRing) << "nothing refilled while the bar is held";
                }
                else
                {
                    EXPECT_GE(app.doc->positionBar.seconds(), lastBar) << "the bar moves forward";
                    lastBar = app.doc->positionBar.seconds();
                }
                if (app.core->mode() == Mode::stop)
                {
                    stoppedAt = app.t;
                    barAtStop = app.doc->positionBar.seconds();
                }
            });
    }
    ASSERT_GT(stoppedAt, 0) << "playback never stopped";
    EXPECT_GE(stoppedAt, 0.5 + hold - 2 * app.outPeriod) << "not before the file's end";
    EXPECT_LE(stoppedAt, 0.5 + hold + 3 * kTick);
    EXPECT_NEAR(barAtStop, 0.5, 2 * kTick);
}

// A recorder held up for longer than the record output's ring holds (here the
// recording's mutex is held, as a disk that stalls every write would) loses the
// frames the ring no longer has: they are written as silence of exactly their
// length, the take goes on in the same segment on its time base (the tone's
// phase after the silence is the one before it), its length is the time it
// ran, and the window says once how long and where.
TEST(Recorder, FramesLostPastTheRingAreSilenceOfTheirLengthToldOnce)
{
    constexpr double rate = 48000.0;
    App app(rate);
    app.startRecording();
    for (int k = 0; k < 15; ++k)
        app.tick();
    {
        std::unique_lock hold(app.doc->model.mutex);
        app.t += 4.0; // past the ring's 2.5 s
        app.run(app.t);
    }
    for (int k = 0; k < 15; ++k)
        app.tick();
    const std::int64_t frames = app.stopRecording();
    ui->call([&] { EXPECT_EQ(app.doc->model.audioFile.segments.size(), 1u) << "one segment"; });
    EXPECT_EQ(frames, static_cast<std::int64_t>(std::ceil(static_cast<double>(app.stopKey - app.recKey) / (kMicRate / rate))))
        << "the take's length is the time it ran";

    const juce::File saved = app.files.file("lost.tervik");
    app.saveAs(saved);
    const Read r = readFile(saved.getFullPathName().toStdString());
    ASSERT_EQ(r.info.frames, frames);
    // The silence: channels 80 to 83 carry no word bits.
    const auto silent = [&](std::int64_t f)
    {
        for (int c = 80; c < 84; ++c)
            if (r.ints[static_cast<std::size_t>(f * 84 + c)] != 0) return false;
        return true;
    };
    std::int64_t from = -1, to = -1, silentFrames = 0;
    for (std::int64_t f = 0; f < r.info.frames; ++f)
        if (silent(f))
        {
            if (from < 0) from = f;
            to = f + 1;
            ++silentFrames;
        }
    ASSERT_GE(from, 0) << "nothing was lost";
    EXPECT_EQ(silentFrames, to - from) << "one span of silence";
    const double lost = static_cast<double>(to - from) / rate;
    EXPECT_GT(lost, 4.0 - 2.5 - 0.6) << "the ring held its 2.5 s";
    EXPECT_LT(lost, 4.0 - 2.5 + 0.1);
    // The tone goes on in phase: nothing before the silence was moved by it.
    const Fit before = fitSine(r, 7, kTone, 0, from, 480), after = fitSine(r, 7, kTone, to, r.info.frames, 480);
    EXPECT_LT(before.worstResidual, 0.01);
    EXPECT_LT(after.worstResidual, 0.01);
    const double apart = std::remainder(after.phase - before.phase, 2 * std::numbers::pi);
    EXPECT_LT(std::abs(apart), 2 * std::numbers::pi * kTone / rate / 4) << "the time base moved";

    ui->call(
        [&]
        {
            ASSERT_EQ(app.dialogs->shown.size(), 1u) << "told once";
            EXPECT_EQ(app.dialogs->shown[0].icon, Dialogs::Icon::warning);
            EXPECT_EQ(app.dialogs->shown[0].text,
                      "Recording lost " + juce::String(lost, 1) + " s at " +
                          juce::String::formatted("00:00:%02d", static_cast<int>(static_cast<double>(from) / rate)) +
                          " (the computer was too busy).");
        });
}

// What another program reads of the temporary file while a take runs, which is
// what it reads after a kill -9 at that moment (the header is all it trusts):
// from the first block on, all but at most 0.1 s of the time the take has run.
TEST(Recorder, OtherProgramsReadAllButATenthOfASecondAtAnyMoment)
{
    constexpr double rate = 48000.0;
    App app(rate);
    app.startRecording();
    for (const double moment : {0.2, 0.6, 3.0})
    {
        SCOPED_TRACE(moment);
        const double until = 0.3 + moment;
        while (app.t + kTick < until)
            app.tick();
        app.t = until;
        app.run(app.t);
        app.doc->model.recorder.sync();
        std::string overlay;
        ui->call([&] { overlay = app.doc->model.audioFile.tmpName; });
        ASSERT_FALSE(overlay.empty()) << "no temporary file yet";
        const double ran = static_cast<double>(app.micFrames() - app.recKey) / kMicRate;
        const double read = std::atof(soxInfo(overlay, 's').c_str()) / rate;
        EXPECT_GE(read, ran - 0.1) << "sox reads " << read << " s of " << ran << " s";
        EXPECT_LE(read, ran);
        SF_INFO info{};
        SNDFILE* f = sf_open(overlay.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_GE(static_cast<double>(info.frames) / rate, ran - 0.1) << "libsndfile";
    }
}
