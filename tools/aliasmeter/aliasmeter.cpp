// tervik_aliasmeter: how far below a 1 kHz tone an ultrasonic tone reaches the
// output, measured through the product: 96 kHz recordings of plane-wave tones on
// the rigid-sphere model exported by the application's export loop, and the
// plug-in in the test host on the simulated microphone.
//
//   tervik_aliasmeter export [RATE,...]            (default 96000,48000,44100)
//   tervik_aliasmeter plugin HOST BUNDLE [RATE,...] (default 96000,48000,44100)
//
// Every run holds a 1 kHz reference and eight tones from 24.5 to 47.5 kHz, all
// plane waves of the same level (-35 dBFS) from one direction; four directions
// (front, side, back, and 60 degrees up at azimuth 30). Each tone is measured
// where it lands at the output rate (folded below the output's Nyquist
// frequency), per channel, with a 4-term Blackman-Harris window over the last
// second (the plug-in's within 2 Hz and 200 ppm of it: its output follows the
// microphone's clock by an estimate); the figure is the largest over channels and directions, in dB re the
// largest over channels and directions of the 1 kHz tone (the beam's level on its
// axis: a tone from a beam's null is not the reference). One line per
// beamformer, rate and path; the worst tone last. The export's recordings are
// the exact steady state of the sphere (every tone at full level); the plug-in's
// scene comes from the simulator, whose plane-wave model tapers the response
// above 38.4 kHz (0.8 of Nyquist), so its tones at 40 kHz and above reach the
// capsules weaker. In the plug-in's runs the 1 kHz tone plays 40 dB lower and
// is scaled up (the drift estimator's steps spread every tone by a floor near
// -85 dB re the tone), and the last second is measured only after the kernel
// refresh has recomposed every kernel once: the plug-in builds its output before
// the microphone has told its temperature, and while the kernels change block
// by block a strong tone's blocks no longer add up through one filter. A run
// that a busy machine disturbed (late host blocks, or a floor above -125 dB re
// the beam's 1 kHz level where no tone lands) is run again, up to five times;
// when every run of a direction had late blocks, one whose floor stayed clean
// is used and the row says so.
//
// Files go to the current folder (TERVIK_ALIAS_DIR overrides) and are removed;
// TERVIK_ALIAS_ONLY, a list of beamformer names, limits the plug-in's runs to
// them.
#include "export/exporter.h"

#include "arraymodel/arraymodel.h"
#include "core/parallel.h"
#include "fft/fft.h"
#include "formats/metadata.h"
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
namespace model = tervik::model;
constexpr double kPi = std::numbers::pi;
constexpr float kMicRate = 96000.0f;
constexpr double kTemperature = 20.0;
constexpr double kLevelDb = -35.0;
constexpr double kReference = 1000.0;
// No common period with each other or with 1 kHz: the simulator rounds to 24
// bits, and the rounding error of tones with a common period lands on the
// period's harmonics, where folded tones may land too.
const double kTones[] = {24517.3, 27019.1, 30027.7, 33009.9, 36531.3, 40013.1, 43517.9, 47519.3};
// Where no tone lands at 96, 48 or 44.1 kHz (at least 300 Hz from every one): a
// plug-in run whose floor there stands above kDisturbed re the 1 kHz tone met
// a gap in the microphone's stream and is run again.
const double kEmpty[] = {2222.2, 6060.6, 9595.9, 12838.3};
constexpr double kDisturbed = -125.0;

struct Direction
{
    const char* name;
    double az, el;
};
const Direction kDirections[] = {{"front", 0, 0}, {"side", 90, 0}, {"back", 180, 0}, {"up", 30, 60}};

