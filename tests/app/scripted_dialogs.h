// Message boxes and choosers that tests answer: messages are kept, questions and
// choosers wait with their callbacks until the test answers them.
#pragma once

#include "window/dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace apptest
{
struct ScriptedDialogs : Dialogs
{
    struct Shown
    {
        Icon icon;
        juce::String title, text;
    };
    struct Question
    {
        juce::String title, text;
        juce::StringArray buttons;
        std::function<void(int)> answer;
    };
    struct Chooser
    {
        juce::String title, pattern;
        juce::File initial;
        int flags = 0;
        std::function<void(const juce::Array<juce::File>&)> chosen;
    };

    void message(Icon icon, const juce::String& title, const juce::String& text, juce::Component*) override
    {
        shown.push_back({icon, title, text});
    }
    void ask(const juce::String& title, const juce::String& text, const juce::StringArray& buttons,
             juce::Component*, std::function<void(int)> answer) override
    {
        questions.push_back({title, text, buttons, std::move(answer)});
    }
    void choose(const juce::String& title, const juce::File& initial, const juce::String& pattern, int flags,
                std::function<void(const juce::Array<juce::File>&)> chosen) override
    {
        // One chooser at a time, as the application's single chooser slot.
        choosers.clear();
        choosers.push_back({title, pattern, initial, flags, std::move(chosen)});
    }

    // Answers the oldest open question with button `button` (1 = the first).
    void answer(int button)
    {
        ASSERT_FALSE(questions.empty());
        Question q = std::move(questions.front());
        questions.erase(questions.begin());
        q.answer(button);
    }
    // Answers the open chooser with `file` (an empty file: cancelled).
    void choose(const juce::File& file)
    {
        ASSERT_FALSE(choosers.empty());
        Chooser c = std::move(choosers.front());
        choosers.clear();
        juce::Array<juce::File> files;
        if (file != juce::File()) files.add(file);
        c.chosen(files);
    }

    std::vector<Shown> shown;
    std::vector<Question> questions;
    std::vector<Chooser> choosers;
};
} // namespace apptest
