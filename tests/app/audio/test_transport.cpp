// The transport's transition table with a fake device and fake documents: which
// document is current, when the device is restarted or asked to stop, the
// documents' timers, views and focus, the record start position; and the wait
// that keeps a closing document alive while a callback reads it.
#include "audio/transport.h"

#include "recording/diskaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Null outside a Fixture, so notes from the fakes are dropped unless a Fixture is alive; the
// Fixture points it at its own log for its lifetime, so only one Fixture may exist at a time.
std::vector<std::string>* eventLog = nullptr;
void note(const std::string& e)
{
    if (eventLog) eventLog->push_back(e);
}

// Only channels and rate vary between the fake documents; zero channels or a rate at or below zero
// are what the refusal test expects the transport to reject.
sfile_info format(int channels, float rate)
{
    sfile_info f{};
    f.format = 0;
    f.sampleCode = 3;
    f.channels = channels;
    f.rate = rate;
    return f;
}

// Records what the transport asks of the device instead of driving one; isRunning is false
// whenever present is false, whatever running says.
struct FakeDevice : TransportDevice
{
    bool present = true;
    bool running = false;
    bool stopRequested = false;
    bool screenSaver = true;
    int restarts = 0;
    int commandChanges = 0;
    bool hasDevice() override { return present; }
    bool isRunning() override { return present && running; }
    // A stop request leaves running true until settle(), as a real device keeps calling back until
    // the message thread acts on the request.
    void requestStop() override
    {
        stopRequested = true;
        note("stop request");
    }
    // The hand-over test relies on this: a restart after a stop request must leave stopRequested
    // false.
    void clearStopRequest() override { stopRequested = false; }
    void restartWithCallback() override
    {
        running = true;
        ++restarts;
        note("restart");
    }
    void setScreenSaverEnabled(bool enabled) override { screenSaver = enabled; }
    void commandStatusChanged() override { ++commandChanges; }
    // What the message thread does after a stop request.
    void settle()
    {
        // Only a pending request stops the device; settling with none leaves a running device
        // running.
        if (stopRequested) running = false;
        stopRequested = false;
    }
};

// seconds stands for the bar's position, read by Rec as the take's start and by Play as the
// playback position; startRecording only marks the take pending and keeps its start, and
// stopRecording counts so tests can check a take ends exactly once.
struct FakeDocument : TransportDocument
{
    FakeDocument(std::string n, int channels = 84, float rate = 48000.0f)
        : name(std::move(n)), file(format(channels, rate))
    {
    }
    bool barDragging() const noexcept override { return false; }
    double barSeconds() override { return seconds; }
    tervik::MetaDiskAudio& recording() override { return file; }
    std::mutex& recordingMutex() override { return mutex; }
    void startRecording(double s) override
    {
        pending = true;
        recordFrom = s;
    }
    void stopRecording() override { ++stops; }
    void startTransportTimer() override
    {
        timer = true;
        note(name + " timer on");
    }
    void stopTransportTimer() override
    {
        // Logged only on a real on-to-off change, so in the hand-over log only C's timer appears
        // as switched off.
        if (timer) note(name + " timer off");
        timer = false;
    }
    void clearViewAndMeters() override { ++clears; }
    void gotFocus() override
    {
        focus = true;
        note(name + " got focus");
    }
    void lostFocus() override
    {
        focus = false;
        note(name + " lost focus");
    }

    std::string name;
    tervik::MetaDiskAudio file;
    std::mutex mutex;
    double seconds = 0;
    double recordFrom = -1; // seconds of the last Rec
    int stops = 0;          // Stops of takes
    bool pending = false, timer = false, focus = false;
    int clears = 0;
};

struct Fixture
{
    // Members are destroyed after this destructor body, so notes made while the transport or
    // documents are torn down are dropped.
    Fixture() { eventLog = &events; }
    ~Fixture() { eventLog = nullptr; }
    FakeDevice device;
    // Declared after device, so the transport is built with an already constructed device.
    Transport transport{device};
    FakeDocument C{"C"}, D{"D"};
    std::vector<std::string> events;
};
} // namespace

