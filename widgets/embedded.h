// Files compiled into the widgets: the program's font and the logo artwork.
//
// The font is Comfortaa Bold (SIL Open Font License 1.1, text in
// resources/Comfortaa-OFL.txt), the sans-serif face of every text of both
// programs. JUCE resolves every sans-serif font through the DEFAULT
// look-and-feel, not a component's own, so the owners of the windows (the
// document, the plug-in editor) install it on the look-and-feel in use when
// they are built, which is the default one.
//
// Threads: message thread for installEmbeddedFont; the byte views any thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string_view>

namespace tervik
{
// The TrueType file's bytes; static storage, never freed.
std::string_view embeddedFontData();

// The logo's SVG text; static storage.
std::string_view logoSvg();

// The software version the logo shows: a constant of the deliverable.
const char* softwareVersion();

// A new typeface made from the embedded font. Allocates (copies the file).
juce::Typeface::Ptr makeEmbeddedTypeface();

// Makes the embedded font the default sans-serif typeface of `lookAndFeel`
// (and clears JUCE's typeface cache). Allocates.
void installEmbeddedFont(juce::LookAndFeel& lookAndFeel);
} // namespace tervik
