// The export window (TervikApplication::ExportWindow) and its content.
//
// ExportPanel is the content: a status text, the progress bar, the level text
// ("Max level: -12 dBFS", empty until a level is known) and one button,
// "Cancel" while the export runs and "OK" once it is done. It owns the export's
// worker (ExportRun) and the references that keep the exported documents'
// windows alive; every 33 ms its timer polls the worker. When the worker is
// done the panel joins it, shows each document that failed with its reason
// (and each recording that held invalid samples, written as silence, unless
// the user was told already), and releases the documents on the message
// thread (the worker never holds a
// reference to a window). Destroying the panel while the worker runs cancels
// the export and joins it: the worker finishes its block, removes the partly
// written file and leaves the remaining targets alone. Tests construct the
// panel alone and call its timer by hand.
//
// ExportWindow wraps the panel in a resizable 400 x 200 window titled "Export";
// its close button and the panel's button call onClose, with which the
// application removes it from its export-window list, its only owner, which
// destroys it.
//
// Threads: message thread. Allocates.
#pragma once

#include "export/exporter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace placement
{
class LimitKeeper;
}

namespace tervik
{
class MetaDiskAudio;
}

class ExportPanel : public juce::Component, public juce::Timer
{
public:
    // Takes the running export and what keeps its documents alive (their
    // windows); starts the 33 ms timer.
    ExportPanel(std::unique_ptr<ExportRun> run, std::vector<std::shared_ptr<void>> keepAlive);
    // Cancels and joins a running export, then releases the documents.
    ~ExportPanel() override;

    void resized() override;
    // When the worker is done: joins it, the results into the status text, the
    // button says "OK", progress 1, the timer stops, the documents are released.
    // Then a level above the one shown enters the level text.
    void timerCallback() override;

    // Whether the export still reads this recording (not yet done with it).
    bool reads(const tervik::MetaDiskAudio* recording) const;
    bool finished() const noexcept { return done; }
    ExportRun& run() noexcept { return *worker; }

    // Called by the button ("Cancel" or "OK"): the owner removes the window.
    std::function<void()> onButton;

    juce::Label statusLabel; // the document being written; afterwards what failed
    juce::Label levelLabel;
    juce::TextButton button{"Cancel"};
    double progress = 0.0; // what the bar shows: the worker's progress, 1 when done
    juce::ProgressBar progressBar{progress};
    float shownLevel = 0.0f;

private:
    std::string statusWhileRunning() const;
    std::string statusWhenDone() const;

    std::unique_ptr<ExportRun> worker;
    std::vector<std::shared_ptr<void>> documents;
    // Targets whose recording held unusable samples (NaN, infinite, far beyond
    // full scale).
    std::vector<std::string> invalidSamplesIn;
    bool done = false;
    int shownDocument = -2;
};

class ExportWindow : public juce::DocumentWindow
{
public:
    // The window for `panel`, centred, shown. Needs a desktop.
    explicit ExportWindow(std::unique_ptr<ExportPanel> panel);
    ~ExportWindow() override;
    // Calls onClose (the owner removes the window; nothing without one).
    void closeButtonPressed() override;

    ExportPanel& panel() noexcept { return *content; }
    std::function<void()> onClose;

private:
    std::unique_ptr<ExportPanel> content;
    std::unique_ptr<placement::LimitKeeper> limits;
};
