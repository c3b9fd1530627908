// An application whose documents have no window (tests run without a
// display): cmd_new makes a bare Document kept here, message boxes are
// recorded instead of shown.
#pragma once

#include "shell/appcore.h"
#include "window/dialogs.h"
#include "window/document.h"

#include <memory>
#include <vector>

namespace apptest
{
// Answers nothing; keeps what would have been shown.
struct RecordedDialogs : Dialogs
{
    void message(Icon icon, const juce::String& title, const juce::String& text, juce::Component*) override
    {
        shown.push_back({icon, title, text});
    }
    void ask(const juce::String&, const juce::String&, const juce::StringArray&, juce::Component*,
             std::function<void(int)>) override
    {
    }
    void choose(const juce::String& title, const juce::File&, const juce::String& pattern, int flags,
                std::function<void(const juce::Array<juce::File>&)> callback) override
    {
        chooser = {title, pattern, flags};
        chosen = std::move(callback);
    }
    struct Shown
    {
        Icon icon;
        juce::String title, text;
    };
    std::vector<Shown> shown;
    struct Chooser
    {
        juce::String title, pattern;
        int flags = 0;
    } chooser;
    std::function<void(const juce::Array<juce::File>&)> chosen;
};

struct WindowlessApp : AppCore
{
    WindowlessApp()
    {
        auto recorder = std::make_unique<RecordedDialogs>();
        boxes = recorder.get();
        dialogs = std::move(recorder);
    }
    ~WindowlessApp() override { documents.clear(); }
    Document* cmd_new() override
    {
        documents.push_back(std::make_unique<Document>(this));
        return documents.back().get();
    }
    Document* firstDocument() const override { return documents.empty() ? nullptr : documents.front().get(); }

    std::vector<std::unique_ptr<Document>> documents;
    RecordedDialogs* boxes = nullptr;
};
} // namespace apptest
