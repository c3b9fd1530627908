/*
 * Implements the setters of an output slot's settings and a description's copy and slot handling.
 * Each setter fetches the configuration through configOr, looks up the name or checks the index,
 * and writes the fields only after the lookup succeeds. Otherwise it reports that setter's error
 * code. The copy constructor gives every non-empty slot a new shared object.
 */
#include "graph/inputstate.h"

#include "core/errorcodes.h"
#include "formats/configfile.h"

#include <stdexcept>

namespace tervik
{
namespace
{
// The process-wide configuration, or error `code` when none can be had.
ConfigFile& configOr(Error code)
{
    // Any failure of getConfigFile, whether an exception or a null result, becomes the caller's
    // own code: 5 for beamformer edits and 6 for orientation edits.
    ConfigFile* config = nullptr;
    try
    {
        config = getConfigFile();
    }
    catch (...)
    {
        error(code);
    }
    if (config == nullptr) error(code);
    return *config;
}
} // namespace

void OutputState::setBeamformer(const std::string& name)
{
    const ConfigFile& config = configOr(Error::BeamformerNotFound);
    const int count = int(config.getNbeamformers());
    // The first beamformer with an equal name wins when names repeat.
    for (int i = 0; i < count; ++i)
        if (config.getBeamformerName(i) == name)
        {
            setBeamformer(i);
            return;
        }
    error(Error::BeamformerNotFound);
}

void OutputState::setBeamformer(int i)
{
    const ConfigFile& config = configOr(Error::BeamformerNotFound);
    if (i < 0 || i >= int(config.getNbeamformers())) error(Error::BeamformerNotFound);
    // A missing name reads "null"; such a pair keeps no orientation.
    const std::string current = config.getOrientationName(beamformer, orientation);
    int chosen = 0;
    if (current != "null")
    {
        const int count = config.getNorientations(i);
        for (int o = 0; o < count; ++o)
            if (config.getOrientationName(i, o) == current)
            {
                chosen = o;
                break;
            }
    }
    beamformer = i;
    orientation = chosen;
}

void OutputState::setOrientation(const std::string& name)
{
    const ConfigFile& config = configOr(Error::OrientationNotFound);
    // The search uses the current beamformer, and the first equal name wins.
    const int count = config.getNorientations(beamformer);
    for (int o = 0; o < count; ++o)
        if (config.getOrientationName(beamformer, o) == name)
        {
            orientation = o;
            return;
        }
    error(Error::OrientationNotFound);
}

void OutputState::setOrientation(int i)
{
    const ConfigFile& config = configOr(Error::OrientationNotFound);
    if (i < 0 || i >= config.getNorientations(beamformer)) error(Error::OrientationNotFound);
    orientation = i;
}

InputState::InputState(const InputState& other)
    : procInterval(other.procInterval), nIntervalBuffer(other.nIntervalBuffer),
      captureSeconds(other.captureSeconds), start(other.start), noCal(other.noCal),
      serialNumber(other.serialNumber), anyDev(other.anyDev), recording(other.recording),
      fileBufferSeconds(other.fileBufferSeconds), fileFirstFrame(other.fileFirstFrame), config(other.config)
{
    // Each slot is copied into a new shared object, so edits to the copy leave the source
    // untouched; empty slots stay empty.
    clocks.reserve(other.clocks.size());
    for (const auto& c : other.clocks)
        clocks.push_back(c ? std::make_shared<ClockState>(*c) : nullptr);
    outputs.reserve(other.outputs.size());
    for (const auto& o : other.outputs)
        outputs.push_back(o ? std::make_shared<OutputState>(*o) : nullptr);
}

std::shared_ptr<OutputState> InputState::makeOutput(int i)
{
    if (i < 0) throw std::out_of_range("output slot");
    auto made = std::make_shared<OutputState>();
    made->owner = this;
    // With 2 slots, makeOutput(5) grows the list to 6, leaving slots 2 to 4 empty.
    if (std::size_t(i) >= outputs.size()) outputs.resize(std::size_t(i) + 1);
    outputs[std::size_t(i)] = made;
    return made;
}

void InputState::eraseOutput(int i)
{
    // A negative or past-the-end index is ignored.
    if (i >= 0 && std::size_t(i) < outputs.size()) outputs[std::size_t(i)].reset();
}
} // namespace tervik
