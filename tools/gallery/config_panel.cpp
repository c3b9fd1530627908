// A picture of the configuration panel as the Settings window shows it: the
// product configuration (33 beamformers), one simulated microphone connected
// and chosen, the monitor output on a live graph, the orientation check after
// the microphone has sent its metadata. Drawn without a display
// (juce::Component::createComponentSnapshot) into PNG files:
//
//   tervik_config_picture <folder>   writes <folder>/config.png and config@2x.png
//
// The simulated microphone runs in manual pace: the program pumps its blocks.
#include "config.h"
#include "embedded.h"
#include "lookandfeel.h"
#include "pictures.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/graphedits_juce.h"

#include "sim/simaudio.h"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>

namespace
{
// The panel at (20, 20) on the window's background, as in the Settings window.
class Backdrop : public juce::Component
{
public:
    explicit Backdrop(Config& panel)
    {
        addAndMakeVisible(panel);
        panel.setTopLeftPosition(20, 20);
        setSize(panel.getRight() + 20, panel.getBottom() + 20);
    }
    void paint(juce::Graphics& g) override
    {
        g.fillAll(
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
    }
};

struct Picture
{
    juce::File folder;
    int status = 0;
    tervik::InputState state;
    tervik::InputSlot slot;
    std::unique_ptr<Config> panel;
    std::unique_ptr<Backdrop> backdrop;

    void build()
    {
        // As the application describes its monitor output (with a view output,
        // as while a document is open), the user's microphone chosen.
        pictures::describeMonitoring(state, "00A1B2");

        panel = std::make_unique<Config>(state, slot);
        panel->setLookAndFeel(&tervik::LookAndFeel::getInstance());
        pictures::afterMessages(8, [this] { shoot(); });
    }

    void shoot()
    {
        // A few blocks of the microphone bring its accelerometer vector.
        if (auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load()))
            if (auto* device = dynamic_cast<tervik::sim::SimAudioDevice*>(live->soundDev->device.get()))
                device->pump(8);
        panel->animate();
        backdrop = std::make_unique<Backdrop>(*panel);
        if (!pictures::writeScales(*backdrop, folder, "config", "tervik_config_picture")) status = 1;
        if (!panel->lastError().empty())
        {
            std::cerr << "tervik_config_picture: " << panel->lastError() << "\n";
            status = 1;
        }
        panel->setLookAndFeel(nullptr);
        backdrop.reset();
        panel.reset();
        slot.store(nullptr);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tervik_config_picture <output folder>\n";
        return 2;
    }
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;tone=off", 1);
    tervik::sim::installSimulator();
    int status = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        Picture picture;
        picture.folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
        if (!picture.folder.createDirectory())
        {
            std::cerr << "tervik_config_picture: cannot make " << picture.folder.getFullPathName() << "\n";
            return 1;
        }
        tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());
        juce::MessageManager::callAsync([&picture] { picture.build(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
        status = picture.status;
        tervik::releaseRetired();
        tervik::closeAllMicrophones();
    }
    return status;
}