struct Beamformer
{
    const char* family;
    const char* name;
    const char* layout; // the test host's bus layout
    int refreshed;      // kernels the refresh recomposes one per block (0: none, the raw array)
};
const Beamformer kBeamformers[] = {
    {"virtual microphone", "Omnidirectional", "1", 84},
    {"virtual microphone", "Cardioid", "1", 84},
    {"stereo pair", "ORTF close-spaced stereo", "2", 2 * 84},
    {"binaural", "KU-100 dummy head", "2", 2 * 84},
    {"Ambisonics", "Ambisonics 1st order", "a1", 4 * 84},
    {"Ambisonics", "Ambisonics 3rd order", "a3", 16 * 84},
    {"surround", "Surround 5.1", "5.1", 6 * 84},
    {"surround", "Surround 22.2", "d24", 24 * 84},
    {"raw array", "Raw array input", "d84", 0},
};

std::string folder()
{
    const char* d = std::getenv("TERVIK_ALIAS_DIR");
    return d != nullptr && *d != 0 ? d : ".";
}

std::string tempPath(const std::string& what)
{
    return folder() + "/aliasmeter-" + std::to_string(getpid()) + "-" + what + ".wav";
}

// Where a tone of f Hz lands at the output rate: folded into 0 .. rate / 2.
double folded(double f, double rate)
{
    const double r = std::fmod(f, rate);
    return r > rate / 2 ? rate - r : r;
}

// The 84 capsule signals of the tones from one direction as the microphone
// records them (24-bit, metadata of a microphone at kTemperature), `seconds` long.
// Dithered (triangular, one step of 24 bits): the rounding error of periodic
// tones is periodic too, and would put spurs at -85 to -100 dB re the 1 kHz tone
// on the harmonics of the tones' common period (multiples of 1 and 3 kHz).
bool writeRecording(const std::string& path, const Direction& d, double seconds)
{
    sfile_info format{0, 3, model::kCapsules, kMicRate};
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &format);
    if (f == nullptr) return false;
    const model::Vec3 u = model::worldToArray(model::orientationRotation(model::Orientation::Vertical),
                                              model::directionFromAzEl(d.az, d.el));
    // The file holds scaled capsule units: full scale is kCapsuleScale.
    const double amplitude = model::kCapsuleScale * std::pow(10.0, kLevelDb / 20.0);
    std::vector<double> hz{kReference};
    hz.insert(hz.end(), std::begin(kTones), std::end(kTones));
    // Per tone and capsule the complex pressure of the steady state.
    std::vector<std::complex<double>> pressure(hz.size() * model::kCapsules);
    for (std::size_t k = 0; k < hz.size(); ++k)
        model::SphereField(hz[k], model::speedOfSound(kTemperature))
            .capsulePressures(u, pressure.data() + k * model::kCapsules);
    const tervik::MetadataWords words{2, tervik::toFixed88(float(kTemperature)), 0, 0,
                                      tervik::toFixed88(1.0f)};
    const int frames = int(seconds * kMicRate);
    std::vector<float> block(4096 * model::kCapsules);
    std::mt19937 random(1);
    const double step = model::kCapsuleScale / 8388608.0;
    std::uniform_real_distribution<double> dither(-0.5 * step, 0.5 * step);
    bool ok = true;
    for (int done = 0; done < frames && ok;)
    {
        const int n = std::min(4096, frames - done);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < model::kCapsules; ++c)
            {
                double x = 0;
                for (std::size_t k = 0; k < hz.size(); ++k)
                {
                    const double phase = 2 * kPi * std::fmod(hz[k] * (done + i) / kMicRate, 1.0);
                    x += amplitude * std::real(pressure[k * model::kCapsules + c] * std::polar(1.0, phase));
                }
                block[std::size_t(i) * model::kCapsules + c] = float(x + dither(random) + dither(random));
            }
        tervik::embedMetadata(block.data(), n, model::kCapsules, words, 24, tervik::kMetadataWriteScale);
        ok =
            swrite(block.data(), std::int64_t(n) * model::kCapsules, f) == std::int64_t(n) * model::kCapsules;
        done += n;
    }
    return sclose(f) == 0 && ok;
}

struct Audio
{
    int channels = 0;
    double rate = 0;
    std::vector<float> samples; // frames x channels, interleaved
    std::size_t frames() const { return channels > 0 ? samples.size() / std::size_t(channels) : 0; }
};

