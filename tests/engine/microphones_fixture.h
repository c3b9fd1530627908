// What the tests on the simulated microphones share: the simulator installed
// once, the microphones closed before the process's static objects go (a
// global test environment, made by including this header), and a product
// configuration whose filter set of one beamformer is damaged, for rebuilds
// that fail.
#pragma once

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace fixture
{
class CloseMicrophones : public ::testing::Environment
{
public:
    void TearDown() override
    {
        tervik::releaseRetired();
        tervik::closeAllMicrophones();
    }
};
inline ::testing::Environment* const closeMicrophones =
    ::testing::AddGlobalTestEnvironment(new CloseMicrophones);

// Installs the simulated devices of `scene` (TERVIK_SIMULATOR's syntax) the
// first time; later calls keep the first scene.
inline void installSimulator(const char* scene)
{
    static const bool installed = [scene]
    {
        setenv("TERVIK_SIMULATOR", scene, 1);
        tervik::sim::installSimulator();
        return true;
    }();
    (void)installed;
}

// The index of the embedded configuration's beamformer of this name (a test
// failure and 0 when there is none).
inline int beamformer(const std::string& name)
{
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    for (int i = 0; i < int(config.getNbeamformers()); ++i)
        if (config.getBeamformerName(i) == name) return i;
    ADD_FAILURE() << "no beamformer " << name;
    return 0;
}

// The embedded configuration, except that the first filter set of `beamformer`'s
// first orientation is a RIFF header whose WAVE chunk holds no format: not a
// readable filter set (error 9 when an output is built on it). `config` must
// outlive every graph built from it.
inline void damageFilterSet(tervik::ConfigFile& config, int beamformer)
{
    const tervik::ConfigFile& embedded = *tervik::getConfigFile();
    const std::string damaged = std::string(embedded.getBeams(beamformer, 0).lookup(0u).lookup("filename"));
    config.root = embedded.root;
    const std::string junk("RIFF\x10\0\0\0WAVEjunkjunk", 20);
    config.loader = [&embedded, damaged, junk](const std::string& name)
    {
        if (name.compare(damaged) == 0) return junk;
        return embedded.loader(name);
    };
}
} // namespace fixture
