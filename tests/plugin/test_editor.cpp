// The plug-in's editor in process, headless, on the test program's message
// thread: the view output it adds and removes, the one tooltip window of all
// editors, the meters that follow output 0's channel count (and the editor that
// grows with them), and a picture of it.
#include "plugin_fixture.h"

#include "PluginEditor.h"

#include "formats/configfile.h"
#include "logo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace
{
using plugintest::onMessageThread;
using plugintest::Session;

// The editor of a session's processor, made and destroyed on the message thread
// as a host does.
struct Editor
{
    Session& s;
    VelmoraAudioProcessorEditor* editor = nullptr;

    explicit Editor(Session& session) : s(session)
    {
        editor = onMessageThread(
            [&] { return dynamic_cast<VelmoraAudioProcessorEditor*>(s.p->createEditorIfNeeded()); });
    }
    ~Editor() { close(); }
    void close()
    {
        if (editor == nullptr) return;
        onMessageThread([this] { delete editor; });
        editor = nullptr;
    }
};

// Waits (on this thread) until `condition`, asked on the message thread, holds:
// the editor's timer ticks every 33 ms. False after ten seconds.
bool eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
        if (onMessageThread(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t outputSlots(Session& s)
{
    std::lock_guard lock(s.p->inputState.mutex);
    std::size_t filled = 0;
    for (const auto& o : s.p->inputState.outputs)
        filled += o != nullptr;
    return filled;
}

TEST(Editor, AddsTheViewOutputWhileOpen)
{
    Session s;
    ASSERT_EQ(outputSlots(s), 1u);
    {
        Editor e(s);
        ASSERT_NE(e.editor, nullptr);
        std::lock_guard lock(s.p->inputState.mutex);
        ASSERT_GE(s.p->inputState.outputs.size(), 2u);
        const auto& view = s.p->inputState.outputs[1];
        ASSERT_TRUE(view);
        EXPECT_EQ(tervik::getConfigFile()->getBeamformerName(view->beamformer), "Ambisonics 1st order");
        EXPECT_EQ(view->LF, 0.0f);
        EXPECT_EQ(view->bufferSize, 9600);
    }
    EXPECT_EQ(outputSlots(s), 1u) << "closing the editor empties slot 1";
    EXPECT_EQ(s.p->inputState.outputs.size(), 2u) << "the list does not shrink";
}

TEST(Editor, OneTooltipWindowForAllEditors)
{
    EXPECT_EQ(VelmoraAudioProcessorEditor::instances(), 0);
    EXPECT_FALSE(VelmoraAudioProcessorEditor::hasTooltipWindow());
    Session a, b;
    auto first = std::make_unique<Editor>(a);
    EXPECT_TRUE(VelmoraAudioProcessorEditor::hasTooltipWindow());
    auto second = std::make_unique<Editor>(b);
    EXPECT_EQ(VelmoraAudioProcessorEditor::instances(), 2);
    EXPECT_EQ(onMessageThread(
                  []
                  {
                      int windows = 0;
                      for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
                          windows += dynamic_cast<juce::TooltipWindow*>(
                                         juce::Desktop::getInstance().getComponent(i)) != nullptr;
                      return windows;
                  }),
              0)
        << "the tooltip window appears only with a tooltip";
    first.reset();
    EXPECT_TRUE(VelmoraAudioProcessorEditor::hasTooltipWindow()) << "the second editor still needs it";
    second.reset();
    EXPECT_FALSE(VelmoraAudioProcessorEditor::hasTooltipWindow()) << "gone with the last editor";
    EXPECT_EQ(VelmoraAudioProcessorEditor::instances(), 0);
}

// Without a current input the ticks leave the meters as they are; with one, the
// meter row holds one meter per channel of output 0, and the editor grows with it.
TEST(Editor, MetersFollowTheRenderedChannels)
{
    Session s;
    Editor e(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(onMessageThread([&] { return e.editor->monitor.meters.meters.size(); }), 0u) << "no input yet";

    s.prepare();
    ASSERT_GE(s.untilSound(20), 0);
    ASSERT_TRUE(eventually([&] { return e.editor->monitor.meters.meters.size() == 1; }))
        << "Long range: one channel";
    const int narrow = onMessageThread([&] { return e.editor->getWidth(); });

    s.restore(
        R"({"LF":80,"beamformer":"Surround 5.1","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})");
    ASSERT_TRUE(eventually([&] { return e.editor->monitor.meters.meters.size() == 6; }));
    const int wide = onMessageThread([&] { return e.editor->getWidth(); });
    EXPECT_GT(wide, narrow);
    std::printf("figures: editor %d px wide with one meter, %d px with six\n", narrow, wide);

    // The meters show what the host's blocks render.
    for (int b = 0; b < 40; ++b)
        s.block();
    EXPECT_TRUE(eventually(
        [&]
        {
            for (const auto& m : e.editor->monitor.meters.meters)
                if (m->peak > 0) return true;
            return false;
        }));

    if (const char* folder = std::getenv("TERVIK_TEST_PICTURES"))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the meters' bars settle
        onMessageThread(
            [&]
            {
                const auto image = e.editor->createComponentSnapshot(e.editor->getLocalBounds(), true, 1.0f);
                juce::FileOutputStream out(juce::File(folder).getChildFile("plugin-editor.png"));
                out.setPosition(0);
                out.truncate();
                juce::PNGImageFormat().writeImageToStream(image, out);
            });
    }
}

// Every visible component of `c`'s subtree lies within its parent's bounds.
void expectAllInside(juce::Component& c, const std::string& path)
{
    for (auto* child : c.getChildren())
    {
        if (!child->isVisible()) continue;
        const std::string name =
            path + "/" + child->getName().toStdString() + "(" + typeid(*child).name() + ")";
        EXPECT_TRUE(c.getLocalBounds().contains(child->getBounds()))
            << name << " at " << child->getBounds().toString() << " in " << c.getLocalBounds().toString();
        expectAllInside(*child, name);
    }
}

// A wide format's meters wrap into rows: the editor stays within the width
// of the display it is on (without a display, a fixed limit narrower than a
// 1280-pixel screen), and every control stays inside it.
TEST(Editor, WideFormatsWrapWithinTheWidthLimit)
{
    for (const char* beamformer : {"Surround 22.2", "Raw array input"})
    {
        SCOPED_TRACE(beamformer);
        Session s;
        Editor e(s);
        s.prepare();
        ASSERT_GE(s.untilSound(20), 0);
        s.restore(std::string(R"({"LF":80,"beamformer":")") + beamformer +
                  R"(","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})");
        ASSERT_TRUE(eventually([&] { return e.editor->monitor.meters.meters.size() > 6; }));
        onMessageThread(
            [&]
            {
                const int limit = e.editor->widthLimit();
                const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
                if (display != nullptr && !display->userArea.isEmpty())
                    EXPECT_LT(limit, display->userArea.getWidth());
                else
                    EXPECT_LE(limit, 1280 - VelmoraAudioProcessorEditor::kHostFrameAllowance);
                EXPECT_LE(e.editor->getWidth(), limit);
                EXPECT_GT(e.editor->monitor.meters.meterRows(), 1);
                EXPECT_GE(e.editor->getHeight(), e.editor->monitor.getBottom());
                expectAllInside(*e.editor, "editor");
                std::printf("figures: %s: %zu meters in %d rows, editor %d x %d\n", beamformer,
                            e.editor->monitor.meters.meters.size(), e.editor->monitor.meters.meterRows(),
                            e.editor->getWidth(), e.editor->getHeight());
            });
    }
}

// The editor's logo carries the project's version, as the application's About
// box and the version hosts read (test_vst3host) do.
TEST(Editor, ShowsTheProjectsVersion)
{
    Session s;
    Editor e(s);
    const auto versions = onMessageThread(
        [&]
        {
            std::vector<juce::String> found;
            std::function<void(juce::Component&)> walk = [&](juce::Component& c)
            {
                if (auto* logo = dynamic_cast<LogoComponent*>(&c)) found.push_back(logo->version);
                for (auto* child : c.getChildren())
                    walk(*child);
            };
            walk(*e.editor);
            return found;
        });
    ASSERT_FALSE(versions.empty()) << "no logo in the editor";
    for (const auto& v : versions)
        EXPECT_EQ(v, TERVIK_PROJECT_VERSION);
}

// The host's scale factor changes nothing.
TEST(Editor, IgnoresTheHostsScaleFactor)
{
    Session s;
    Editor e(s);
    const auto before = onMessageThread([&] { return e.editor->getBounds(); });
    onMessageThread([&] { e.editor->setScaleFactor(2.0f); });
    EXPECT_EQ(onMessageThread([&] { return e.editor->getBounds(); }), before);
    EXPECT_FALSE(onMessageThread([&] { return e.editor->isResizable(); }));
}
} // namespace