Audio readWave(const std::string& path)
{
    Audio a;
    sfile_info info{};
    sfile* f = sopen(path.c_str(), SFILE_READ, &info);
    if (f == nullptr) return a;
    a.channels = info.channels;
    a.rate = info.rate;
    std::vector<float> chunk(65536);
    for (std::int64_t got; (got = sread(chunk.data(), std::int64_t(chunk.size()), f)) > 0;)
        a.samples.insert(a.samples.end(), chunk.begin(), chunk.begin() + got);
    sclose(f);
    return a;
}

// Per channel, the amplitude spectrum of the last second (1 Hz bins), through a
// 4-term Blackman-Harris window: 2 |X| / sum of the window.
std::vector<std::vector<double>> spectra(const Audio& a)
{
    const std::size_t n = std::size_t(a.rate);
    std::vector<std::vector<double>> out;
    if (a.frames() < n || a.channels <= 0) return out;
    const std::size_t first = a.frames() - n, C = std::size_t(a.channels);
    std::vector<float> time(n * C);
    double wsum = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double x = 2 * kPi * double(i) / double(n);
        const double w =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        wsum += w;
        for (std::size_t c = 0; c < C; ++c)
            time[i * C + c] = float(w * a.samples[(first + i) * C + c]);
    }
    tervik::FFT fft(n, C);
    std::vector<std::complex<float>> bins((n / 2 + 1) * C);
    fft.fft(time.data(), bins.data(), tervik::ParallelPool::single);
    out.assign(C, std::vector<double>(n / 2 + 1));
    for (std::size_t k = 0; k <= n / 2; ++k)
        for (std::size_t c = 0; c < C; ++c)
            out[c][k] = 2 * std::abs(bins[k * C + c]) / wsum;
    return out;
}

// The largest amplitude of any channel within `spread` Hz of hz.
double level(const std::vector<std::vector<double>>& spectra, double hz, double spread)
{
    double best = 0;
    for (const auto& s : spectra)
    {
        const auto from = std::size_t(std::max(0.0, std::floor(hz - spread)));
        const auto to = std::min(s.size() - 1, std::size_t(std::ceil(hz + spread)));
        for (std::size_t k = from; k <= to; ++k)
            best = std::max(best, s[k]);
    }
    return best;
}

// Per tone (kTones order) the largest channel's amplitude where it lands, then
// the largest channel's amplitude of the 1 kHz reference. `drift`: how far off
// the output's rate may be from its nominal one (the plug-in's, which follows
// the microphone's clock by its estimate): each tone is sought that far around
// where it lands, and 2 Hz more.
std::vector<double> analyse(const Audio& a, double drift)
{
    std::vector<double> out;
    const auto s = spectra(a);
    if (s.empty()) return out;
    for (double t : kTones)
        out.push_back(level(s, folded(t, a.rate), drift > 0 ? 2 + t * drift : 0.5));
    out.push_back(level(s, kReference, drift > 0 ? 2 + kReference * drift : 0.5));
    return out;
}

void printHeader()
{
    std::printf("%-8s %-26s %-7s", "path", "beamformer", "rate");
    for (double t : kTones)
        std::printf(" %7.1fk", t / 1000);
    std::printf("  %8s  %s\n", "worst", "1 kHz dBFS");
}

// The amplitudes of analyse(), largest over the directions, as dB re the reference.
void printRow(const char* path, const char* name, double rate, const std::vector<double>& worst)
{
    std::printf("%-8s %-26s %-7.0f", path, name, rate);
    if (worst.empty())
    {
        std::printf(" no result\n");
        return;
    }
    const double ref = std::max(worst.back(), 1e-30);
    double w = -1e9;
    for (std::size_t i = 0; i + 1 < worst.size(); ++i)
    {
        const double dB = 20 * std::log10(std::max(worst[i], 1e-30) / ref);
        std::printf(" %8.1f", dB);
        w = std::max(w, dB);
    }
    std::printf("  %8.1f  %.1f\n", w, 20 * std::log10(ref));
    std::fflush(stdout);
}

