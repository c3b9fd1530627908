#include "audio/transport.h"

#include "recording/diskaudio.h"

#include <cmath>

bool Transport::setMode(Mode m, TransportDocument* d)
{
    const bool startsPlay = m == Mode::play && !(mode == Mode::play && currentDocument.get() == d);
    const bool startsRecord = m == Mode::record && !(mode == Mode::record && currentDocument.get() == d);
    tervik::MetaDiskAudio& rec = d->recording();
    const int channels = rec.info.channels;
    const float rate = rec.info.rate;
    // Checked before anything changes: a document that cannot play or record
    // leaves the transport (and monitoring) as it was, and no position is ever
    // computed from a rate that is not a positive number.
    if ((startsPlay || startsRecord) && (channels <= 0 || !(rate > 0.0f) || !std::isfinite(rate)))
        return false;

    device.setScreenSaverEnabled(m != Mode::play && m != Mode::record && !monitoring);
    const double t = (startsPlay || startsRecord) ? d->barSeconds() : 0.0;
    // A take ends on the frame of the request that ends it, before anything else
    // changes (a hand-over to another document included).
    TransportDocument* const recorder = mode == Mode::record ? currentDocument.get() : nullptr;
    if (recorder != nullptr && (recorder != d || m != Mode::record)) recorder->stopRecording();
    if (startsRecord) d->startRecording(t);
    if (startsPlay)
    {
        std::lock_guard lock(d->recordingMutex());
        monitoring = false;
        rec.pos = static_cast<std::int64_t>(static_cast<std::uint64_t>(channels) *
                                            static_cast<std::uint64_t>(t * rate));
        rec.eof = false;
    }

    const Use before = deviceUse();
    const Use after = deviceUse(m, monitoring);
    TransportDocument* const c0 = currentDocument.get();

    // Hand-over: the document that ran ends without focus and without its timer.
    if (c0 != nullptr && c0 != d)
    {
        mode = Mode::stop;
        d->lostFocus();
        c0->gotFocus();
        device.commandStatusChanged();
        c0->lostFocus();
        d->gotFocus();
        c0->stopTransportTimer();
        if (device.isRunning()) device.requestStop();
    }

    mode = m;

    if (m != Mode::play && m != Mode::record && !monitoring)
    {
        if (device.isRunning()) device.requestStop();
        currentDocument.set(nullptr);
        d->stopTransportTimer();
        d->clearViewAndMeters();
    }

    if (after != Use::idle && (after != before || c0 != d))
    {
        currentDocument.set(d);
        device.clearStopRequest();
        if (device.hasDevice()) device.restartWithCallback();
        d->startTransportTimer();
    }

    device.commandStatusChanged();
    return true;
}

void Transport::setMonitoring(bool on, TransportDocument* d)
{
    if (mode == Mode::play || mode == Mode::record || on)
    {
        device.setScreenSaverEnabled(false);
        monitoring = on;
        currentDocument.set(d);
        if (on)
        {
            // With monitoring already on this only sets the mode to stop.
            if (mode == Mode::play) setMode(Mode::stop, d);
            if (monitoring && mode != Mode::record)
            {
                device.clearStopRequest();
                if (device.hasDevice()) device.restartWithCallback();
                d->startTransportTimer();
            }
        }
    }
    else
    {
        device.setScreenSaverEnabled(true);
        monitoring = false;
        currentDocument.set(d);
        if (device.isRunning()) device.requestStop();
        clearDocument(*d);
    }
    device.commandStatusChanged();
}

void Transport::clearDocument(TransportDocument& d)
{
    d.stopTransportTimer();
    d.clearViewAndMeters();
}
