#include "formats/configfile.h"

#include "core/errorcodes.h"
#include "formats/beams2.h"
#include "formats/wavblob.h"

#include <climits>
#include <numbers>
#include <utility>

namespace tervik
{
std::string config_load(std::string name)
{
    const auto found = m.find(name);
    return found == m.end() ? std::string() : found->second();
}

namespace
{
using Ref = JSON::BasicValueRef<char>;

// Element of an array by a signed index; null for a negative one.
Ref element(const Ref& array, int index)
{
    return index < 0 ? Ref() : array.lookup(unsigned(index));
}

// Speed of sound at 25 degrees Celsius in single precision (m/s): the filter
// sets' rate field is their sample rate at this speed.
constexpr double referenceSpeed = 346.12921142578125;
} // namespace

Ref ConfigFile::beamformer(int bf) const
{
    return element(root.lookup("beamformers"), bf);
}

Ref ConfigFile::orientation(int bf, int orient) const
{
    return element(beamformer(bf).lookup("orientations"), orient);
}

std::size_t ConfigFile::getNbeamformers() const
{
    return root.lookup("beamformers").size();
}

int ConfigFile::getNorientations(int bf) const
{
    return int(beamformer(bf).lookup("orientations").size());
}

std::string ConfigFile::getBeamformerName(int bf) const
{
    return beamformer(bf).lookup("name");
}

std::string ConfigFile::getOrientationName(int bf, int orient) const
{
    return orientation(bf, orient).lookup("name");
}

Ref ConfigFile::getBeams(int bf, int orient) const
{
    return orientation(bf, orient).lookup("beams");
}

void ConfigFile::getBeamDims(int bf, int orient, int* nSamples, int* nchin, int* nBeams, float* k) const
{
    const Ref beams = getBeams(bf, orient);
    if (nchin != nullptr)
    {
        // Truncated toward zero; a count no int holds (or NaN) is an error,
        // not an undefined conversion.
        const double channels = double(root.lookup("nchin"));
        if (!(channels > double(INT_MIN) - 1.0 && channels < double(INT_MAX) + 1.0))
            error(Error::ConfigFileError);
        *nchin = int(channels);
    }
    if (nBeams != nullptr) *nBeams = int(beams.size());
    if (nSamples == nullptr && k == nullptr) return;

    if (beams.size() == 0)
    {
        if (nSamples != nullptr) *nSamples = 0;
        if (k != nullptr) *k = 0.0f;
        return;
    }
    // All beams of an orientation share the first one's frame count and rate.
    const std::string text = loader(beams.lookup(0u).lookup("filename"));
    const WavBlob wav(text);
    if (wav.status != WavBlob::ok) error(Error::ConfigFileError);
    const std::uint64_t available = wav.offset < text.size() ? text.size() - wav.offset : 0;
    if (available < std::uint64_t(wav.nFrames) * std::uint64_t(bytesPerSample(wav.sampleType)))
        error(Error::ConfigFileError);
    if (nSamples != nullptr) *nSamples = wav.nFrames;
    if (k != nullptr) *k = float(double(wav.sampleRate) * (2.0 * std::numbers::pi) / referenceSpeed);
}

ConfigFiles::ConfigFiles(ConfigLoader loader) : loader(std::move(loader)) {}

ConfigFile* ConfigFiles::get(int product)
{
    if (const auto found = files.find(product); found != files.end()) return &found->second;

    const std::string text = loader("config-" + std::to_string(product) + ".json");
    if (text.empty()) error(Error::ConfigFileError);
    ConfigFile config{loader, JSON::decode(text)};

    // Every element of "beamformers" must be an object (null counts as an empty
    // one) whose name reads as text; anything else fails here, not in a getter.
    const Ref beamformers = config.root.lookup("beamformers");
    const std::size_t count = beamformers.size();
    for (std::size_t i = 0; i < count; ++i)
        (void)std::string(beamformers.lookup(unsigned(i)).lookup("name"));

    return &files.emplace(product, std::move(config)).first->second;
}

ConfigCache::ConfigCache(ConfigLoader loader) : loader(std::move(loader)) {}

ConfigFile* ConfigCache::get()
{
    if (ConfigFile* loaded = configFile_.load(std::memory_order_acquire)) return loaded;
    const std::lock_guard<std::mutex> lock(loading);
    if (ConfigFile* loaded = configFile_.load(std::memory_order_relaxed)) return loaded;
    // Start from an empty set each time, so that nothing of a failed load remains.
    configFiles = std::make_unique<ConfigFiles>(loader);
    ConfigFile* loaded = configFiles->get(2);
    configFile_.store(loaded, std::memory_order_release);
    return loaded;
}

ConfigFile* getConfigFile()
{
    static ConfigCache cache;
    return cache.get();
}
} // namespace tervik
