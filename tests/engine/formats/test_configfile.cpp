/*
 * Tests the embedded file registry and the product configuration reader built on it. config_load
 * serves embedded bytes by exact name. ConfigFile answers beamformer, orientation and beam
 * questions from a JSON tree, loading a filter set only when a wanted result needs it. ConfigFiles
 * and ConfigCache parse a product's file once and keep nothing after a failed load. Fake loaders
 * record every name asked for, and synthetic filter-set files let the tests check both which files
 * a query loads and which error code it throws.
 */
#include "formats/configfile.h"

#include "core/errorcodes.h"
#include "formats/beams2.h"
#include "formats/wavblob.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using helpers::thrown;

using Ref = JSON::BasicValueRef<char>;

// The JSON layer's code 3, which the tests expect for a wrong kind of value or an out-of-range
// index. Code 9 of VelmoraErrorCategory is expected for empty text, unusable filter sets and an
// "nchin" no int holds.
const std::error_code jsonType(3, JSON::errorCategory);
const std::error_code configError(9, VelmoraErrorCategory::instance);

std::string readFile(const std::string& path)
{
    // Binary mode keeps the bytes exactly as stored, so any change in line endings shows up in the
    // comparisons.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The configuration's file names, each with the highest "channel" that names it
// (-1 for icons), walked with the JSON reader's own tree.
std::map<std::string, int> namedFiles(const Ref& root)
{
    std::map<std::string, int> names;
    names[root.lookup("icon")] = -1;
    const Ref bfs = root.lookup("beamformers");
    for (unsigned b = 0; b < bfs.size(); ++b)
    {
        names[bfs.lookup(b).lookup("icon")] = -1;
        const Ref ors = bfs.lookup(b).lookup("orientations");
        for (unsigned o = 0; o < ors.size(); ++o)
        {
            names[ors.lookup(o).lookup("icon")] = -1;
            const Ref beams = ors.lookup(o).lookup("beams");
            for (unsigned i = 0; i < beams.size(); ++i)
            {
                // try_emplace keeps an entry that is already there, and max keeps the highest
                // channel. For example, channels 0 and 5 of one file give 5, so that set must hold
                // 6 beams. The channel goes through double and is truncated to int.
                auto& top = names.try_emplace(beams.lookup(i).lookup("filename"), -1).first->second;
                top = std::max(top, int(double(beams.lookup(i).lookup("channel"))));
            }
        }
    }
    return names;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size check comes first because s.size() - tail.size() is unsigned and would wrap for a
    // short s, making compare throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A loader serving texts from a table and recording what it was asked for.
struct FakeFiles
{
    // Each request is appended to asked, repeats included, so tests can count loads. An unknown
    // name gives the empty string.
    std::map<std::string, std::string> files;
    std::vector<std::string> asked;

    tervik::ConfigLoader loader()
    {
        // The lambda captures this, so the FakeFiles must outlive every loader and ConfigFiles
        // made from it.
        return [this](std::string name)
        {
            asked.push_back(name);
            const auto found = files.find(name);
            return found == files.end() ? std::string() : found->second;
        };
    }
};

// A filter-set file: float32, 199 frames, rate field 40202, with a "fact" chunk.
std::string filterSet(int beams, std::size_t dataBytes)
{
    // Writes the low n bytes little-endian; le(199, 4) gives the bytes 199, 0, 0, 0.
    const auto le = [](std::uint32_t v, int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char((v >> (8 * i)) & 0xFF);
        return s;
    };
    // 84 channels for each beam, matching the product's "nchin".
    const std::uint32_t channels = 84u * beams;
    // The RIFF size is 50 + dataBytes: 4 for "WAVE", 26 for the fmt chunk, 12 for fact and 8 for
    // the data header.
    std::string s = "RIFF" + le(std::uint32_t(50 + dataBytes), 4) + "WAVE";
    // An 18-byte fmt chunk: format 3 (IEEE float), the channel count, rate 40202, a fixed
    // byte-rate field, block align, 32 bits and a zero extension size.
    s += "fmt " + le(18, 4) + le(3, 2) + le(channels, 2) + le(40202, 4) + le(160808, 4) +
         le(4 * channels, 2) + le(32, 2) + le(0, 2);
    s += "fact" + le(4, 4) + le(199, 4);
    // The data header always declares the full 199 x channels x 4 bytes, while only dataBytes
    // zeros follow, so truncated sets can be built. The 12 + 26 + 12 + 8 header bytes put the
    // samples at offset 58.
    s += "data" + le(199 * channels * 4, 4) + std::string(dataBytes, '\0');
    return s;
}
} // namespace

// --- embedded files ---------------------------------------------------------------

TEST(EmbeddedFiles, ServesEveryNamedFileWithItsBytes)
{
    // The embedded copy must equal the resource file byte for byte. It must also begin with '{',
    // end in "}\n", be pure ASCII and contain no carriage returns.
    const std::string configText = tervik::config_load("config-2.json");
    ASSERT_EQ(configText, readFile(TERVIK_RESOURCE_DIR "/config-2.json"));
    ASSERT_FALSE(configText.empty());
    EXPECT_EQ(configText.front(), '{');
    EXPECT_TRUE(endsWith(configText, "}\n"));
    EXPECT_TRUE(
        std::all_of(configText.begin(), configText.end(), [](char c) { return (unsigned char)c < 0x80; }));
    EXPECT_EQ(configText.find('\r'), std::string::npos);

    // Each name is checked once: ".wav" names are filter sets and the rest must be ".svg" icons.
    const auto named = namedFiles(JSON::decode(configText));
    int sets = 0, icons = 0;
    for (const auto& [name, topChannel] : named)
    {
        const std::string bytes = tervik::config_load(name);
        if (endsWith(name, ".wav"))
        {
            ++sets;
            EXPECT_EQ(bytes, readFile(TERVIK_FILTERSET_DIR "/" + name)) << name;
            // Each set holds exactly the beams the configuration uses.
            const int beams = topChannel + 1;
            // 66864 = 199 frames x 84 channels x 4 bytes for each beam, after the 58-byte header.
            EXPECT_EQ(bytes.size(), 58u + 66864u * beams) << name;
            const tervik::WavBlob wav(bytes);
            EXPECT_EQ(wav.status, 0) << name;
            EXPECT_EQ(wav.offset, 58u) << name;
            EXPECT_EQ(wav.sampleType, 5) << name;
            EXPECT_EQ(wav.nFrames, 199) << name;
            EXPECT_EQ(wav.nChannels, 84 * beams) << name;
            EXPECT_EQ(wav.sampleRate, 40202.0f) << name;
        }
        else
        {
            ++icons;
            EXPECT_TRUE(endsWith(name, ".svg")) << name;
            EXPECT_EQ(bytes, readFile(std::string(TERVIK_RESOURCE_DIR "/") + name)) << name;
        }
    }
    // 64 sets, 37 icons and the configuration itself make the 102 registry entries checked below.
    EXPECT_EQ(sets, 64);
    EXPECT_EQ(icons, 37);

    // 58 + 66864: a single beam.
    EXPECT_EQ(tervik::config_load("OMNI-2-vertical.wav").size(), 66922u);
    const std::string largest = tervik::config_load("SPS32-2-side-address.wav");
    // 58 + 66864 x 32 = 2139706, thirty-two beams.
    EXPECT_EQ(largest.size(), 2139706u);
    EXPECT_EQ(largest.substr(0, 4), "RIFF");
    EXPECT_EQ(largest.substr(8, 4), "WAVE");
}

TEST(EmbeddedFiles, RegistryHoldsExactlyTheNamedFiles)
{
    const auto named = namedFiles(JSON::decode(tervik::config_load("config-2.json")));
    std::vector<std::string> expected{"config-2.json"};
    for (const auto& entry : named)
        expected.push_back(entry.first);
    // Sorted, because equality with the registry's walk needs the registry to iterate in sorted
    // order.
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> registry;
    for (const auto& entry : tervik::m)
        registry.push_back(entry.first);
    EXPECT_EQ(registry.size(), 102u);
    EXPECT_EQ(registry, expected);
}

TEST(EmbeddedFiles, UnknownNamesGiveTheEmptyString)
{
    // Lookup is exact: case, surrounding spaces, directory prefixes, a missing extension and other
    // product numbers all miss.
    for (const char* name : {"", "null", "Config-2.json", "config-2.json ", " config-2.json", "config-2.JSON",
                             "config-1.json", "resources/config-2.json", "OMNI-2-vertical", "font.ttf"})
        EXPECT_EQ(tervik::config_load(name), "") << '"' << name << '"';
    // Fourteen characters with a trailing NUL must also miss, so the whole length of the name is
    // compared, not just a C string prefix.
    EXPECT_EQ(tervik::config_load(std::string("config-2.json\0", 14)), "");
}

TEST(EmbeddedFiles, EveryCallMakesItsOwnCopy)
{
    // Two calls give distinct buffers, and writing to one leaves what later calls return
    // unchanged.
    std::string first = tervik::config_load("vertical.svg");
    const std::string second = tervik::config_load("vertical.svg");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_NE(first.data(), second.data());
    first[0] = 'X';
    EXPECT_EQ(tervik::config_load("vertical.svg"), second);
}

// --- the product configuration -------------------------------------------------------

TEST(ConfigFile, BeamformersAndOrientations)
{
    // getConfigFile gives the same pointer on every call.
    const tervik::ConfigFile* config = tervik::getConfigFile();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(tervik::getConfigFile(), config);

    ASSERT_EQ(config->getNbeamformers(), 33u);
    EXPECT_EQ(config->getBeamformerName(0), "Long range");
    EXPECT_EQ(config->getBeamformerName(24), "Raw array input");
    EXPECT_EQ(config->getBeamformerName(32), "Surround 22.2");
    for (int bf = 0; bf < 33; ++bf)
    {
        // Beamformer 24, the raw array input, has a single "undefined" orientation; all the others
        // have vertical and side-address.
        if (bf == 24)
        {
            ASSERT_EQ(config->getNorientations(bf), 1);
            EXPECT_EQ(config->getOrientationName(bf, 0), "undefined");
            continue;
        }
        ASSERT_EQ(config->getNorientations(bf), 2) << bf;
        EXPECT_EQ(config->getOrientationName(bf, 0), "vertical") << bf;
        EXPECT_EQ(config->getOrientationName(bf, 1), "side-address") << bf;
    }
}

TEST(ConfigFile, BeamDims)
{
    // A copy, so replacing the loader leaves the shared configuration alone. The new loader
    // records each name and then serves the embedded file.
    tervik::ConfigFile config = *tervik::getConfigFile();
    std::vector<std::string> loaded;
    config.loader = [&loaded](std::string name)
    {
        loaded.push_back(name);
        return tervik::config_load(name);
    };

    const struct
    {
        int bf, orient;
        int nSamples, nchin, nBeams;
        float k;
        const char* file; // loaded for nSamples and k; none for the raw array
    } table[] = {
        {0, 0, 199, 84, 1, 729.7755126953125f, "HIDIR-2-vertical.wav"},
        {24, 0, 0, 84, 0, 0.0f, nullptr},
        {32, 1, 199, 84, 24, 729.7755126953125f, "VARNOK22_0-2-side-address.wav"},
        // The first beam's set, not the OMNI set of the LFE beam.
        {20, 0, 199, 84, 6, 729.7755126953125f, "SURROUND5_0-2-vertical.wav"},
        {23, 1, 199, 84, 32, 729.7755126953125f, "SPS32-2-side-address.wav"},
    };
    for (const auto& row : table)
    {
        loaded.clear();
        // Sentinels of -1 show whether an output was left unwritten.
        int nSamples = -1, nchin = -1, nBeams = -1;
        float k = -1;
        config.getBeamDims(row.bf, row.orient, &nSamples, &nchin, &nBeams, &k);
        EXPECT_EQ(nSamples, row.nSamples) << row.bf;
        EXPECT_EQ(nchin, row.nchin) << row.bf;
        EXPECT_EQ(nBeams, row.nBeams) << row.bf;
        EXPECT_EQ(k, row.k) << row.bf;
        // Each row loads at most one file: the first beam's set, or nothing for the raw array.
        EXPECT_EQ(loaded, row.file ? std::vector<std::string>{row.file} : std::vector<std::string>{})
            << row.bf;
    }

    // k from its definition: the rate field at the reference speed of sound.
    EXPECT_EQ(729.7755126953125f, float(40202.0 * 2 * std::numbers::pi / 346.12921142578125));

    // Only what is wanted is computed; nothing wanted loads nothing.
    loaded.clear();
    config.getBeamDims(0, 0, nullptr, nullptr, nullptr, nullptr);
    int nBeams = 0;
    // The beam count alone comes from the tree: beamformer 18, side-address, lists 16 beams and
    // loads no set.
    config.getBeamDims(18, 1, nullptr, nullptr, &nBeams, nullptr);
    EXPECT_EQ(nBeams, 16);
    EXPECT_TRUE(loaded.empty());
}

TEST(ConfigFile, BeamsAreTheTreeItself)
{
    const tervik::ConfigFile* config = tervik::getConfigFile();
    // getBeams returns a reference into the configuration's own tree; both calls give the same
    // node pointer, so nothing is copied.
    const Ref beams = config->getBeams(21, 0);
    ASSERT_FALSE(beams.isNull());
    EXPECT_EQ(beams.get(), config->getBeams(21, 0).get());
    ASSERT_EQ(beams.size(), 8u);
    const Ref lfe = beams.lookup(3u);
    // Beam 3 of beamformer 21 uses channel 0 of the OMNI set, unlike the beamformer's other beams.
    EXPECT_EQ(std::string(lfe.lookup("filename")), "OMNI-2-vertical.wav");
    EXPECT_EQ(double(lfe.lookup("channel")), 0.0);
    EXPECT_EQ(std::string(lfe.lookup("name")), "LFE");
    EXPECT_TRUE(bool(lfe.lookup("LFE")));
    EXPECT_FALSE(bool(beams.lookup(4u).lookup("LFE")));
    EXPECT_EQ(double(beams.lookup(7u).lookup("channel")), 6.0);
}

TEST(ConfigFile, OutOfRangeReadsNullAndChangesNothing)
{
    const tervik::ConfigFile* config = tervik::getConfigFile();
    // The tree's text is kept to show afterwards that failed reads added no members to it.
    const std::string before = config->root;

    // An out-of-range beamformer reads as "null" for names and for beams, while counts and
    // dimensions throw the type error.
    for (const int bf : {-1, 33, 1000, INT_MAX, INT_MIN})
    {
        EXPECT_EQ(config->getBeamformerName(bf), "null") << bf;
        EXPECT_EQ(config->getOrientationName(bf, 0), "null") << bf;
        EXPECT_TRUE(config->getBeams(bf, 0).isNull()) << bf;
        EXPECT_EQ(thrown([&] { config->getNorientations(bf); }), jsonType) << bf;
        int nchin = -1, nBeams = -1, nSamples = -1;
        EXPECT_EQ(thrown([&] { config->getBeamDims(bf, 0, nullptr, &nchin, &nBeams, nullptr); }), jsonType)
            << bf;
        // "nchin" is read from the root, so it is written before the beamformer lookup fails.
        EXPECT_EQ(nchin, 84) << "nchin comes before the failure";
        EXPECT_EQ(thrown([&] { config->getBeamDims(bf, 0, &nSamples, nullptr, nullptr, nullptr); }),
                  jsonType);
    }
    // Out-of-range orientations behave the same, including a second orientation of the raw array.
    for (const auto& [bf, orient] : {std::pair{0, 2}, {0, -1}, {24, 1}, {32, INT_MAX}})
    {
        EXPECT_EQ(config->getOrientationName(bf, orient), "null");
        EXPECT_TRUE(config->getBeams(bf, orient).isNull());
        float k = -1;
        EXPECT_EQ(thrown([&] { config->getBeamDims(bf, orient, nullptr, nullptr, nullptr, &k); }), jsonType);
    }
    EXPECT_EQ(config->getNbeamformers(), 33u);
    EXPECT_EQ(std::string(config->root), before);
}

TEST(ConfigFile, WrongKindsAndMissingMembers)
{
    FakeFiles fake;
    // Beamformer 0 has a numeric name and an object of orientations. Beamformer 1 has no name, and
    // its orientations are an object whose "beams" is an object, followed by a number. Beamformer
    // 2 is null.
    fake.files["config-2.json"] = R"({
        "beamformers": [
            {"name": 5, "orientations": {"name": "vertical"}},
            {"orientations": [{"beams": {"filename": "x"}}, 7]},
            null
        ]
    })";
    // ConfigFiles is keyed by product number; get(2) asks its loader for "config-2.json".
    tervik::ConfigFiles files(fake.loader());
    const tervik::ConfigFile* config = files.get(2);
    ASSERT_EQ(config->getNbeamformers(), 3u);
    const std::string before = config->root;

    // A name of another kind reads as the JSON layer's text of it.
    EXPECT_EQ(config->getBeamformerName(0), "5.000000");
    EXPECT_EQ(config->getBeamformerName(1), "null");
    EXPECT_EQ(config->getBeamformerName(2), "null");
    // An object where an array is expected, a number where an object is expected.
    EXPECT_EQ(thrown([&] { config->getNorientations(0); }), jsonType);
    EXPECT_EQ(thrown([&] { config->getOrientationName(0, 0); }), jsonType);
    EXPECT_EQ(thrown([&] { config->getOrientationName(1, 1); }), jsonType);
    EXPECT_EQ(config->getNorientations(1), 2);
    EXPECT_EQ(config->getOrientationName(1, 0), "null");
    int nBeams = -1, nchin = -1;
    EXPECT_EQ(thrown([&] { config->getBeamDims(1, 0, nullptr, nullptr, &nBeams, nullptr); }), jsonType);
    // No "nchin" gives 0; no "orientations" counts as none.
    config->getBeamDims(1, 0, nullptr, &nchin, nullptr, nullptr);
    EXPECT_EQ(nchin, 0);
    EXPECT_EQ(thrown([&] { config->getNorientations(2); }), jsonType);
    EXPECT_EQ(std::string(config->root), before);
    // Only the configuration was asked for; none of these reads loaded a set.
    EXPECT_EQ(fake.asked, std::vector<std::string>{"config-2.json"});
}

