// Fuzz target: the plug-in's setStateInformation on arbitrary bytes.
//
// Input: the chunk a host hands over. What the processor does with it, without
// JUCE: parse it with the bounded JSON reader (plugin/pluginstate.h), apply it
// under the description's rules to a description with output 0 and (for odd
// sizes) the editor's view output 1, limit the level as the "gain" parameter's
// range does; then build output 0 (and 1) from the description as the graph
// rebuild does, feed it a few blocks of noise and render.
//
// Properties checked (abort on failure, besides the sanitizers' own checks):
//   - the state is applied or ignored, never half-way outside the rules: LF and
//     presence_f stay among the configuration panel's values, the level finite
//     and within the parameter's range, beamformer and orientation indices valid;
//   - the rendered block, times the level, is finite (each distinct setting is
//     rendered once, see renderedPeak);
//   - the state the plug-in would save afterwards is valid UTF-8 and reads
//     back as JSON (a serial number with bytes that are not UTF-8 came back
//     as sent).
//
// The configuration is a small one of the target's own (served through the
// embedded registry, which the target defines): the real beamformers' names
// and orientations with short synthetic filter sets, so a run takes
// milliseconds rather than the real sets' set-up time.
#include "dsp/convolution.h"
#include "formats/beams2.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "pluginstate.h"
#include "vu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int kCapsules = 84;
constexpr int kTaps = 12;
constexpr float kRate = 96000.0f;
constexpr int kBlock = 96; // input block, frames: a small transform

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

// RFC 3629: each sequence decodes to a code point that needs exactly that many
// bytes, is not a surrogate and does not pass U+10FFFF.
bool wellFormedUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > bytes.size()) return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k)
        {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// 84 channels of kTaps frames of float32: one beam's filter set.
std::string filterSet()
{
    std::mt19937 random(7);
    std::normal_distribution<float> tap(0.0f, 0.05f);
    std::string data;
    for (int i = 0; i < kTaps * kCapsules; ++i)
    {
        const float x = tap(random);
        data.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string fmt = u16(3) + u16(kCapsules) + u32(40202) + u32(40202 * kCapsules * 4) + u16(kCapsules * 4) +
                      u16(32) + u16(0);
    std::string body = "WAVE" + ("fmt " + u32(static_cast<std::uint32_t>(fmt.size())) + fmt) +
                       ("fact" + u32(4) + u32(kTaps)) +
                       ("data" + u32(static_cast<std::uint32_t>(data.size())) + data);
    return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string beams(int count)
{
    std::string list = "[";
    for (int b = 0; b < count; ++b)
        list += std::string(b ? "," : "") + R"({"filename":"taps.wav","channel":0,"name":"","LFE":)" +
                (count == 6 && b == 3 ? "true" : "false") + "}";
    return list + "]";
}

std::string beamformer(const char* name, int count)
{
    std::string orientations;
    for (const char* o : {"vertical", "side-address"})
        orientations += std::string(orientations.empty() ? "" : ",") + R"({"name":")" + o +
                        R"(","rank":3,"beams":)" + beams(count) + "}";
    return R"({"name":")" + std::string(name) + R"(","orientations":[)" + orientations + "]}";
}

std::string configuration()
{
    return R"({"productName":"fuzz","nchin":84,"beamformers":[)" + beamformer("Long range", 1) + "," +
           beamformer("Cardioid", 1) + "," + beamformer("Surround 5.1", 6) + "," +
           beamformer("Ambisonics 1st order", 4) + "," +
           R"({"name":"Raw array input","orientations":[{"name":"undefined","rank":0,"beams":[]}]}]})";
}

std::string configText()
{
    static const std::string text = configuration();
    return text;
}
std::string tapsFile()
{
    static const std::string bytes = filterSet();
    return bytes;
}

// An input of the graph fed by the target: 84 channels at 96 kHz.
class FuzzInput : public tervik::InputBase
{
public:
    explicit FuzzInput(const tervik::ConfigFile& config) : metadata(kCapsules)
    {
        metadata.temperature = 20.0f;
        nIntervalBuffer = 4;
        filterIn = std::make_shared<tervik::MetaFilterIn>(kRate, kBlock, 4, metadata, config);
    }
    float getFs() noexcept override { return kRate; }
    bool sameState(tervik::InputState&) override { return true; }
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }
    tervik::Metadata metadata;
};

bool among(float value, const float* begin, const float* end)
{
    return std::find(begin, end, value) != end;
}