void merge(std::vector<double>& worst, const std::vector<double>& one)
{
    if (worst.empty()) worst.assign(one.size(), 0.0);
    for (std::size_t i = 0; i < one.size(); ++i)
        worst[i] = std::max(worst[i], one[i]);
}

std::vector<double> parseRates(int argc, char** argv, int at)
{
    std::vector<double> rates{96000, 48000, 44100};
    if (at < argc)
    {
        rates.clear();
        for (const char* p = argv[at]; *p;)
        {
            char* end = nullptr;
            rates.push_back(std::strtod(p, &end));
            p = *end == ',' ? end + 1 : end;
        }
    }
    return rates;
}

int runExports(const std::vector<double>& rates)
{
    const double seconds = 2.0;
    std::vector<std::string> recordings;
    for (const Direction& d : kDirections)
    {
        recordings.push_back(tempPath(std::string("rec-") + d.name));
        if (!writeRecording(recordings.back(), d, seconds))
        {
            std::fprintf(stderr, "cannot write %s\n", recordings.back().c_str());
            return 1;
        }
    }
    printHeader();
    int status = 0;
    for (const Beamformer& b : kBeamformers)
        for (double rate : rates)
        {
            std::vector<double> worst;
            for (const std::string& path : recordings)
            {
                tervik::MetaDiskAudio rec(sfile_info{0, 3, model::kCapsules, kMicRate});
                rec.name = path;
                rec.seek(0, 2);
                rec.init();
                std::mutex mutex;
                tervik::InputState description;
                description.makeOutput(0)->setBeamformer(b.name);
                ExportJob job;
                job.recording = &rec;
                job.recordingMutex = &mutex;
                job.seconds = seconds;
                job.target = tempPath("out");
                ExportProgress progress;
                const auto results = exportRecordings(description, {job}, float(rate), progress);
                if (results[0].outcome != ExportResult::Outcome::written)
                {
                    std::fprintf(stderr, "export of %s at %.0f failed: %s\n", b.name, rate,
                                 results[0].text.c_str());
                    status = 1;
                    continue;
                }
                merge(worst, analyse(readWave(job.target), 0));
                unlink(job.target.c_str());
            }
            printRow("export", b.name, rate, worst);
        }
    for (const std::string& path : recordings)
        unlink(path.c_str());
    return status;
}

