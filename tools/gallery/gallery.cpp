// The widget gallery: every widget of the kit in representative states, laid
// out by the kit itself and drawn without a display
// (juce::Component::createComponentSnapshot) into PNG files:
//
//   tervik_gallery <folder>    writes <folder>/widgets.png and widgets@2x.png
//
// Buttons off, on, in the warning and error colours, hovered, pressed,
// disabled and with text; button rows from the product configuration's icons;
// faders at several positions in both value modes; meters at several levels
// with held peaks; the dB texts; the logo; framed groups; a tooltip.
#include "buttonrow.h"
#include "embedded.h"
#include "fader.h"
#include "flexcomponent.h"
#include "formats/configfile.h"
#include "logo.h"
#include "lookandfeel.h"
#include "pictures.h"
#include "vumeter.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Passes the length explicitly, so the bytes are read as UTF-8 up to the string's size and not up
// to a terminator.
juce::String text(const std::string& s)
{
    return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
}

// Draws the look-and-feel's tooltip for a text, at the size the tooltip window
// would take.
class TooltipSample : public juce::Component, public FlexComponent
{
public:
    explicit TooltipSample(juce::String sample) : tip(std::move(sample))
    {
        // Asks for tooltip bounds at the origin of a 2000 x 2000 area, so the box takes the text's
        // natural size.
        const auto box = tervik::LookAndFeel::getInstance().getTooltipBounds(tip, {0, 0}, {0, 0, 2000, 2000});
        setSize(box.getWidth(), box.getHeight());
    }
    juce::FlexItem getFlexItem() override
    {
        juce::FlexItem item(*this);
        // Minimums equal the size set in the constructor, so the flex layout cannot shrink the
        // sample below it.
        item.minWidth = static_cast<float>(getWidth());
        item.minHeight = static_cast<float>(getHeight());
        item.margin = juce::FlexItem::Margin(2.0f);
        return item;
    }
    void paint(juce::Graphics& g) override { getLookAndFeel().drawTooltip(g, tip, getWidth(), getHeight()); }

private:
    juce::String tip;
};

