// Command identifiers of the application's command manager: the application's
// own commands and the documents' commands. Numbered as the program always has
// (0x30012 and 0x30014 are not assigned).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace commandIds
{
// The application's.
inline constexpr juce::CommandID settings = 0x30000;
inline constexpr juce::CommandID about = 0x30001;
inline constexpr juce::CommandID newDocument = 0x30002;
inline constexpr juce::CommandID open = 0x30003;
inline constexpr juce::CommandID clearRecent = 0x30004;
inline constexpr juce::CommandID exportAll = 0x30010;
inline constexpr juce::CommandID help = 0x30011;
inline constexpr juce::CommandID exit = 0x30013;
inline constexpr juce::CommandID updateFirmware = 0x30015;
inline constexpr juce::CommandID debug = 0x30016;

// A document's.
inline constexpr juce::CommandID close = 0x30005;
inline constexpr juce::CommandID save = 0x30006;
inline constexpr juce::CommandID saveAs = 0x30007;
inline constexpr juce::CommandID pause = 0x30008;
inline constexpr juce::CommandID play = 0x30009;
inline constexpr juce::CommandID stop = 0x3000a;
inline constexpr juce::CommandID rec = 0x3000b;
inline constexpr juce::CommandID rew = 0x3000c;
inline constexpr juce::CommandID monitor = 0x3000d;
inline constexpr juce::CommandID ff = 0x3000e;
inline constexpr juce::CommandID exportDocument = 0x3000f;
} // namespace commandIds
