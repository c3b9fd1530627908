// Judges a picture of the program's document window (taken under Xvfb) against
// the controls' own renderings: a document laid out here, without a window,
// draws each transport button in each of its states and the fader at a value;
// the window's picture must match the expected state better than any other,
// and closely (a button a user hovers is not judged: the script moves the
// pointer away first).
//   check_controls SHOT.png [monitor=S] [rec=S] [play=S] [stop=S] [fader=unity|bottom]
//                  [meters=quiet|peak]
// It also prints where each control's centre lies in the picture
// ("centre monitor X Y"), for the script's clicks, and the sound-field view's
// area ("area view X Y W H").
// with S one of off, on, disabled (struck out), struck-on (struck out while
// ticked). meters=quiet: no bar and no peak marker in the meter row (the
// meters' own colours); peak: some. Prints every score; exit status 0 when
// every expectation holds, 1 when one does not, 2 when the picture cannot be
// used.
#include "shell/appcore.h"
#include "window/document.h"

#include "lookandfeel.h"
#include "vumeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Pixels of `ref` (opaque ones only: the rounded corners show what lies
// behind) that differ from `shot` at `at` by more than a few steps in a channel,
// as a fraction of the compared pixels; 1 when `ref` falls outside the shot.
double mismatch(const juce::Image& shot, const juce::Image& ref, juce::Point<int> at)
{
    if (at.x < 0 || at.y < 0 || at.x + ref.getWidth() > shot.getWidth() ||
        at.y + ref.getHeight() > shot.getHeight())
        return 1.0;
    int compared = 0, differing = 0;
    for (int y = 0; y < ref.getHeight(); ++y)
        for (int x = 0; x < ref.getWidth(); ++x)
        {
            const auto r = ref.getPixelAt(x, y);
            if (r.getAlpha() != 255) continue;
            const auto s = shot.getPixelAt(at.x + x, at.y + y);
            ++compared;
            const int d = std::max({std::abs(r.getRed() - s.getRed()), std::abs(r.getGreen() - s.getGreen()),
                                    std::abs(r.getBlue() - s.getBlue())});
            differing += d > 6;
        }
    return compared == 0 ? 1.0 : static_cast<double>(differing) / compared;
}

struct ButtonState
{
    bool enabled, on;
};
const std::map<std::string, ButtonState> kStates = {
    {"off", {true, false}}, {"on", {true, true}}, {"disabled", {false, false}}, {"struck-on", {false, true}}};

