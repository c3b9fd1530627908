/*
 * Shows an export run's progress and then its outcome, in a panel that a document window wraps.
 * The panel's 33 ms timer polls the worker. While it runs, the timer copies progress and the
 * current document's name into the bar and status label. Once it has finished, the panel joins it,
 * collects recordings that reported invalid samples, releases the kept-alive documents and turns
 * the button into OK. Teardown keeps an order: the worker goes before the documents it reads, and
 * the panel goes before the window's look and feel.
 */
#include "export/exportwindow.h"

#include "embedded.h"
#include "lookandfeel.h"
#include "window/placement.h"

#include "recording/diskaudio.h"

#include <algorithm>
#include <mutex>

namespace
{
// Keeps everything after the last '/', or the whole path when there is none. For example,
// "a/b/take.wav" gives "take.wav". Only '/' separates, so a backslash path comes back whole.
std::string fileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

ExportPanel::ExportPanel(std::unique_ptr<ExportRun> run, std::vector<std::shared_ptr<void>> keepAlive)
    : worker(std::move(run)), documents(std::move(keepAlive))
{
    // The program's font, also when no document window has installed it yet.
    tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());
    // Both labels centre their text and become children; resized() sets their bounds.
    for (juce::Label* l : {&statusLabel, &levelLabel})
    {
        l->setJustificationType(juce::Justification::centred);
        addAndMakeVisible(*l);
    }
    statusLabel.setMinimumHorizontalScale(0.8f);
    addAndMakeVisible(progressBar);
    addAndMakeVisible(button);
    // The button decides nothing itself: with no onButton set, a click has no effect.
    button.onClick = [this]
    {
        if (onButton) onButton();
    };
    setSize(400, 200);
    // The first status is built before the first tick; a negative current() is clamped, so it
    // names the first job.
    statusLabel.setText(statusWhileRunning(), juce::dontSendNotification);
    // About 30 polls a second; the same tick also refreshes the level text.
    startTimer(33);
}

ExportPanel::~ExportPanel()
{
    // Stopped first, so no later tick reaches the worker while it is being destroyed.
    stopTimer();
    // The worker is stopped and joined before the documents it reads go.
    worker.reset();
    documents.clear();
}

void ExportPanel::resized()
{
    statusLabel.setBounds(20, 10, 360, 55);
    progressBar.setBounds(20, 70, 360, 20);
    levelLabel.setBounds(20, 100, 360, 20);
    button.setBounds(150, 130, 100, 25);
}

void ExportPanel::timerCallback()
{
    // The done flag makes this branch run once: joining, the invalid-sample scan, the release of
    // the documents and the final text.
    if (!done && worker->finished())
    {
        // Joined before jobs and results are read, so the worker no longer writes them.
        worker->join();
        done = true;
        // Recordings that held unusable samples (written as 0):
        // said once, while the documents are still held.
        for (const ExportJob& j : worker->jobs())
            if (j.recording != nullptr && j.recordingMutex != nullptr)
            {
                // Each notice is taken under the job's recording mutex; a true result adds that
                // target's file name to the done text.
                std::lock_guard lock(*j.recordingMutex);
                if (j.recording->takeInvalidNotice()) invalidSamplesIn.push_back(fileNameOf(j.target));
            }
        // Released only after the scan above, which still needed the recordings to exist.
        documents.clear();
        button.setButtonText("OK");
        // The bar reads this value by reference, so it shows full from here on.
        progress = 1.0;
        statusLabel.setText(statusWhenDone(), juce::dontSendNotification);
        stopTimer();
    }
    else if (!done)
    {
        progress = worker->progress();
        // The label is rebuilt only when the worker moves to another document; shownDocument
        // starts at -2, so any non-negative index counts as a change.
        if (worker->current() != shownDocument)
        {
            shownDocument = worker->current();
            statusLabel.setText(statusWhileRunning(), juce::dontSendNotification);
        }
    }
    // The level text only rises: a level is shown only when it is above the highest shown so far,
    // which starts at 0. A maxLevel() of 0 or less therefore leaves the label empty.
    const float level = worker->maxLevel();
    if (level > shownLevel)
    {
        levelLabel.setText(exportLevelText(level), juce::dontSendNotification);
        shownLevel = level;
    }
}

bool ExportPanel::reads(const tervik::MetaDiskAudio* recording) const
{
    // Once done, the documents are released, so no recording counts as read, whatever jobs lists.
    if (done) return false;
    // Compares pointers only; a recording counts as read while any job names it, even a job
    // already written.
    return std::any_of(worker->jobs().begin(), worker->jobs().end(),
                       [recording](const ExportJob& j) { return j.recording == recording; });
}

std::string ExportPanel::statusWhileRunning() const
{
    const int n = worker->documents();
    const int i = std::max(worker->current(), 0);
    // With no documents the status is empty, and jobs is never indexed.
    if (n == 0) return {};
    std::string text = "Exporting " + fileNameOf(worker->jobs()[static_cast<std::size_t>(i)].target);
    // With n = 3 and i = 1 this gives "Exporting b.wav (2 of 3)"; a single document gets no
    // counter.
    if (n > 1) text += " (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")";
    return text;
}

std::string ExportPanel::statusWhenDone() const
{
    const auto& results = worker->results();
    std::string failed;
    int written = 0;
    // Result i is read against jobs()[i] for its file name.
    for (std::size_t i = 0; i < results.size(); ++i)
    {
        // Outcomes other than written and failed are neither counted nor listed.
        if (results[i].outcome == ExportResult::Outcome::written)
            ++written;
        else if (results[i].outcome == ExportResult::Outcome::failed)
        {
            if (!failed.empty()) failed += '\n';
            failed += fileNameOf(worker->jobs()[i].target);
            failed += ": ";
            failed += results[i].text;
        }
    }
    std::string invalid;
    for (const std::string& name : invalidSamplesIn)
        invalid += "\n" + name + ": the recording holds invalid samples, written as silence";
    // Any failure replaces the success line; failures are joined by newlines, and the
    // invalid-sample lines follow either text.
    if (!failed.empty()) return failed + invalid;
    // Exactly one written file is named by the first job's target; other counts, 0 included, say
    // "Exported N files".
    return (written == 1 ? "Exported " + fileNameOf(worker->jobs()[0].target)
                         : "Exported " + std::to_string(written) + " files") +
           invalid;
}

ExportWindow::ExportWindow(std::unique_ptr<ExportPanel> panel)
    : juce::DocumentWindow(
          "Export",
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::minimiseButton | juce::DocumentWindow::maximiseButton |
              juce::DocumentWindow::closeButton,
          true),
      content(std::move(panel))
{
    // The destructor resets this to nullptr, but only after the content is gone.
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    // Non-owned: content keeps the panel, and the window follows the content's size.
    setContentNonOwned(content.get(), true);
    setResizable(true, true);
    centreWithSize(400, 200);
    // Never smaller than the panel's fixed layout.
    limits = std::make_unique<placement::LimitKeeper>(*this, placement::contentMinimum(*content), false);
    // The panel's button goes the same way as the title bar's close button, through onClose.
    content->onButton = [this] { closeButtonPressed(); };
    setVisible(true);
}

ExportWindow::~ExportWindow()
{
    // The window lets go of the content before the panel it points to is destroyed.
    clearContentComponent();
    // The content (and with it the worker) goes before the window's look.
    content.reset();
    setLookAndFeel(nullptr);
}

void ExportWindow::closeButtonPressed()
{
    if (onClose) onClose();
}
