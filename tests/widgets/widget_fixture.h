// Shared by the widget tests: one JUCE message thread per test program, on
// which every test touches its components, with the program's font installed
// on the default look-and-feel as the application does; and pixel helpers for
// component snapshots. Headless: nothing is put on a desktop.
#pragma once

#include "embedded.h"
#include "lookandfeel.h"
#include "message_thread.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace tervik::test
{
// The message thread of the test program, with the embedded font installed.
// Started before the first test and stopped after the last, while the
// program's static objects (JUCE's among them) still exist: JUCE must not shut
// down during static destruction.
class UiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        thread = std::make_unique<MessageThread>();
        thread->call([] { installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel()); });
    }
    void TearDown() override { thread.reset(); }

    static inline std::unique_ptr<MessageThread> thread;
};

inline ::testing::Environment* const uiEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

inline MessageThread& ui()
{
    return *UiEnvironment::thread;
}

// Runs `f` on the message thread and waits for it.
template <class F> auto onUi(F&& f)
{
    return ui().call(std::forward<F>(f));
}

// Lets the message thread handle everything posted so far (async updates).
inline void settle()
{
    ASSERT_TRUE(ui().drain());
}

// The component drawn with its children into an ARGB image of its size, at
// scale 1 (message thread).
inline juce::Image snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

// Largest difference of red, green and blue (alpha ignored).
inline int colourDistance(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue())});
}

// True when every pixel of `area` is within `tolerance` of `colour`.
inline bool allPixels(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour,
                      int tolerance = 2)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (colourDistance(image.getPixelAt(x, y), colour) > tolerance) return false;
    return true;
}

// Number of pixels of `area` within `tolerance` of `colour`.
inline int countPixels(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour,
                       int tolerance = 2)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += colourDistance(image.getPixelAt(x, y), colour) <= tolerance;
    return n;
}

// TERVIK_TEST_PICTURES=dir keeps the snapshots a test takes, for a look.
inline void keep(const juce::Image& image, const char* name)
{
    const char* dir = std::getenv("TERVIK_TEST_PICTURES");
    if (dir == nullptr || *dir == 0) return;
    auto file = juce::File::getCurrentWorkingDirectory().getChildFile(dir).getChildFile(name);
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk()) juce::PNGImageFormat().writeImageToStream(image, out);
}
} // namespace tervik::test
