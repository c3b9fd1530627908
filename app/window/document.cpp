#include "window/document.h"

#include "audio/processor.h"
#include "export/exporter.h"
#include "system/debuglog.h"
#include "window/commandids.h"
#include "window/dialogs.h"
#include "window/documentwindow.h"
#include "window/transporticons.h"

#include "embedded.h"
#include "lookandfeel.h"

#include "core/errorcodes.h"
#include "device/sounddev_list_juce.h"
#include "dsp/composeir.h"
#include "formats/configfile.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <system_error>

namespace
{
void reportFailure(const char* where, const std::string& why)
{
    std::cout << where << ": " << why << '\n';
}
} // namespace

Document::Document(DocumentHost* app)
    : FlexGroup(juce::FlexBox::Direction::column, false), application(app), model(app->deviceRate()),
      stopButton({}, transportIcons::stop), playButton({}, transportIcons::play),
      recButton({}, transportIcons::record), monitorButton({}, transportIcons::monitor),
      rewButton({}, transportIcons::rewind), ffButton({}, transportIcons::fastForward)
{
    application->documentAdded();
    const auto& lf = tervik::LookAndFeel::getInstance();

    // Buttons, in the row's order. A click acts on this document, whichever
    // window has the focus.
    for (auto [b, id] : transportButtons())
    {
        // A ticked command shows like a selected button of the program's rows.
        b->setColour(juce::TextButton::buttonOnColourId, lf.statusColours[0]);
        b->onClick = [this, id = id] { invokeDirectly(id, false); };
        // A clicked button keeps no keyboard focus: Space stays Play, not a
        // second click of the last button.
        b->setWantsKeyboardFocus(false);
        b->setMouseClickGrabsKeyboardFocus(false);
        transportRow.addAndMakeVisible(*b);
    }
    // Rec while recording: the full red, so it never reads as the dimmed body
    // of a button that is off.
    recButton.setColour(juce::TextButton::buttonColourId, juce::Colour::fromString("ffbb4444"));
    recButton.setColour(juce::TextButton::buttonOnColourId, lf.statusColours[2]);
    recButton.onTint = 0.0f;
    application->commands().addListener(this);

    positionBar.setDuration(0.0);
    positionBar.setPosition(0.0);
    positionBar.onMouseUp = [this] { seek(); };

    // The application gain becomes one the fader can show.
    monitor.showGain(application->outputGain().load());
    monitor.onGainChange = [this](float g) { application->outputGain() = g; };
    application->outputGain() = monitor.gain();

    // Every text of the window in the program's font (resolved through the
    // default look-and-feel: the document has no parent yet).
    tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());

    addAndMakeVisible(monitor);
    barGroup.addAndMakeVisible(positionBar);
    barGroup.addAndMakeVisible(transportRow);

    juce::Rectangle<int> size;
    checkBounds(size, {}, {}, false, false, false, false);
    setBounds(size);

    addSharedOutputs();
    showMonitorChannels();
    accommodate();
    showControls();
}

void Document::addSharedOutputs()
{
    // Shared by all documents. Only the current input's outputs change: when it
    // still matches it gets them; an input the rebuild would build instead is
    // dropped. Built on the edits' worker while a device runs (the raw array's
    // 84 channels and the view take tens of ms); until then the view stays still.
    application->audioCallback().graph.editOutputsPrepared(
        [](tervik::InputState& s)
        {
            tervik::applyViewOutput(s, true);
            auto record = s.makeOutput(tervik::kRecordSlot);
            record->LF = 0;
            // Recordings are the raw capsules: no presence peak either.
            record->presence_f = 0;
            // The recorder's margin against a disk or a thread that stalls.
            record->bufferSize =
                static_cast<std::int64_t>(std::ceil(RecordPath::kRingSeconds * tervik::SoundDev::kRate));
            record->setBeamformer("Raw array input");
        },
        [](const tervik::GraphEdits::Outcome& outcome)
        {
            if (!outcome.ok()) reportFailure("document outputs", outcome.error());
        });
}

