// Level meters: per channel of the rendered output, a bar for the smoothed
// peak amplitude and a held peak marker, on the meters' dB scale.
//
// The owner's 33 ms timer feeds every meter once per tick with the meter's
// channel of a block resampled to 24000 Hz (800 frames: one history slot per
// tick). A meter keeps a window of 60 slots holding the largest squared
// deviation from the block's mean (so a constant offset shows no level), shows
// one slot per tick, smooths its amplitude for the bar (0.6 of the new value
// per tick) and holds the highest value as a marker for 60 shown ticks (2 s).
// Levels are shown after the gain of the gain parameter, when there is one.
// A non-finite level shows as the bottom of the scale. When the feed stops
// (reset) the held marker still falls back after its 2 s: the row counts the
// ticks of its stopped meters itself (VUMeter_multichannel::reset).
//
// Threads: message thread only (owner's timer, painting, tooltips). process()
// does not allocate; resized() redraws the scale image (allocates).
#pragma once

#include "flexcomponent.h"
#include "vu.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

class VUMeter : public juce::Component, public juce::TooltipClient, public VU, public FlexComponent
{
public:
    // A meter on `scale` with every count and level 0, orange marker colour,
    // no gain parameter; opaque. Set frameRate (30) and sampleRate (24000)
    // before the first process().
    explicit VUMeter(const VU& scale = meterScale);
    ~VUMeter() override;

    // One tick: n samples of this meter's channel, sample k at
    // samples[k * stride]. Does nothing while sampleRate is 0.
    void process(const float* samples, int n, int stride);

    // Empties the bar and the history window; the peak marker stays until it
    // expires. The meter counts as stopped until the next process().
    void reset();
    // The held peak ages by one tick and goes after its hold: the first step
    // of every tick process() shows, and the whole tick of a stopped meter.
    // No allocation.
    void holdTick();
    // Reset and not fed since.
    bool stopped() const noexcept { return isStopped; }
    // Repaints this meter asked for: a steady level asks for none.
    long repaintsAsked = 0;

    // Forwards the press to the parent (the row does not handle it).
    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    // Redraws the scale image (ticks every 6 dB, numbers, the double 0 dB mark).
    void resized() override;
    // vuWidth x (height, or vuHeight while height is 0) with margins of
    // spacing/2.
    juce::FlexItem getFlexItem() override;
    // The held peak in dB.
    juce::String getTooltip() override;

    static constexpr int slots = 60;

    juce::AudioParameterFloat* gainParameter = nullptr; // not owned; null = gain 1
    int frameRate = 0;                                  // ticks per second
    float peak = 0.0f;                                  // held peak amplitude, gain applied
    int holdTicks = 0;                                  // shown ticks since the peak was raised
    float slotPeak[slots] = {};                         // largest squared deviation per slot
    int barHeight = 0;                                  // pixels
    int sampleRate = 0;                                 // Hz of the samples fed
    int readSlot = 0;                                   // slot the next tick shows
    juce::Colour peakColour{juce::Colours::orange};
    int slotFill = 0;        // samples already in the last slot written
    int slotCount = 0;       // slots holding data
    float peakHeight = 0.0f; // pixels, a whole number
    float smoothed = 0.0f;   // smoothed slot amplitude, without the gain
    juce::Image scaleImage;  // empty until the first resize
    int height = 0;          // pixels of a shortened meter (a row that wraps); 0: vuHeight

private:
    // The steps of process(): moves the slot to show to the front of the
    // window; takes up to n samples into the slots (spp samples a slot; what
    // does not fit is dropped); shows the slot at readSlot with gain g (the
    // held peak, the smoothed bar).
    void shiftWindow();
    void collect(const float* samples, int n, int stride, int spp);
    void show(float g);
    // Height of a level on this meter, in whole pixels.
    int levelHeight(float level) const;
    // Repaints the rows between two heights from the bottom, one row beyond each.
    void repaintRows(int heightA, int heightB);
    // The held peak's age steps on; true when the peak went (its hold ended).
    bool expirePeak() noexcept;

    bool isStopped = false;
};

// The meter row: one VUMeter per channel side by side, on the row's scale, with
// the row's frame rate, sample rate and gain parameter. Its timer (message
// thread, at the frame rate) runs only after reset() while a stopped meter
// still holds a peak, and allocates nothing.
class VUMeter_multichannel : public juce::Component, public VU, public FlexComponent, private juce::Timer
{
public:
    explicit VUMeter_multichannel(const VU& scale = meterScale);
    ~VUMeter_multichannel() override;

    // Each setter stores the value in the row and in every meter it holds;
    // a sample rate of 0 also resets the meters.
    void setFrameRate(int fps);
    void setSampleRate(int rate);
    void setGainParameter(juce::AudioParameterFloat* parameter);

    // Keeps exactly `channels` meters: new ones are appended with the row's
    // settings and shown, surplus ones removed from the end; when the count
    // changed the row and its ancestors re-fit (accommodate). Allocates when
    // meters are added.
    void setNumChannels(int channels);

    // Resets every meter; their held peaks then fall back on the row's timer.
    void reset();
    // One tick of that timer: every stopped meter's peak ages; the timer
    // stops once no stopped meter holds a peak.
    void timerCallback() override;
    bool fallingBack() const { return isTimerRunning(); }

    // The widest the row may be, in pixels (0: no limit). A row that would be
    // wider wraps into rows of (nearly) equal meter counts, and its meters
    // become shorter so that the rows stand about as high as one row of full
    // meters; they stay at least kShortestMeter high, the scale's numbers
    // legible. Re-fits (accommodate) when the arrangement changed.
    void setMaximumWidth(int pixels);
    // Rows the meters stand in (1 without wrapping, 0 without meters).
    int meterRows() const;
    static constexpr int kShortestMeter = 100;

    void resized() override;

    std::vector<std::shared_ptr<VUMeter>> meters; // channel order; also the row's children

private:
    // Columns and the meters' height for the channel count and the maximum
    // width; true when they changed.
    bool arrange();

    int frameRate = 0;
    int sampleRate = 0;
    int maximumWidth = 0;
    int meterHeight = 0; // of every meter; 0: vuHeight
    juce::AudioParameterFloat* gainParameter = nullptr;
};
