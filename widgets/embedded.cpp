/*
 * Wraps the files linked in by the build as byte views, each sized by the distance between its
 * start and end labels. The font bytes become a typeface, which is installed as a look-and-feel's
 * default sans-serif face.
 */
#include "embedded.h"

// Labels around the .incbin'd files (tools/embed/Embed.cmake).
extern "C"
{
#pragma GCC visibility push(hidden)
    extern const char tervik_font_comfortaa_bold[], tervik_font_comfortaa_bold_end[];
    extern const char tervik_logo_svg[], tervik_logo_svg_end[];
#pragma GCC visibility pop
}

namespace tervik
{
std::string_view embeddedFontData()
{
    return {tervik_font_comfortaa_bold,
            static_cast<std::size_t>(tervik_font_comfortaa_bold_end - tervik_font_comfortaa_bold)};
}

std::string_view logoSvg()
{
    return {tervik_logo_svg, static_cast<std::size_t>(tervik_logo_svg_end - tervik_logo_svg)};
}

juce::Typeface::Ptr makeEmbeddedTypeface()
{
    const auto data = embeddedFontData();
    return juce::Typeface::createSystemTypefaceFor(data.data(), data.size());
}

void installEmbeddedFont(juce::LookAndFeel& lookAndFeel)
{
    lookAndFeel.setDefaultSansSerifTypeface(makeEmbeddedTypeface());
}
} // namespace tervik
