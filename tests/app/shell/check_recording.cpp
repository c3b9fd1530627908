// Checks a recording the application saved while the simulated microphone heard
// a 1 kHz sine from the front at -20 dBFS at -5 degrees C:
//   check_recording FILE RATE SECONDS TOLERANCE (negative: the length is not judged)
// The file must be 84 channels of 24-bit integers at RATE, SECONDS long within
// TOLERANCE seconds, hold the tone at its level on the capsules, and carry the
// metadata words (product 2, -5 degrees C) that the application decodes.
// Prints what it found; exit status 0 when everything holds.
#include "recording/diskaudio.h"

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace
{
int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    failures += ok ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: check_recording FILE RATE SECONDS TOLERANCE\n");
        return 2;
    }
    const char* path = argv[1];
    const int rate = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]), tolerance = std::atof(argv[4]);

    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr)
    {
        std::printf("FAIL libsndfile cannot open %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::printf("     %d channels, %d Hz, %lld frames (%.4f s), format 0x%x\n", info.channels,
                info.samplerate, static_cast<long long>(info.frames),
                static_cast<double>(info.frames) / info.samplerate, info.format);
    check(info.channels == 84, "84 channels");
    check((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24, "24-bit integers");
    check(info.samplerate == rate, "the document's rate");
    const double length = static_cast<double>(info.frames) / info.samplerate;
    if (tolerance < 0)
        std::printf("skip the length %.4f s is not judged (about %.4f s)\n", length, seconds);
    else
    {
        std::printf("     length %.6f s, expected %.6f s +- %.6f s\n", length, seconds, tolerance);
        check(std::abs(length - seconds) <= tolerance, "the length");
    }

    std::vector<std::int32_t> x(static_cast<std::size_t>(info.frames) * 84);
    sf_readf_int(f, x.data(), info.frames);
    sf_close(f);
    if (info.channels != 84 || info.frames < info.samplerate) return 1;

    // The tone on the capsules over the middle second (Hann window).
    const std::int64_t a = info.frames / 2 - info.samplerate / 2, b = a + info.samplerate;
    double lowest = 1e9, highest = -1e9;
    for (int c = 0; c < 84; c += 7)
    {
        std::complex<double> sum = 0;
        double weight = 0;
        for (std::int64_t i = a; i < b; ++i)
        {
            const double w =
                0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i - a) / (b - a));
            const double v = static_cast<double>(x[static_cast<std::size_t>(i * 84 + c)]) / 2147483648.0;
            sum += w * v *
                   std::polar(1.0, -2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / info.samplerate);
            weight += w;
        }
        const double level = 20 * std::log10(2 * std::abs(sum) / weight);
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
    }
    std::printf("     1 kHz on the capsules: %.2f to %.2f dBFS\n", lowest, highest);
    check(lowest > -23 && highest < -17, "the tone at -20 dBFS (+-3 dB)");

    // The words in the lowest bit of channels 0..79 of every frame.
    std::int64_t wrong = 0;
    for (std::int64_t i = 0; i < info.frames; ++i)
    {
        std::uint16_t w[5] = {};
        for (int c = 0; c < 80; ++c)
            w[c / 16] |=
                static_cast<std::uint16_t>(((x[static_cast<std::size_t>(i * 84 + c)] >> 8) & 1) << (c % 16));
        wrong += w[0] != 2 || w[1] != 0xFB00;
    }
    std::printf("     frames with other words than product 2 and 0xFB00: %lld\n",
                static_cast<long long>(wrong));
    check(wrong == 0, "the metadata words in every frame");

    sfile_info none{};
    tervik::MetaDiskAudio r(none);
    try
    {
        r.name = path;
        r.seek(0, 2);
        r.init();
        std::printf("     decoded: product %d, %.2f degrees C\n", r.product.load(), r.temperature.load());
        check(r.product.load() == 2 && r.temperature.load() == -5.0f, "the application decodes the words");
    }
    catch (const std::string& e)
    {
        std::printf("FAIL the application does not open it: %s\n", e.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