// An "nchin" that no int holds (beyond its range, or "nan" through a string) is
// a configuration error, not an undefined conversion; one that fits truncates.
TEST(ConfigFile, ChannelCountOutsideInt)
{
    const struct
    {
        const char* nchin;
        int expected; // -1: configuration error
    } table[] = {{"1e300", -1},           {"-1e300", -1},           {"2147483648", -1}, {"\"nan\"", -1},
                 {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"84.9", 84},       {"\"84\"", 84}};
    for (const auto& row : table)
    {
        FakeFiles fake;
        fake.files["config-2.json"] = std::string(R"({"nchin": )") + row.nchin +
                                      R"(, "beamformers": [{"orientations": [{"beams": []}]}]})";
        tervik::ConfigFiles files(fake.loader());
        const tervik::ConfigFile* config = files.get(2);
        int nchin = -7;
        const std::error_code e =
            thrown([&] { config->getBeamDims(0, 0, nullptr, &nchin, nullptr, nullptr); });
        if (row.expected == -1)
            EXPECT_EQ(e, configError) << row.nchin;
        else
            EXPECT_EQ(nchin, row.expected) << row.nchin;
    }
}

TEST(ConfigFile, UnusableFilterSets)
{
    FakeFiles fake;
    fake.files["config-2.json"] = R"({"nchin": 84, "beamformers": [{"name": "A", "orientations": [
        {"name": "vertical", "beams": [{"filename": "missing.wav"}]},
        {"name": "b", "beams": [{"filename": "text.wav"}]},
        {"name": "c", "beams": [{"filename": "short.wav"}]},
        {"name": "d", "beams": [{"filename": "onechannel.wav"}, {"filename": "missing.wav"}]},
        {"name": "e", "beams": [{}]}
    ]}]})";
    // Not WAVE data.
    fake.files["text.wav"] = "<svg/>";
    // One channel's worth of samples is 199 x 4 bytes; the check asks no more.
    fake.files["short.wav"] = filterSet(1, 199 * 4 - 1);
    // The header claims two beams, 168 channels, but only one channel's samples follow, which is
    // enough for the check.
    fake.files["onechannel.wav"] = filterSet(2, 199 * 4);
    tervik::ConfigFiles files(fake.loader());
    const tervik::ConfigFile* config = files.get(2);

    // Not embedded, not WAVE, shorter than one channel, no file name (loads "null").
    for (int orient : {0, 1, 2, 4})
    {
        int nSamples = -1;
        float k = -1;
        EXPECT_EQ(thrown([&] { config->getBeamDims(0, orient, &nSamples, nullptr, nullptr, nullptr); }),
                  configError)
            << orient;
        EXPECT_EQ(thrown([&] { config->getBeamDims(0, orient, nullptr, nullptr, nullptr, &k); }), configError)
            << orient;
    }
    int nSamples = -1, nBeams = -1;
    float k = -1;
    // Two beams from the array, while only the first beam's set is loaded, so the second
    // "missing.wav" is never asked for.
    config->getBeamDims(0, 3, &nSamples, nullptr, &nBeams, &k);
    EXPECT_EQ(nSamples, 199);
    EXPECT_EQ(nBeams, 2);
    EXPECT_EQ(k, 729.7755126953125f);
    // Orientation 4 is queried twice and loads "null" each time, so sets are loaded again for each
    // query rather than kept.
    EXPECT_EQ(std::count(fake.asked.begin(), fake.asked.end(), "null"), 2);
}

