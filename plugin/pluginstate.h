// The plug-in's saved state: the text a host stores with its project and hands
// back when the project reopens, and how it is applied to the graph
// description. Plain code on the engine's description (no JUCE): the processor
// wraps it with its token and its gain parameter, and the fuzz target drives it
// directly.
//
// The text is one JSON object as the JSON printer writes it (members in byte
// order, no white space, numbers with six significant digits):
//   {"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical",
//    "presence_f":4000,"serialNumber":""}
// Beamformer and orientation are stored by name, so a state stays meaningful
// when the configuration's order changes.
//
// A host's chunk is outside input: it is parsed by the bounded JSON reader, and
// a value is applied only when it is one the plug-in could have saved: LF and
// presence_f finite and among the values the configuration panel offers, the
// level finite (then limited to the gain parameter's range), the serial number
// with every byte that is not well-formed UTF-8 replaced by U+FFFD. Nothing a
// chunk holds can make the rendering non-finite, and a saved state is always
// valid UTF-8 JSON.
//
// Threads: the host's message thread (the state operations); allocates.
#pragma once

#include "formats/decodeJSON.h"

#include <functional>
#include <string>

namespace tervik
{
struct InputState;
struct ConfigFile;
} // namespace tervik

namespace tervik::plugin
{
// The low cut-off frequencies (Hz) and presence-peak centres (Hz, 0 = off) of
// the configuration panel's rows: the only ones a saved state can hold.
inline constexpr float kPanelLowCuts[] = {20.0f, 40.0f, 80.0f, 160.0f};
inline constexpr float kPanelPresences[] = {0.0f, 2000.0f, 4000.0f, 8000.0f};

// The state text of output 0 of `state` (beamformer and orientation by their
// names in `config`; both empty without a configuration) with the gain `level`.
// Holds the description's mutex while it copies the settings (no token, no
// rebuild), so an edit under way is never read half-done.
std::string stateText(InputState& state, float level, const ConfigFile* config);

// The parsed chunk, or a null reference when the bytes are not one JSON text
// (the reader's nesting and size bounds included). size <= 0 or null data: null.
JSON::BasicValueRef<char> parseState(const void* data, int size);

// Applies a parsed chunk to `state`, which the caller has locked with a token,
// in this order: "level" (setLevel with the level limited to [lowest, highest];
// a missing level reads as 0, one that is not a finite number is skipped),
// "beamformer" and "orientation" by name on output 0, "LF" and "presence_f"
// (each skipped unless it is one of the panel's values), "serialNumber" (then
// anyDev is set and no recording is wanted: the live microphone), and the
// orientation on output 1 when that slot is filled. A value that does not
// convert, a name the configuration does not list, or a chunk that is not an
// object ends the sequence where it happened; what was applied stays. Returns
// whether every step was applied.
bool applyState(InputState& state, const JSON::BasicValueRef<char>& chunk,
                const std::function<void(float)>& setLevel, float lowest, float highest);
} // namespace tervik::plugin
