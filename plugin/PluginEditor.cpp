#include "PluginEditor.h"

#include "PluginProcessor.h"

#include "core/retire.h"
#include "embedded.h"
#include "graph/inputs.h"
#include "lookandfeel.h"

#include <atomic>

namespace
{
// The one tooltip window of the process. Made by the first editor and destroyed
// by the last; at exit it is never destroyed (JUCE may have shut down by then),
// which only matters when a host leaks an editor.
std::atomic<int> nInstances{0};
juce::TooltipWindow* tooltipWindow = nullptr; // owned; message thread
} // namespace

VelmoraAudioProcessorEditor::VelmoraAudioProcessorEditor(VelmoraAudioProcessor& p,
                                                         juce::AudioProcessorValueTreeState& state)
    : juce::AudioProcessorEditor(p), parameterState(state), audioProcessor(p),
      configPanel(p.inputState, p.currentInput)
{
    configPanel.updateConnected();
    auto* gainParameter = dynamic_cast<juce::AudioParameterFloat*>(state.getParameter("gain"));
    jassert(gainParameter != nullptr);
    monitor.attachGain(*gainParameter);
    // "Back" as the plug-in has always shown it: the text colour of the editor's
    // look-and-feel, a label's own justification (the document window's is the
    // groups' grey, centred).
    monitor.backLabel.removeColour(juce::Label::textColourId);
    monitor.backLabel.setJustificationType(juce::Justification::centredLeft);

    // JUCE resolves sans-serif through the default look-and-feel, which the
    // editor uses as long as it has no parent.
    tervik::installEmbeddedFont(getLookAndFeel());

    if (nInstances.fetch_add(1) == 0)
    {
        tooltipWindow = new juce::TooltipWindow(nullptr);
        tooltipWindow->setLookAndFeel(&tervik::LookAndFeel::getInstance());
    }

    setConstrainer(this);
    addAndMakeVisible(configPanel);
    addAndMakeVisible(outerColumn);
    outerColumn.addAndMakeVisible(monitor);
    setResizable(false, false);

    // Without the view output (a damaged filter set, no memory) the view stays
    // still; so it does while the worker builds it (the editor opens at once).
    audioProcessor.graph.editPrepared([](tervik::InputState& s) { tervik::applyViewOutput(s, true); }, {});

    flexBox.flexDirection = juce::FlexBox::Direction::row;
    flexBox.flexWrap = juce::FlexBox::Wrap::wrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::center;
    flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;

    fitMeters();
    juce::Rectangle<int> bounds;
    checkBounds(bounds, {}, {}, false, false, false, false);
    setSize(bounds.getWidth(), bounds.getHeight());

    startTimer(MonitorFeed::kTickMs);
}

VelmoraAudioProcessorEditor::~VelmoraAudioProcessorEditor()
{
    stopTimer();
    // After a view output still being built (the processor's edits outlive
    // this editor, so nothing calls back into it).
    audioProcessor.graph.editPrepared([](tervik::InputState& s) { tervik::applyViewOutput(s, false); }, {});
    if (nInstances.fetch_sub(1) == 1)
    {
        delete tooltipWindow;
        tooltipWindow = nullptr;
    }
}

void VelmoraAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(tervik::LookAndFeel::getInstance().editorBackground);
}

void VelmoraAudioProcessorEditor::resized()
{
    flexResized();
}

void VelmoraAudioProcessorEditor::accommodate()
{
    if (!fitting)
    {
        const juce::ScopedValueSetter<bool> busy(fitting, true);
        fitMeters();
    }
    juce::Rectangle<int> bounds(getX(), getY(), 0, 0);
    checkBounds(bounds, getBounds(), {}, false, false, false, false);
    setBounds(bounds);
}

void VelmoraAudioProcessorEditor::setScaleFactor(float) {}

void VelmoraAudioProcessorEditor::parentHierarchyChanged()
{
    juce::AudioProcessorEditor::parentHierarchyChanged();
    accommodate();
}

int VelmoraAudioProcessorEditor::widthLimit() const
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds());
    if (display == nullptr || display->userArea.isEmpty()) return kWidthWithoutDisplay;
    return std::max(1, display->userArea.getWidth() - kHostFrameAllowance);
}

void VelmoraAudioProcessorEditor::fitMeters()
{
    // What the meters may take is what the rest of the editor leaves.
    const int meterRow = static_cast<int>(monitor.meters.getFlexItem().minWidth);
    juce::Rectangle<int> whole;
    checkBounds(whole, {}, {}, false, false, false, false);
    monitor.meters.setMaximumWidth(std::max(1, widthLimit() - (whole.getWidth() - meterRow)));
}

void VelmoraAudioProcessorEditor::updateConnected()
{
    configPanel.updateConnected();
}

int VelmoraAudioProcessorEditor::instances() noexcept
{
    return nInstances.load();
}

bool VelmoraAudioProcessorEditor::hasTooltipWindow() noexcept
{
    return tooltipWindow != nullptr;
}

void VelmoraAudioProcessorEditor::timerCallback()
{
    // Graph objects the audio thread released last are freed here.
    tervik::releaseRetired();

    const std::shared_ptr<tervik::InputBase> input = audioProcessor.currentInput.load();
    if (!input) return;
    monitor.tick(input);
    configPanel.animate();
}