// The peak of one block of output `settings` built on `input` as the graph
// rebuild builds it, fed noise and rendered; +inf when a sample is not finite.
// Rendering depends on the settings alone, so each distinct setting is rendered
// once and its peak kept: the fuzzer then runs at the state code's speed.
float renderedPeak(const tervik::OutputState& settings, FuzzInput& input)
{
    static std::map<std::vector<float>, float> peaks;
    const std::vector<float> key = {float(settings.beamformer),
                                    float(settings.orientation),
                                    settings.LF,
                                    settings.LFE_f,
                                    float(settings.LFE_n),
                                    settings.presence_f,
                                    settings.presence_boost,
                                    settings.presence_Q,
                                    float(settings.oversample)};
    if (const auto known = peaks.find(key); known != peaks.end()) return known->second;

    tervik::OutputState copy = settings;
    copy.bufferSize = 4096;
    tervik::Output output(input, copy, true);
    static const std::vector<float> noise = []
    {
        std::mt19937 random(11);
        std::normal_distribution<float> gauss(0.0f, 0.1f);
        std::vector<float> frames(static_cast<std::size_t>(3 * kBlock) * kCapsules);
        for (auto& x : frames)
            x = gauss(random);
        return frames;
    }();
    for (int block = 0; block < 3; ++block)
    {
        input.filterIn->proc(noise.data() + static_cast<std::size_t>(block) * kBlock * kCapsules, kBlock,
                             tervik::ParallelPool::single);
        output.proc(tervik::ParallelPool::single);
    }
    const int width = static_cast<int>(output.ring.getRowWidth());
    std::vector<float> rows(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(std::max(width, 1)));
    tervik::CyclicalBufferReader<float> reader(&output.ring, output.ring.loadWriteCount() - kBlock);
    reader.extractZero(kBlock, rows.data());
    float peak = 0.0f;
    for (const float x : rows)
        peak = std::isfinite(x) ? std::max(peak, std::fabs(x)) : std::numeric_limits<float>::infinity();
    peaks.emplace(key, peak);
    return peak;
}
} // namespace

// The registry of embedded files: the target's configuration and its one filter set.
namespace tervik
{
const std::map<std::string, std::string (*)()> m = {{"config-2.json", configText}, {"taps.wav", tapsFile}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    tervik::InputState s;
    auto out0 = s.makeOutput(0);
    out0->setBeamformer(0);
    if (size % 2 == 1)
    {
        auto view = s.makeOutput(1);
        view->LF = 0;
        view->setBeamformer("Ambisonics 1st order");
    }

    // The gain parameter's range, and its mapping of a level (position and back).
    const VU gainScale = faderScale;
    const float lowest = VU::dBToLevel(gainScale.mindB), highest = VU::dBToLevel(gainScale.maxdB);
    float level = 1.0f;
    const auto setLevel = [&](float requested)
    {
        const float position = std::isnan(requested) || static_cast<double>(requested) < 1e-12
                                   ? 0.0f
                                   : gainScale.dBToPosition(VU::levelToDB(requested));
        level = VU::dBToLevel(gainScale.positionToDB(position));
    };

    const JSON::BasicValueRef<char> chunk = tervik::plugin::parseState(data, static_cast<int>(size));
    if (!chunk.isNull()) tervik::plugin::applyState(s, chunk, setLevel, lowest, highest);

    check(std::isfinite(level) && level >= 0.0f && level <= highest * 1.0001f,
          "the level stays in the range");
    check(among(out0->LF, std::begin(tervik::plugin::kPanelLowCuts), std::end(tervik::plugin::kPanelLowCuts)),
          "LF is one of the panel's");
    check(among(out0->presence_f, std::begin(tervik::plugin::kPanelPresences),
                std::end(tervik::plugin::kPanelPresences)),
          "presence_f is one of the panel's");
    check(out0->beamformer >= 0 && out0->beamformer < static_cast<int>(config.getNbeamformers()),
          "the beamformer is one of the configuration's");
    check(out0->orientation >= 0 && out0->orientation < config.getNorientations(out0->beamformer),
          "the orientation is one of the beamformer's");

    // What the plug-in would save now is valid UTF-8 and reads back as JSON.
    const std::string saved = tervik::plugin::stateText(s, level, &config);
    check(wellFormedUtf8(saved), "the saved state is valid UTF-8");
    try
    {
        check(!JSON::decode(saved).isNull(), "the saved state reads back");
    }
    catch (...)
    {
        check(false, "the saved state reads back as JSON");
    }

    static FuzzInput input(config);
    for (const auto& out : s.outputs)
        if (out) check(std::isfinite(renderedPeak(*out, input) * level), "the rendered block is finite");
    return 0;
}