TEST(ConfigFile, FailedLoads)
{
    const struct
    {
        const char* what;
        const char* text;
        std::error_code code;
        int line; // of a parse error, else 0
    } table[] = {
        {"empty text", "", configError, 0},
        {"not JSON", "{\n\"beamformers\": [\n  {\"name\": x}\n]}", std::error_code(1, JSON::errorCategory),
         3},
        {"beamformers an object", R"({"beamformers": {"name": "A"}})", jsonType, 0},
        {"beamformers missing", R"({"nchin": 84})", jsonType, 0},
        {"beamformers null", R"({"beamformers": null})", jsonType, 0},
        {"top level an array", R"([{"beamformers": []}])", jsonType, 0},
        {"an element a number", R"({"beamformers": [{"name": "A"}, 3]})", jsonType, 0},
        {"an element an array", R"({"beamformers": [[]]})", jsonType, 0},
    };
    for (const auto& row : table)
    {
        FakeFiles fake;
        fake.files["config-2.json"] = row.text;
        tervik::ConfigFiles files(fake.loader());
        int line = 0;
        std::error_code code;
        try
        {
            // A parse error is caught first to keep its line. Other failures arrive as a plain
            // std::error_code.
            files.get(2);
        }
        catch (const JSON::ErrorWithLineNumber& e)
        {
            code = e;
            line = e.line;
        }
        catch (const std::error_code& e)
        {
            code = e;
        }
        EXPECT_EQ(code, row.code) << row.what;
        EXPECT_EQ(line, row.line) << row.what;
        // Nothing was stored: the next request loads again.
        fake.files["config-2.json"] = R"({"beamformers": [null, {"name": "B"}]})";
        const tervik::ConfigFile* config = files.get(2);
        EXPECT_EQ(config->getNbeamformers(), 2u) << row.what;
        EXPECT_EQ(files.get(2), config);
        EXPECT_EQ(fake.asked.size(), 2u) << row.what;
    }
    // Other products load their own file.
    FakeFiles fake;
    fake.files["config-7.json"] = R"({"beamformers": []})";
    tervik::ConfigFiles files(fake.loader());
    EXPECT_EQ(files.get(7)->getNbeamformers(), 0u);
    // Product 7's loader has no "config-2.json", so it gets empty text, which is the configuration
    // error.
    EXPECT_EQ(thrown([&] { files.get(2); }), configError);
}

