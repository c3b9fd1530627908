/*
 * Builds the monitor panel, routes the fader either to onGainChange (position mode) or to a host
 * parameter, and feeds each tick's meter block into the meters. seen() gates every tick, so a
 * hidden or minimised window costs no reading, analysis or repainting. clear() makes the feed's
 * worker drop and finish its job before the view is emptied.
 */
#include "monitorpanel.h"

#include "lookandfeel.h"
#include "nativewindow.h"

MonitorPanel::MonitorPanel(Arrangement arrangement, juce::Component* underView)
    : FlexGroup(juce::FlexBox::Direction::row, false,
                arrangement == Arrangement::viewLeft ? juce::FlexBox::AlignItems::flexStart
                                                     : juce::FlexBox::AlignItems::center),
      view(MonitorFeed::kViewFrames, static_cast<float>(MonitorFeed::kRate),
           tervik::LookAndFeel::getInstance().viewSize),
      shownGain(juce::ParameterID("gain"), "gain", juce::NormalisableRange<float>(0.0f, 1e6f, 0.01f, 1.0f),
                1.0f)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    meters.setFrameRate(MonitorFeed::kTicksPerSecond);
    meters.setSampleRate(MonitorFeed::kRate);
    // The meters read this stand-alone parameter until attachGain points them at the host's.
    meters.setGainParameter(&shownGain);
    // Fader values are positions from 0 to 1; faderScale maps them to linear gain both ways.
    fader.setRange(0.0, 1.0);
    fader.onValueChange = [this] { faderMoved(); };
    // The view's analysis and picture are made on the feed's worker; the tick
    // that takes the block shows it.
    feed.onViewBlock = [this](const float* block) { view.prepare(block); };
    feed.onViewTaken = [this] { view.present(); };

    gainGroup.setText("Gain [Pa/FS]");
    viewGroup.setText("Front");
    backLabel.setText("Back", juce::dontSendNotification);
    backLabel.setFont(juce::Font(static_cast<float>(lf.textHeight)));
    backLabel.setJustificationType(juce::Justification::centred);
    backLabel.setColour(juce::Label::textColourId, lf.groupText);
    viewGroup.addAndMakeVisible(view);
    viewGroup.addAndMakeVisible(backLabel);
    gainGroup.addAndMakeVisible(fader);
    gainGroup.addAndMakeVisible(meters);

    // The view stands alone in the row unless something goes under it.
    juce::Component& viewPart = underView != nullptr ? static_cast<juce::Component&>(viewColumn) : viewGroup;
    if (underView != nullptr)
    {
        viewColumn.addAndMakeVisible(viewGroup);
        viewColumn.addAndMakeVisible(*underView);
    }
    if (arrangement == Arrangement::viewLeft)
    {
        addAndMakeVisible(viewPart);
        addAndMakeVisible(gainGroup);
    }
    else
    {
        addAndMakeVisible(gainGroup);
        addAndMakeVisible(viewPart);
    }
}

MonitorPanel::~MonitorPanel()
{
    // The attachment listens to the fader: it goes first.
    attachment.reset();
}

void MonitorPanel::attachGain(juce::AudioParameterFloat& parameter)
{
    // Parameter mode: faderMoved no longer runs, so onGainChange and shownGain stop changing.
    fader.onValueChange = nullptr;
    fader.linearGain = true;
    attachment = std::make_unique<juce::SliderParameterAttachment>(parameter, fader, nullptr);
    meters.setGainParameter(&parameter);
}

void MonitorPanel::showGain(float g)
{
    // Async notification: faderMoved runs later, setting shownGain again from the position and
    // calling onGainChange.
    fader.setValue(static_cast<double>(faderScale.levelToPosition(g)), juce::sendNotificationAsync);
    shownGain = g;
}

float MonitorPanel::gain() const
{
    return faderScale.positionToLevel(static_cast<float>(fader.getValue()));
}

void MonitorPanel::faderMoved()
{
    const float g = gain();
    shownGain = g;
    if (onGainChange) onGainChange(g);
}

bool MonitorPanel::seen() const
{
    const juce::Component* c = this;
    // Any invisible component below the top makes the panel unseen.
    for (; c->getParentComponent() != nullptr; c = c->getParentComponent())
        if (!c->isVisible()) return false;
    // The top: a window when it has a peer; else a picture drawn off screen,
    // which draws it visible or not.
    juce::ComponentPeer* peer = c->getPeer();
    if (peer == nullptr) return true;
    if (!c->isVisible()) return false;
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    // Unsigned subtraction survives the counter's wrap: askedAt 4294967200 and now 100 give 196
    // ms, under 250, so no new query.
    if (!minimisedAsked || now - minimisedAskedAt >= kMinimisedCheckMs)
    {
        minimised = tervik::windowMinimised(*peer);
        minimisedAskedAt = now;
        minimisedAsked = true;
    }
    return !minimised;
}

void MonitorPanel::tick(const std::shared_ptr<tervik::InputBase>& input)
{
    // Returns before outputsOf, so no output mutex is taken while unseen.
    if (!input || !seen()) return;
    const MonitorFeed::Tick t = feed.tick(MonitorFeed::outputsOf(input));
    if (t.meters)
    {
        meters.setNumChannels(t.meterChannels);
        // Guards against fewer meters than channels after setNumChannels.
        const int shown = std::min(t.meterChannels, static_cast<int>(meters.meters.size()));
        for (int c = 0; c < shown; ++c)
            meters.meters[static_cast<std::size_t>(c)]->process(feed.meterBlock() + c,
                                                                MonitorFeed::kMeterFrames, t.meterChannels);
    }
}

void MonitorPanel::clear()
{
    // The worker must leave the view alone while it is emptied: at most one
    // render and picture to wait for.
    feed.discardView();
    // Discarding first means the job waited for here never reaches the view at the next tick;
    // waiting keeps view.prepare on the worker from overlapping view.clear.
    feed.finishView();
    view.clear();
    meters.reset();
}

void MonitorPanel::resized()
{
    flexResized();
}
