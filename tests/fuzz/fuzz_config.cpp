// Fuzz target: the product configuration's getters on arbitrary JSON.
//
// Input: the configuration text, then (after its first NUL byte, where the
// JSON reader stops anyway) the bytes served as every filter set the
// configuration names.
//
// Properties checked (abort on failure, besides the sanitizers' own checks):
//   - loading fails only with the documented error codes;
//   - every getter, at every index (negative, in range, past the end, the
//     int extremes), returns or throws a documented error (std::error_code of
//     the JSON layer or the program, or the value layer's string-to-number
//     exceptions), and never changes the tree.
#include "formats/configfile.h"

#include "formats/beams2.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

// The build's registry of embedded files stands empty here: the target serves
// its own files through the loader.
namespace tervik
{
const std::map<std::string, std::string (*)()> m;
}

namespace
{
void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

std::string printed(const JSON::BasicValueRef<char>& r)
{
    if (r.isNull()) return "null";
    std::ostringstream os;
    os.imbue(std::locale::classic());
    r.get()->print(os);
    return os.str();
}

// Runs a getter; documented failures are fine.
template <class F> void tolerant(F&& f)
{
    try
    {
        f();
    }
    catch (const std::error_code&)
    {
    }
    catch (const std::invalid_argument&) // a string member read as a number
    {
    }
    catch (const std::out_of_range&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const size_t jsonEnd = std::find(text, text + size, '\0') - text;
    const std::string json(text, jsonEnd);
    const std::string wave =
        jsonEnd < size ? std::string(text + jsonEnd + 1, size - jsonEnd - 1) : std::string();
    tervik::ConfigFiles files([&](std::string name) { return name == "config-2.json" ? json : wave; });
    tervik::ConfigFile* c = nullptr;
    try
    {
        c = files.get(2);
    }
    catch (const std::error_code&)
    {
        return 0;
    }
    check(c != nullptr, "a load returns the configuration");
    const std::string before = printed(c->root);

    int n = 0;
    tolerant([&] { n = int(std::min<std::size_t>(c->getNbeamformers(), 1000)); });
    const int indices[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 6, 7, n - 1, n, n + 1, INT_MAX};
    for (int bf : indices)
    {
        tolerant([&] { (void)c->getBeamformerName(bf); });
        int orientations = 0;
        tolerant([&] { orientations = c->getNorientations(bf); });
        const int orients[] = {INT_MIN, -1, 0, 1, 2, orientations - 1, orientations, INT_MAX};
        for (int o : orients)
        {
            tolerant([&] { (void)c->getOrientationName(bf, o); });
            tolerant([&] { (void)c->getBeams(bf, o); });
            tolerant(
                [&]
                {
                    int samples = 0, nchin = 0, beams = 0;
                    float k = 0;
                    c->getBeamDims(bf, o, &samples, &nchin, &beams, &k);
                });
            tolerant(
                [&]
                {
                    int nchin = 0;
                    c->getBeamDims(bf, o, nullptr, &nchin, nullptr, nullptr);
                });
        }
    }
    check(printed(c->root) == before, "getters never change the configuration");
    return 0;
}