Document::~Document()
{
    application->commands().removeListener(this);
    stopTimer();
    const bool last = application->documentRemoved();
    // Now, after the outputs still being built: the recording must be out of
    // the graph before this returns, and a last document's outputs must not
    // come back with a build that ends later. (A closed document's window is
    // kept until nothing is pending: AppCore::releaseLater.)
    const auto outcome =
        application->audioCallback().graph.editAfterPending(leaveGraph({&model.audioFile}, last));
    if (!outcome.ok()) reportFailure("closing a document", outcome.error());
    // No callback that read this document, or the file input that read its
    // recording, is still running.
    application->releaseDocument(this);
}

std::function<void(tervik::InputState&)>
Document::leaveGraph(std::vector<const tervik::MetaDiskAudio*> recordings, bool last)
{
    return [recordings = std::move(recordings), last](tervik::InputState& s)
    {
        if (last)
        {
            tervik::applyViewOutput(s, false);
            s.eraseOutput(tervik::kRecordSlot);
        }
        if (std::find(recordings.begin(), recordings.end(), s.recording) != recordings.end())
            s.recording = nullptr;
    };
}

void Document::resized()
{
    flexResized();
}

void Document::flexResized()
{
    FlexGroup::flexResized();
    if (getWidth() == 0 || getHeight() == 0) return;
    if (auto* window = dynamic_cast<DocumentWindow*>(getParentComponent())) window->fitContent();
}

void Document::setWidest(int pixels)
{
    widest = std::max(0, pixels);
    fitMeters();
}

void Document::fitMeters()
{
    if (widest == 0)
    {
        monitor.meters.setMaximumWidth(0);
        return;
    }
    // What the meters may take is what the rest of the document leaves.
    const int meterRow = static_cast<int>(monitor.meters.getFlexItem().minWidth);
    juce::Rectangle<int> whole;
    checkBounds(whole, {}, {}, false, false, false, false);
    monitor.meters.setMaximumWidth(std::max(1, widest - (whole.getWidth() - meterRow)));
}

void Document::showMonitorChannels()
{
    int channels = 0;
    if (const tervik::ConfigFile* config = tervik::getConfigFile())
    {
        channels = application->audioCallback().graph.locked(
            [config](tervik::InputState& description)
            {
                if (description.outputs.empty() || description.outputs[tervik::kMonitorSlot] == nullptr)
                    return 0;
                const auto& out = *description.outputs[tervik::kMonitorSlot];
                return tervik::renderedChannels(*config, out.beamformer, out.orientation);
            });
    }
    if (channels == static_cast<int>(monitor.meters.meters.size())) return;
    monitor.meters.setNumChannels(channels);
    fitMeters();
}

void Document::accommodate()
{
    juce::Rectangle<int> size;
    checkBounds(size, {}, {}, false, false, false, false);
    setBounds(getX(), getY(), size.getWidth(), size.getHeight());
    flexResized();
}

void Document::startRecording(double seconds)
{
    const std::int64_t frame = model.startRecording(application->audioCallback(), seconds);
    if (dbglevel > 0 && dbgstream != nullptr) *dbgstream << "Rec at capture frame " << frame << std::endl;
}

void Document::stopRecording()
{
    const std::int64_t frame = model.stopRecording();
    if (dbglevel > 0 && dbgstream != nullptr) *dbgstream << "Stop at capture frame " << frame << std::endl;
}

void Document::startTransportTimer()
{
    finishingTake = false;
    startTimer(MonitorFeed::kTickMs);
}

void Document::stopTransportTimer()
{
    if (model.recording())
        finishingTake = true;
    else
        stopTimer();
}

