// The application's export commands: "Export all..." (AppCore::exportAll, its
// directory chooser and the overwrite question), the start of an export in its
// window (AppCore::export_) and the export a document's "Export..." asks for
// (AppCore::exportDocument).
#include "export/exportwindow.h"
#include "shell/appcore.h"
#include "window/document.h"
#include "window/documentwindow.h"

#include <algorithm>
#include <utility>

namespace
{
// The batch target of a document in `directory`: its recording's file name
// with the extension ".wav".
std::string batchTarget(const juce::File& directory, const Document& d)
{
    // The recording's extension is replaced, so "/rec/take1.tervik" into "/out" gives
    // "/out/take1.wav"; a name without an extension gets ".wav" added.
    const juce::String name =
        juce::File(juce::String(d.model.audioFile.name)).withFileExtension(".wav").getFileName();
    return (directory.getFullPathName() + "/" + name).toStdString();
}

// Every file an open document reads: recordings and overlays.
std::vector<std::string> openFiles(const std::list<std::shared_ptr<DocumentWindow>>& windows)
{
    std::vector<std::string> files;
    for (const auto& w : windows)
        if (const Document* d = w->document())
        {
            // Both names go in for every document, empty ones included.
            files.push_back(d->model.audioFile.name);
            files.push_back(d->model.audioFile.tmpName);
        }
    return files;
}
} // namespace

// The overwrite question's answer: OK (1) exports into the chosen directory.
struct Continue
{
    AppCore* application;
    juce::File directory;
    // 1 is the first button, OK; Cancel or a dismissed box exports nothing.
    void operator()(int result) const
    {
        // With a non-empty directory the call skips the checks and the chooser and exports at
        // once.
        if (result == 1) application->exportAll(directory);
    }
};

void AppCore::exportAll(const juce::File& directory)
{
    // An empty path means: ask for a directory first.
    if (directory.getFullPathName().isEmpty())
    {
        // The first document without a recording name stops the whole command, before any chooser.
        for (const auto& w : windows)
        {
            const Document* d = w->document();
            if (d != nullptr && d->model.audioFile.name.empty())
            {
                w->toFront(true);
                dialogs->message(Dialogs::Icon::none, "Tervik",
                                 "This file has no name. Please save or close it before batch exporting.",
                                 w.get());
                return;
            }
        }
        // A directory chooser; the "*.tervik" pattern narrows only what the browser shows
        // alongside the folders.
        dialogs->choose("Select directory to export all open documents to", juce::File(), "*.tervik",
                        juce::FileBrowserComponent::openMode |
                            juce::FileBrowserComponent::canSelectDirectories,
                        [this](const juce::Array<juce::File>& chosen)
                        {
                            // Cancel gives an empty array; a choice with no file name part, such
                            // as the root folder, is ignored too.
                            if (chosen.isEmpty() || chosen[0].getFileName().isEmpty()) return;
                            const juce::File folder = chosen[0];
                            // The targets come from the windows open when the directory is chosen,
                            // not when the command started.
                            std::vector<std::string> targets;
                            juce::StringArray existing;
                            for (const auto& w : windows)
                                if (const Document* d = w->document())
                                {
                                    targets.push_back(batchTarget(folder, *d));
                                    const juce::File target(juce::String(targets.back()));
                                    // Only the file names of the existing targets are listed in
                                    // the question.
                                    if (target.exists()) existing.add(target.getFileName());
                                }
                            // Refused before the question: answering it could not help.
                            const std::string refusal = checkExportTargets(targets, openFiles(windows));
                            if (!refusal.empty())
                            {
                                dialogs->message(Dialogs::Icon::warning, "Tervik", juce::String(refusal));
                                return;
                            }
                            // No target exists: the export starts without a question.
                            if (existing.isEmpty())
                            {
                                exportAll(folder);
                                return;
                            }
                            juce::String text = existing.size() == 1 ? "This file already exists:\n"
                                                                     : "These files already exist:\n";
                            for (const auto& name : existing)
                                text << name << "\n";
                            text << (existing.size() == 1 ? "Do you want to overwrite it?"
                                                          : "Do you want to overwrite them?");
                            // The question belongs to no window; the answer re-enters exportAll,
                            // which builds its list afresh from the windows then open.
                            dialogs->ask("Tervik", text, {"OK", "Cancel"}, nullptr, Continue{this, folder});
                        });
        return;
    }
    ExportList list;
    for (const auto& w : windows)
        if (const Document* d = w->document()) list.emplace_back(w, batchTarget(directory, *d));
    export_(std::move(list));
}

