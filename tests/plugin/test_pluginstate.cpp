// The plug-in's saved state in process: the text of a fresh processor, the round
// trip, what a restore applies (by names, in its order, stopping at the first
// member it cannot apply), and hostile chunks that must change nothing or only
// within the parameter's range, with the rendering finite afterwards.
#include "plugin_fixture.h"

#include "formats/configfile.h"
#include "formats/decodeJSON.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace pluginstate_tests
{

namespace
{
using plugintest::Session;

const std::string kFresh =
    R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";

float gainOf(const Session& s)
{
    return s.p->parameters.getRawParameterValue("gain")->load();
}

tervik::OutputState& out0(const Session& s)
{
    return *s.p->inputState.outputs[0];
}

TEST(PluginState, FreshProcessorSavesItsDefaults)
{
    Session s;
    EXPECT_EQ(s.saved(), kFresh);
}

TEST(PluginState, RoundTripKeepsEverySettingAndTheText)
{
    Session a;
    a.restore(
        R"({"LF":160,"beamformer":"Ambisonics 3rd order","level":0.5011872,"orientation":"side-address",)"
        R"("presence_f":8000,"serialNumber":"00A1B2"})");
    const std::string text = a.saved();
    EXPECT_EQ(
        text,
        R"({"LF":160,"beamformer":"Ambisonics 3rd order","level":0.501187,"orientation":"side-address",)"
        R"("presence_f":8000,"serialNumber":"00A1B2"})")
        << "six significant digits";
    Session b;
    b.restore(text);
    EXPECT_EQ(b.saved(), text);
    EXPECT_EQ(out0(b).beamformer, out0(a).beamformer);
    EXPECT_EQ(out0(b).orientation, out0(a).orientation);
    EXPECT_EQ(b.p->inputState.serialNumber, "00A1B2");
    EXPECT_TRUE(b.p->inputState.anyDev);

    Session fresh;
    fresh.restore(fresh.saved());
    EXPECT_EQ(fresh.saved(), kFresh);
    EXPECT_EQ(out0(fresh).LF, 80.0f);
    EXPECT_EQ(gainOf(fresh), 1.0f);
}

// What a restore applies, member by member.
TEST(PluginState, RestoreAppliesByNameInItsOrder)
{
    struct Case
    {
        const char* what;
        std::string chunk;
        std::string saved; // the state text afterwards
    };
    const Case cases[] = {
        {"the raw array with its one orientation",
         R"({"LF":80,"beamformer":"Raw array input","level":1,"orientation":"undefined","presence_f":4000,"serialNumber":""})",
         R"({"LF":80,"beamformer":"Raw array input","level":1,"orientation":"undefined","presence_f":4000,"serialNumber":""})"},
        {"six channels without presence peak",
         R"({"LF":40,"beamformer":"Surround 5.1","level":1,"orientation":"side-address","presence_f":0,"serialNumber":""})",
         R"({"LF":40,"beamformer":"Surround 5.1","level":1,"orientation":"side-address","presence_f":0,"serialNumber":""})"},
        {"a level beyond the range ends on it",
         R"({"LF":80,"beamformer":"Long range","level":1000,"orientation":"vertical","presence_f":4000,"serialNumber":""})",
         R"({"LF":80,"beamformer":"Long range","level":316.228,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
        {"members in another order, and extra ones",
         R"({"serialNumber":"","zoom":3,"presence_f":2000,"orientation":"side-address","level":0.5,"beamformer":"Cardioid","LF":20})",
         R"({"LF":20,"beamformer":"Cardioid","level":0.5,"orientation":"side-address","presence_f":2000,"serialNumber":""})"},
        {"an unknown beamformer: only the level",
         R"({"LF":40,"beamformer":"Tuba","level":0.5,"orientation":"side-address","presence_f":0,"serialNumber":"AB"})",
         R"({"LF":80,"beamformer":"Long range","level":0.5,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
        {"an unknown orientation: the level and the beamformer",
         R"({"LF":40,"beamformer":"Cardioid","level":0.5,"orientation":"upside down","presence_f":0,"serialNumber":"AB"})",
         R"({"LF":80,"beamformer":"Cardioid","level":0.5,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
        {"names are matched exactly, case included (a missing level reads 0)",
         R"({"lf":40,"beamformer":"Cardioid","Level":0.5,"orientation":"vertical","presence_f":0,"serialNumber":"AB"})",
         R"({"LF":80,"beamformer":"Cardioid","level":0,"orientation":"vertical","presence_f":0,"serialNumber":"AB"})"},
        {"no serial number: the text null, any microphone",
         R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000})",
         R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":"null"})"},
        {"an LF or presence the panel does not offer is left",
         R"({"LF":33,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000.5,"serialNumber":""})",
         kFresh},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        Session s;
        s.restore(k.chunk);
        EXPECT_EQ(s.saved(), k.saved);
        EXPECT_TRUE(s.p->inputState.anyDev);
    }
}

TEST(PluginState, RestoreSetsTheViewOutputsOrientationToo)
{
    Session s;
    {
        tervik::InputState::Token token(s.p->inputState.mutex, s.p->currentInput, s.p->inputState);
        s.p->inputState.makeOutput(1)->setBeamformer("Ambisonics 1st order");
        token.release();
    }
    const auto& view = *s.p->inputState.outputs[1];
    EXPECT_EQ(view.orientation, 0);
    s.restore(
        R"({"LF":80,"beamformer":"Cardioid","level":1,"orientation":"side-address","presence_f":4000,"serialNumber":""})");
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    EXPECT_EQ(config.getOrientationName(view.beamformer, view.orientation), "side-address");
    EXPECT_EQ(config.getBeamformerName(view.beamformer), "Ambisonics 1st order") << "only the orientation";
}

// Chunks a host may hand over that the plug-in never wrote: nothing changes, or
// the level lands in the parameter's range; the next blocks render finite.
TEST(PluginState, HostileChunksChangeNothingAndRenderFinite)
{
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string binary("\x00\xff\xfe{\"LF\":20}", 12);
    struct Case
    {
        const char* what;
        std::string chunk;
        std::string saved;
    };
    const Case cases[] = {
        {"empty", "", kFresh},
        {"not JSON", "garbage", kFresh},
        {"truncated", R"({"LF":40,"beamformer":"Surr)", kFresh},
        {"binary", binary, kFresh},
        {"an array", "[]", kFresh},
        {"a number", "42", kFresh},
        {"100000 levels of nesting", deep, kFresh},
        {"NaN as text",
         R"({"LF":"nan","beamformer":"Long range","level":"NaN","orientation":"vertical","presence_f":"nan","serialNumber":""})",
         kFresh},
        {"infinite level",
         R"({"LF":80,"beamformer":"Long range","level":1e400,"orientation":"vertical","presence_f":4000,"serialNumber":""})",
         kFresh},
        {"1e30 everywhere",
         R"({"LF":1e30,"beamformer":"Long range","level":1e30,"orientation":"vertical","presence_f":1e30,"serialNumber":""})",
         R"({"LF":80,"beamformer":"Long range","level":316.228,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
        {"negative level",
         R"({"LF":80,"beamformer":"Long range","level":-5,"orientation":"vertical","presence_f":4000,"serialNumber":""})",
         R"({"LF":80,"beamformer":"Long range","level":0,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
        {"values of the wrong kind", R"({"LF":[1,2],"beamformer":{"a":1},"level":true,"orientation":7})",
         R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        Session s;
        s.prepare();
        ASSERT_GE(s.untilSound(20), 0);
        s.restore(k.chunk);
        EXPECT_EQ(s.saved(), k.saved);
        for (int b = 0; b < 10; ++b)
            ASSERT_TRUE(Session::finite(s.block())) << "block " << b;
    }
}

// Whether `bytes` is well-formed UTF-8 (RFC 3629): each sequence decoded to
// its code point, which must need exactly that many bytes, not be a surrogate
// and not pass U+10FFFF.
bool validUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
        const unsigned b = byte(i);
        std::size_t n = 0;
        unsigned cp = 0, least = 0;
        if (b < 0x80)
            n = 1, cp = b;
        else if ((b & 0xE0) == 0xC0)
            n = 2, cp = b & 0x1F, least = 0x80;
        else if ((b & 0xF0) == 0xE0)
            n = 3, cp = b & 0x0F, least = 0x800;
        else if ((b & 0xF8) == 0xF0)
            n = 4, cp = b & 0x07, least = 0x10000;
        else
            return false;
        if (i + n > bytes.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
        {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = cp << 6 | (byte(i + k) & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// The saved state's raw bytes (not read back through a text conversion).
std::string savedBytes(const Session& s)
{
    juce::MemoryBlock block;
    s.p->getStateInformation(block);
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// The reliability battery: 2,000 hostile states, from a fixed seed, made from a
// good one by the faults a host's storage or another program may bring: bytes
// that are not UTF-8 in the serial number (stray continuation bytes, overlong
// forms, surrogates written raw or as a lone \ud800 escape, code points past
// U+10FFFF, cut sequences), random bytes flipped, inserted or cut anywhere.
// Each one is loaded or refused without a crash, and the state saved after it
// is always valid UTF-8 JSON (an object, as a host would store it).
TEST(PluginState, TwoThousandHostileStatesSaveValidUtf8Json)
{
    const std::string good =
        R"({"LF":40,"beamformer":"Cardioid","level":0.5,"orientation":"side-address","presence_f":2000,"serialNumber":"00A1B2"})";
    const std::vector<std::string> badUtf8 = {
        "\x80", "\xbf", "\xff", "\xfe", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xed\xbf\xbf",
        "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82", "\xc3", "\\ud800", "\\udfff\\ud800"};
    std::mt19937 random(20261217);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<std::string> states;
    const std::size_t serialAt = good.find("00A1B2");
    while (states.size() < 2000)
    {
        std::string s = good;
        switch (states.size() % 4)
        {
        case 0: // bad bytes inside the serial number
        case 1:
            for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k)
                s.insert(serialAt + pick(7), badUtf8[pick(badUtf8.size())]);
            break;
        case 2: // random bytes flipped
            for (std::size_t k = 0, n = 1 + pick(4); k < n; ++k)
                s[pick(s.size())] = static_cast<char>(pick(256));
            break;
        case 3: // random bytes inserted, or the text cut
            if (pick(2) == 0)
                s.insert(pick(s.size()), 1, static_cast<char>(0x80 + pick(128)));
            else
                s.resize(pick(s.size()));
            break;
        }
        states.push_back(std::move(s));
    }

    Session session;
    int invalidBefore = 0, notObjects = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        invalidBefore += !validUtf8(states[i]);
        session.restore(good); // each state judged on its own
        session.restore(states[i]);
        const std::string saved = savedBytes(session);
        ASSERT_TRUE(validUtf8(saved)) << "state " << i << " saved as " << saved;
        JSON::BasicValueRef<char> parsed;
        ASSERT_NO_THROW(parsed = JSON::decode(saved)) << "state " << i << ": " << saved;
        notObjects += dynamic_cast<const JSON::BasicObject<char>*>(parsed.get()) == nullptr;
    }
    EXPECT_EQ(notObjects, 0);
    std::printf("figures: %zu hostile states (%d not UTF-8) in %.1f s; every saved state valid UTF-8 JSON\n",
                states.size(), invalidBefore,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // The serial number keeps what was well-formed around what was not.
    session.restore(
        R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":"AB\ud800CD"})");
    EXPECT_EQ(session.p->inputState.serialNumber, "AB\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                  "CD");
}
} // namespace
} // namespace pluginstate_tests
