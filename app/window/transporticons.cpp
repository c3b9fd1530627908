/*
 * Holds six SVG drawings as raw string literals with external linkage, which the matching header
 * declares so that every user shares these single definitions.
 */
#include "window/transporticons.h"

// 100 x 100 drawings, black on a white square: the button scales a drawing's
// bounds to its icon area, and white draws nothing.
namespace transportIcons
{
// A 48-unit square centred on 50 (from 26 to 74 on each axis), with corners rounded by 4.
const char* const stop =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<rect x="26" y="26" width="48" height="48" rx="4" fill="#000"/></svg>)";

// A right-pointing triangle from x 32 to 80; its tip lies on the centre line, y 50.
const char* const play =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<path d="M32 22 L80 50 L32 78 Z" fill="#000"/></svg>)";

// A bar at x 20 to 28, then two left-pointing triangles in one path, each closed by Z.
const char* const rewind =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<rect x="20" y="28" width="8" height="44" fill="#000"/>
<path d="M54 28 L30 50 L54 72 Z M80 28 L56 50 L80 72 Z" fill="#000"/></svg>)";

// The mirror of rewind about x 50: triangles at 20 to 44 and 46 to 70, bar at 72 to 80.
const char* const fastForward =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<path d="M20 28 L44 50 L20 72 Z M46 28 L70 50 L46 72 Z" fill="#000"/>
<rect x="72" y="28" width="8" height="44" fill="#000"/></svg>)";

// Radius 24 gives a 48-unit width, the same as the stop square.
const char* const record =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<circle cx="50" cy="50" r="24" fill="#000"/></svg>)";

// Headphones.
const char* const monitor =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">
<rect width="100" height="100" fill="#fff"/>
<path d="M20 60 L20 50 A30 30 0 0 1 80 50 L80 60" fill="none" stroke="#000" stroke-width="7"/>
<rect x="16" y="56" width="16" height="24" rx="4" fill="#000"/>
<rect x="68" y="56" width="16" height="24" rx="4" fill="#000"/></svg>)";
} // namespace transportIcons