// The whole gallery: a column of framed groups on the editor's background.
class Gallery : public juce::Component, public FlexComponent
{
public:
    Gallery()
    {
        // Every widget is created through make, which keeps ownership in owned, and is attached
        // through group, caption or addAndMakeVisible.
        const auto& lf = tervik::LookAndFeel::getInstance();
        const auto* config = tervik::getConfigFile();
        flexBox.flexDirection = juce::FlexBox::Direction::column;
        flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;

        // Icon buttons in their states, each with a caption.
        auto& states = group("Icon buttons", juce::FlexBox::Direction::row);
        // The icon texts live in locals so that State entries can point at them; a null icon below
        // means a text-only button.
        const std::string omni = config->loader("icon-OMNI.svg");
        const std::string cardioid = config->loader("icon-CARDIOID.svg");
        struct State
        {
            const char* caption;
            const std::string* icon;
            const char* label;
            bool on;
            juce::Colour onColour;
            juce::Button::ButtonState state;
            bool enabled;
        };
        const State stateList[] = {
            {"off", &omni, "", false, lf.statusColours[0], juce::Button::buttonNormal, true},
            {"on", &omni, "", true, lf.statusColours[0], juce::Button::buttonNormal, true},
            {"warning", &omni, "", true, lf.statusColours[1], juce::Button::buttonNormal, true},
            {"error", &omni, "", true, lf.statusColours[2], juce::Button::buttonNormal, true},
            {"hover", &cardioid, "", false, lf.statusColours[0], juce::Button::buttonOver, true},
            {"pressed", &cardioid, "", true, lf.statusColours[0], juce::Button::buttonDown, true},
            {"disabled", &cardioid, "", false, lf.statusColours[0], juce::Button::buttonNormal, false},
            {"disabled on", &cardioid, "", true, lf.statusColours[0], juce::Button::buttonNormal, false},
            {"text", nullptr, "OFF", false, lf.statusColours[0], juce::Button::buttonNormal, true},
            {"text on", nullptr, "2K", true, lf.statusColours[0], juce::Button::buttonNormal, true},
            {"record", nullptr, "Rec", true, juce::Colour(0xffbb4444), juce::Button::buttonNormal, true},
        };
        for (const auto& s : stateList)
        {
            auto& cell = make<FlexGroup>(juce::FlexBox::Direction::column, false);
            states.addAndMakeVisible(cell);
            auto& b = make<IlluButton>(s.label, s.icon != nullptr ? text(*s.icon) : juce::String());
            b.setColour(juce::TextButton::buttonOnColourId, s.onColour);
            // Only the record button also gets its off colour set to the red, so it is red in both
            // states.
            if (std::string(s.caption) == "record") b.setColour(juce::TextButton::buttonColourId, s.onColour);
            b.setClickingTogglesState(true);
            b.setToggleState(s.on, juce::dontSendNotification);
            b.setEnabled(s.enabled);
            // Forces the hover or pressed look, which no mouse could produce in a drawing without
            // a display.
            b.setState(s.state);
            cell.addAndMakeVisible(b);
            cell.addAndMakeVisible(caption(s.caption));
        }

        // Rows of the configuration panel, from the product configuration.
        auto& rowsLine = group("", juce::FlexBox::Direction::row, false);
        rowsLine.flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;
        auto& beamformers = make<ButtonRow>();
        beamformers.setText("Beamformer");
        beamformers.rows = lf.beamformerRows;
        std::vector<std::string> labels, icons, tips;
        const auto bfs = config->root.lookup("beamformers");
        for (unsigned i = 0; i < config->getNbeamformers(); ++i)
        {
            labels.push_back(config->getBeamformerName(static_cast<int>(i)));
            icons.push_back(config->loader(bfs.lookup(i).lookup("icon")));
            // A tooltip is the beamformer's name, a newline, and its description.
            tips.push_back(labels.back() + "\n" + std::string(bfs.lookup(i).lookup("desc")));
        }
        // Picks the eighth beamformer as chosen, so the configuration must list at least eight.
        beamformers.update(labels, labels[7], icons, tips);
        // Kept for the tooltip sample further down.
        firstTooltip = text(tips[0]);

        auto& right = make<FlexGroup>(juce::FlexBox::Direction::column, false);
        auto& orientation = make<ButtonRow>();
        orientation.setText("Orientation");
        orientation.cols = lf.rowCols;
        std::vector<std::string> orientations, orientationIcons;
        // Orientation names and icons come from the first beamformer only.
        const auto ors = bfs.lookup(0u).lookup("orientations");
        for (unsigned o = 0; o < ors.size(); ++o)
        {
            orientations.push_back(config->getOrientationName(0, static_cast<int>(o)));
            orientationIcons.push_back(config->loader(ors.lookup(o).lookup("icon")));
        }
        orientation.update(orientations, orientations[0], orientationIcons, {});
        orientation.setError(1);
        auto& lfRow = make<ButtonRow>();
        lfRow.setText("LF cutoff");
        lfRow.cols = lf.rowCols;
        lfRow.update({"20", "40", "80", "160"}, "80", {}, {});
        auto& presence = make<ButtonRow>();
        presence.setText("Presence");
        presence.cols = lf.rowCols;
        presence.update({"OFF", "2K", "4K", "8K"}, "OFF", {}, {});
        right.addAndMakeVisible(orientation);
        right.addAndMakeVisible(lfRow);
        right.addAndMakeVisible(presence);

        auto& left = make<FlexGroup>(juce::FlexBox::Direction::column, false);
        auto& top = make<FlexGroup>(juce::FlexBox::Direction::row, false);
        auto& logoGroup = make<FlexGroup>(juce::FlexBox::Direction::row, true);
        auto& logo = make<LogoComponent>();
        // Rounds up to whole columns; for example, 10 labels in 3 rows give (10 + 2) / 3 = 4
        // columns.
        const int cols = (static_cast<int>(labels.size()) + lf.beamformerRows - 1) / lf.beamformerRows;
        // The microphone row beside the logo takes two button columns, so the logo spans the
        // remaining cols - 2 button widths. Spacing is added and the group padding removed on both
        // sides.
        logo.logoWidth = lf.buttonSize * (cols - 2) + lf.spacing * cols - 2 * lf.groupPadding + 1;
        logoGroup.addAndMakeVisible(logo);
        auto& microphones = make<ButtonRow>();
        microphones.setText("Microphone");
        microphones.cols = 2;
        const std::string product = config->loader(config->root.lookup("icon"));
        // Only the first microphone has the product icon; the second, which is shown as chosen,
        // has none.
        microphones.update({"00A1B2", "00A1C3"}, "00A1C3", {product, ""}, {"00A1B2", "00A1C3"});
        microphones.setError(2); // the chosen microphone is not connected
        top.addAndMakeVisible(logoGroup);
        top.addAndMakeVisible(microphones);
        left.addAndMakeVisible(top);
        left.addAndMakeVisible(beamformers);
        rowsLine.addAndMakeVisible(left);
        rowsLine.addAndMakeVisible(right);

        // Faders and meters.
        auto& levels = group("", juce::FlexBox::Direction::row, false);
        levels.flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;
        auto& gain = group("Gain [Pa/FS]", juce::FlexBox::Direction::row, true, &levels);
        for (double position : {0.0, 0.1, 0.3, 0.55, 0.8, 1.0})
        {
            // The second argument picks the value mode. These faders run over 0..1, and the one
            // after uses the other mode over 0..1e6.
            auto& f = make<Fader>(&faderScale, false);
            f.setRange(0.0, 1.0);
            f.setValue(position, juce::dontSendNotification);
            gain.addAndMakeVisible(f);
        }
        auto& linear = make<Fader>(&faderScale, true);
        linear.setRange(0.0, 1e6);
        linear.setValue(1.0, juce::dontSendNotification);
        gain.addAndMakeVisible(linear);

        // Range 0..1e6 in steps of 0.01, default 1; the meters are given this parameter.
        gainParameter = std::make_unique<juce::AudioParameterFloat>(
            "gain", "gain", juce::NormalisableRange<float>(0.0f, 1e6f, 0.01f), 1.0f);
        auto& meters = make<VUMeter_multichannel>(meterScale);
        meters.setFrameRate(30);
        meters.setSampleRate(24000);
        meters.setGainParameter(gainParameter.get());
        // Peak first, then the level it settles at (as amplitudes); the last
        // meters show silence and a broken signal.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::vector<std::pair<float, float>> signals = {{0.02f, 0.01f}, {0.1f, 0.05f}, {0.35f, 0.2f},
                                                              {0.7f, 0.5f},   {1.0f, 0.9f},  {1.4f, 1.0f},
                                                              {0.5f, 0.0f},   {0.0f, 0.0f},  {nan, nan}};
        // One meter per signal pair.
        meters.setNumChannels(static_cast<int>(signals.size()));
        gain.addAndMakeVisible(meters);
        std::vector<float> block(800);
        const auto feed = [&](VUMeter& m, float a)
        {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = i % 2 == 0 ? a : -a;
            m.process(block.data(), static_cast<int>(block.size()), 1);
        };
        for (std::size_t c = 0; c < signals.size(); ++c)
        {
            // One block at the peak, then 20 blocks of 800 samples (16000 samples, 2/3 s at 24
            // kHz) at the settling level, so the held peak stays above the level.
            feed(*meters.meters[c], signals[c].first);
            for (int t = 0; t < 20; ++t)
                feed(*meters.meters[c], signals[c].second);
        }

