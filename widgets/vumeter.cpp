/*
 * A per-channel level meter and the row that holds one meter per channel. Each process() call
 * shifts the history window, collects squared deviations from the block mean into slots of
 * sampleRate / frameRate samples, and shows one slot: a held peak marker and a smoothed bar,
 * repainting only the rows that changed. The scale's ticks and numbers are drawn into an image
 * once per resize, and paint() copies that image. The row passes its settings on to every meter
 * and wraps the meters under a maximum width. After reset() it runs a timer that ages the held
 * peaks of stopped meters.
 */
#include "vumeter.h"

#include "lookandfeel.h"

#include <algorithm>
#include <cmath>

namespace
{
// The numbers beside the ticks at -6, -12, -18, -24 and -30 dB in a 3 x 5
// pixel font: 5 rows of 8 columns, a character other than a blank lights a
// pixel.
const char* const cc[5] = {
    "   ***  "
    "   *    "
    "   ***  "
    "   * *  "
    "   ***  ",
    "  * *** "
    "  *   * "
    "  * *** "
    "  * *   "
    "  * *** ",
    "  * *** "
    "  * * * "
    "  * *** "
    "  * * * "
    "  * *** ",
    " ** * * "
    "  * * * "
    " ** *** "
    " *    * "
    " **   * ",
    " ** *** "
    "  * * * "
    " ** * * "
    "  * * * "
    " ** *** ",
};

// The tick marks, with the glyph each carries (-1: none).
struct Tick
{
    float dB;
    int glyph;
};
// Listed from bottom to top. resized() compares each number with the previous one drawn, so this
// order decides which crowded number is dropped.
const Tick ticks[] = {{-54.0f, -1}, {-48.0f, -1}, {-42.0f, -1}, {-36.0f, -1}, {-30.0f, 4},
                      {-24.0f, 3},  {-18.0f, 2},  {-12.0f, 1},  {-6.0f, 0}};

const int holdLimit = 60; // shown ticks a peak is held
} // namespace

// The VU base takes a copy of the scale, so the meter keeps no reference to the caller's object.
VUMeter::VUMeter(const VU& scale) : VU(scale)
{
    setOpaque(true);
}

VUMeter::~VUMeter() = default;

int VUMeter::levelHeight(float level) const
{
    // Truncates toward zero. With a height of 200 and level 0.5 (about -6 dB on the meter scale),
    // the position is about 0.733, so the height is 146.
    return static_cast<int>(static_cast<float>(getHeight()) * levelToPosition(level));
}

void VUMeter::repaintRows(int heightA, int heightB)
{
    const int h = getHeight();
    // A marker at whole height H sits on row h - H - 1, so top starts one row above it. bottom
    // ends just past row h - Hmin, which is where the bar's top lies at the lower height.
    const int top = h - std::max(heightA, heightB) - 2;
    const int bottom = h - std::min(heightA, heightB) + 1;
    ++repaintsAsked;
    repaint(0, top, getWidth(), bottom - top);
}

void VUMeter::process(const float* samples, int n, int stride)
{
    if (sampleRate == 0) return;
    // For example, 24000 Hz at 30 ticks gives 800 samples per slot. A frame rate above the sample
    // rate gives 0, and the meter then ignores the block.
    const int spp = frameRate > 0 ? sampleRate / frameRate : 0;
    if (spp <= 0) return; // a slot of no samples holds nothing

    isStopped = false;
    // The window must be shifted before collecting, because collect() writes from slot 0 onward
    // using slotFill.
    shiftWindow();
    collect(samples, n, stride, spp);
    // A slot is shown only when it holds data, so a tick with nothing collected leaves the bar and
    // marker untouched.
    if (readSlot < slotCount) show(gainParameter != nullptr ? gainParameter->get() : 1.0f);
    if (readSlot <= slots - 1 && readSlot < slotCount) ++readSlot;
}