TEST(ConfigFile, CacheLoadsAgainAfterAFailure)
{
    // In order: empty text, a parse error, beamformers as an object, then a valid file.
    std::vector<std::string> texts = {"", "{", R"({"beamformers": {}})",
                                      R"({"beamformers": [{"name": "A"}]})"};
    std::size_t calls = 0;
    tervik::ConfigCache cache(
        [&](std::string name)
        {
            EXPECT_EQ(name, "config-2.json");
            // std::min clamps the index, so calls after the last serve the valid text again
            // instead of throwing from at.
            return texts.at(std::min(calls++, texts.size() - 1));
        });
    EXPECT_EQ(thrown([&] { cache.get(); }), configError);
    EXPECT_EQ(thrown([&] { cache.get(); }), std::error_code(1, JSON::errorCategory));
    EXPECT_EQ(thrown([&] { cache.get(); }), jsonType);
    tervik::ConfigFile* config = cache.get();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getBeamformerName(0), "A");
    EXPECT_EQ(cache.get(), config);
    // Three failed loads each ask again; the success is stored and the fifth get asks nothing.
    EXPECT_EQ(calls, 4u) << "a loaded configuration is parsed once";
}

TEST(ConfigFileConcurrency, FirstLoadAndReadsFromManyThreads)
{
    std::atomic<int> loads{0};
    tervik::ConfigCache cache(
        [&](const std::string& name)
        {
            // Only configuration names are counted, so the filter sets loaded by getBeamDims do
            // not add to the count.
            if (name.rfind("config-", 0) == 0) ++loads;
            return tervik::config_load(name);
        });
    const tervik::ConfigFile* shared = nullptr;
    std::vector<const tervik::ConfigFile*> seen(8, nullptr);
    std::vector<std::string> names(8);
    {
        // jthreads join at the end of this block, so seen and names are complete before they are
        // checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(
                [&, t]
                {
                    const tervik::ConfigFile* config = cache.get();
                    seen[t] = config;
                    for (int bf = 0; bf < int(config->getNbeamformers()); ++bf)
                    {
                        names[t] += config->getBeamformerName(bf);
                        // Reading one past the last orientation must give "null" rather than
                        // throw, and must not disturb the other threads.
                        for (int o = 0; o <= config->getNorientations(bf); ++o) // one past the end too
                            names[t] += config->getOrientationName(bf, o);
                    }
                    int nSamples = 0;
                    // t runs from 0 to 7, so each thread loads a real filter set for a different
                    // beamformer.
                    config->getBeamDims(t, 0, &nSamples, nullptr, nullptr, nullptr);
                    EXPECT_EQ(nSamples, 199);
                });
    }
    shared = seen[0];
    for (int t = 0; t < 8; ++t)
    {
        EXPECT_EQ(seen[t], shared);
        EXPECT_EQ(names[t], names[0]);
    }
    // Eight concurrent first requests still load the configuration exactly once.
    EXPECT_EQ(loads.load(), 1);
}