void AppCore::export_(ExportList list)
{
    // An empty list ends here, before the rate check, so it shows no message.
    if (list.empty()) return;
    const double rate = deviceRate();
    // Written as !(rate > 0) so a NaN rate is refused as well as 0 or a negative one.
    if (!(rate > 0))
    {
        dialogs->message(Dialogs::Icon::warning, "Tervik",
                         "Export needs an output device to take its rate from: choose one in Settings.");
        return;
    }
    std::vector<std::string> targets;
    for (const auto& [window, target] : list)
        targets.push_back(target);
    // Checked again here: exportDocument and an answered overwrite question reach export_ without
    // the chooser's check.
    const std::string refusal = checkExportTargets(targets, openFiles(windows));
    if (!refusal.empty())
    {
        dialogs->message(Dialogs::Icon::warning, "Tervik", juce::String(refusal));
        return;
    }

    // What the worker reads of each document is taken now, on this thread: the
    // fader's gain and the bar's duration.
    std::vector<ExportJob> jobs;
    std::vector<std::shared_ptr<void>> keepAlive;
    for (const auto& [window, target] : list)
    {
        // A window that is gone or holds no document becomes a refused job rather than being
        // dropped, so the jobs keep the list's order.
        Document* d = window ? window->document() : nullptr;
        ExportJob job;
        job.target = target;
        if (d == nullptr)
            job.refusal = "The document is gone";
        else
        {
            // Pointers into the document's model; keepAlive holds the window that owns the
            // document, so they stay valid while the panel lives.
            job.recording = &d->model.audioFile;
            job.recordingMutex = &d->model.mutex;
            job.gain = d->monitor.gain();
            job.seconds = d->model.duration();
            // A blank document still gets its job, refused with a reason.
            if (d->model.blank()) job.refusal = "The document holds no recording";
        }
        jobs.push_back(std::move(job));
        keepAlive.push_back(window);
    }
    // The output device's rate becomes the export's rate, narrowed to float.
    auto run = std::make_unique<ExportRun>(processor.inputState, std::move(jobs), static_cast<float>(rate),
                                           exportAfterBlock);
    auto panel = std::make_unique<ExportPanel>(std::move(run), std::move(keepAlive));
    auto window = std::make_shared<ExportWindow>(std::move(panel));
    // The raw pointer is only looked up: a window already removed makes removeExport do nothing.
    window->onClose = [this, w = window.get()] { removeExport(w); };
    // The list is what keeps a running export alive.
    exportWindows.push_back(std::move(window));
}

void AppCore::exportDocument(const Document* d, const std::string& target)
{
    auto window = windowOf(d);
    // A document with no window any more gets no export.
    if (!window) return;
    export_({{window, target}});
}

void AppCore::finishExportsReading(const Document* d)
{
    // Null: nothing is finished.
    if (d == nullptr) return;
    // Moved out first: destroying a window joins its worker, and nothing may
    // change the list while it is walked.
    std::vector<std::shared_ptr<ExportWindow>> finishing;
    // Matching windows are taken out of the list here; they are destroyed, cancelled and joined
    // when finishing goes out of scope on return, after the walk.
    for (auto it = exportWindows.begin(); it != exportWindows.end();)
    {
        if ((*it)->panel().reads(&d->model.audioFile))
        {
            finishing.push_back(*it);
            it = exportWindows.erase(it);
        }
        else
            ++it;
    }
}

void AppCore::removeExport(const ExportWindow* w)
{
    const auto it =
        std::find_if(exportWindows.begin(), exportWindows.end(), [w](const auto& e) { return e.get() == w; });
    // An unknown or already removed window: nothing.
    if (it == exportWindows.end()) return;
    // The window may be the caller (its button): it goes with the next message.
    closedExports.push_back(*it);
    exportWindows.erase(it);
    // Released in handleAsyncUpdate, after the button's own callback has returned.
    triggerAsyncUpdate();
}