// Each row gets a fresh Fixture; counters are compared as differences from the state after setup.
// Example "recording, stop": record restarts the device once during setup (restarts becomes 1), so
// the row expects 0 more restarts, a pending stop request, no current document, D's timer off, one
// clear and the screen saver enabled again.
TEST(Transport, TransitionTable)
{
    enum class Current
    {
        none,
        C,
        D
    };
    struct Row
    {
        const char* name;
        std::function<void(Fixture&)> setup;   // from idle to the row's start state
        std::function<void(Fixture&)> request; // the row's request
        Mode mode;
        bool monitoring;
        Current current;
        int restarts;       // device (re)starts by the request
        bool stopRequested; // left by the request
        bool timer;         // D's timer afterwards
        int clears;         // D's view and meters cleared by the request
        // FakeDevice starts with true, so a row expecting false shows the transport disabled the
        // screen saver for the active state.
        bool screenSaver;
    };
    const auto play = [](Fixture& f) { f.transport.setMode(Mode::play, &f.D); };
    const auto record = [](Fixture& f) { f.transport.setMode(Mode::record, &f.D); };
    const auto stop = [](Fixture& f) { f.transport.setMode(Mode::stop, &f.D); };
    const auto monitorOn = [](Fixture& f) { f.transport.setMonitoring(true, &f.D); };
    const auto monitorOff = [](Fixture& f) { f.transport.setMonitoring(false, &f.D); };
    const auto idle = [](Fixture&) {};
    // In "monitoring, record" the device already runs for monitoring, so record adds no restart;
    // in "recording and monitoring, stop" monitoring keeps D current and the device running, so no
    // stop request is left.
    const Row rows[] = {
        {"idle, play", idle, play, Mode::play, false, Current::D, 1, false, true, 0, false},
        {"idle, record", idle, record, Mode::record, false, Current::D, 1, false, true, 0, false},
        {"idle, monitor on", idle, monitorOn, Mode::stop, true, Current::D, 1, false, true, 0, false},
        {"monitoring, record", monitorOn, record, Mode::record, true, Current::D, 0, false, true, 0, false},
        {"recording and monitoring, stop",
         [&](Fixture& f)
         {
             monitorOn(f);
             record(f);
         },
         stop, Mode::stop, true, Current::D, 0, false, true, 0, false},
        {"recording, stop", record, stop, Mode::stop, false, Current::none, 0, true, false, 1, true},
        {"monitoring, play", monitorOn, play, Mode::play, false, Current::D, 1, false, true, 0, false},
        {"playing, monitor on", play, monitorOn, Mode::stop, true, Current::D, 1, false, true, 0, false},
        {"monitoring, monitor off", monitorOn, monitorOff, Mode::stop, false, Current::D, 0, true, false, 1,
         true},
        {"recording, monitor off", record, monitorOff, Mode::record, false, Current::D, 0, false, true, 0,
         false},
        {"playing, stop", play, stop, Mode::stop, false, Current::none, 0, true, false, 1, true},
        {"idle, stop", idle, stop, Mode::stop, false, Current::none, 0, false, false, 1, true},
    };
    for (const Row& r : rows)
    {
        Fixture f;
        r.setup(f);
        // Without settling, a stop requested by the setup would still be set and be taken for one
        // left by the row's request.
        f.device.settle();
        const int restarts = f.device.restarts;
        const int clears = f.D.clears;
        r.request(f);
        EXPECT_EQ(f.transport.mode.load(), r.mode) << r.name;
        EXPECT_EQ(f.transport.monitoring.load(), r.monitoring) << r.name;
        const TransportDocument* expected = r.current == Current::D ? &f.D : nullptr;
        EXPECT_EQ(f.transport.currentDocument.get(), expected) << r.name;
        EXPECT_EQ(f.device.restarts - restarts, r.restarts) << r.name;
        EXPECT_EQ(f.device.stopRequested, r.stopRequested) << r.name;
        EXPECT_EQ(f.D.timer, r.timer) << r.name;
        EXPECT_EQ(f.D.clears - clears, r.clears) << r.name;
        EXPECT_EQ(f.device.screenSaver, r.screenSaver) << r.name;
        // Counted since the Fixture was built, but the idle rows have an empty setup, so there the
        // request itself must report the command change.
        EXPECT_GT(f.device.commandChanges, 0) << r.name;
        // Play and monitoring never hold together.
        EXPECT_FALSE(f.transport.mode == Mode::play && f.transport.monitoring) << r.name;
    }
}

