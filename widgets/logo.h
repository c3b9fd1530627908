// The product logo with the software version in its bottom-right corner. The
// owner sets logoWidth (the configuration panel matches the beamformer grid
// below it) and re-fits; the height is fixed by the metrics.
//
// Threads: message thread only. Construction parses the artwork (allocates).
#pragma once

#include "flexcomponent.h"

#include <memory>

class LogoComponent : public FlexComponent, public juce::Component
{
public:
    LogoComponent();
    ~LogoComponent() override;

    // logoWidth x (logoHeight + 2 logoInset), no margins.
    juce::FlexItem getFlexItem() override;
    void resized() override;
    // The artwork fitted and centred in the inset area, the version text on
    // its bottom-right in groupText.
    void paint(juce::Graphics&) override;

    int logoWidth = 0; // set by the owner before it re-fits
    std::unique_ptr<juce::Drawable> artwork;
    juce::String version; // the deliverable's version text
};