juce::Image render(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

// A document laid out as the program's, with no device and no window.
struct Reference
{
    Reference()
    {
        core = std::make_unique<AppCore>();
        doc = std::make_unique<Document>(core.get());
    }
    ~Reference()
    {
        doc.reset();
        core.reset();
    }
    juce::Rectangle<int> boundsOf(juce::Component& c) { return doc->getLocalArea(&c, c.getLocalBounds()); }
    juce::Image buttonIn(IlluButton& b, ButtonState s)
    {
        b.setEnabled(s.enabled);
        b.setToggleState(s.on, juce::dontSendNotification);
        return render(b);
    }
    std::unique_ptr<AppCore> core;
    std::unique_ptr<Document> doc;
};

int run(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: check_controls SHOT.png [control=state]...\n");
        return 2;
    }
    const juce::File shotFile(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    const juce::Image shot = juce::ImageFileFormat::loadFrom(shotFile);
    if (!shot.isValid())
    {
        std::fprintf(stderr, "%s: not a picture\n", argv[1]);
        return 2;
    }
    Reference ref;
    Document& doc = *ref.doc;
    const std::map<std::string, IlluButton*> buttons = {{"monitor", &doc.monitorButton},
                                                        {"rec", &doc.recButton},
                                                        {"play", &doc.playButton},
                                                        {"stop", &doc.stopButton}};

    // The document fills the window below its menu bar; its place in the
    // picture is where Stop (always on, never ticked) matches best.
    const auto stopBounds = ref.boundsOf(doc.stopButton);
    const juce::Image stopOff = ref.buttonIn(doc.stopButton, kStates.at("off"));
    juce::Point<int> origin(0, shot.getHeight() - doc.getHeight());
    double best = 2.0;
    juce::Point<int> bestOrigin = origin;
    for (int dy = -60; dy <= 60 && best > 0.0; ++dy)
        for (int dx = -20; dx <= 20; ++dx)
        {
            const juce::Point<int> o = origin + juce::Point<int>(dx, dy);
            const double m = mismatch(shot, stopOff, o + stopBounds.getPosition());
            if (m < best)
            {
                best = m;
                bestOrigin = o;
            }
        }
    std::printf("document at %d,%d (Stop differs in %.3f of its pixels)\n", bestOrigin.x, bestOrigin.y, best);
    if (best > 0.02)
    {
        std::fprintf(stderr, "%s: no document window found (Stop differs in %.3f)\n", argv[1], best);
        return 2;
    }

    // Where a script clicks: the centre of each control in the picture.
    for (const auto& [name, b] : buttons)
    {
        const auto c = ref.boundsOf(*b).getCentre() + bestOrigin;
        std::printf("centre %s %d %d\n", name.c_str(), c.x, c.y);
    }
    const auto faderBounds = ref.boundsOf(doc.monitor.fader) + bestOrigin;
    std::printf("centre fader %d %d\nbottom fader %d\n", faderBounds.getCentreX(), faderBounds.getCentreY(),
                faderBounds.getBottom());
    const auto view = ref.boundsOf(doc.monitor.view) + bestOrigin;
    std::printf("area view %d %d %d %d\n", view.getX(), view.getY(), view.getWidth(), view.getHeight());

    bool ok = true;
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string control = arg.substr(0, eq),
                          want = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (buttons.count(control) != 0 && kStates.count(want) != 0)
        {
            IlluButton& b = *buttons.at(control);
            const auto at = bestOrigin + ref.boundsOf(b).getPosition();
            std::string line = control + ":";
            double wanted = 1.0, otherBest = 1.0;
            for (const auto& [name, state] : kStates)
            {
                const double m = mismatch(shot, ref.buttonIn(b, state), at);
                line += " " + name + " " + juce::String(m, 3).toStdString();
                if (name == want)
                    wanted = m;
                else
                    otherBest = std::min(otherBest, m);
            }
            const bool holds = wanted <= 0.02 && wanted < otherBest;
            std::printf("%s -> %s %s\n", line.c_str(), want.c_str(), holds ? "holds" : "DOES NOT HOLD");
            ok = ok && holds;
        }
        else if (control == "fader" && (want == "unity" || want == "bottom"))
        {
            Fader& f = doc.monitor.fader;
            const auto at = bestOrigin + ref.boundsOf(f).getPosition();
            f.setValue(f.unityValue(), juce::dontSendNotification);
            const double unity = mismatch(shot, render(f), at);
            const juce::String unityText = f.getValueText();
            f.setValue(0.0, juce::dontSendNotification);
            const double bottom = mismatch(shot, render(f), at);
            const juce::String bottomText = f.getValueText();
            const double wanted = want == "unity" ? unity : bottom, other = want == "unity" ? bottom : unity;
            const bool holds = wanted <= 0.02 && wanted < other;
            std::printf("fader: unity (%s) %.3f bottom (%s) %.3f -> %s %s\n", unityText.toRawUTF8(), unity,
                        bottomText.toRawUTF8(), bottom, want.c_str(), holds ? "holds" : "DOES NOT HOLD");
            ok = ok && holds;
        }
        else if (control == "meters" && (want == "quiet" || want == "peak"))
        {
            // The meter row lies right of the fader, as tall as it: count the
            // pixels in the colours a meter draws its bar and marker in.
            const auto fader = ref.boundsOf(doc.monitor.fader) + bestOrigin;
            const VUMeter meter;
            const juce::Colour colours[] = {meter.peakColour, juce::Colours::red};
            int lit = 0;
            for (int y = std::max(0, fader.getY()); y < std::min(shot.getHeight(), fader.getBottom()); ++y)
                for (int x = fader.getRight(); x < shot.getWidth(); ++x)
                    for (const auto& c : colours)
                        lit += shot.getPixelAt(x, y) == c.withAlpha(1.0f);
            const bool holds = want == "quiet" ? lit == 0 : lit > 0;
            std::printf("meters: %d pixels in bar or marker colours -> %s %s\n", lit, want.c_str(),
                        holds ? "holds" : "DOES NOT HOLD");
            ok = ok && holds;
        }
        else
        {
            std::fprintf(stderr, "unknown expectation %s\n", arg.c_str());
            return 2;
        }
    }
    return ok ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    return run(argc, argv);
}