void Document::timerCallback()
{
    const std::shared_ptr<tervik::InputBase> input = application->audioCallback().currentInput.load();
    if (finishingTake)
    {
        // The transport stopped; the take writes its last frames.
        const bool busy = model.recording();
        showStep(model.step(Mode::stop, nullptr, 0.0, true));
        if (!busy)
        {
            finishingTake = false;
            stopTimer();
        }
        return;
    }
    if (!input || application->currentDocument() != this)
    {
        showStep(model.step(Mode::stop, nullptr, 0.0, true));
        return;
    }
    const Mode mode = application->mode();
    const bool running = application->monitoring() || mode == Mode::play || mode == Mode::record;
    if (!running)
    {
        showStep(model.step(Mode::stop, nullptr, 0.0, true));
        return;
    }

    monitor.tick(input);

    showStep(model.step(mode, input.get(), application->audioCallback().feed.playPos.load(),
                        positionBar.dragging.load()));
    if (mode == Mode::play) tellInvalidSamples();
}

namespace
{
// What the user is told when a recording had to stop.
juce::String recordingStoppedText(const std::string& error)
{
    const juce::String kept = " What was recorded until then is kept.";
    if (error == "Disk full")
        return "Recording stopped: the disk is full (or the largest file size is reached)." + kept;
    if (error == "No such tmp file")
        return "Recording stopped: no temporary file can be made in " +
               juce::String(tervik::DiskAudio::tmpDir) + ". Choose another temporary folder in Settings.";
    return "Recording stopped: " + juce::String(error) + "." + kept;
}

// Seconds of a recording as the bar counts them: hh:mm:ss.
juce::String clockTime(double seconds)
{
    const auto s = static_cast<std::int64_t>(std::max(0.0, seconds));
    return juce::String::formatted("%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                                   static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
}

// What the user is told of frames a recording lost (written as silence).
juce::String lossText(const Recorder::Loss& loss, double rate)
{
    const juce::String why = loss.busy ? "the computer was too busy" : "the audio device restarted";
    return "Recording lost " + juce::String(static_cast<double>(loss.frames) / rate, 1) + " s at " +
           clockTime(static_cast<double>(loss.at) / rate) + " (" + why + ").";
}
} // namespace

void Document::showStep(const DocumentModel::Step& step)
{
    if (step.takeFrom >= 0 && dbglevel > 0 && dbgstream != nullptr)
        *dbgstream << "Take from capture frame " << step.takeFrom << std::endl;
    if (step.lengthChanged) positionBar.setDuration(model.duration());
    if (step.moved) positionBar.setPosition(step.position);
    // Save and Save As become available with the first recorded block.
    if (step.savableChanged) application->commands().commandStatusChanged();
    if (!step.error.empty())
    {
        // One message: the recording stops here, so no later tick fails again.
        application->setMode(Mode::stop, this);
        application->dialogBoxes().message(Dialogs::Icon::warning, "Tervik", recordingStoppedText(step.error),
                                           this);
    }
    // Each loss once; the recording went on, its length is kept.
    const double rate = model.audioFile.info.rate;
    for (const Recorder::Loss& loss : step.losses)
        if (rate > 0)
            application->dialogBoxes().message(Dialogs::Icon::warning, "Tervik", lossText(loss, rate), this);
    if (step.ended) application->setMode(Mode::stop, this);
}

void Document::clearViewAndMeters()
{
    monitor.clear();
    showMonitorChannels();
}

juce::ApplicationCommandTarget* Document::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

void Document::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    commands.addArray({commandIds::close, commandIds::save, commandIds::saveAs, commandIds::exportDocument,
                       commandIds::pause, commandIds::play, commandIds::stop, commandIds::rec,
                       commandIds::rew, commandIds::monitor, commandIds::ff});
}

