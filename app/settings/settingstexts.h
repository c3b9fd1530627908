// Texts of the Settings window: the free space of the temporary folder with the
// recording time it holds, and the device selector's sample rates and buffer
// sizes.
//
// Threads: any thread. Everything allocates.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

// Bytes available to the user on the file system that holds `folder`
// (statvfs: f_frsize * f_bavail); 0 when it cannot be queried.
std::uint64_t freeBytes(const std::string& folder);

// Seconds of recording (84 channels of 3-byte samples at `rate`) that `bytes`
// hold, truncated; 0 without a rate.
std::uint64_t recordingSeconds(std::uint64_t bytes, double rate);

// "%.02f %cB (%d:%02d:%02d)": the bytes in units of 1000 (a blank, k, M, G, T;
// T the largest) and the recording time at `rate` as hours:minutes:seconds.
// 999 bytes give "999.00  B (0:00:00)", 1.5e6 "1.50 MB", 5e15 "5000.00 TB".
std::string freeSpaceText(std::uint64_t bytes, double rate);

// "48000 Hz": the rate rounded to an integer.
juce::String sampleRateText(double rate);

// "512 samples (10.7 ms)": the size and its duration at `rate` with one
// decimal (at 48000 Hz when the rate is unknown).
juce::String bufferSizeText(int samples, double rate);
