// The product configuration ("config-2.json") and the embedded files it is
// served from.
#pragma once

#include "formats/decodeJSON.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tervik
{
// The bytes of the embedded file of that exact name (case-sensitive, byte-wise),
// or the empty string when no file has that name. Every call builds a new string:
// one allocation of the file's size and one copy. Any thread, any time after
// static initialisation; no lock. Not for audio threads (allocates).
std::string config_load(std::string name);

using ConfigLoader = std::function<std::string(std::string)>;

// The parsed configuration of one product. Beamformers and orientations are
// addressed by their position in the configuration's arrays.
//
// The getters never change the tree, whatever the index: a missing member or an
// index out of range counts as null, and nothing is inserted, so any number of
// threads may call them at once on the shared configuration. Names of what is
// missing read "null"; counts of what is missing throw JSON error 3, as does a
// node of the wrong kind on the way. They allocate (texts, look-ups): never on
// an audio thread.
struct ConfigFile
{
    ConfigLoader loader;            // embedded file by name, empty when unknown
    JSON::BasicValueRef<char> root; // the top-level object

    std::size_t getNbeamformers() const;
    int getNorientations(int bf) const;
    std::string getBeamformerName(int bf) const;
    std::string getOrientationName(int bf, int orient) const;
    // The orientation's "beams" array itself (shared, not a copy); null when missing.
    JSON::BasicValueRef<char> getBeams(int bf, int orient) const;

    // Filter dimensions of one beamformer and orientation; a null pointer means not
    // wanted. nchin: capsules per beam (top-level "nchin", 0 when missing); nBeams:
    // the number of beams; nSamples: frames of the first beam's filter set; k: that
    // set's rate field x 2 pi / 346.12921142578125 (rad/m; the rate field is the
    // filters' sample rate at that speed of sound). nchin is delivered before the
    // others can fail. nSamples and k load and read the first beam's filter set
    // (header only); an orientation without beams gives 0 for both and loads
    // nothing. Throws JSON error 3 for missing beams, Error::ConfigFileError for a
    // filter set that is not embedded, not readable or shorter than one channel,
    // and for an "nchin" that no int holds.
    void getBeamDims(int bf, int orient, int* nSamples, int* nchin, int* nBeams, float* k) const;

private:
    JSON::BasicValueRef<char> beamformer(int bf) const;
    JSON::BasicValueRef<char> orientation(int bf, int orient) const;
};

// Configurations by product number (2 is the only one), loaded on first request.
// Not locked: one thread at a time (the plug-in keeps a temporary one of its own,
// on the message thread). A load copies and parses the text (allocates); a
// later request is one map look-up.
class ConfigFiles
{
public:
    explicit ConfigFiles(ConfigLoader loader = config_load);

    // The product's configuration, loaded from "config-<product>.json" on the
    // first request and kept; later calls return the same object, owned here.
    // Throws Error::ConfigFileError when the text is missing,
    // JSON::ErrorWithLineNumber when it is not JSON, and JSON error 3 when
    // "beamformers" is missing, not an array or holds an element that is not an
    // object. Nothing is stored when it throws.
    ConfigFile* get(int product);

private:
    ConfigLoader loader;
    std::map<int, ConfigFile> files;
};

// Holds one process-wide configuration: empty until a load succeeds, then
// loaded for good. A failed load throws and leaves it empty, so the next call
// loads again from the start. Any thread: the load is serialised by a mutex
// (callers that arrive meanwhile wait for it); once loaded, get() is one atomic
// read, without lock or allocation. getConfigFile() is one of these; tests make
// their own with other loaders.
class ConfigCache
{
public:
    explicit ConfigCache(ConfigLoader loader = config_load);
    ConfigFile* get();

private:
    ConfigLoader loader;
    std::mutex loading;
    std::unique_ptr<ConfigFiles> configFiles;
    std::atomic<ConfigFile*> configFile_{nullptr};
};

// The process-wide product configuration (product 2), loaded by the first call
// (both deliverables make it on the message thread during construction). Never
// returns null: a failed load throws and the next call tries again. The object
// lives until the process ends; callers never free it. Any thread; after the
// first load it takes no lock and allocates nothing.
ConfigFile* getConfigFile();
} // namespace tervik