void Document::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info)
{
    const bool current = application->currentDocument() == this;
    const Mode mode = application->mode();
    const bool savable = model.savable();
    switch (id)
    {
    case commandIds::close:
        info.setInfo("Close", {}, {}, 0);
        info.addDefaultKeypress('w', juce::ModifierKeys::commandModifier);
        break;
    case commandIds::save:
        info.setInfo("Save", {}, {}, 0);
        info.addDefaultKeypress('s', juce::ModifierKeys::commandModifier);
        info.setActive(savable);
        break;
    case commandIds::saveAs:
        info.setInfo("Save As...", {}, {}, 0);
        info.addDefaultKeypress('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
        info.setActive(savable);
        break;
    case commandIds::exportDocument:
        info.setInfo("Export...", {}, {}, 0);
        info.addDefaultKeypress('e', juce::ModifierKeys::commandModifier);
        // Nothing to render: off, rather than asking for a name and then failing.
        info.setActive(exportable());
        break;
    case commandIds::pause:
        info.setInfo("Pause", {}, {}, 0);
        break;
    case commandIds::play:
        info.setInfo("Play", {}, {}, 0);
        info.addDefaultKeypress(juce::KeyPress::spaceKey, juce::ModifierKeys::noModifiers);
        info.setTicked(mode == Mode::play && current);
        // Nothing to play: off, as the click would do nothing.
        info.setActive(positionBar.duration > 0 || (mode == Mode::play && current));
        break;
    case commandIds::stop:
        info.setInfo("Stop", {}, {}, 0);
        break;
    case commandIds::rec:
        info.setInfo("Rec", {}, {}, 0);
        info.addDefaultKeypress(juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier);
        info.setTicked(mode == Mode::record && current);
        info.setActive(!tervik::getDeviceList().empty());
        break;
    case commandIds::rew:
        info.setInfo("Rew", {}, {}, 0);
        info.addDefaultKeypress(juce::KeyPress::leftKey, juce::ModifierKeys::commandModifier);
        break;
    case commandIds::monitor:
        info.setInfo("Monitor", {}, {}, 0);
        info.setTicked(application->monitoring());
        info.setActive(!tervik::getDeviceList().empty());
        break;
    case commandIds::ff:
        info.setInfo("FF", {}, {}, 0);
        info.addDefaultKeypress(juce::KeyPress::rightKey, juce::ModifierKeys::commandModifier);
        break;
    default:
        break;
    }
}

bool Document::perform(const InvocationInfo& info)
{
    const bool current = application->currentDocument() == this;
    const Mode mode = application->mode();
    switch (info.commandID)
    {
    case commandIds::close:
    {
        const bool byKey = info.invocationMethod == InvocationInfo::fromKeyPress;
        if (byKey && closeKeyHeld != 0 && closeKeyHeld == info.keyPress.getKeyCode())
        {
            // Repeats come 40 ms apart (a release and a press); a person lets
            // go for longer before pressing again.
            constexpr juce::uint32 repeatGap = 150;
            const juce::uint32 now = millis();
            if (!closeKeyLastSeen || now - *closeKeyLastSeen < repeatGap)
            {
                closeKeyLastSeen = now;
                return true;
            }
        }
        closeKeyHeld = 0;
        close(false, false);
        if (byKey && questionOpen && questionForClose)
        {
            closeKeyHeld = info.keyPress.getKeyCode();
            closeKeyLastSeen.reset();
        }
        return true;
    }
    case commandIds::save:
        if (model.hasOverlay()) save("", false, false);
        return true;
    case commandIds::saveAs:
        if (model.savable()) saveAs(false, false);
        return true;
    case commandIds::exportDocument:
        if (exportable()) export_();
        return true;
    case commandIds::play:
        if (mode == Mode::play && current)
            application->setMode(Mode::stop, this);
        else if (positionBar.duration > 0)
            application->setMode(Mode::play, this);
        return true;
    case commandIds::stop:
        application->setMode(Mode::stop, this);
        return true;
    case commandIds::rec:
        if (mode == Mode::record && current)
        {
            application->setMode(Mode::stop, this);
            return true;
        }
        // A document made while no output device was open has no rate yet: while
        // it holds nothing, it takes the device's.
        model.takeDeviceRate(application->deviceRate());
        if (!application->setMode(Mode::record, this))
            application->dialogBoxes().message(Dialogs::Icon::warning, "Tervik",
                                               "Recording needs an output device: choose one in Settings.",
                                               this);
        return true;
    case commandIds::rew:
        positionBar.setPosition(0.0);
        application->setMode(Mode::stop, this);
        model.rewind();
        return true;
    case commandIds::ff:
        application->setMode(Mode::stop, this);
        try
        {
            if (const std::optional<double> end = model.toEnd()) positionBar.setPosition(*end);
        }
        catch (const std::string& e)
        {
            application->dialogBoxes().message(Dialogs::Icon::warning, "Tervik", juce::String(e), this);
        }
        return true;
    case commandIds::monitor:
        application->setMonitoring(!application->monitoring(), this);
        return true;
    default:
        return false;
    }
}

std::vector<std::pair<IlluButton*, juce::CommandID>> Document::transportButtons()
{
    return {{&stopButton, commandIds::stop}, {&playButton, commandIds::play},
            {&rewButton, commandIds::rew},   {&ffButton, commandIds::ff},
            {&recButton, commandIds::rec},   {&monitorButton, commandIds::monitor}};
}

void Document::showControls()
{
    const auto* keys = application->commands().getKeyMappings();
    for (auto [b, id] : transportButtons())
    {
        juce::ApplicationCommandInfo info(id);
        getCommandInfo(id, info);
        b->setEnabled((info.flags & juce::ApplicationCommandInfo::isDisabled) == 0);
        b->setToggleState((info.flags & juce::ApplicationCommandInfo::isTicked) != 0,
                          juce::dontSendNotification);
        // The command's name and its keys, as the menus show them.
        juce::String tip = info.shortName;
        if (keys != nullptr)
            for (const auto& key : keys->getKeyPressesAssignedToCommand(id))
                tip << " [" << key.getTextDescription() << "]";
        b->setTooltip(tip);
    }
}

void Document::gotFocus()
{
    auto& commands = application->commands();
    application->outputGain() = monitor.gain();
    commands.registerAllCommandsForTarget(this);
    focused = true;
    showMonitorChannels();
}

void Document::lostFocus()
{
    if (application->monitoring()) clearViewAndMeters();
    focused = false;
}

void Document::seek()
{
    const std::shared_ptr<tervik::InputBase> input = application->audioCallback().currentInput.load();
    auto* file = dynamic_cast<tervik::FileInput*>(input.get());
    if (file == nullptr || application->currentDocument() != this) return;
    const double x = static_cast<double>(model.audioFile.info.rate) * positionBar.seconds();
    const auto frame = static_cast<std::int64_t>(x);
    application->audioCallback().feed.seek(x);
    file->ring.storeWriteCount(frame);
    file->reader.storeReadPosition(frame);
    std::shared_ptr<tervik::Output> out0;
    {
        std::lock_guard lock(file->outputMutex);
        if (!file->outputs.empty()) out0 = file->outputs[0];
    }
    if (out0)
    {
        const std::int64_t difference =
            std::clamp<std::int64_t>(frame - out0->ring.loadWriteCount(), INT_MIN, INT_MAX);
        out0->ring.insert(static_cast<int>(difference), nullptr);
    }
}

void Document::finishRecording()
{
    if (!model.recording()) return;
    if (application->currentDocument() == this && application->mode() == Mode::record)
        application->setMode(Mode::stop, this);
    model.recorder.finish();
    showStep(model.step(Mode::stop, nullptr, 0.0, true));
}

void Document::setWindowTitle(const juce::String& title)
{
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>()) window->setName(title);
}

