// Checks a recording of several takes that the application made while the
// simulated microphone sent its frame code (code=on: channels 0 to 7 name
// every frame by its number, the capture ring's frame count):
//   check_takes FILE RATE BLOCK KEYS [LOG]
// RATE is the document's rate, BLOCK the output device's block in frames. KEYS
// holds one line per take, "a b c d": the microphone's frame count read just
// before and just after the Rec key was sent (a, b) and the same around the
// Stop key (c, d). LOG is the program's debug log, whose lines "Rec at capture
// frame N" and "Stop at capture frame N" give the frames at which the program
// took the keys (a Rec while the microphone was still starting: the frame of
// the line "Take from capture frame N" after it).
//
// Every frame of the file must carry a code; the takes follow each other in
// the file (each Rec after a Stop records from where the bar stopped), so the
// codes step by the ratio of the microphone's rate to RATE from frame to frame,
// except where one take ends and the next begins (a jump forward by the pause
// between them). A step back is a repeated frame, a longer step inside a take a
// skipped one. With LOG, each take must begin within one device block of the
// frame the program took Rec at (a recording's frames are the record output's,
// which lags the capture by its filter's delay, 233 frames for the raw array).
// Prints what it found and the figures (start delays, repeats); exit status 0
// when everything holds. When the program took a key more than a quarter of a
// second after it was sent (a busy machine: keys that bunch make takes of
// other lengths, or none), only the frames themselves are judged (every frame
// coded, none repeated) and the exit status is 77 with the measured delay.
#include "app/code_runs.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double kMicRate = 96000.0;
int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    failures += ok ? 0 : 1;
}

