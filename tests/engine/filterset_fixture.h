// Small product configurations with filter sets made in the test, served by a
// loader that records what it was asked for.
#pragma once

#include "formats/configfile.h"
#include "formats/decodeJSON.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fixture
{
inline std::string le(std::uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// A float32 WAVE of frames x channels interleaved samples at `rate` (the rate
// field). dataBytes < 0: the samples' size; otherwise the data chunk declares
// that many bytes (and only the samples given follow).
inline std::string floatWave(int frames, int channels, std::uint32_t rate, const std::vector<float>& samples,
                             std::int64_t dataBytes = -1)
{
    std::string fmt = le(3, 2) + le(std::uint64_t(channels), 2) + le(rate, 4) +
                      le(std::uint64_t(rate) * 4u * std::uint64_t(channels), 4) +
                      le(4u * std::uint64_t(channels), 2) + le(32, 2);
    std::string data(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(data.data(), samples.data(), data.size());
    const std::uint64_t declared =
        dataBytes < 0 ? std::uint64_t(frames) * std::uint64_t(channels) * 4u : std::uint64_t(dataBytes);
    std::string body = "WAVEfmt " + le(fmt.size(), 4) + fmt + "data" + le(declared, 4) + data;
    return "RIFF" + le(body.size(), 4) + body;
}

// Configuration text and files; config() builds a ConfigFile whose loader
// serves `files` and appends every name asked for to `loads`.
struct FakeConfig
{
    std::string json;
    std::map<std::string, std::string> files;
    std::shared_ptr<std::vector<std::string>> loads = std::make_shared<std::vector<std::string>>();

    tervik::ConfigFile config() const
    {
        auto served = files;
        auto log = loads;
        tervik::ConfigFile c;
        c.loader = [served, log](std::string name)
        {
            log->push_back(name);
            const auto found = served.find(name);
            return found == served.end() ? std::string() : found->second;
        };
        c.root = JSON::decode(json);
        return c;
    }
};
} // namespace fixture
