/*
 * Parses the TERVIK_SIMULATOR text into a SimScene. parseScene splits the text at ';' into
 * key=value items, and each key's branch checks its value and writes one field of a scene that
 * starts from the header's defaults. Values pass through a chain of helpers: split and trim cut
 * text, number reads a whole decimal, withUnit strips a unit suffix before calling number, and
 * level, frequency and duration add the units and sign checks of their kind. source turns a src
 * value into a signal kind and a route of places. Every error goes through fail, which throws
 * SceneError naming the item, so parsing stops at the first bad item.
 */
#include "sim/simscene.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace tervik::sim
{
namespace
{
std::string_view trim(std::string_view s)
{
    // The cast to unsigned char keeps std::isspace defined for bytes above 127, which a plain char
    // may hold as negative values.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Cuts at every separator and trims each part. It always returns at least one part, and doubled or
// trailing separators give empty parts: "a,,b," gives a, empty, b, empty. Each caller decides
// whether an empty part is skipped or is an error.
std::vector<std::string_view> split(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    for (;;)
    {
        const auto at = s.find(separator);
        parts.push_back(trim(s.substr(0, at)));
        // The text after the last separator has already been pushed by this point, so it is never
        // dropped.
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every parse error ends here. The message quotes the item as written, e.g. TERVIK_SIMULATOR:
// "channels=0": channels are 1 to 128.
[[noreturn]] void fail(std::string_view item, std::string_view why)
{
    throw SceneError("TERVIK_SIMULATOR: \"" + std::string(item) + "\": " + std::string(why));
}

// A plain decimal number, the whole text.
double number(std::string_view text, std::string_view item)
{
    text = trim(text);
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed here; "+5"
    // reads as 5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12x" fails rather than reading as 12. std::isfinite
    // rejects "inf" and "nan", which from_chars accepts. Empty text also fails, because from_chars
    // reads nothing.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    {
        std::string why(1, '"');
        why.append(text).append("\" is not a number");
        fail(item, why);
    }
    return value;
}

// Strips the first matching unit and returns the number times its factor; a
// bare number takes bareFactor.
double withUnit(std::string_view text, std::string_view item,
                std::initializer_list<std::pair<std::string_view, double>> units, double bareFactor)
{
    text = trim(text);
    // The first suffix that matches wins, so a unit that ends in another unit must come first. In
    // frequency, "1kHz" also ends in "Hz"; if "Hz" were tried first, the remaining "1k" would fail
    // as a number.
    for (const auto& [unit, factor] : units)
        if (endsWith(text, unit)) return number(text.substr(0, text.size() - unit.size()), item) * factor;
    return number(text, item) * bareFactor;
}

double level(std::string_view text, std::string_view item)
{
    // Both spellings are the same decibel scale: "-10dB", "-10dBFS" and "-10" all give -10.
    return withUnit(text, item, {{"dBFS", 1.0}, {"dB", 1.0}}, 1.0);
}

double frequency(std::string_view text, std::string_view item)
{
    // Kilohertz can be written "2kHz" or "2k"; both give 2000.
    const double f = withUnit(text, item, {{"kHz", 1e3}, {"Hz", 1.0}, {"k", 1e3}}, 1.0);
    if (f < 0) fail(item, "a frequency must not be negative");
    return f;
}

// Seconds; a bare number is in bareFactor seconds.
double duration(std::string_view text, std::string_view item, double bareFactor)
{
    // The caller chooses the unit of a bare number. jitter passes 1e-3, so "jitter=5" means 5 ms,
    // while dwell and a sweep's length pass 1, meaning seconds. "ms" and "us" are tried before
    // "s", which they also end in.
    const double t = withUnit(text, item, {{"ms", 1e-3}, {"us", 1e-6}, {"s", 1.0}}, bareFactor);
    if (t < 0) fail(item, "a time must not be negative");
    return t;
}

std::vector<std::string> list(std::string_view value, std::string_view item)
{
    std::vector<std::string> out;
    // The word none gives an empty list, as in mic=none for no microphone. An empty value is one
    // empty entry and fails below.
    if (value == "none") return out;
    for (std::string_view part : split(value, ','))
    {
        if (part.empty()) fail(item, "empty entry in the list");
        out.emplace_back(part);
    }
    return out;
}

SimSource source(std::string_view value, std::string_view item)
{
    SimSource s;
    std::string_view signal = value, place;
    // The place follows the last '@'. Without an '@', the source keeps its default place.
    if (const auto at = value.rfind('@'); at != std::string_view::npos)
    {
        signal = trim(value.substr(0, at));
        place = trim(value.substr(at + 1));
    }
    // The kind is the text before the first colon; args is empty when there is no colon.
    const auto colon = signal.find(':');
    const std::string_view kind = signal.substr(0, colon);
    const std::string_view args =
        colon == std::string_view::npos ? std::string_view{} : signal.substr(colon + 1);
    if (kind == "sine")
    {
        s.kind = SimSource::Kind::Sine;
        s.frequency = frequency(args, item);
    }
    else if (kind == "noise")
    {
        s.kind = SimSource::Kind::Noise;
        if (!args.empty()) fail(item, "noise takes no argument");
    }
    else if (kind == "sweep")
    {
        s.kind = SimSource::Kind::Sweep;
        // A sweep's args are F1-F2, optionally followed by :T. split always yields parts[0], so a
        // sweep with no arguments reaches the range check and fails there.
        const auto parts = split(args, ':');
        const auto range = split(parts[0], '-');
        if (range.size() != 2 || parts.size() > 2) fail(item, "a sweep is sweep:F1-F2 or sweep:F1-F2:T");
        s.frequency = frequency(range[0], item);
        s.frequency2 = frequency(range[1], item);
        if (s.frequency <= 0 || s.frequency2 <= 0) fail(item, "sweep frequencies must be positive");
        // Without :T the period keeps its default of 1 s; a bare T is in seconds.
        if (parts.size() == 2) s.period = duration(parts[1], item, 1.0);
        if (s.period <= 0) fail(item, "the sweep's length must be positive");
    }
    else if (kind == "wav")
    {
        s.kind = SimSource::Kind::Wave;
        // The path is kept as written here; the file itself is read by makeSignal.
        s.path = std::string(args);
        if (s.path.empty()) fail(item, "wav needs a file name");
    }
    else
        fail(item, "the signal is sine:F, noise, sweep:F1-F2[:T] or wav:PATH");

    // Places separated by '>': each later one starts from the one before it.
    SimPlace at{s.azimuth, s.elevation, s.level};
    // Each place starts from the previous place's values and overrides only the tokens it names.
    // "@az30,-10>el20" gives a first place of az 30, el 0, -10 dBFS and one move to az 30, el 20,
    // -10 dBFS. The first place sets the source's own fields; each later place is appended to
    // moves.
    bool first = true;
    for (std::string_view one : place.empty() ? std::vector<std::string_view>{} : split(place, '>'))
    {
        if (one.empty()) fail(item, "empty place in the route");
        for (std::string_view token : split(one, ','))
        {
            // A token starting with az or el sets that angle. Any other token is read as a level,
            // so a misspelt key fails as "not a number".
            if (token.substr(0, 2) == "az")
                at.azimuth = number(token.substr(2), item);
            else if (token.substr(0, 2) == "el")
                at.elevation = number(token.substr(2), item);
            else
                at.level = level(token, item);
        }
        // Only the elevation is range-checked; the azimuth may be any finite number of degrees.
        if (at.elevation < -90 || at.elevation > 90) fail(item, "the elevation lies between -90 and 90");
        if (first)
        {
            s.azimuth = at.azimuth;
            s.elevation = at.elevation;
            s.level = at.level;
            first = false;
        }
        else
            s.moves.push_back(at);
    }
    return s;
}
} // namespace

SimScene parseScene(std::string_view text)
{
    SimScene scene;
    // Items are applied in order, and for single-valued keys a later item overrides an earlier
    // one. device and src append, while mic and outblocks replace their whole list.
    for (std::string_view item : split(text, ';'))
    {
        // Empty items from doubled or trailing ';' are skipped, so empty text yields the default
        // scene.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
        {
            // A bare switch: the default scene.
            if (item == "1" || item == "on") continue;
            fail(item, "expected key=value");
        }
        const std::string_view key = trim(item.substr(0, eq));
        const std::string_view value = trim(item.substr(eq + 1));
        if (key == "mic")
            scene.microphones = list(value, item);
        else if (key == "device")
        {
            if (value.empty()) fail(item, "a device needs a name");
            scene.devices.emplace_back(value);
        }
        else if (key == "channels")
        {
            const double n = number(value, item);
            // The value is read as a double and must then be whole, so "2.5" fails instead of
            // being truncated.
            if (n < 1 || n > 128 || n != std::floor(n)) fail(item, "channels are 1 to 128");
            scene.channels = static_cast<int>(n);
        }
        else if (key == "ppm" || key == "outppm")
        {
            // ppm and outppm share one parse and range check; the ternary below picks which field
            // receives the value.
            const double ppm = number(value, item);
            if (std::abs(ppm) > 10000) fail(item, "the clock error is at most 10000 ppm");
            (key == "ppm" ? scene.ppm : scene.outputPpm) = ppm;
        }
        else if (key == "jitter" || key == "outjitter")
        {
            const double t = duration(value, item, 1e-3);
            if (t > 0.1) fail(item, "the jitter is at most 100 ms");
            (key == "jitter" ? scene.jitter : scene.outputJitter) = t;
        }
        else if (key == "pace")
        {
            if (value != "real" && value != "manual") fail(item, "pace is real or manual");
            scene.manual = value == "manual";
        }
        else if (key == "seed")
        {
            const double s = number(value, item);
            // Above 2^53 not every whole number is exact as a double, so the seed is capped there
            // to stay exact when cast.
            if (s < 0 || s != std::floor(s) || s > 9007199254740992.0)
                fail(item, "the seed is a whole number");
            scene.seed = static_cast<std::uint64_t>(s);
        }
        else if (key == "fail")
        {
            // Several failures may be listed. open sets both input and output, and none is
            // accepted but changes nothing.
            for (std::string_view what : split(value, ','))
                if (what == "open")
                    scene.failInput = scene.failOutput = true;
                else if (what == "input")
                    scene.failInput = true;
                else if (what == "output")
                    scene.failOutput = true;
                else if (what != "none")
                    fail(item, "fail is open, input, output or none");
        }
        else if (key == "temp")
        {
            // The only unit is C, so "20C" and "20" are the same.
            scene.temperature = withUnit(value, item, {{"C", 1.0}}, 1.0);
            if (scene.temperature < -50 || scene.temperature > 80)
                fail(item, "the temperature lies between -50 and 80 C");
        }
        else if (key == "mount")
        {
            if (value == "vertical")
                scene.mount = SimMount::Vertical;
            else if (value == "side-address")
                scene.mount = SimMount::SideAddress;
            else
                fail(item, "mount is vertical or side-address");
        }
        else if (key == "acc")
        {
            const auto parts = split(value, ',');
            if (parts.size() != 3) fail(item, "acc is x,y,z");
            std::array<double, 3> a{};
            for (std::size_t i = 0; i < 3; ++i)
            {
                a[i] = number(parts[i], item);
                if (std::abs(a[i]) >= 128) fail(item, "accelerometer values lie within +-128");
            }
            scene.acc = a;
        }
        else if (key == "product")
        {
            const double p = number(value, item);
            if (p < 0 || p > 65535 || p != std::floor(p)) fail(item, "the product code is 0 to 65535");
            scene.product = static_cast<std::uint16_t>(p);
        }
        else if (key == "src")
            scene.sources.push_back(source(value, item));
        else if (key == "dwell")
        {
            scene.dwell = duration(value, item, 1.0);
            if (scene.dwell < 0.02 || scene.dwell > 3600)
                fail(item, "the dwell time lies between 20 ms and 1 h");
        }
        else if (key == "diffuse" || key == "noise" || key == "tone")
        {
            std::optional<double> l;
            // off leaves the optional empty, which turns that part of the scene off. The tone is
            // on by default, so tone=off is what removes it.
            if (value != "off") l = level(value, item);
            if (key == "diffuse")
                scene.diffuse = l;
            else if (key == "noise")
                scene.selfNoise = l;
            else
                scene.tone = l;
        }
        else if (key == "outblocks")
        {
            // Clearing first makes a repeated outblocks replace the earlier list; each entry is
            // one callback length, and the entries are used in turn.
            scene.outputBlocks.clear();
            for (std::string_view part : split(value, ','))
            {
                const double n = number(part, item);
                if (n < 1 || n > 8192 || n != std::floor(n)) fail(item, "output blocks are 1 to 8192 frames");
                scene.outputBlocks.push_back(static_cast<int>(n));
            }
            if (scene.outputBlocks.empty()) fail(item, "outblocks needs a frame count");
        }
        else if (key == "code")
        {
            if (value != "on" && value != "off") fail(item, "code is on or off");
            scene.frameCode = value == "on";
        }
        else if (key == "count")
        {
            if (value.empty()) fail(item, "count needs a file name");
            scene.countFile = std::string(value);
        }
        else if (key == "out")
        {
            if (value.empty()) fail(item, "out needs a file name");
            scene.outputFile = std::string(value);
        }
        else if (key == "usb")
        {
            if (value == "normal")
                scene.usb = SimScene::Usb::Normal;
            else if (value == "flash")
                scene.usb = SimScene::Usb::Flash;
            else if (value == "none")
                scene.usb = SimScene::Usb::None;
            else
                fail(item, "usb is normal, flash or none");
        }
        else
            fail(item, "unknown key \"" + std::string(key) + "\"");
    }
    return scene;
}
} // namespace tervik::sim