        // The dB texts of the scales, and a tooltip.
        auto& texts = group("dB texts", juce::FlexBox::Direction::column, true, &levels);
        // The values include minus infinity, a very low value, and values next to 0 and 10 dB, to
        // show how each is rounded and written.
        for (float dB :
             {-std::numeric_limits<float>::infinity(), -9999.0f, -60.0f, -6.0f, -0.04f, 0.0f, 9.96f, 20.0f})
        {
            auto& label = caption(VU::dB_to_string(dB));
            label.setFont(juce::Font(static_cast<float>(lf.textHeight)));
            texts.addAndMakeVisible(label);
        }
        auto& tooltip = group("Tooltip", juce::FlexBox::Direction::column, true, &levels);
        tooltip.addAndMakeVisible(make<TooltipSample>(firstTooltip));

        // Framed groups: with a title, without one, and unframed.
        auto& groups = group("", juce::FlexBox::Direction::column, false, &levels);
        auto& titled = group("Front", juce::FlexBox::Direction::column, true, &groups);
        auto& back = caption("Back");
        // Uses the group text colour, unlike the light grey of other captions.
        back.setColour(juce::Label::textColourId, lf.groupText);
        titled.addAndMakeVisible(make<TooltipSample>("framed, titled"));
        titled.addAndMakeVisible(back);
        auto& untitled = group("", juce::FlexBox::Direction::column, true, &groups);
        untitled.addAndMakeVisible(make<TooltipSample>("framed, untitled"));
    }

    void paint(juce::Graphics& g) override { g.fillAll(tervik::LookAndFeel::getInstance().editorBackground); }
    void resized() override { flexResized(); }

