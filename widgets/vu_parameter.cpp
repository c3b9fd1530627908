// The three members of VU that only the plug-in's gain parameter uses; on JUCE,
// while the rest of the scale is plain.
#include "vu.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace
{
const char* const kEnDash = "\xE2\x80\x93";
const char* const kMinusInfinity = "\xE2\x80\x93\xE2\x88\x9E";
} // namespace

juce::NormalisableRange<float> VU::normalisableRange() const
{
    const VU* scale = this;
    return juce::NormalisableRange<float>(
        dBToLevel(mindB), dBToLevel(maxdB),
        [scale](float, float, float position) { return scale->positionToLevel(position); },
        [scale](float, float, float level)
        {
            if (std::isnan(level) || static_cast<double>(level) < 1e-12) return 0.0f;
            return scale->dBToPosition(levelToDB(level));
        },
        [](float, float, float level) { return level; });
}

juce::String VU::levelToString(float level, int maxLength)
{
    const juce::String text = juce::String::fromUTF8(dB_to_string(levelToDB(level)).c_str());
    if (maxLength > 0 && text.length() > maxLength) return text.substring(0, maxLength);
    return text;
}

float VU::stringToLevel(const juce::String& text)
{
    std::string bytes = text.toStdString();
    if (bytes == kMinusInfinity) return 0.0f;
    if (bytes.rfind(kEnDash, 0) == 0)
    {
        std::string minus(1, '-');
        minus.append(bytes, 3);
        bytes.swap(minus);
    }

    std::istringstream in(bytes);
    in.imbue(std::locale::classic());
    double dB = 0.0;
    in >> dB;
    if (in.fail())
    {
        // A number beyond the double range reads as the largest double with the
        // failure flag set; anything else that failed is not a number.
        if (std::fabs(dB) == std::numeric_limits<double>::max())
            dB = std::copysign(std::numeric_limits<double>::infinity(), dB);
        else
            dB = 0.0;
    }
    return dBToLevel(static_cast<float>(dB));
}
