// The scene of the simulated microphone, as the environment variable
// TERVIK_SIMULATOR describes it (grammar in the README, "Simulated microphone").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::sim
{
// A place of a source: where its wave comes from and how loud it is there.
struct SimPlace
{
    double azimuth = 0.0;   // degrees, counter-clockwise from the front (world frame)
    double elevation = 0.0; // degrees, up from the horizontal plane
    double level = -20.0;   // dBFS
};

// One plane-wave source of the scene.
struct SimSource
{
    enum class Kind
    {
        Sine,  // frequency
        Noise, // white Gaussian noise
        Sweep, // exponential sweep frequency -> frequency2 over period seconds, repeated
        Wave,  // the first channel of a WAVE file, repeated
    };
    Kind kind = Kind::Sine;
    double frequency = 1000.0; // Hz: the sine's, or the sweep's first
    double frequency2 = 20000; // Hz: the sweep's last
    double period = 1.0;       // seconds: the sweep's length
    std::string path;          // the WAVE file
    double azimuth = 0.0;      // degrees, counter-clockwise from the front (world frame)
    double elevation = 0.0;    // degrees, up from the horizontal plane
    double level = -20.0;      // dBFS: sine and sweep peak, noise RMS, WAVE file gain
    // A moving source: the places it moves to after the first (azimuth,
    // elevation, level above), each for the scene's dwell time, then back to the
    // first, round and round. Empty: the source stays where it is.
    std::vector<SimPlace> moves;
};

enum class SimMount
{
    Vertical,
    SideAddress,
};

struct SimScene
{
    // Serial numbers of the simulated microphones, each an input device named
    // "Velmora " + serial, in this order. Empty: no microphone.
    std::vector<std::string> microphones{"00A1B2"};
    // Further input devices under these exact names; they deliver the same scene.
    std::vector<std::string> devices;
    int channels = 84;         // input channels of every input device
    double ppm = 0.0;          // error of the input clock, parts per million (positive: fast)
    double jitter = 0.0;       // seconds: callbacks come up to this much late, uniformly
    bool manual = false;       // blocks only on pump(), on the caller's thread
    std::uint64_t seed = 1;    // noise generators
    bool failInput = false;    // opening an input device fails
    bool failOutput = false;   // opening the output device fails
    double temperature = 20.0; // degrees Celsius: metadata word and speed of sound
    SimMount mount = SimMount::Vertical;
    // Accelerometer vector sent in the metadata, in g; unset: the mounting's
    // upward direction in the array frame.
    std::optional<std::array<double, 3>> acc;
    std::uint16_t product = 2;
    std::vector<SimSource> sources;
    // Seconds a moving source stays at each place; the move itself is a 10 ms
    // crossfade from the old place to the new one.
    double dwell = 1.0;
    std::optional<double> diffuse;       // dBFS RMS per capsule of diffuse noise
    std::optional<double> selfNoise;     // dBFS RMS of each capsule's own noise
    std::optional<double> tone = -100.0; // dBFS peak of the interfering tone; unset: none
    std::string outputFile;              // WAVE file that the output device writes; empty: none
    // Channels 0 to 7 carry the number of each frame instead of the scene
    // (FrameCode, simrender.h), so that a recording shows which frames it holds.
    bool frameCode = false;
    // File in which every input device keeps the count of frames it has
    // delivered (8 bytes, little-endian, updated after every block); empty: none.
    std::string countFile;
    double outputPpm = 0.0;              // error of the output clock
    double outputJitter = 0.0;           // seconds
    // Frames of the output device's callbacks, taken in turn (a device that
    // varies its block length); empty: every callback has the buffer size.
    std::vector<int> outputBlocks;
    enum class Usb
    {
        Normal, // the microphones in normal operation on the simulated USB bus
        Flash,  // the microphones in flash mode
        None,   // no microphone on the bus
    };
    Usb usb = Usb::Normal;
};

// Thrown for a text that does not follow the grammar; what() says where.
class SceneError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Parses a scene. An empty text gives the default scene. Throws SceneError.
// Any thread; allocates.
SimScene parseScene(std::string_view text);
} // namespace tervik::sim