void VUMeter::shiftWindow()
{
    const int r = readSlot, w = slotCount;
    for (int k = r; k < std::min(w, slots); ++k)
        slotPeak[k - r] = slotPeak[k];
    for (int k = std::max(0, w - r); k < slots; ++k)
        slotPeak[k] = 0.0f;
    readSlot = 0;
}

void VUMeter::collect(const float* samples, int n, int stride, int spp)
{
    // Samples beyond the last slot are dropped.
    const int used = std::clamp(n, 0, std::max(0, slots * spp - slotFill));
    // The first pass takes the mean of the samples used, and the second measures each sample
    // against it.
    float sum = 0.0f;
    for (int k = 0; k < used; ++k)
        sum += samples[k * stride];
    const float mean = used > 0 ? sum / static_cast<float>(used) : 0.0f;
    for (int k = 0; k < used; ++k)
    {
        // With spp 800 and slotFill 300, samples 0 to 499 land in slot 0 and sample 500 starts
        // slot 1.
        const int s = (slotFill + k) / spp;
        const float x = samples[k * stride] - mean;
        const float d = x * x;
        if (d > slotPeak[s]) slotPeak[s] = d;
    }
    const int last = used > 0 ? (slotFill + used - 1) / spp : 0;
    // This leaves the count of samples in slot last. Continuing the example above with 800 samples
    // used, last is 1 and slotFill becomes 300. With no samples used, slotFill stays and slotCount
    // becomes 1.
    slotFill = slotFill + used - spp * last;
    slotCount = last + 1;
}

bool VUMeter::expirePeak() noexcept
{
    // A peak raised with holdTicks 0 survives the next 60 calls and goes on the 61st.
    const bool expired = holdTicks >= holdLimit;
    if (expired)
    {
        peak = 0.0f;
        peakHeight = 0.0f;
        // Resetting the colour lets a re-raised orange peak at the same row compare unchanged in
        // show().
        peakColour = juce::Colours::orange;
    }
    // The count keeps climbing after expiry; only a new raise sets it back to 0.
    ++holdTicks;
    return expired;
}

void VUMeter::holdTick()
{
    // The old height is read before expirePeak() can set it to 0, so the row the marker vacated is
    // repainted.
    const int old = static_cast<int>(peakHeight);
    if (expirePeak()) repaintRows(old, old);
}

void VUMeter::show(float g)
{
    // A held peak that expires and is raised again to the same pixel row in the
    // same colour shows no change: only a marker that moved is repainted.
    const int oldPeak = static_cast<int>(peakHeight);
    const juce::Colour oldColour = peakColour;
    expirePeak();

    // The square root turns the slot's squared deviation back into an amplitude.
    const float a = std::sqrt(slotPeak[readSlot]);
    // A NaN product fails this comparison, so it never becomes the held peak.
    if (g * a > peak)
    {
        const float v = g * a;
        holdTicks = 0;
        peak = v;
        peakHeight = static_cast<float>(levelHeight(v));
        // The marker turns red at a gained amplitude of 1 (0 dB) or above.
        peakColour = v < 1.0f ? juce::Colours::orange : juce::Colours::red;
    }
    const int newPeak = static_cast<int>(peakHeight);
    if (newPeak != oldPeak || peakColour != oldColour)
    {
        repaintRows(oldPeak, oldPeak);
        repaintRows(newPeak, newPeak);
    }

    // A non-finite value would stay in the average for good: start afresh.
    smoothed = std::isfinite(smoothed) ? 0.39999998f * smoothed + 0.6f * a : a;
    const int bar = levelHeight(g * smoothed);
    if (bar != barHeight)
    {
        // Only the rows between the old and new bar tops are repainted.
        repaintRows(barHeight, bar);
        barHeight = bar;
    }
}

