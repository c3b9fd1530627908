// Message boxes and file choosers of the application, behind one small seam:
// the program shows JUCE's asynchronous boxes and choosers (JuceDialogs); tests
// install a recorder that answers in their place. Every box and chooser is
// asynchronous: the call returns at once and the answer arrives later through
// the callback, on the message thread.
//
// Threads: message thread. Allocates.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class Dialogs
{
public:
    enum class Icon
    {
        none,
        info,
        warning,
    };

    virtual ~Dialogs() = default;

    // A box with one OK button.
    virtual void message(Icon icon, const juce::String& title, const juce::String& text,
                         juce::Component* associated = nullptr) = 0;
    // A question with two or three buttons; `answer` receives the chosen
    // button's number from 1 (the first). Dismissing the box (Escape) answers
    // like the last button, which is therefore the one that changes nothing.
    virtual void ask(const juce::String& title, const juce::String& text, const juce::StringArray& buttons,
                     juce::Component* associated, std::function<void(int)> answer) = 0;
    // A native chooser (juce::FileBrowserComponent flags); `chosen` receives the
    // chosen files (none when cancelled). A new chooser replaces one that is open.
    virtual void choose(const juce::String& title, const juce::File& initial, const juce::String& pattern,
                        int flags, std::function<void(const juce::Array<juce::File>&)> chosen) = 0;
};

// The program's boxes and choosers. The chooser lives in `chooserSlot` (the
// application's one chooser slot): storing a new one destroys the previous one.
class JuceDialogs : public Dialogs
{
public:
    explicit JuceDialogs(std::unique_ptr<juce::FileChooser>& chooserSlot) : slot(chooserSlot) {}

    void message(Icon icon, const juce::String& title, const juce::String& text,
                 juce::Component* associated = nullptr) override;
    void ask(const juce::String& title, const juce::String& text, const juce::StringArray& buttons,
             juce::Component* associated, std::function<void(int)> answer) override;
    void choose(const juce::String& title, const juce::File& initial, const juce::String& pattern, int flags,
                std::function<void(const juce::Array<juce::File>&)> chosen) override;

private:
    std::unique_ptr<juce::FileChooser>& slot;
};
