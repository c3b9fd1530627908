// The product configuration and the embedded files it is served from.
#pragma once

#include <string>

namespace tervik
{
// The bytes of the embedded file of that exact name (case-sensitive, byte-wise),
// or the empty string when no file has that name. Every call builds a new string:
// one allocation of the file's size and one copy. Any thread, any time after
// static initialisation; no lock.
std::string config_load(std::string name);
} // namespace tervik
