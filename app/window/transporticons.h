// The drawings of the document's six transport buttons, as SVG text (the icon
// buttons paint them in their foreground colour, whatever colours they use).
// Static text; any thread.
#pragma once

namespace transportIcons
{
extern const char* const stop;
extern const char* const play;
extern const char* const rewind;
extern const char* const fastForward;
extern const char* const record;
extern const char* const monitor;
} // namespace transportIcons
