#include "PluginEditor.h"

#include "PluginProcessor.h"

#include "core/parallel.h"
#include "core/retire.h"
#include "dsp/composeir.h"
#include "embedded.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "lookandfeel.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace
{
constexpr int kFrameRate = 30;
constexpr int kMeterRate = 24000; // Hz of the blocks the meters and the view get
constexpr int kViewLength = 1600; // frames per view block: two ticks' worth

// The one tooltip window of the process. Made by the first editor and destroyed
// by the last; at exit it is never destroyed (JUCE may have shut down by then),
// which only matters when a host leaks an editor.
std::atomic<int> nInstances{0};
juce::TooltipWindow* tooltipWindow = nullptr; // owned; message thread

void edit(VelmoraAudioProcessor& p, const std::function<void(tervik::InputState&)>& change)
{
    try
    {
        tervik::InputState::Token token(p.inputState.mutex, p.currentInput, p.inputState);
        change(p.inputState);
        token.release();
    }
    catch (...)
    {
        // The view output cannot be built (a damaged filter set, no memory): the
        // graph stays as it was and the view stays still.
    }
}
} // namespace

VelmoraAudioProcessorEditor::VelmoraAudioProcessorEditor(VelmoraAudioProcessor& p,
                                                         juce::AudioProcessorValueTreeState& state)
    : juce::AudioProcessorEditor(p), parameterState(state), audioProcessor(p),
      configPanel(p.inputState, p.currentInput), fader(&p.gainScale, true),
      view(kViewLength, static_cast<float>(kMeterRate), tervik::LookAndFeel::getInstance().viewSize)
{
    configPanel.updateConnected();
    auto* gainParameter = dynamic_cast<juce::AudioParameterFloat*>(state.getParameter("gain"));
    jassert(gainParameter != nullptr);
    gainAttachment = std::make_unique<juce::SliderParameterAttachment>(*gainParameter, fader, nullptr);

    meterRow.setGainParameter(gainParameter);
    meterRow.setFrameRate(kFrameRate);
    meterRow.setSampleRate(kMeterRate);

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
    outerColumn.addAndMakeVisible(innerRow);
    innerRow.addAndMakeVisible(gainGroup);
    gainGroup.addAndMakeVisible(fader);
    gainGroup.addAndMakeVisible(meterRow);
    gainGroup.setText("Gain [Pa/FS]");
    innerRow.addAndMakeVisible(viewGroup);
    viewGroup.setText("Front");
    viewGroup.addAndMakeVisible(view);
    backLabel.setText("Back", juce::dontSendNotification);
    backLabel.setFont(juce::Font(static_cast<float>(tervik::LookAndFeel::getInstance().textHeight)));
    viewGroup.addAndMakeVisible(backLabel);

    setResizable(false, false);

    edit(audioProcessor,
         [](tervik::InputState& s)
         {
             auto view = s.makeOutput(1);
             view->LF = 0;
             view->bufferSize = 9600;
             view->setBeamformer("Ambisonics 1st order");
         });

    flexBox.flexDirection = juce::FlexBox::Direction::row;
    flexBox.flexWrap = juce::FlexBox::Wrap::wrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::center;
    flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;

    juce::Rectangle<int> bounds;
    checkBounds(bounds, {}, {}, false, false, false, false);
    setSize(bounds.getWidth(), bounds.getHeight());

    startTimer(33);
}

VelmoraAudioProcessorEditor::~VelmoraAudioProcessorEditor()
{
    stopTimer();
    edit(audioProcessor, [](tervik::InputState& s) { s.eraseOutput(1); });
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
    juce::Rectangle<int> bounds(getX(), getY(), 0, 0);
    checkBounds(bounds, getBounds(), {}, false, false, false, false);
    setBounds(bounds);
}

void VelmoraAudioProcessorEditor::setScaleFactor(float) {}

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
    std::shared_ptr<tervik::Output> out0, out1;
    {
        std::lock_guard lock(input->outputMutex);
        if (!input->outputs.empty()) out0 = input->outputs[0];
        if (input->outputs.size() > 1) out1 = input->outputs[1];
    }

    if (out0)
    {
        const int channels = std::max(out0->filter->beams, 0);
        meterRow.setNumChannels(channels);
        const int n = kMeterRate / kFrameRate;
        meterBlock.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels), 0.0f);
        tervik::quickResample(*out0, static_cast<float>(kMeterRate), n, meterBlock.data(), 0);
        for (int c = 0; c < channels && c < static_cast<int>(meterRow.meters.size()); ++c)
            meterRow.meters[static_cast<std::size_t>(c)]->process(meterBlock.data() + c, n, channels);
    }

    // The view output: rendered here from the spectra the audio thread made; its
    // newest frames, two ticks' worth, analysed.
    if (out1 && out1->filter && out1->filter->beams == 4)
    {
        out1->proc(tervik::ParallelPool::single);
        viewBlock.assign(static_cast<std::size_t>(kViewLength) * 4, 0.0f);
        tervik::quickResample(*out1, static_cast<float>(kMeterRate), kViewLength, viewBlock.data(), 0);
        view.proc(viewBlock.data());
    }

    configPanel.animate();
}