void VUMeter::reset()
{
    readSlot = 0;
    slotFill = 0;
    slotCount = 0;
    std::fill(std::begin(slotPeak), std::end(slotPeak), 0.0f);
    barHeight = 0;
    isStopped = true;
    ++repaintsAsked;
    // Reset empties the bar, so the whole meter is repainted.
    repaint();
}

void VUMeter::mouseDown(const juce::MouseEvent& event)
{
    // The press is passed to the parent component, which handles it.
    if (auto* parent = getParentComponent()) parent->mouseDown(event);
}

void VUMeter::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    // With an empty clip, drawing the image would be wasted work.
    if (scaleImage.isValid() && !g.getClipBounds().isEmpty()) g.drawImageAt(scaleImage, 0, 0);
    g.setColour(juce::Colours::orange);
    // The bar and the marker leave a one-pixel column free on each side.
    g.fillRect(1, h - barHeight, w - 2, barHeight);
    if (peakHeight != 0.0f)
    {
        g.setColour(peakColour);
        // For a whole-number peakHeight this is row h - peakHeight - 1, the row repaintRows()
        // covers.
        g.fillRect(1, static_cast<int>(static_cast<float>(h) - peakHeight - 0.5f), w - 2, 1);
    }
}

void VUMeter::resized()
{
    const int w = getWidth(), h = getHeight();
    // A meter of height 1 or less, or with no width, keeps its old image.
    if (h <= 1 || w <= 0) return; // keeps the previous scale
    const float hf = static_cast<float>(h);
    scaleImage = juce::Image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(scaleImage);
    g.fillAll(juce::Colours::black);
    g.setColour(tervik::LookAndFeel::getInstance().meterScale);
    // On a short meter the low ticks crowd: a number that would touch the one
    // drawn above it is left out (its tick stays).
    int lastGlyphTop = -1000;
    for (const auto& tick : ticks)
    {
        // t is the tick's height in pixels from the bottom, truncated like the bar.
        const int t = static_cast<int>(dBToPosition(tick.dB) * hf);
        g.fillRect(1, static_cast<int>(hf - static_cast<float>(t) - 0.5f), w - 2, 1);
        if (tick.glyph < 0) continue;
        // The number's five rows end two rows above its tick's row.
        const int top = h - 7 - t;
        // Six rows are the five of the number plus one row of gap.
        if (std::abs(top - lastGlyphTop) < 6) continue;
        lastGlyphTop = top;
        const char* glyph = cc[tick.glyph];
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 8; ++j)
                if (glyph[i * 8 + j] != ' ') g.fillRect(j, h - 7 - t + i, 1, 1);
    }
    const int t0 = static_cast<int>(dBToPosition(0.0f) * hf);
    // These two rows straddle row h - t0 - 1, where a single tick would be drawn, giving the
    // double 0 dB mark.
    g.fillRect(1, static_cast<int>(hf - static_cast<float>(t0) - 1.5f), w - 2, 1);
    g.fillRect(1, static_cast<int>(hf - static_cast<float>(t0) + 0.5f), w - 2, 1);
}

juce::FlexItem VUMeter::getFlexItem()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    // A height of 0 means the row has not shortened its meters.
    return fixedItem(lf.vuWidth, height > 0 ? height : lf.vuHeight);
}

juce::String VUMeter::getTooltip()
{
    // With no held peak, levelToDB(0) is minus infinity, which shows as the en dash and the
    // infinity sign.
    return juce::String::fromUTF8(dB_to_string(levelToDB(peak)).c_str());
}

VUMeter_multichannel::VUMeter_multichannel(const VU& scale) : VU(scale) {}

VUMeter_multichannel::~VUMeter_multichannel()
{
    // A meter kept alive elsewhere must not point back at a dead row.
    removeAllChildren();
}

void VUMeter_multichannel::setFrameRate(int fps)
{
    frameRate = fps;
    for (auto& m : meters)
        m->frameRate = fps;
}

