// The bundle across processes, in the test host (tools/vst3host): its
// description, the gain parameter's texts as a host asks for them, the layouts
// a host can set and what reaches it, the state through a host (also from one
// process to another), and rendering the simulated scene at real pace.
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace vst3host_tests
{

namespace
{
namespace fs = std::filesystem;
using plugintest::Output;

const std::string kFresh =
    R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";
constexpr const char* kScene = "mic=00A1B2;tone=off;src=sine:1k@az30,-20dBFS";

Output host(std::vector<std::string> commands, const std::string& scene = kScene)
{
    commands.insert(commands.begin(), {TERVIK_VST3HOST, TERVIK_PLUGIN_BUNDLE});
    return plugintest::runProgram(commands, {"TERVIK_SIMULATOR=" + scene});
}

struct Folder
{
    fs::path path = fs::temp_directory_path() / ("tervik_vst3host." + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
    std::string file(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path / name, std::ios::binary) << bytes;
        return (path / name).string();
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(Vst3Host, DescribesThePlugin)
{
    const Output out = host({"describe", "params"});
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out["loaded"], "tervik");
    EXPECT_EQ(out["name"], "tervik");
    EXPECT_EQ(out["version"], TERVIK_PROJECT_VERSION) << "the application's version too";
    EXPECT_EQ(out["category"], "Fx|Surround");
    EXPECT_EQ(out["inputs"], "2 (Stereo: L R)");
    EXPECT_EQ(out["outputs"], "2 (Stereo: L R)");
    EXPECT_EQ(out["has-editor"], "yes");
    // The class identifiers derive from the manufacturer and plug-in codes.
    EXPECT_NE(out["identifier"].find("VST3-tervik-"), std::string::npos);
    EXPECT_EQ(out["param Gain"], "label=dB value=0.5500000 text=+0.0 default=0.5500000");
    EXPECT_EQ(out["unloaded"], "yes");
}

TEST(Vst3Host, GainTextsThroughTheHost)
{
    const struct
    {
        const char* position;
        const char* text;
    } texts[] = {{"0", "\xE2\x80\x93\xE2\x88\x9E"},
                 {"0.05", "\xE2\x80\x93"
                          "70"},
                 {"0.1", "\xE2\x80\x93"
                         "50"},
                 {"0.55", "+0.0"},
                 {"1", "+50"}};
    std::vector<std::string> commands;
    for (const auto& t : texts)
        commands.insert(commands.end(), {"param-text", "Gain", t.position});
    const struct
    {
        const char* text;
        const char* position;
    } typed[] = {{"\xE2\x80\x93"
                  "6.0",
                  "0.495999992"},
                 {"-6", "0.495999992"},
                 {"1e400", "1.000000000"},
                 {"\xE2\x80\x93\xE2\x88\x9E", "0.000000000"},
                 {"hello", "0.550000012"}};
    for (const auto& t : typed)
        commands.insert(commands.end(), {"param-value", "Gain", t.text});
    commands.insert(commands.end(), {"param-set-text", "Gain", "1e400"});
    const Output out = host(commands);
    ASSERT_EQ(out.status, 0) << out.text;
    const auto shown = out.all("text");
    const auto positions = out.all("position");
    ASSERT_EQ(shown.size(), std::size(texts) + 1);
    ASSERT_EQ(positions.size(), std::size(typed) + 1);
    for (std::size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(shown[i], texts[i].text) << "position " << texts[i].position;
    for (std::size_t i = 0; i < std::size(typed); ++i)
        EXPECT_EQ(positions[i], typed[i].position) << typed[i].text;
    EXPECT_EQ(positions.back(), "1.000000000") << "a level beyond the range ends on it";
    EXPECT_EQ(shown.back(), "+50");
}

// The layouts a host sets through JUCE's hosting (main input of the output's
// own set), and below JUCE what a VST3 host meets: the channel count that the
// plug-in reports back for each arrangement it accepts.
TEST(Vst3Host, LayoutsAndTheChannelCountsThatReachTheHost)
{
    const Output juceHost = host({"layout", "5.1", "5.1", "layout", "a3", "a3", "layout", "9.1.6", "9.1.6",
                                  "layout", "7", "7", "layout", "1", "1"});
    ASSERT_EQ(juceHost.status, 0) << juceHost.text;
    EXPECT_EQ(juceHost.all("layout"),
              (std::vector<std::string>{"accepted", "accepted", "refused", "refused", "accepted"}));

    const Output vst3 = host({"vst3-layouts"});
    ASSERT_EQ(vst3.status, 0) << vst3.text;
    // Accepted with the same arrangement on the input, and reported back with
    // as many channels: every count the beamformers render up to 32.
    for (const int n : {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 14, 16, 24, 32})
    {
        const std::string line = vst3["vst3 " + std::to_string(n)];
        EXPECT_NE(line.find("accepted, reports " + std::to_string(n) + ";"), std::string::npos)
            << n << ": " << line;
    }
    for (const int n : {7, 11, 13, 15, 17, 33, 63})
        EXPECT_EQ(vst3["vst3 " + std::to_string(n)].find("accepted"), std::string::npos) << n;
    // A VST3 arrangement is a 64-bit speaker mask: 84 channels have none.
    EXPECT_EQ(vst3["vst3 84"], "no arrangement");
    // Sixteen channels with an LFE (the first sixteen speakers) are refused;
    // third-order Ambisonics is not.
    EXPECT_NE(vst3["vst3 16"].find("Ambisonics 3rd order: accepted, reports 16"), std::string::npos);
    EXPECT_NE(vst3["vst3 16"].find("first 16 speakers: refused"), std::string::npos);
}

TEST(Vst3Host, StateThroughTheHostAndAcrossProcesses)
{
    Folder f;
    const Output fresh = host({"state-get"});
    ASSERT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh["state"], kFresh);

    const std::string chosen =
        R"({"LF":40,"beamformer":"Surround 5.1","level":0.5011872,"orientation":"side-address",)"
        R"("presence_f":0,"serialNumber":"00A1B2"})";
    const Output first = host({"state-text", chosen, "state-save", (f.path / "one").string()});
    ASSERT_EQ(first.status, 0);
    const Output second =
        host({"state-set", (f.path / "one").string(), "state-save", (f.path / "two").string()});
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(f.read("one"),
              R"({"LF":40,"beamformer":"Surround 5.1","level":0.501187,"orientation":"side-address",)"
              R"("presence_f":0,"serialNumber":"00A1B2"})");
    EXPECT_EQ(f.read("two"), f.read("one")) << "byte for byte in another process";

    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string hostile[] = {"garbage", "[]", R"({"LF":"nan","level":"NaN"})", deep,
                                   std::string("\x01\x02\x03", 3)};
    for (const auto& chunk : hostile)
    {
        const Output out = host({"state-set", f.file("chunk", chunk), "state-get"});
        ASSERT_EQ(out.status, 0) << chunk.substr(0, 40);
        EXPECT_EQ(out["state"], kFresh) << chunk.substr(0, 40);
    }
    const Output big = host({"state-text",
                             R"({"LF":1e30,"beamformer":"Long range","level":1e30,"orientation":"vertical",)"
                             R"("presence_f":1e30,"serialNumber":""})",
                             "state-get"});
    EXPECT_EQ(big["state"], R"({"LF":80,"beamformer":"Long range","level":316.228,"orientation":"vertical",)"
                            R"("presence_f":4000,"serialNumber":""})");
}

// The simulated scene at real pace, 48 kHz and 512-frame blocks: silent blocks
// only before the clock locks, then sound, nothing non-finite. The host's own
// measurement of its lateness decides whether a silent block after the lock is
// the machine's doing.
TEST(Vst3Host, RendersTheSimulatedSceneAtRealPace)
{
    const Output out = host({"state-text",
                             R"({"LF":80,"beamformer":"Surround 5.1","level":1,"orientation":"vertical",)"
                             R"("presence_f":4000,"serialNumber":""})",
                             "layout", "5.1", "5.1", "run", "48000", "512", "150", "real"});
    ASSERT_EQ(out.status, 0) << out.text;
    std::printf("%s", out.text.c_str());
    const int first = std::stoi(out["first-sound-block"]);
    const int silent = std::stoi(out["silent-blocks"]);
    const int late = std::stoi(out["late-blocks"]);
    EXPECT_EQ(out["non-finite"], "0");
    if (first < 0 && late > 0) GTEST_SKIP() << "no sound, and the host was late " << late << " times";
    ASSERT_GE(first, 1) << "the first block cannot have a span yet";
    // The strict check (no silent block after the lock) runs in simulated time
    // (test_processor); here the simulated microphone's own thread may be held
    // up by a busy machine, which the host cannot see, so only a gross failure
    // counts: most blocks after the lock sound.
    const int blocks = std::stoi(out["blocks"]);
    // Silence that only ever follows a late host block is the machine's doing:
    // printed, not judged (seen under a sanitizer at load 30: 127 of 150 blocks late).
    if (silent - first > (blocks - first) / 2 && out["silent-undisturbed"] == "0" && late > 0)
        GTEST_SKIP() << silent - first << " silent blocks after the lock, none undisturbed; the host was late "
                     << late << " times, worst " << out["worst-late-seconds"] << " s";
    EXPECT_LE(silent - first, (blocks - first) / 2) << "silent blocks after the lock";
    std::printf("figures: %d silent blocks after the lock, host late %d times\n", silent - first, late);
    // Six channels, each sounding, the left louder than the right for a source on the left.
    std::istringstream rms(out["rms"]);
    std::vector<double> levels;
    for (double x; rms >> x;)
        levels.push_back(x);
    ASSERT_EQ(levels.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c)
        EXPECT_GT(levels[c], 0.0) << "channel " << c;
    EXPECT_GT(levels[0], levels[1]);
    std::printf("figures: first sound %s s after prepareToPlay, in block %d\n",
                out["first-sound-seconds"].c_str(), first);
}

// Hosts that vary the block length, at real pace across the VST3 interface,
// each pattern against fixed 512-frame blocks in the same host process (after a
// first run, which takes the microphone's first open; before each pattern a
// preparation for another longest block, so that each starts on a new input
// and clock as a fresh host would): sound from as many
// nominal periods (the longest block announced) as the fixed run, no silent
// block after it, the same level in every channel of "Surround 5.1", and for
// blocks of 64 frames or more at most 1.5 times the fixed run's CPU per second
// of audio. Real pace can only be judged where the host measured no
// disturbance (its own lateness, its watchdog thread's): what it could not
// judge makes the test a skip that names the measurement. Blocks shorter than
// 64 frames cost more per second (each block steps the clock and resamples);
// their CPU is printed, not judged.
TEST(Vst3Host, BlockPatternsAtRealPaceSoundLikeFixedBlocks)
{
    const struct
    {
        const char* pattern;
        int longest;
        bool judgeCpu; // every block 64 frames or more
    } patterns[] = {{"512", 512, true},
                    {"512,480", 512, true},
                    {"64,512,1000", 1000, true},
                    {"1-1024", 1024, false},
                    {"1x4800,1024", 1024, false}};
    std::vector<std::string> commands = {"state-text",
                                         R"({"LF":80,"beamformer":"Surround 5.1","level":1,"orientation":)"
                                         R"("vertical","presence_f":4000,"serialNumber":""})",
                                         "layout",
                                         "5.1",
                                         "5.1",
                                         "run",
                                         "48000",
                                         "2048",
                                         "1s",
                                         "real"};
    for (const auto& p : patterns)
        commands.insert(commands.end(), {"run", "48000", "2048", "4", "real", "run", "48000", p.pattern, "3s",
                                         "real", "from=1"});
    const Output out = host(commands, "mic=00A1B2;tone=off;src=sine:1k@az0,-20dBFS");
    ASSERT_EQ(out.status, 0) << out.text;
    // The patterns' runs: every second run after the first.
    const auto column = [&](const std::string& key)
    {
        const std::vector<std::string> all = out.all(key);
        std::vector<std::string> v;
        for (std::size_t i = 2; i < all.size(); i += 2)
            v.push_back(all[i]);
        return v;
    };
    const auto number = [](const std::string& text) { return std::stod(text); };
    const auto levels = [](const std::string& text)
    {
        std::istringstream in(text);
        std::vector<double> v;
        for (double x; in >> x;)
            v.push_back(x);
        return v;
    };
    const auto firstFrame = column("first-sound-frame"), silentAfter = column("silent-after-sound"),
               undisturbed = column("silent-undisturbed"), nonFinite = column("non-finite"),
               rms = column("rms"), cpu = column("cpu-percent"), late = column("late-blocks"),
               watchdog = column("watchdog-late");
    for (const auto* v : {&firstFrame, &silentAfter, &undisturbed, &nonFinite, &rms, &cpu, &late, &watchdog})
        ASSERT_EQ(v->size(), std::size(patterns)) << out.text;
    const auto disturbances = [&](std::size_t i) { return number(late[i]) + number(watchdog[i]); };
    const std::vector<double> reference = levels(rms[0]);
    ASSERT_EQ(reference.size(), 6u);
    const double loudest = *std::max_element(reference.begin(), reference.end());
    std::string notJudged;
    for (std::size_t i = 0; i < std::size(patterns); ++i)
    {
        const auto& p = patterns[i];
        SCOPED_TRACE(p.pattern);
        std::printf("figures: %-12s first sound after %s frames, %s silent blocks after it (%s undisturbed), "
                    "CPU %s %%, host late %s, watchdog late %s\n",
                    p.pattern, firstFrame[i].c_str(), silentAfter[i].c_str(), undisturbed[i].c_str(),
                    cpu[i].c_str(), late[i].c_str(), watchdog[i].c_str());
        EXPECT_EQ(nonFinite[i], "0");
        const double first = number(firstFrame[i]);
        if (first < 0 && disturbances(i) > 0)
        {
            notJudged += std::string(" ") + p.pattern + ": no sound in a disturbed run;";
            continue;
        }
        ASSERT_GE(first, 0) << "no sound at all";
        const double periods = first / p.longest, fixedPeriods = number(firstFrame[0]) / 512;
        if (periods > fixedPeriods + 1 && disturbances(i) > 0)
            notJudged += std::string(" ") + p.pattern + ": late first sound in a disturbed run;";
        else
            EXPECT_LE(periods, fixedPeriods + 1) << "nominal periods to the first sound";
        // Blocks under 64 frames keep the host's thread busy (17 % of a core for
        // 1-frame blocks): on a loaded machine they fall silent without a late
        // block the host can see. Their silence is judged in simulated time.
        if (p.judgeCpu)
            EXPECT_EQ(undisturbed[i], "0")
                << "silent blocks after the first sound that nothing measured explains";
        else if (undisturbed[i] != "0")
            notJudged += std::string(" ") + p.pattern + ": " + undisturbed[i] +
                         " silent blocks not judged at real pace (CPU " + cpu[i] + " %);";
        if (silentAfter[i] != "0" || silentAfter[0] != "0")
            notJudged += std::string(" ") + p.pattern + ": level not judged, " + silentAfter[i] +
                         " silent blocks after the first sound (fixed run " + silentAfter[0] + ");";
        else
        {
            const std::vector<double> level = levels(rms[i]);
            ASSERT_EQ(level.size(), reference.size());
            for (std::size_t c = 0; c < level.size(); ++c)
            {
                if (reference[c] < loudest * 0.03) continue; // the LFE at 1 kHz
                EXPECT_NEAR(20 * std::log10(level[c] / reference[c]), 0.0, 0.1) << "channel " << c;
            }
        }
        if (!p.judgeCpu) continue;
        // A disturbance only adds to a run's CPU time (other work evicts its
        // data): a ratio within the bound against a fixed run disturbed no more
        // than this one holds; any other disturbed ratio says nothing.
        const double ratio = number(cpu[i]) / number(cpu[0]);
        if ((disturbances(i) == 0 && disturbances(0) == 0) ||
            (ratio <= 1.5 && disturbances(0) <= disturbances(i)))
            EXPECT_LE(ratio, 1.5) << "CPU per second of audio against fixed blocks";
        else
            notJudged += std::string(" ") + p.pattern + ": CPU ratio " + std::to_string(ratio) +
                         " not judged, disturbances " + std::to_string(int(disturbances(i))) +
                         " (fixed run " + std::to_string(int(disturbances(0))) + ");";
    }
    if (!notJudged.empty()) GTEST_SKIP() << "the machine disturbed the run:" << notJudged;
}

// Block lengths that change and empty blocks, an editor made and destroyed
// (without a window), then the plug-in unloaded.
TEST(Vst3Host, VaryingAndEmptyBlocksEditorThenUnload)
{
    const Output out = host({"run", "48000", "512,0,256", "60", "editor-create", "run", "44100", "1024", "20",
                             "editor-create", "release"});
    ASSERT_EQ(out.status, 0) << out.text;
    for (const auto& v : out.all("non-finite"))
        EXPECT_EQ(v, "0");
    EXPECT_EQ(out.all("editor-size").size(), 2u);
    EXPECT_EQ(out["unloaded"], "yes");
}
} // namespace
} // namespace vst3host_tests
