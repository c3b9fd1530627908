// The look-and-feel lives exactly as long as JUCE: made on first use, deleted
// while JUCE shuts down (after the components that used it, before JUCE's
// own objects), made afresh in a later session. Runs in the AddressSanitizer
// build, which also checks that nothing touches it after its death and that
// nothing leaks. JUCE is started and stopped on this thread, so this program
// has no other tests.
#include "buttonrow.h"
#include "embedded.h"
#include "fader.h"
#include "lookandfeel.h"

#include <gtest/gtest.h>

namespace
{
// Uses the look-and-feel the way a window does: attached to a top-level
// component, with widgets that read its metrics, painted, with a tooltip laid
// out; the embedded font on the default look-and-feel.
void useIt(tervik::LookAndFeel& lf)
{
    tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());
    juce::Component window;
    window.setLookAndFeel(&lf);
    ButtonRow row;
    row.setText("Row");
    row.update({"A", "B"}, "B", {}, {"tip"});
    Fader fader;
    fader.setValue(0.5);
    fader.accommodate();
    window.addAndMakeVisible(row);
    window.addAndMakeVisible(fader);
    window.setBounds(0, 0, 300, 400);
    const auto image = window.createComponentSnapshot(window.getLocalBounds());
    EXPECT_TRUE(image.isValid());
    EXPECT_GT(lf.getTooltipBounds("tip", {10, 10}, {0, 0, 300, 400}).getWidth(), 14);
    EXPECT_EQ(&row.getLookAndFeel(), &lf);
    window.removeAllChildren();
    window.setLookAndFeel(nullptr);
}
} // namespace

TEST(LookAndFeelLifeCycle, DiesWithJuceAndComesBackInTheNextSession)
{
    juce::WeakReference<juce::LookAndFeel> first;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        auto& lf = tervik::LookAndFeel::getInstance();
        first = &lf;
        useIt(lf);
        EXPECT_EQ(first.get(), &lf); // alive until JUCE shuts down
    }
    EXPECT_EQ(first.get(), nullptr); // deleted while JUCE shut down

    {
        const juce::ScopedJuceInitialiser_GUI juce;
        auto& lf = tervik::LookAndFeel::getInstance();
        juce::WeakReference<juce::LookAndFeel> second(&lf);
        EXPECT_NE(second.get(), nullptr);
        useIt(lf);
        EXPECT_EQ(lf.buttonSize, 45);
    }
}