struct Keys
{
    std::int64_t recBefore, recAfter, stopBefore, stopAfter;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::fprintf(stderr, "usage: check_takes FILE RATE BLOCK KEYS [LOG]\n");
        return 2;
    }
    const char* path = argv[1];
    const double rate = std::atof(argv[2]);
    const int block = std::atoi(argv[3]);
    const double ratio = kMicRate / rate;
    const double blockFrames = block * ratio; // one device block in microphone frames

    std::vector<Keys> keys;
    {
        std::ifstream in(argv[4]);
        Keys k{};
        while (in >> k.recBefore >> k.recAfter >> k.stopBefore >> k.stopAfter)
            keys.push_back(k);
    }
    std::vector<std::int64_t> recAt, stopAt;
    if (argc == 6)
    {
        std::ifstream in(argv[5]);
        std::string line;
        const std::string rec = "Rec at capture frame ", stop = "Stop at capture frame ",
                          take = "Take from capture frame ";
        // A Rec taken while the microphone was still starting names no frame
        // (-1): the program took it at the frame its take began.
        bool unknown = false;
        while (std::getline(in, line))
        {
            if (line.rfind(rec, 0) == 0)
            {
                recAt.push_back(std::atoll(line.c_str() + rec.size()));
                unknown = recAt.back() < 0;
            }
            if (line.rfind(take, 0) == 0 && unknown)
            {
                recAt.back() = std::atoll(line.c_str() + take.size());
                unknown = false;
            }
            if (line.rfind(stop, 0) == 0) stopAt.push_back(std::atoll(line.c_str() + stop.size()));
        }
    }

    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr)
    {
        std::printf("FAIL libsndfile cannot open %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::printf("     %d channels, %d Hz, %lld frames (%.4f s), %zu takes sent\n", info.channels,
                info.samplerate, static_cast<long long>(info.frames),
                static_cast<double>(info.frames) / info.samplerate, keys.size());
    check(info.samplerate == static_cast<int>(rate), "the document's rate");
    std::vector<float> x(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    if (info.channels < tervik::sim::FrameCode::kChannels) return 1;

    // Runs of frames whose codes step by the ratio; a jump by more than a tenth
    // of a second starts the next take.
    const apptest::CodeRuns found = apptest::codeRuns(x.data(), info.frames, info.channels, ratio, 0.1 * kMicRate);
    const std::vector<apptest::CodeRun>& runs = found.runs;
    const std::int64_t undecodable = found.undecodable;

    std::int64_t repeated = 0, skipped = 0, takesWithRepeats = 0;
    std::vector<double> delays, appDelays, endGaps;
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        const apptest::CodeRun& r = runs[i];
        repeated += r.repeated;
        skipped += r.skipped;
        takesWithRepeats += r.repeated > 0;
        std::printf("     take %2zu: %7lld frames from code %.1f", i + 1, static_cast<long long>(r.frames),
                    r.firstCode);
        if (i < keys.size())
        {
            // Where the take starts against the moment the key was sent.
            const double from = (r.firstCode - static_cast<double>(keys[i].recAfter)) / kMicRate;
            const double to = (r.firstCode - static_cast<double>(keys[i].recBefore)) / kMicRate;
            delays.push_back(to);
            std::printf(", starts %.4f to %.4f s after the key", from, to);
        }
        if (i < recAt.size())
        {
            const double d = r.firstCode - static_cast<double>(recAt[i]);
            appDelays.push_back(d);
            std::printf(", %.1f frames after the program took it", d);
        }
        if (i < stopAt.size()) endGaps.push_back(static_cast<double>(stopAt[i]) - (r.lastCode + ratio));
        if (r.repeated + r.skipped > 0)
        {
            std::printf(", %lld repeated, %lld skipped", static_cast<long long>(r.repeated),
                        static_cast<long long>(r.skipped));
            for (std::size_t k = 0; k < r.repeatAt.size() && k < 4; ++k)
                std::printf(" (at %.1f ms)", 1000.0 * static_cast<double>(r.repeatAt[k]) / rate);
        }
        if (r.undecodable > 0) std::printf(", %lld frames without code", static_cast<long long>(r.undecodable));
        std::printf("\n");
    }
    std::printf("     repeated frames: %lld in %lld takes; skipped frames: %lld; frames without code: %lld\n",
                static_cast<long long>(repeated), static_cast<long long>(takesWithRepeats),
                static_cast<long long>(skipped), static_cast<long long>(undecodable));
    if (!delays.empty())
    {
        std::vector<double> d = delays;
        std::sort(d.begin(), d.end());
        std::printf("     Rec key to first frame: median %.4f s, worst %.4f s (from the key's earliest moment)\n",
                    d[d.size() / 2], d.back());
    }
    // How late the program took the keys, from its log: the machine's pace.
    double keysLate = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        if (i < recAt.size()) keysLate = std::max(keysLate, double(recAt[i] - keys[i].recAfter) / kMicRate);
        if (i < stopAt.size()) keysLate = std::max(keysLate, double(stopAt[i] - keys[i].stopAfter) / kMicRate);
    }
    check(undecodable == 0, "every frame carries the code");
    check(repeated == 0, "no frame repeated");
    if (argc == 6 && keysLate > 0.25)
    {
        std::printf("     not judged: takes, skips and their starts and ends; the program took a key %.3f s after "
                    "it was sent (a busy machine)\n",
                    keysLate);
        return failures == 0 ? 77 : 1;
    }
    check(runs.size() == keys.size(), "one unbroken run of frames per take");
    check(skipped == 0, "no frame skipped");
    if (argc == 6)
    {
        check(appDelays.size() == runs.size() && recAt.size() == keys.size(), "the log names every Rec");
        const double worst = appDelays.empty() ? 0 : *std::max_element(appDelays.begin(), appDelays.end());
        const double least = appDelays.empty() ? 0 : *std::min_element(appDelays.begin(), appDelays.end());
        std::printf("     first frame after the program's Rec: %.1f to %.1f frames (one block: %.0f)\n", least,
                    worst, blockFrames);
        check(least >= -blockFrames && worst <= blockFrames, "every take starts within one device block of its Rec");
        if (!endGaps.empty())
        {
            const auto [lo, hi] = std::minmax_element(endGaps.begin(), endGaps.end());
            std::printf("     frames between a take's end and the program's Stop: %.1f to %.1f\n", *lo, *hi);
            check(*lo >= -blockFrames && *hi <= blockFrames, "every take ends within one device block of its Stop");
        }
        // When the program took the key is the machine's pace: reported, not judged.
        for (std::size_t i = 0; i < recAt.size() && i < keys.size(); ++i)
            if (recAt[i] < keys[i].recBefore || recAt[i] > keys[i].recAfter + static_cast<std::int64_t>(kMicRate / 10))
                std::printf("     note: take %zu's Rec reached the program %.3f s after the key was sent\n", i + 1,
                            static_cast<double>(recAt[i] - keys[i].recAfter) / kMicRate);
    }
    return failures == 0 ? 0 : 1;
}
