// The bundle in a real third-party host: Debian's Ardour 7.3, headless
// (ardour7-lua with the Dummy backend), loads the plug-in from a session whose
// saved state chooses the beamformer, renders the simulated scene at real pace
// (at two buffer sizes, and with a loop that splits Ardour's cycles) and reports
// the peak of every output channel (ardour_render.lua).
//
// Skipped, saying so, where Ardour is not installed (tools/setup installs it).
// Ardour 7.3 negotiates no speaker arrangement with a VST3 plug-in: it runs the
// plug-in with its default buses (stereo in and out) and fills a wider bus with
// more instances of it, each rendering the same first two channels.
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using plugintest::Output;
using plugintest::runProgram;

constexpr const char* kArdourLibraries = "/usr/lib/ardour7";
// Without DISPLAY, JUCE in the plug-in connects to display :0, which on a shared
// machine may be another program's virtual server: Xlib ends the whole process
// when that server goes away. A display that no server has keeps the run
// headless and its own.
constexpr const char* kNoDisplay = "DISPLAY=:9871";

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
        const Output scan = runProgram(
            {std::string(kArdourLibraries) + "/ardour-vst3-scanner", "-f",
             (home / ".vst3" / "tervik.vst3").string()},
            {"HOME=" + home.string(), std::string("LD_LIBRARY_PATH=") + kArdourLibraries, kNoDisplay});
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

    // The session rendered with `state` on a bus of `inputs` and `outputs`; with
    // a buffer size, the Dummy backend's buffers of that many frames, and with a
    // loop, the transport playing a loop of that many frames.
    static Output render(const std::string& name, const std::string& scene, const std::string& state,
                         int inputs, int outputs, int buffer = 0, int loop = 0)
    {
        std::vector<std::string> args = {"ardour7-lua",
                                         TERVIK_ARDOUR_SCRIPT,
                                         (home / name).string(),
                                         state,
                                         std::to_string(inputs),
                                         std::to_string(outputs),
                                         "2"};
        if (buffer > 0) args.push_back(std::to_string(buffer));
        if (buffer > 0 && loop > 0) args.push_back(std::to_string(loop));
        const Output out =
            runProgram(args, {"HOME=" + home.string(), "TERVIK_SIMULATOR=" + scene, kNoDisplay});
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

    // The Dummy backend's thread is paced by sleeping. It runs slow, the more so
    // the smaller its buffers and the busier the machine (0.4 to 0.8 % with 2048
    // frames, 1 to 2.2 % with 1024, 2 % with 512, 2.6 % with 4096, 16 % with 256
    // on the shared machine), and it stalls (165 ms were seen). The input stage
    // catches up with an output at most 2 % slow (less the microphone's own
    // drift): a slower engine, or a stall longer than the plug-in's output ring,
    // leaves any clock behind for a while. The script reports the frames the
    // engine processed against the wall time, in the second before the measured
    // tenths and in each tenth; a stall is a tenth (or that second) in which it
    // fell more than two buffers and 2 % behind or ran fewer than two buffers,
    // or the first from which it has fallen, since that second began, more
    // than two buffers and 1.5 % behind.
    // `tenths`: the tenths before the first stall (all of them without one);
    // `lost`: the frames it was behind there.
    struct Stall
    {
        bool found = false;
        std::size_t tenths = 0;
        double lost = 0;
        std::string text() const
        {
            return "the engine fell behind after " + std::to_string(tenths) + " tenths of a second (" +
                   std::to_string(static_cast<int>(lost)) + " frames behind the wall clock)";
        }
    };
    static Stall firstStall(const Output& out)
    {
        Stall stall;
        const std::string block = out["block"];
        const double buffer = block.empty() ? 1024 : std::stod(block);
        const std::vector<std::string> paces = out.all("pace");
        double dueSum = 0, processedSum = 0;
        for (std::size_t k = 0; k < paces.size(); ++k)
        {
            std::istringstream pace(paces[k]);
            double processed = 0, micros = 0;
            pace >> processed >> micros;
            const double due = micros * 48000e-6;
            dueSum += due, processedSum += processed;
            // A tenth of fewer than two cycles may have metered none: the cycle
            // that ends in it can have run before the meter's reset.
            const bool stalled =
                due - processed > 2.0 * buffer + 0.02 * due || (k > 0 && processed < 2.0 * buffer);
            const bool slow = dueSum - processedSum > 2.0 * buffer + 0.015 * dueSum;
            if (stalled || slow)
            {
                stall.found = true;
                stall.lost = stalled ? due - processed : dueSum - processedSum;
                stall.tenths = k == 0 ? 0 : k - 1;
                return stall;
            }
        }
        stall.tenths = paces.empty() ? 0 : paces.size() - 1;
        return stall;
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
    const std::string version = std::string(R"(version=")") + TERVIK_PROJECT_VERSION + '"';
    for (const std::string& attribute :
         {std::string(R"(name="tervik")"), std::string(R"(vendor="Tervik")"), std::string(R"(category="Fx|Surround")"),
          version, std::string(R"(sdk-version="VST 3.7.12")"), std::string(R"(n_inputs="2")"),
          std::string(R"(n_outputs="2")")})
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
    const Stall stall = firstStall(front);
    if (!(f[0] > -40.0) && stall.found) GTEST_SKIP() << "no sound from the front: " << stall.text();
    EXPECT_GT(f[0], -40.0) << "the front source renders";
    EXPECT_EQ(f[0], f[1]) << "a mono beamformer on both sides of a stereo bus";
    EXPECT_GE(f[0] - b[0], 20.0);
}

// The session rendered twice, with the Dummy backend's buffers of 2048 and of
// 1024 frames, each time with the transport playing a loop of 12100 frames (a
// quarter of a second, a multiple of neither): Ardour ends a cycle at the
// loop's end and runs the rest after the jump, so the plug-in gets blocks of
// many lengths below the buffer size (84, 104, 168, ... 940 and 1024 with
// 1024-frame buffers). The output sounds in every tenth of a second before the
// engine's first stall (its peak there within 1 dB of the render's), at the
// same level in both renders; a render with fewer than five tenths before a
// stall is a skip that names it.
TEST_F(Ardour, LoopedSessionSoundsThroughoutAtTwoBufferSizes)
{
    double peak[2] = {};
    const int buffers[] = {2048, 1024};
    std::string notJudged;
    for (int i = 0; i < 2; ++i)
    {
        const int buffer = buffers[i];
        SCOPED_TRACE(std::to_string(buffer) + "-frame buffers");
        const Output out =
            render("loop" + std::to_string(buffer), "mic=00A1B2;tone=off;src=sine:1k@az0,-20dBFS",
                   state("Cardioid"), 2, 2, buffer, 12100);
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out["block"], std::to_string(buffer));
        EXPECT_EQ(out["rolling"], "true") << "the loop plays";
        const auto windows = out.all("window");
        ASSERT_EQ(windows.size(), 20u);
        ASSERT_EQ(out.all("pace").size(), windows.size() + 1) << "the second before the tenths, then each";
        const Stall stall = firstStall(out);
        peak[i] = peaks(out, 1)[0];
        double quietest = 1000;
        for (std::size_t w = 0; w < stall.tenths; ++w)
            quietest = std::min(quietest, std::stod(windows[w])); // channel 0
        std::printf("figures: Ardour, %d-frame buffers and a loop of 12100 frames: peak %.2f dBFS, quietest "
                    "judged tenth of a second %.2f dBFS, %zu of %zu tenths judged\n",
                    buffer, peak[i], quietest, stall.tenths, windows.size());
        if (stall.tenths < 5)
        {
            notJudged += " " + std::to_string(buffer) + "-frame buffers: " + stall.text() + ";";
            continue;
        }
        for (std::size_t w = 0; w < stall.tenths; ++w)
            EXPECT_GT(std::stod(windows[w]), peak[i] - 1.0) << "tenth of a second " << w;
    }
    if (!notJudged.empty()) GTEST_SKIP() << "the Dummy backend lost its pace:" << notJudged;
    EXPECT_NEAR(peak[0], peak[1], 0.5) << "the same level at both buffer sizes";
}