void VUMeter_multichannel::setSampleRate(int rate)
{
    sampleRate = rate;
    for (auto& m : meters)
    {
        m->sampleRate = rate;
        // A sample rate of 0 makes process() do nothing, so the meters are emptied and marked
        // stopped.
        if (rate == 0) m->reset();
    }
}

void VUMeter_multichannel::setGainParameter(juce::AudioParameterFloat* parameter)
{
    gainParameter = parameter;
    for (auto& m : meters)
        m->gainParameter = parameter;
}

void VUMeter_multichannel::setNumChannels(int channels)
{
    const auto wanted = static_cast<std::size_t>(std::max(0, channels));
    const auto before = meters.size();
    while (meters.size() < wanted)
    {
        // Casting to VU passes only the row's scale to the new meter.
        auto meter = std::make_shared<VUMeter>(static_cast<const VU&>(*this));
        meter->frameRate = frameRate;
        meter->sampleRate = sampleRate;
        // New meters get the same treatment that setSampleRate(0) gives existing ones.
        if (sampleRate == 0) meter->reset();
        meter->gainParameter = gainParameter;
        meter->height = meterHeight;
        addAndMakeVisible(*meter);
        meters.push_back(std::move(meter));
    }
    while (meters.size() > wanted)
    {
        // The meter leaves the component tree before its shared pointer is dropped.
        removeChildComponent(meters.back().get());
        meters.pop_back();
    }
    const bool rearranged = arrange();
    // The layout is refit only when the meter count or the arrangement changed.
    if (meters.size() != before || rearranged) accommodate();
}

void VUMeter_multichannel::setMaximumWidth(int pixels)
{
    maximumWidth = std::max(0, pixels);
    if (arrange()) accommodate();
}

int VUMeter_multichannel::meterRows() const
{
    const int n = static_cast<int>(meters.size());
    if (n == 0) return 0;
    // cols is 0 when nothing wraps, which means a single row.
    return cols > 0 ? (n + cols - 1) / cols : 1;
}

bool VUMeter_multichannel::arrange()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int n = static_cast<int>(meters.size());
    // Halving with integer division then doubling: a spacing of 5 gives margins of 4.
    const int margins = 2 * (lf.spacing / 2); // a meter's item margins, each dimension
    const int cell = lf.vuWidth + margins;
    int rows = 1;
    if (maximumWidth > 0 && n * cell > maximumWidth)
    {
        const int perRow = std::max(1, maximumWidth / cell);
        // For example, 8 meters in 24-pixel cells under a 100-pixel limit give 4 per row, so 2
        // rows.
        rows = (n + perRow - 1) / perRow;
    }
    // Equal rows; all of them about as high as one row of full meters.
    const int newCols = rows > 1 ? (n + rows - 1) / rows : 0;
    // With those 2 rows, margins 4 and a vuHeight of 300, each meter is 304 / 2 - 4 = 148 high.
    const int newHeight = rows > 1 ? std::max(kShortestMeter, (lf.vuHeight + margins) / rows - margins) : 0;
    // Returning false lets the callers skip accommodate() when nothing changed.
    if (newCols == cols && newHeight == meterHeight) return false;
    cols = newCols;
    meterHeight = newHeight;
    for (auto& m : meters)
        m->height = meterHeight;
    return true;
}

void VUMeter_multichannel::reset()
{
    for (auto& m : meters)
        m->reset();
    // Without ticks of the feed the held peaks would stay for good.
    if (frameRate > 0) startTimerHz(frameRate);
}

void VUMeter_multichannel::timerCallback()
{
    bool holding = false;
    for (auto& m : meters)
        if (m->stopped())
        {
            m->holdTick();
            holding = holding || m->peak != 0.0f;
        }
    // The timer stops once no stopped meter still holds a peak.
    if (!holding) stopTimer();
}

void VUMeter_multichannel::resized()
{
    // Layout of the meters is left to the flex layout.
    flexResized();
}