void Document::showLength()
{
    positionBar.setDuration(model.duration());
    positionBar.setPosition(0.0);
}

bool Document::open(const std::string& path, std::string* failure)
{
    if (questionOpen) return false;
    finishRecording();
    if (unsaved())
    {
        // The recording is not thrown away unasked: open once the question is answered.
        askToSave(
            false,
            [this, path]
            {
                if (!model.audioFile.name.empty())
                {
                    if (saveNow("")) openNow(path);
                }
                else
                {
                    juce::Component::SafePointer<Document> self(this);
                    chooseAndSave(
                        [self, path]
                        {
                            if (self != nullptr) self->openNow(path);
                        });
                }
            },
            [this, path] { openNow(path); });
        return false;
    }
    return openNow(path, failure);
}

bool Document::openNow(const std::string& path, std::string* failure)
{
    // Nothing of this document plays or records from the files being replaced.
    if (application->currentDocument() == this && application->mode() != Mode::stop)
        application->setMode(Mode::stop, this);
    // An export that reads the recording this drops is cancelled and joined first.
    application->finishExportsReading(this);
    const std::string error = model.open(path, application->deviceRate());
    showLength();
    if (!error.empty())
    {
        application->commands().commandStatusChanged();
        if (failure != nullptr)
            *failure = error;
        else
            application->dialogBoxes().message(
                Dialogs::Icon::none, "Tervik",
                "Unable to open file " + juce::String(path) + ": " + juce::String(error), this);
        return false;
    }
    setWindowTitle(juce::File(juce::String(path)).getFileName());
    application->commands().commandStatusChanged();
    tellInvalidSamples();
    return true;
}