// "Surround 5.1" on a six-channel bus: six channels that carry sound. Ardour 7.3
// fills the bus with three stereo instances, so the six are L and R three times
// (a source on the left: L louder than R); a host that negotiates the 5.1
// arrangement gets the six channels themselves (test_vst3host). Judged in the
// tenths of a second before the engine's first stall, like the looped session:
// every channel sounds in each, and each instance's L is louder than its R
// there (a stall's discontinuities raise the peaks of the whole run); fewer
// than five such tenths are a skip that names the stall.
TEST_F(Ardour, SurroundFivePointOneGivesSixSoundingChannels)
{
    const Output out =
        render("surround", "mic=00A1B2;tone=off;src=sine:1k@az30,-20dBFS", state("Surround 5.1"), 6, 6);
    ASSERT_EQ(out.status, 0);
    const auto windows = out.all("window");
    ASSERT_EQ(windows.size(), 20u);
    const Stall stall = firstStall(out);
    std::vector<double> peak(6, -1000.0), quietest(6, 1000.0);
    for (std::size_t w = 0; w < stall.tenths; ++w)
    {
        std::istringstream levels(windows[w]);
        for (int c = 0; c < 6; ++c)
        {
            std::string level;
            levels >> level;
            const double dB = level.empty() ? -1000.0 : std::stod(level);
            const auto i = static_cast<std::size_t>(c);
            peak[i] = std::max(peak[i], dB);
            quietest[i] = std::min(quietest[i], dB);
            EXPECT_GT(dB, -60.0) << "channel " << c << " in tenth of a second " << w;
        }
    }
    std::printf(
        "figures: Ardour, Surround 5.1 on six channels: %s plug-in instances, %zu of %zu tenths judged, "
        "peaks there %.1f %.1f %.1f %.1f %.1f %.1f dBFS, quietest %.1f %.1f %.1f %.1f %.1f %.1f dBFS\n",
        out["instances"].c_str(), stall.tenths, windows.size(), peak[0], peak[1], peak[2], peak[3], peak[4],
        peak[5], quietest[0], quietest[1], quietest[2], quietest[3], quietest[4], quietest[5]);
    if (stall.tenths < 5) GTEST_SKIP() << "the Dummy backend lost its pace: " << stall.text();
    for (std::size_t c = 0; c < 6; c += 2)
        EXPECT_GT(peak[c], peak[c + 1] + 3.0)
            << "the left channel louder for a source on the left, channel " << c;
}
} // namespace