TEST(Transport, HandOverBetweenTwoDocuments)
{
    Fixture f;
    f.transport.setMode(Mode::record, &f.C);
    // C starts focused so the test can see it lose focus in the hand-over.
    f.C.gotFocus();
    // Cleared so the expected list holds only what the Play request logs.
    f.events.clear();
    // Play pressed in D while C records: C loses its transport.
    f.D.seconds = 0;
    ASSERT_TRUE(f.transport.setMode(Mode::play, &f.D));
    // Order matters: focus changes first, then C's timer off, the stop request before the restart,
    // and D's timer on last.
    const std::vector<std::string> expected = {"D lost focus", "C got focus",  "C lost focus", "D got focus",
                                               "C timer off",  "stop request", "restart",      "D timer on"};
    EXPECT_EQ(f.events, expected);
    EXPECT_EQ(f.C.stops, 1) << "C's take ends with the hand-over";
    EXPECT_EQ(f.D.stops, 0);
    EXPECT_EQ(f.transport.mode.load(), Mode::play);
    EXPECT_EQ(f.transport.currentDocument.get(), &f.D);
    EXPECT_FALSE(f.C.timer);
    EXPECT_TRUE(f.D.focus);
    EXPECT_FALSE(f.C.focus);
    EXPECT_FALSE(f.device.stopRequested) << "the restart withdraws the hand-over's stop request";

    // Monitoring switched on from C while D plays: C becomes current, playback
    // stops and the device restarts live.
    f.events.clear();
    // Play and monitoring never hold together, so switching monitoring on from C drops D's
    // playback to stop and makes C current.
    f.transport.setMonitoring(true, &f.C);
    EXPECT_EQ(f.transport.mode.load(), Mode::stop);
    EXPECT_TRUE(f.transport.monitoring.load());
    EXPECT_EQ(f.transport.currentDocument.get(), &f.C);
    EXPECT_TRUE(f.C.timer);
}

// Rec starts a take at the bar's position (the recorder turns it into the
// recording's frame: DocumentModel's test); Play sets the recording's position.
// A take ends when the transport leaves record for its document, once.
TEST(Transport, RecordAndPlayStartPositions)
{
    Fixture f;
    f.D.seconds = 1.5;
    ASSERT_TRUE(f.transport.setMode(Mode::record, &f.D));
    EXPECT_TRUE(f.D.pending);
    // Rec takes the bar's position in seconds as it stands at the key press.
    EXPECT_EQ(f.D.recordFrom, 1.5);
    EXPECT_EQ(f.D.stops, 0);

    // Rec again while recording the same document starts nothing and stops nothing.
    f.D.pending = false;
    f.D.seconds = 3.0;
    // Rec on the document already recording leaves the take alone: pending stays false and the
    // later bar position of 3.0 is not used.
    ASSERT_TRUE(f.transport.setMode(Mode::record, &f.D));
    EXPECT_FALSE(f.D.pending);
    EXPECT_EQ(f.D.stops, 0);
    // Monitoring switched off and on does not end the take either.
    f.transport.setMonitoring(true, &f.D);
    f.transport.setMonitoring(false, &f.D);
    EXPECT_EQ(f.D.stops, 0);
    ASSERT_TRUE(f.transport.setMode(Mode::stop, &f.D));
    EXPECT_EQ(f.D.stops, 1);
    // A second Stop on a stopped document must not call stopRecording again.
    ASSERT_TRUE(f.transport.setMode(Mode::stop, &f.D));
    EXPECT_EQ(f.D.stops, 1) << "a stopped take is not stopped again";

    FakeDocument opened("E", 84, 44100.0f);
    opened.seconds = 2.25;
    opened.file.eof = true;
    ASSERT_TRUE(f.transport.setMode(Mode::play, &opened));
    // pos counts interleaved samples: 2.25 s at 44100 Hz is 99225 frames, times 84 channels is
    // 8334900; Play also clears eof so playback can run from there.
    EXPECT_EQ(opened.file.pos, 84 * 99225);
    EXPECT_FALSE(opened.file.eof);
}