int runPlugin(const char* host, const char* bundle, const std::vector<double>& rates)
{
    printHeader();
    int status = 0;
    constexpr double kReferenceDown = 40.0; // dB the 1 kHz tone plays below the others
    const char* only = std::getenv("TERVIK_ALIAS_ONLY");
    for (const Beamformer& b : kBeamformers)
        for (double rate : rates)
        {
            if (only != nullptr && *only != 0 && std::strstr(only, b.name) == nullptr) continue;
            const double seconds = 3.0 + b.refreshed * 512.0 / rate;
            std::vector<double> worst;
            int lateDirections = 0;
            long worstLateBlocks = 0;
            double worstLateSeconds = 0;
            for (const Direction& d : kDirections)
            {
                char place[64];
                char quiet[64];
                std::snprintf(place, sizeof place, "@az%g,el%g,%gdBFS", d.az, d.el, kLevelDb);
                std::snprintf(quiet, sizeof quiet, "@az%g,el%g,%gdBFS", d.az, d.el,
                              kLevelDb - kReferenceDown);
                std::string scene = "mic=00A1B2;temp=20;tone=off;src=sine:1000" + std::string(quiet);
                for (double t : kTones)
                {
                    char tone[32];
                    std::snprintf(tone, sizeof tone, ";src=sine:%.1f", t);
                    scene += tone + std::string(place);
                }
                const std::string wav = tempPath("plugin");
                const int blocks = int(seconds * rate / 512);
                const std::string state = std::string("{\"LF\":80,\"beamformer\":\"") + b.name +
                                          "\",\"level\":1,\"orientation\":\"vertical\",\"presence_f\":4000,"
                                          "\"serialNumber\":\"\"}";
                const std::string command = "TERVIK_SIMULATOR='" + scene + "' " + host + " " + bundle +
                                            " state-text '" + state + "' layout " + b.layout + " " +
                                            b.layout + " run " + std::to_string(int(rate)) + " 512 " +
                                            std::to_string(blocks) + " real wav=" + wav + " 2>&1";
                // A run disturbed by a busy machine is run again (up to five times):
                // the floor at frequencies where nothing lands (a gap in the
                // microphone's stream: its edges splatter the strong ultrasonic
                // tones across the band) stands above kDisturbed re the beam's 1 kHz
                // level (the largest so far over the directions: from a null the
                // direction's own 1 kHz is no reference), or the host's blocks came
                // late. A run whose only fault is late blocks is kept as a fallback,
                // and its row says so.
                std::vector<double> one, lateOne;
                long lateBlocks = 0;
                double lateSeconds = 0;
                for (int attempt = 0; attempt < 5 && one.empty(); ++attempt)
                {
                    std::FILE* p = popen(command.c_str(), "r");
                    if (p == nullptr) break;
                    char line[512];
                    long late = -1;
                    double worstLate = 0;
                    while (std::fgets(line, sizeof line, p) != nullptr)
                    {
                        if (std::strncmp(line, "late-blocks: ", 13) == 0)
                            late = std::strtol(line + 13, nullptr, 10);
                        if (std::strncmp(line, "worst-late-seconds: ", 20) == 0)
                            worstLate = std::strtod(line + 20, nullptr);
                    }
                    if (pclose(p) != 0 || late < 0)
                    {
                        std::fprintf(stderr, "%s at %.0f, %s: the host failed\n", b.name, rate, d.name);
                        continue;
                    }
                    const Audio audio = readWave(wav);
                    std::vector<double> run = analyse(audio, 2e-4);
                    if (run.empty()) continue;
                    run.back() *= std::pow(10.0, kReferenceDown / 20.0);
                    const auto s = spectra(audio);
                    double floor = 0;
                    for (double hz : kEmpty)
                        floor = std::max(floor, level(s, hz, 2));
                    const double ref = std::max(run.back(), worst.empty() ? 0.0 : worst.back());
                    const double floorDb = 20 * std::log10(std::max(floor, 1e-30) / std::max(ref, 1e-30));
                    if (floorDb > kDisturbed)
                    {
                        std::fprintf(stderr, "%s at %.0f, %s: floor %.1f dB, late blocks %ld\n", b.name, rate,
                                     d.name, floorDb, late);
                        continue;
                    }
                    if (late == 0)
                        one = run;
                    else
                    {
                        std::fprintf(stderr, "%s at %.0f, %s: late blocks %ld (worst %.1f ms), floor %.1f dB\n",
                                     b.name, rate, d.name, late, worstLate * 1e3, floorDb);
                        if (lateOne.empty() || late < lateBlocks)
                        {
                            lateOne = run;
                            lateBlocks = late;
                            lateSeconds = worstLate;
                        }
                    }
                }
                if (one.empty() && !lateOne.empty())
                {
                    one = lateOne;
                    ++lateDirections;
                    worstLateBlocks = std::max(worstLateBlocks, lateBlocks);
                    worstLateSeconds = std::max(worstLateSeconds, lateSeconds);
                }
                if (one.empty())
                {
                    std::fprintf(stderr, "no undisturbed run for %s at %.0f, %s\n", b.name, rate, d.name);
                    status = 1;
                    continue;
                }
                merge(worst, one);
                unlink(wav.c_str());
            }
            printRow("plugin", b.name, rate, worst);
            if (lateDirections > 0)
                std::printf("         (%d of 4 directions from a run with late host blocks and a clean floor: at "
                            "most %ld blocks, %.1f ms late)\n",
                            lateDirections, worstLateBlocks, worstLateSeconds * 1e3);
        }
    return status;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "export") return runExports(parseRates(argc, argv, 2));
    if (mode == "plugin" && argc >= 4) return runPlugin(argv[2], argv[3], parseRates(argc, argv, 4));
    std::fprintf(stderr, "usage: %s export [RATE,...] | plugin HOST BUNDLE [RATE,...]\n", argv[0]);
    return 2;
}
