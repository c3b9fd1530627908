/*
 * Produces the figures and texts that the Settings window shows. freeBytes asks statvfs for the
 * space left to unprivileged users. recordingSeconds turns that space into seconds of recording at
 * 252 bytes per frame. freeSpaceText combines both into one label. The last two functions format
 * the selector's sample rates and buffer sizes.
 */
#include "settings/settingstexts.h"

#include <sys/statvfs.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

std::uint64_t freeBytes(const std::string& folder)
{
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0) return 0;
    // f_bavail counts fragments that unprivileged users may use, and f_frsize is their size. Both
    // are widened before multiplying so the product cannot wrap.
    return static_cast<std::uint64_t>(fs.f_frsize) * static_cast<std::uint64_t>(fs.f_bavail);
}

std::uint64_t recordingSeconds(std::uint64_t bytes, double rate)
{
    // A recording is 84 channels of 3-byte samples.
    constexpr double bytesPerFrame = 84 * 3;
    // The negated comparison also rejects NaN, which fails every comparison.
    if (!(rate > 0) || !std::isfinite(rate)) return 0;
    const double seconds = static_cast<double>(bytes) / (rate * bytesPerFrame);
    // Values at or above about 1.8e19 would not fit the cast into uint64, so they saturate to the
    // maximum instead.
    if (!(seconds < 1.8e19)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
}

std::string freeSpaceText(std::uint64_t bytes, double rate)
{
    double value = static_cast<double>(bytes);
    char unit = ' ';
    if (bytes >= 1000)
    {
        static constexpr char units[] = "kMGT";
        value /= 1000;
        int divisions = 1;
        unit = units[0];
        while (value >= 1000 && divisions < 4)
        {
            value /= 1000;
            unit = units[divisions++];
        }
    }
    // Example: 2.5e9 bytes at 48000 Hz gives 2.5e9 / 12,096,000 ≈ 206 s, shown as "2.50 GB
    // (0:03:26)".
    const std::uint64_t seconds = recordingSeconds(bytes, rate);
    char text[80];
    std::snprintf(text, sizeof text, "%.02f %cB (%" PRIu64 ":%02u:%02u)", value, unit, seconds / 3600,
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

juce::String sampleRateText(double rate)
{
    return juce::String(juce::roundToInt(rate)) + " Hz";
}

juce::String bufferSizeText(int samples, double rate)
{
    if (!(rate > 0)) rate = 48000.0;
    return juce::String(samples) + " samples (" + juce::String(samples * 1000.0 / rate, 1) + " ms)";
}
