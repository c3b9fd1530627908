// Writes a filter set in its fixed RIFF/WAVE layout: a 58-byte header with a
// "fact" chunk, 32-bit float, rate field 40202, 199 frames of 84 x beams channels.
#pragma once

#include <string>
#include <vector>

namespace tervik::beamdesign
{
// beams[b] holds 199 frames x 84 capsules (tap t of capsule c at t * 84 + c);
// the file's channel b * 84 + c is capsule c of beam b. Throws
// std::runtime_error when the file cannot be written.
void writeFilterSet(const std::string& path, const std::vector<const std::vector<float>*>& beams);
} // namespace tervik::beamdesign
