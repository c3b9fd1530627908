// The application's transport: at most one of playback, recording and live
// monitoring runs at a time on the one output device (recording and monitoring
// may run together), for one document, the current document.
//
// Transport is the state (mode, monitoring switch, current document) and the
// two operations that change it, setMode and setMonitoring. It decides which
// document is current, whether the output device must be (re)started with the
// audio callback or asked to stop, and starts and stops the current document's
// timer. It knows the documents and the device only through the two small
// interfaces below, so that tests drive it with fakes; the application wires it
// to its document windows and its device manager.
//
// Device use, derived from the state: live when the mode is record or
// monitoring is on; playback when the mode is play (monitoring is then off);
// idle otherwise. Play and monitoring never hold together.
//
// Threads: setMode and setMonitoring run on the message thread. The output
// device's callback reads mode, monitoring and the current document once per
// block without a lock (atomics; the document through CurrentDocument::Use).
// Nothing allocates.
#pragma once

#include "audio/mode.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tervik
{
class MetaDiskAudio;
}

// What the transport and the audio callback use of a document. Implemented by
// Document; tests implement it with fakes.
class TransportDocument
{
public:
    virtual ~TransportDocument() = default;

    // Whether the user holds the position bar. Audio thread (once per block);
    // no lock, no allocation.
    virtual bool barDragging() const noexcept = 0;

    // The rest: message thread.
    // Where the position bar stands, in seconds of the recording (0 for a bar
    // that has no room to move).
    virtual double barSeconds() = 0;
    // The recording (base file, overlay, position, format) and the mutex that
    // guards its position and files against the recorder's and export threads.
    virtual tervik::MetaDiskAudio& recording() = 0;
    virtual std::mutex& recordingMutex() = 0;
    // Rec: a take into the recording from `seconds` on, from this moment's
    // capture frame. Returns at once (the take runs on the recorder's thread).
    virtual void startRecording(double seconds) = 0;
    // Stop of the take: it ends at this moment's capture frame. Returns at once.
    virtual void stopRecording() = 0;
    // The document's 33 ms timer; starting a running timer restarts its count.
    virtual void startTransportTimer() = 0;
    virtual void stopTransportTimer() = 0;
    // Empties the sound-field view and resets every meter to silence.
    virtual void clearViewAndMeters() = 0;
    virtual void gotFocus() = 0;
    virtual void lostFocus() = 0;
};

// What the transport does with the output device and the desktop. Implemented
// by the application over its device manager; tests implement it with fakes.
// Message thread.
class TransportDevice
{
public:
    virtual ~TransportDevice() = default;
    // The device manager has a current output device.
    virtual bool hasDevice() = 0;
    // ... and it is running (with any callback).
    virtual bool isRunning() = 0;
    // Asks for the device to stop: the audio callback outputs silence from its
    // next block on and the device is stopped soon after on the message thread,
    // unless a restart clears the request first.
    virtual void requestStop() = 0;
    // Withdraws a stop request.
    virtual void clearStopRequest() = 0;
    // Stops the device when it runs and starts it with the audio callback, whose
    // start notification configures the graph for the new use. Only called when
    // hasDevice().
    virtual void restartWithCallback() = 0;
    virtual void setScreenSaverEnabled(bool enabled) = 0;
    // Command states changed (ticks of Play, Rec and Monitor follow).
    virtual void commandStatusChanged() = 0;
};

// The current document, shared with the output device's callback.
//
// The callback reads a few values of the current document in every block (the
// position bar's dragging flag, the recording's rate through its file input).
// A document must therefore not die while a callback that read it may still be
// running: before a document is destroyed, release() clears the slot (when it
// holds the document) and waits until no callback is in flight. A callback
// holds a Use for its whole length. Nothing allocates; release() waits at most
// for the callback that is running (a fraction of a device block).
class CurrentDocument
{
public:
    // Message thread.
    TransportDocument* get() const noexcept { return doc.load(); }
    void set(TransportDocument* d) noexcept { doc.store(d); }

    // Message thread, before `d` (or anything a callback may reach through it)
    // is destroyed: clears the slot when it holds d, then waits until every
    // callback that may have read it has returned. The caller must hold no lock
    // that the callback takes. A callback that starts after the slot changed
    // sees the new value: the increment and the load below and the store and the
    // load of release() are sequentially consistent.
    void release(const TransportDocument* d) noexcept
    {
        TransportDocument* expected = const_cast<TransportDocument*>(d);
        doc.compare_exchange_strong(expected, nullptr);
        waitForCallbacks();
    }

    // Message thread: returns once no callback is in flight (used after the
    // graph dropped a file input that reads a document's recording).
    void waitForCallbacks() const noexcept
    {
        for (int spins = 0; inFlight.load() != 0; ++spins)
            if (spins >= 64) std::this_thread::yield();
    }

    // Audio thread: the callback's hold on the current document for one block.
    class Use
    {
    public:
        explicit Use(CurrentDocument& s) noexcept : slot(s)
        {
            slot.inFlight.fetch_add(1);
            d = slot.doc.load();
        }
        ~Use() { slot.inFlight.fetch_sub(1); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        TransportDocument* get() const noexcept { return d; }

    private:
        CurrentDocument& slot;
        TransportDocument* d = nullptr;
    };

private:
    std::atomic<TransportDocument*> doc{nullptr};
    std::atomic<int> inFlight{0};
};

class Transport
{
public:
    // What the output device is running for.
    enum class Use
    {
        idle = 0,
        playback = 1,
        live = 3,
    };

    explicit Transport(TransportDevice& device) noexcept : device(device) {}

    static Use deviceUse(Mode m, bool monitoring) noexcept
    {
        if (m == Mode::record || monitoring) return Use::live;
        if (m == Mode::play) return Use::playback;
        return Use::idle;
    }
    Use deviceUse() const noexcept { return deviceUse(mode.load(), monitoring.load()); }

    // Play, record or stop for document d (never null). Returns false, changing
    // nothing, when d cannot do what is asked: play or record of a recording
    // without channels, or record at a rate that is not a positive number.
    // Message thread.
    bool setMode(Mode m, TransportDocument* d);
    // Live monitoring on or off, d becoming the current document. Message thread.
    void setMonitoring(bool on, TransportDocument* d);

    // Read by the audio callback once per block; written by the two operations.
    std::atomic<Mode> mode{Mode::stop};
    std::atomic<bool> monitoring{false};
    CurrentDocument currentDocument;

private:
    void clearDocument(TransportDocument& d);

    TransportDevice& device;
};