// Each case starts with monitoring on C; a refused request must leave every part of that state as
// it was, including the screen saver monitoring disabled, and must not touch the bad document's
// file position, take or timer.
TEST(Transport, ADocumentThatCannotPlayOrRecordChangesNothing)
{
    struct Case
    {
        const char* name;
        int channels;
        float rate;
        Mode request;
    };
    const Case cases[] = {
        {"play without channels", 0, 48000.0f, Mode::play},
        {"record without channels", 0, 48000.0f, Mode::record},
        {"record at rate 0 (no output device)", 84, 0.0f, Mode::record},
        {"record at a negative rate", 84, -48000.0f, Mode::record},
        {"play at rate 0", 84, 0.0f, Mode::play},
    };
    for (const Case& c : cases)
    {
        Fixture f;
        f.transport.setMonitoring(true, &f.C);
        f.device.settle();
        // Taken after monitoring is on and settled, so only changes made by the refused request
        // show.
        const int restarts = f.device.restarts, changes = f.device.commandChanges;
        FakeDocument bad("B", c.channels, c.rate);
        bad.seconds = 1.0;
        EXPECT_FALSE(f.transport.setMode(c.request, &bad)) << c.name;
        EXPECT_TRUE(f.transport.monitoring.load()) << c.name << ": monitoring is not lost";
        EXPECT_EQ(f.transport.mode.load(), Mode::stop) << c.name;
        EXPECT_EQ(f.transport.currentDocument.get(), &f.C) << c.name;
        EXPECT_EQ(f.device.restarts, restarts) << c.name;
        EXPECT_EQ(f.device.commandChanges, changes) << c.name;
        EXPECT_FALSE(f.device.screenSaver) << c.name;
        EXPECT_EQ(bad.file.pos, 0) << c.name;
        EXPECT_FALSE(bad.pending) << c.name;
        EXPECT_FALSE(bad.timer) << c.name;
    }
}

// With no device present the transport still switches mode, current document and timer, but never
// restarts a device.
TEST(Transport, WithoutDeviceTheStateStillChanges)
{
    Fixture f;
    f.device.present = false;
    ASSERT_TRUE(f.transport.setMode(Mode::record, &f.D));
    EXPECT_EQ(f.transport.mode.load(), Mode::record);
    EXPECT_EQ(f.transport.currentDocument.get(), &f.D);
    EXPECT_TRUE(f.D.timer);
    EXPECT_EQ(f.device.restarts, 0);
}

// A callback thread holds a Use of the slot while another thread releases the document; release
// must clear the slot at once but not return until the Use ends.
TEST(CurrentDocumentConcurrency, ReleaseWaitsForTheCallbackThatReadTheDocument)
{
    CurrentDocument slot;
    FakeDocument d("D");
    slot.set(&d);
    std::atomic<bool> inside{false}, leave{false}, released{false}, sawDocument{false};
    std::thread callback(
        [&]
        {
            // The Use lives to the end of the lambda, so its lifetime is what release has to wait
            // for.
            const CurrentDocument::Use use(slot);
            sawDocument = use.get() == &d;
            inside = true;
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The document is still alive: release has not returned.
            EXPECT_FALSE(released.load());
        });
    while (!inside)
        std::this_thread::yield();
    std::thread closer(
        [&]
        {
            slot.release(&d);
            released = true;
        });
    // The slot is cleared while the callback still holds the document (the
    // closer thread may start late on a busy machine: waited for, not slept).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polled up to a deadline rather than slept for a fixed time, so a slow start of the closer
    // thread does not fail the test.
    while (slot.get() != nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(slot.get(), nullptr) << "the slot is cleared before the callback leaves";
    // The wait can only be disproved, not proved: a release that did not wait would have 50 ms to
    // set released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load()) << "release returned while a callback held the document";
    leave = true;
    callback.join();
    closer.join();
    EXPECT_TRUE(sawDocument.load());
    EXPECT_TRUE(released.load());
    // A callback that starts afterwards sees no document.
    const CurrentDocument::Use later(slot);
    EXPECT_EQ(later.get(), nullptr);
}

// The slot is switched to D while a callback still holds C; releasing C must still wait for that
// callback and must not clear D.
TEST(CurrentDocumentConcurrency, ReleaseOfAnotherDocumentStillWaitsAndKeepsTheSlot)
{
    // A callback may still hold C after the transport handed over to D.
    CurrentDocument slot;
    FakeDocument c("C"), d("D");
    slot.set(&c);
    std::atomic<bool> inside{false}, leave{false};
    std::thread callback(
        [&]
        {
            const CurrentDocument::Use use(slot);
            inside = true;
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    while (!inside)
        std::this_thread::yield();
    // Replaces the current document while the callback's Use still refers to c.
    slot.set(&d);
    std::atomic<bool> released{false};
    std::thread closer(
        [&]
        {
            slot.release(&c);
            released = true;
        });
    // Within 30 ms a release that ignored the callback's Use on c would have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(released.load());
    leave = true;
    callback.join();
    closer.join();
    EXPECT_EQ(slot.get(), &d) << "releasing another document leaves the current one";
}
