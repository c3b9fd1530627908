// The bundle in a real third-party host: Debian's Ardour 7.3, headless
// (ardour7-lua with the Dummy backend), loads the plug-in from a session whose
// saved state chooses the beamformer, renders the simulated scene at real pace
// and reports the peak of every output channel (ardour_render.lua).
//
// Skipped, saying so, where Ardour is not installed (tools/setup installs it).
// Ardour 7.3 negotiates no speaker arrangement with a VST3 plug-in: it runs the
// plug-in with its default buses (stereo in and out) and fills a wider bus with
// more instances of it, each rendering the same first two channels.
#include "run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
namespace fs = std::filesystem;
using plugintest::Output;
using plugintest::runProgram;

constexpr const char* kArdourLibraries = "/usr/lib/ardour7";

// A home of its own for Ardour (its plug-in cache and configuration) with the
// bundle in ~/.vst3, scanned into Ardour's cache.
class Ardour : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!plugintest::onPath("ardour7-lua") ||
            !fs::exists(fs::path(kArdourLibraries) / "ardour-vst3-scanner"))
        {
            missing = true;
            return;
        }
        home = fs::temp_directory_path() / ("tervik_ardour." + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home / ".vst3");
        fs::copy(TERVIK_PLUGIN_BUNDLE, home / ".vst3" / "tervik.vst3", fs::copy_options::recursive);
        // Ardour takes its cache entry as current only when the cache file is
        // newer than the module by whole seconds; a copy and a scan within one
        // second would leave the plug-in unknown to the session.
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& entry : fs::recursive_directory_iterator(home / ".vst3"))
            fs::last_write_time(entry.path(), past);
        const Output scan =
            runProgram({std::string(kArdourLibraries) + "/ardour-vst3-scanner", "-f",
                        (home / ".vst3" / "tervik.vst3").string()},
                       {"HOME=" + home.string(), std::string("LD_LIBRARY_PATH=") + kArdourLibraries});
        scanned = scan.status == 0;
        // The scanner's cache entry: the class description as Ardour read it.
        if (fs::exists(home / ".cache" / "ardour7" / "vst"))
            for (const auto& entry : fs::directory_iterator(home / ".cache" / "ardour7" / "vst"))
                if (entry.path().extension() == ".v3i")
                {
                    std::ifstream file(entry.path());
                    cache.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                }
    }
    static void TearDownTestSuite()
    {
        if (!home.empty()) fs::remove_all(home);
    }
    void SetUp() override
    {
        if (missing)
            GTEST_SKIP() << "Ardour is not installed (ardour7-lua, " << kArdourLibraries << "): tools/setup "
                         << "installs Debian's ardour package";
        ASSERT_TRUE(scanned) << "ardour-vst3-scanner did not take the bundle";
    }

    // The session rendered with `state` on a bus of `inputs` and `outputs`.
    static Output render(const std::string& name, const std::string& scene, const std::string& state,
                         int inputs, int outputs)
    {
        const Output out = runProgram({"ardour7-lua", TERVIK_ARDOUR_SCRIPT, (home / name).string(), state,
                                       std::to_string(inputs), std::to_string(outputs), "2"},
                                      {"HOME=" + home.string(), "TERVIK_SIMULATOR=" + scene});
        std::printf("%s", out.text.c_str());
        return out;
    }
    static std::vector<double> peaks(const Output& out, int channels)
    {
        std::vector<double> dB;
        for (int c = 0; c < channels; ++c)
        {
            const std::string v = out["peak " + std::to_string(c)];
            dB.push_back(v.empty() ? -1000.0 : std::stod(v));
        }
        return dB;
    }

    static inline bool missing = false, scanned = false;
    static inline fs::path home;
    static inline std::string cache; // the scanner's cache entry for the bundle
};

std::string state(const std::string& beamformer)
{
    return R"({"LF":80,"beamformer":")" + beamformer +
           R"(","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";
}

// What Ardour's scanner read of the bundle: the plug-in's identity and its
// default buses (stereo in and out).
TEST_F(Ardour, ScannerReadsTheIdentity)
{
    for (const char* attribute :
         {R"(name="tervik")", R"(vendor="Tervik")", R"(category="Fx|Surround")", R"(version="0.9")",
          R"(sdk-version="VST 3.7.12")", R"(n_inputs="2")", R"(n_outputs="2")"})
        EXPECT_NE(cache.find(attribute), std::string::npos) << attribute << " in\n" << cache;
}

// A 1 kHz source at the front and the same source at the back, through
// "Cardioid": the front at least 20 dB louder.
TEST_F(Ardour, CardioidFrontLouderThanBackByTwentyDecibels)
{
    const Output front =
        render("front", "mic=00A1B2;tone=off;src=sine:1k@az0,-20dBFS", state("Cardioid"), 2, 2);
    const Output back =
        render("back", "mic=00A1B2;tone=off;src=sine:1k@az180,-20dBFS", state("Cardioid"), 2, 2);
    ASSERT_EQ(front.status, 0);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(front["instances"], "1");
    const auto f = peaks(front, 2), b = peaks(back, 2);
    std::printf("figures: Ardour, Cardioid at 1 kHz: front %.2f dBFS, back %.2f dBFS, %.2f dB apart\n", f[0],
                b[0], f[0] - b[0]);
    EXPECT_GT(f[0], -40.0) << "the front source renders";
    EXPECT_EQ(f[0], f[1]) << "a mono beamformer on both sides of a stereo bus";
    EXPECT_GE(f[0] - b[0], 20.0);
}

// "Surround 5.1" on a six-channel bus: six channels that carry sound. Ardour 7.3
// fills the bus with three stereo instances, so the six are L and R three times
// (a source on the left: L louder than R); a host that negotiates the 5.1
// arrangement gets the six channels themselves (test_vst3host).
TEST_F(Ardour, SurroundFivePointOneGivesSixSoundingChannels)
{
    const Output out =
        render("surround", "mic=00A1B2;tone=off;src=sine:1k@az30,-20dBFS", state("Surround 5.1"), 6, 6);
    ASSERT_EQ(out.status, 0);
    const auto p = peaks(out, 6);
    for (int c = 0; c < 6; ++c)
        EXPECT_GT(p[std::size_t(c)], -60.0) << "channel " << c;
    EXPECT_GT(p[0], p[1] + 3.0) << "the left channel louder for a source on the left";
    std::printf(
        "figures: Ardour, Surround 5.1 on six channels: %s plug-in instances, peaks %.1f %.1f %.1f %.1f %.1f "
        "%.1f dBFS\n",
        out["instances"].c_str(), p[0], p[1], p[2], p[3], p[4], p[5]);
}
} // namespace
