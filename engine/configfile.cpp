/*
 * Returns the bytes of the embedded file with exactly this name, or an empty string.
 */
#include "configfile.h"

#include "beams2.h"

namespace tervik
{
std::string config_load(std::string name)
{
    const auto found = m.find(name);
    return found == m.end() ? std::string() : found->second();
}
} // namespace tervik
