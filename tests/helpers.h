// Small helpers that several test programs share.
#pragma once

#include "formats/configfile.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace helpers
{
// The error code an action throws, or none.
template <typename Fn> std::error_code thrown(Fn&& action)
{
    try
    {
        action();
    }
    catch (const std::error_code& code)
    {
        return code;
    }
    return {};
}

// The index of the named beamformer in the configuration; a test failure (and
// 0) when there is none.
inline int beamformerIndex(const std::string& name,
                           const tervik::ConfigFile& config = *tervik::getConfigFile())
{
    for (int i = 0; i < int(config.getNbeamformers()); ++i)
        if (config.getBeamformerName(i) == name) return i;
    ADD_FAILURE() << "no beamformer " << name;
    return 0;
}

// A magnitude in decibels.
inline double dB(double magnitude)
{
    return 20 * std::log10(magnitude);
}

// The 4-term Blackman-Harris window at phase x = 2 pi i / n of an n-point span
// (sidelobes -92 dB): tests that measure a weak tone beside a loud one.
inline double blackmanHarris(double x)
{
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

// The first four bytes of a text: a command word of the USB protocol.
inline std::vector<std::uint8_t> word(const char* text)
{
    return std::vector<std::uint8_t>(text, text + 4);
}
} // namespace helpers
