// The Open Recent list: the settings keys recent0 (newest) to recent7, full
// paths, an empty text for an empty entry. A new path goes on top and the
// oldest falls off; a path already in the list stays where it is too (it may
// appear twice), and opening an entry from the menu does not move it.
//
// Threads: message thread (the settings file is JUCE's). Allocates.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string>
#include <vector>

namespace recentfiles
{
// recent{k} = recent{k - 1} for k = 7 down to 1 (a missing key reads empty),
// then recent0 = path.
void add(juce::PropertiesFile& settings, const std::string& path);
// Every key an empty text (Clear Menu).
void clear(juce::PropertiesFile& settings);
// The eight entries, recent0 first, empty ones included.
std::vector<std::string> entries(const juce::PropertiesFile& settings);
} // namespace recentfiles
