// What the picture programs share: a PNG file written and reported, a
// component drawn at scale 1 and 2, waiting for the messages posted so far,
// and the live description the application gives its monitor output.
//
// Threads: the message thread. Everything allocates.
#pragma once

#include "graph/graphedits_juce.h"
#include "graph/inputstate.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace pictures
{
// `image` into `file` (replaced): its path and size on standard output, or the
// failure on standard error as `program`'s. False on failure.
inline bool write(const juce::Image& image, const juce::File& file, const char* program)
{
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out))
    {
        std::cerr << program << ": cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    std::cout << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
    return true;
}

// `component`'s own drawing at scale 1 into folder/<name>.png and at scale 2
// into folder/<name>@2x.png. False when either fails.
inline bool writeScales(juce::Component& component, const juce::File& folder, const juce::String& name,
                        const char* program)
{
    bool ok = true;
    for (float scale : {1.0f, 2.0f})
    {
        const auto image = component.createComponentSnapshot(component.getLocalBounds(), true, scale);
        ok = write(image, folder.getChildFile(name + (scale == 1.0f ? ".png" : "@2x.png")), program) && ok;
    }
    return ok;
}

// Runs `then` once every message posted so far, and those they post in
// turn (the rows' notification chain), has been handled.
inline void afterMessages(int rounds, std::function<void()> then)
{
    juce::MessageManager::callAsync(
        [rounds, then = std::move(then)]() mutable
        {
            if (rounds <= 1)
                then();
            else
                afterMessages(rounds - 1, std::move(then));
        });
}

// The application's monitor output on the microphone `serial`, as while a
// document is open: 512-frame blocks of a 48 kHz output device, output 0
// "Cardioid" "vertical", and the view output.
inline void describeMonitoring(tervik::InputState& state, const std::string& serial)
{
    constexpr double interval = 512.0 / 48000.0;
    state.procInterval = interval;
    state.nIntervalBuffer = 4;
    state.serialNumber = serial;
    state.anyDev = false;
    state.start = true;
    auto clock = std::make_shared<tervik::ClockState>();
    clock->owner = &state;
    clock->pnom = interval;
    state.clocks = {clock};
    auto monitor = state.makeOutput(tervik::kMonitorSlot);
    monitor->bufferSize = 8192;
    monitor->setBeamformer("Cardioid");
    monitor->setOrientation("vertical");
    tervik::applyViewOutput(state, true);
}
} // namespace pictures
