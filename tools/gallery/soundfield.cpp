// A picture of the sound-field view as a document shows it while monitoring:
// a simulated scene at the simulated microphone, rendered by the engine's
// "Ambisonics 1st order" output and fed to the view every 33 ms of simulated
// time, as the document timer does, for a few seconds; the view is painted
// after every tick, as the screen would be.
//
//   tervik_soundfield <folder>    writes <folder>/soundfield.png and soundfield@2x.png
//
// The scene: broadband noise from the front left, a sweep from high above
// (from 150 Hz to 9 kHz in 2 s, repeated), a faint diffuse field and the
// capsules' self-noise. Without a display (juce::Component::createComponentSnapshot).
#include "embedded.h"
#include "lookandfeel.h"
#include "pictures.h"
#include "viewcomponent.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "simview.h"

#include <cstdlib>
#include <exception>
#include <iostream>

namespace
{
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=20;noise=-90dBFS;diffuse=-50dBFS;"
                               "src=noise@az40,el5,-26dBFS;src=sweep:150-9000:2@az200,el75,-22dBFS";
constexpr double kSeconds = 3.3; // the sweep is near 1.5 kHz then

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tervik_soundfield <output folder>\n";
        return 2;
    }
    setenv("TERVIK_SIMULATOR", kScene, 1);
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (!folder.createDirectory())
    {
        std::cerr << "tervik_soundfield: cannot make " << folder.getFullPathName() << "\n";
        return 1;
    }
    int status = 0;
    try
    {
        tervik::sim::ViewFeed feed;
        // One view per scale: a paint changes the view (the trail, the weights),
        // so each picture comes from its own view, painted once per tick.
        const int size = tervik::LookAndFeel::getInstance().viewSize;
        const float scales[] = {1.0f, 2.0f};
        ViewComponent views[] = {
            {tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate, size},
            {tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate, size}};
        juce::Image shots[2];
        while (feed.seconds() < kSeconds)
        {
            const auto& block = feed.tick();
            for (int i = 0; i < 2; ++i)
            {
                views[i].setBounds(0, 0, size, size);
                views[i].proc(block.data());
                shots[i] = views[i].createComponentSnapshot(views[i].getLocalBounds(), true, scales[i]);
            }
        }
        for (int i = 0; i < 2; ++i)
        {
            const auto file = folder.getChildFile(i == 0 ? "soundfield.png" : "soundfield@2x.png");
            if (!pictures::write(shots[i], file, "tervik_soundfield")) status = 1;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "tervik_soundfield: " << e.what() << "\n";
        status = 1;
    }
    tervik::releaseRetired();
    tervik::closeAllMicrophones();
    return status;
}
