// Shared by the configuration panel's tests: a graph description made as the
// application makes it (monitor output 0, view output 1), the panel on it, and
// helpers that click its rows as the user does and let the rows' asynchronous
// notifications run. The test program chooses the simulated microphones
// (installMicrophones) before anything asks for the microphone list, which is
// made once per process.
#pragma once

#include "config.h"
#include "widget_fixture.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"

#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tervik::test
{
// Installs the simulator with `scene` (in manual pace, so nothing runs on its
// own) and closes the microphones after the last test.
class Microphones : public ::testing::Environment
{
public:
    explicit Microphones(std::string s) : scene(std::move(s)) {}
    void SetUp() override
    {
        setenv("TERVIK_SIMULATOR", scene.c_str(), 1);
        tervik::sim::installSimulator();
    }
    void TearDown() override
    {
        tervik::releaseRetired();
        tervik::closeAllMicrophones();
    }

private:
    std::string scene;
};

inline int beamformerIndex(const std::string& name)
{
    const auto& config = *tervik::getConfigFile();
    for (int i = 0; i < static_cast<int>(config.getNbeamformers()); ++i)
        if (config.getBeamformerName(i) == name) return i;
    ADD_FAILURE() << "no beamformer " << name;
    return 0;
}

inline std::string beamformerName(int i)
{
    return tervik::getConfigFile()->getBeamformerName(i);
}

inline std::string orientationName(const tervik::OutputState& out)
{
    return tervik::getConfigFile()->getOrientationName(out.beamformer, out.orientation);
}

// A live description as the application makes it: 512-frame blocks of a 48 kHz
// output device, output 0 on `beamformer` in `orientation`, output 1 the
// sound-field view's first-order Ambisonics.
inline void describe(tervik::InputState& s, const std::string& serial, bool anyDev,
                     const std::string& beamformer = "Omnidirectional",
                     const std::string& orientation = "vertical")
{
    constexpr double interval = 512.0 / 48000.0;
    s.procInterval = interval;
    s.nIntervalBuffer = 4;
    s.serialNumber = serial;
    s.anyDev = anyDev;
    s.start = true;
    auto clock = std::make_shared<tervik::ClockState>();
    clock->owner = &s;
    clock->pnom = interval;
    s.clocks = {clock};
    auto monitor = s.makeOutput(0);
    monitor->bufferSize = 8192;
    monitor->setBeamformer(beamformer);
    monitor->setOrientation(orientation);
    tervik::applyViewOutput(s, true);
}

// Lets the rows' notifications run until none is left: each step of the chain
// (Microphone, Beamformer, Orientation) posts the next.
inline void settleChain()
{
    for (int i = 0; i < 6; ++i)
        settle();
}

// Lets the notifications and the panel's prepared graph edits run until none
// is pending and the rows have followed: a build takes real time on the edits'
// worker (no time limit a busy machine could reach). Settled means nothing
// pending at the end of two chains in a row: a swap handled in the last step
// of a chain posts the next row's notification, whose edit may be prepared
// only in the chain after.
inline void settlePanel(Config& panel)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int quiet = 0; quiet < 2;)
    {
        settleChain();
        if (!onUi([&panel] { return panel.pending(); }))
        {
            ++quiet;
            continue;
        }
        quiet = 0;
        if (std::chrono::steady_clock::now() > until)
        {
            ADD_FAILURE() << "a prepared edit never came back";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The labels of a row's buttons and the selected one.
struct RowState
{
    std::vector<std::string> labels;
    std::string selected;
    int error = 0;
};

inline RowState rowState(ButtonRow& row)
{
    return onUi(
        [&row]
        {
            RowState r;
            for (auto* b : row.buttons)
                r.labels.push_back(b->getButtonText().toStdString());
            r.selected = row.getSelectedLabel().toStdString();
            r.error = row.error;
            return r;
        });
}

// A panel on its own description and current-input slot.
struct PanelFixture
{
    tervik::InputState state;
    tervik::InputSlot slot;
    std::unique_ptr<Config> panel;

    // Builds the panel on the message thread and lets its rows fill.
    void make()
    {
        onUi([this] { panel = std::make_unique<Config>(state, slot); });
        settlePanel(*panel);
    }

    ~PanelFixture()
    {
        onUi([this] { panel.reset(); });
        slot.store(nullptr);
        tervik::releaseRetired();
    }

    tervik::OutputState& out(int i) { return *state.outputs.at(static_cast<std::size_t>(i)); }

    // Clicks the button labelled `label` of `row` as the user does (the click
    // goes through the message loop), then lets the notifications and the
    // graph edit run.
    void click(ButtonRow& row, const std::string& label)
    {
        const bool found = onUi(
            [&row, &label]
            {
                for (auto* b : row.buttons)
                    if (b->getButtonText().toStdString() == label)
                    {
                        b->triggerClick();
                        return true;
                    }
                return false;
            });
        ASSERT_TRUE(found) << "no button " << label;
        settlePanel(*panel);
    }
};
} // namespace tervik::test