void Document::tellInvalidSamples()
{
    if (!model.takeInvalidSamplesNotice()) return;
    const juce::String name = juce::File(juce::String(model.audioFile.name)).getFileName();
    application->dialogBoxes().message(
        Dialogs::Icon::warning, "Tervik",
        (name.isEmpty() ? juce::String("The recording") : "The file " + name) +
            " holds invalid samples (not a number, infinite or out of range). They play and export as "
            "silence.",
        this);
}

void Document::askToSave(bool forClose, std::function<void()> onSave, std::function<void()> onDiscard)
{
    questionOpen = true;
    questionForClose = forClose;
    juce::Component::SafePointer<Document> self(this);
    application->dialogBoxes().ask(
        "Tervik", "File has been changed. Would you like to save the changes?",
        {"Save", "Don't save", "Cancel"}, this,
        [self, onSave = std::move(onSave), onDiscard = std::move(onDiscard)](int answer)
        {
            // The document may be gone (shut-down) before the answer comes.
            if (self == nullptr) return;
            self->questionOpen = false;
            // A close key seen going up while the question showed was the user's
            // whole press.
            if (self->closeKeyHeld != 0 && !self->keyIsDown(self->closeKeyHeld)) self->closeKeyHeld = 0;
            if (answer == 1)
                onSave();
            else if (answer == 2)
                onDiscard();
            if (self != nullptr) self->closeRequestedDuringQuestion();
        });
}

void Document::closeRequestedDuringQuestion()
{
    if (!closeAfterQuestion || questionOpen) return;
    const bool quitting = quitAfterQuestion;
    closeAfterQuestion = quitAfterQuestion = false;
    close(false, quitting);
}

void Document::close(bool withoutAsking, bool quitting)
{
    if (questionOpen)
    {
        // One question per document: this close waits for its answer (the close
        // question's own answer decides for both).
        if (!questionForClose) closeAfterQuestion = true;
        quitAfterQuestion = quitAfterQuestion || quitting;
        return;
    }
    // Only this document's own transport stops: closing a window leaves another
    // document's recording or playback running.
    if (application->currentDocument() == this) application->setMode(Mode::stop, this);
    finishRecording();
    if (unsaved() && !withoutAsking)
    {
        quitAfterQuestion = quitting;
        askToSave(
            true,
            [this]
            {
                const bool q = quitAfterQuestion;
                quitAfterQuestion = false;
                save("", true, q);
            },
            [this]
            {
                const bool q = quitAfterQuestion;
                quitAfterQuestion = false;
                close(true, q);
            });
        return;
    }
    // An export that reads this recording is cancelled and joined first.
    application->finishExportsReading(this);
    // A device start being built on the graph edits' worker may be reading the
    // recording: then the destructor closes it, once the document has left the
    // graph (the take is finished above either way).
    if (application->audioCallback().graph.idle()) model.close();
    showLength();
    application->commands().commandStatusChanged();
    application->releaseDocument(this);
    application->releaseWindowOf(this);
}