private:
    // Returns a reference into owned; growth of the vector moves only the pointers, so earlier
    // references stay valid.
    template <class T, class... Args> T& make(Args&&... args)
    {
        owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*owned.back());
    }

    FlexGroup& group(const juce::String& title, juce::FlexBox::Direction direction, bool framed = true,
                     juce::Component* parent = nullptr)
    {
        auto& g = make<FlexGroup>(direction, framed);
        g.setText(title);
        (parent != nullptr ? *parent : static_cast<juce::Component&>(*this)).addAndMakeVisible(g);
        return g;
    }

    FlexLabel& caption(const std::string& s)
    {
        auto& label = make<FlexLabel>();
        label.setText(text(s), juce::dontSendNotification);
        // 12-point by default; the dB texts set their own font after this.
        label.setFont(juce::Font(12.0f));
        label.setJustificationType(juce::Justification::centred);
        label.setColour(juce::Label::textColourId, tervik::LookAndFeel::getInstance().lightGrey);
        return label;
    }

    // Every widget of the gallery; a component detaches its children when it
    // dies, so the order of destruction does not matter.
    std::vector<std::unique_ptr<juce::Component>> owned;
    // Destroyed before owned, since members are destroyed in reverse order.
    std::unique_ptr<juce::AudioParameterFloat> gainParameter;
    juce::String firstTooltip;
};
} // namespace

int main(int argc, char** argv)
{
    // A wrong argument count exits with 2, and a folder that cannot be made exits with 1.
    if (argc != 2)
    {
        std::cerr << "usage: tervik_gallery <output folder>\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (!folder.createDirectory())
    {
        std::cerr << "tervik_gallery: cannot make " << folder.getFullPathName() << "\n";
        return 1;
    }
    // Installed before the gallery is built, so every widget draws with the embedded font.
    tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());
    int status = 0;
    {
        Gallery gallery;
        // Set before accommodate, so sizing sees the kit's look-and-feel.
        gallery.setLookAndFeel(&tervik::LookAndFeel::getInstance());
        gallery.accommodate();
        // Writes scale 1 and scale 2 images; either failure makes the exit status 1.
        if (!pictures::writeScales(gallery, folder, "widgets", "tervik_gallery")) status = 1;
        // Detached before the gallery goes out of scope at the end of the block.
        gallery.setLookAndFeel(nullptr);
    }
    return status;
}
