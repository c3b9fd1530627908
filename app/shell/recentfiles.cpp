/*
 * Keeps the recent list in settingsKeys::recentCount numbered keys and moves entries by copying
 * each key into the next.
 */
#include "shell/recentfiles.h"

#include "settings/settings.h"

namespace recentfiles
{
void add(juce::PropertiesFile& settings, const std::string& path)
{
    // Runs from the last key down so each value is read before it is overwritten: with a count of
    // 8, recent6 goes into recent7 first and the old recent7 is lost.
    for (int k = settingsKeys::recentCount - 1; k >= 1; --k)
        settings.setValue(settingsKeys::recent(k), settings.getValue(settingsKeys::recent(k - 1)));
    settings.setValue(settingsKeys::recent(0), juce::String(path));
}

void clear(juce::PropertiesFile& settings)
{
    for (int k = 0; k < settingsKeys::recentCount; ++k)
        settings.setValue(settingsKeys::recent(k), juce::String());
}

std::vector<std::string> entries(const juce::PropertiesFile& settings)
{
    std::vector<std::string> e;
    for (int k = 0; k < settingsKeys::recentCount; ++k)
        e.push_back(settings.getValue(settingsKeys::recent(k)).toStdString());
    return e;
}
} // namespace recentfiles