void Document::save(const std::string& name, bool closeAfterwards, bool quitting)
{
    if (name.empty() && model.audioFile.name.empty())
    {
        saveAs(closeAfterwards, quitting);
        return;
    }
    if (saveNow(name) && closeAfterwards) close(false, quitting);
}

void Document::saveAs(bool closeAfterwards, bool quitting)
{
    juce::Component::SafePointer<Document> self(this);
    chooseAndSave(
        [self, closeAfterwards, quitting]
        {
            if (self != nullptr && closeAfterwards) self->close(false, quitting);
        });
}

juce::File Document::withDocumentExtension(const juce::File& chosen)
{
    // A name typed without an extension gets the documents' own: the Open
    // chooser lists "*.tervik" only, so the file could not be found by name.
    return chosen.getFileExtension().isEmpty() ? chosen.withFileExtension(".tervik") : chosen;
}

void Document::chooseAndSave(std::function<void()> then)
{
    juce::Component::SafePointer<Document> self(this);
    application->dialogBoxes().choose(
        "Tervik", juce::File(), "*.tervik",
        juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
            juce::FileBrowserComponent::warnAboutOverwriting,
        [self, then = std::move(then)](const juce::Array<juce::File>& chosen)
        {
            if (self == nullptr || chosen.isEmpty() || chosen[0].getFileName().isEmpty()) return;
            const juce::File file = withDocumentExtension(chosen[0]);
            const auto saveTo = [self, file, then]
            {
                if (self == nullptr) return;
                const std::string path = file.getFullPathName().toStdString();
                // The window and the recent list name the file only once it holds the recording.
                if (!self->saveNow(path)) return;
                self->setWindowTitle(file.getFileName());
                self->application->setRecent(path);
                if (then) then();
            };
            // The chooser asked about the name as typed, not about the one with
            // the extension.
            if (file == chosen[0] || !file.exists())
            {
                saveTo();
                return;
            }
            self->application->dialogBoxes().ask(
                "Tervik", file.getFileName() + " already exists. Do you want to replace it?",
                {"Replace", "Cancel"}, self.getComponent(),
                [saveTo](int answer)
                {
                    if (answer == 1) saveTo();
                });
        });
}

bool Document::saveNow(const std::string& name)
{
    // Saving replaces the files an export reads: it is cancelled and joined first.
    application->finishExportsReading(this);
    const juce::String error(model.save(name));
    application->commands().commandStatusChanged();
    if (error.isEmpty()) return true;
    application->dialogBoxes().message(Dialogs::Icon::warning, "Tervik", "Unable to save: " + error, this);
    return false;
}

void Document::export_()
{
    // Never the recording's own name: exporting onto it is refused.
    std::string output;
    if (const tervik::ConfigFile* config = tervik::getConfigFile())
        output = application->audioCallback().graph.locked(
            [config](tervik::InputState& description) -> std::string
            {
                if (description.outputs.empty() || description.outputs[tervik::kMonitorSlot] == nullptr)
                    return {};
                return config->getBeamformerName(description.outputs[tervik::kMonitorSlot]->beamformer);
            });
    const std::string proposal = exportProposal(model.audioFile.name, output);
    const juce::File initial = proposal.empty() ? juce::File() : juce::File(juce::String(proposal));
    application->dialogBoxes().choose(
        "Tervik export", initial, "*.wav",
        juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
            juce::FileBrowserComponent::warnAboutOverwriting,
        // The document may have closed meanwhile (and another may have taken
        // its place in memory): a weak reference, never a raw pointer.
        [self = juce::Component::SafePointer<Document>(this)](const juce::Array<juce::File>& chosen)
        {
            if (self == nullptr || chosen.isEmpty() || chosen[0].getFileName().isEmpty()) return;
            self->application->exportDocument(self.getComponent(), chosen[0].getFullPathName().toStdString());
        });
}
