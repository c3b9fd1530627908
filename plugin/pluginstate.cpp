#include "pluginstate.h"

#include "formats/configfile.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>

namespace tervik::plugin
{
namespace
{
// The configuration's name of a beamformer or orientation, empty when it has none.
template <class F> std::string nameOr(const ConfigFile* config, F&& name)
{
    if (config == nullptr) return {};
    try
    {
        return name(*config);
    }
    catch (...)
    {
        return {};
    }
}

// The text with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD (overlong forms, surrogates and code points past
// U+10FFFF included).
std::string wellFormed(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;)
    {
        const unsigned char c = p[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the second byte's range
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // no overlong form
            if (c == 0xED) high = 0x9F; // no surrogate
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            length = 4;
            if (c == 0xF0) low = 0x90;  // no overlong form
            if (c == 0xF4) high = 0x8F; // nothing past U+10FFFF
        }
        bool ok = length > 0 && i + length <= n;
        for (std::size_t k = 1; ok && k < length; ++k)
            ok = k == 1 ? p[i + k] >= low && p[i + k] <= high : p[i + k] >= 0x80 && p[i + k] <= 0xBF;
        if (ok)
        {
            out.append(text, i, length);
            i += length;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

template <std::size_t N> bool isOneOf(double value, const float (&allowed)[N])
{
    return std::isfinite(value) &&
           std::any_of(std::begin(allowed), std::end(allowed), [value](float a) { return value == a; });
}
} // namespace

std::string stateText(InputState& state, float level, const ConfigFile* config)
{
    float LF = 0, presence = 0;
    int beamformer = 0, orientation = 0;
    std::string serial;
    {
        std::lock_guard lock(state.mutex);
        const auto& out0 = state.outputs.empty() ? nullptr : state.outputs[0];
        if (out0)
        {
            LF = out0->LF;
            presence = out0->presence_f;
            beamformer = out0->beamformer;
            orientation = out0->orientation;
        }
        serial = state.serialNumber;
    }
    JSON::BasicValueRef<char> root;
    root["LF"] = static_cast<double>(LF);
    root["beamformer"] = nameOr(config, [&](const ConfigFile& c) { return c.getBeamformerName(beamformer); });
    root["level"] = static_cast<double>(level);
    root["orientation"] =
        nameOr(config, [&](const ConfigFile& c) { return c.getOrientationName(beamformer, orientation); });
    root["presence_f"] = static_cast<double>(presence);
    // Whatever reached the description, the state is valid UTF-8 JSON.
    root["serialNumber"] = wellFormed(serial);
    std::ostringstream text;
    text.imbue(std::locale::classic());
    root.get()->print(text);
    return text.str();
}

JSON::BasicValueRef<char> parseState(const void* data, int size)
{
    if (data == nullptr || size <= 0) return {};
    try
    {
        return JSON::decode(std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
    }
    catch (...)
    {
        // Not one JSON text (a chunk of another plug-in, a truncated one, too
        // deep): ignored, as the host would ignore a chunk it cannot read.
        return {};
    }
}

bool applyState(InputState& state, const JSON::BasicValueRef<char>& chunk,
                const std::function<void(float)>& setLevel, float lowest, float highest)
{
    // Only an object carries members; anything else changes nothing.
    if (dynamic_cast<const JSON::BasicObject<char>*>(chunk.get()) == nullptr) return false;
    // A missing member reads as 0 (numbers) or "null" (texts), as a null value converts.
    const auto number = [&](const char* name) { return static_cast<double>(chunk.lookup(name)); };
    const auto text = [&](const char* name)
    {
        const JSON::BasicValueRef<char> value = chunk.lookup(name);
        return value.isNull() ? std::string("null") : static_cast<std::string>(value);
    };
    try
    {
        const double level = number("level");
        if (std::isfinite(level))
            setLevel(static_cast<float>(
                std::clamp(level, static_cast<double>(lowest), static_cast<double>(highest))));

        const std::shared_ptr<OutputState> out0 = state.outputs.empty() ? nullptr : state.outputs[0];
        const std::string orientation = text("orientation");
        if (out0)
        {
            out0->setBeamformer(text("beamformer"));
            out0->setOrientation(orientation);
            if (const double LF = number("LF"); isOneOf(LF, kPanelLowCuts)) out0->LF = static_cast<float>(LF);
            if (const double f = number("presence_f"); isOneOf(f, kPanelPresences))
                out0->presence_f = static_cast<float>(f);
        }
        // A serial number is ASCII; bytes that are not UTF-8 never come back
        // in a saved state.
        state.serialNumber = wellFormed(text("serialNumber"));
        state.anyDev = true;
        state.recording = nullptr;
        if (state.outputs.size() > 1 && state.outputs[1]) state.outputs[1]->setOrientation(orientation);
        return true;
    }
    catch (...)
    {
        // A value that does not convert, a beamformer or orientation the
        // configuration does not list: what was applied stays, nothing is reported.
        return false;
    }
}
} // namespace tervik::plugin
