// Fuzz target: the JSON reader and printer on arbitrary text.
//
// Properties checked (abort on failure, besides the sanitizers' own checks):
//   - malformed text throws the reader's parse error and nothing else;
//   - what the printer writes reads back, and prints again to the same text
//     (print -> read -> print is stable);
//   - every finite number read (at the top or in arrays) prints with 17
//     digits and reads back as the same double, bit for bit.
#include "formats/decodeJSON.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

namespace
{
using Ref = JSON::BasicValueRef<char>;

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

std::string printed(const Ref& r)
{
    if (r.isNull()) return "null";
    std::ostringstream os;
    os.imbue(std::locale::classic());
    r.get()->print(os);
    return os.str();
}

Ref read(const std::string& text)
{
    try
    {
        return JSON::decode(text);
    }
    catch (const JSON::ErrorWithLineNumber&)
    {
        check(false, "printed text reads back");
    }
    return {};
}

// Every number at the top or in arrays (an object's members cannot be listed
// from outside) survives 17 significant digits exactly.
void exactNumbers(const Ref& r)
{
    if (r.isNull()) return;
    if (const auto* n = dynamic_cast<const JSON::BasicNumber<char>*>(r.get()))
    {
        if (!std::isfinite(n->value)) return;
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", n->value);
        const double back = static_cast<double>(JSON::decode(std::string(text)));
        check(std::memcmp(&back, &n->value, sizeof back) == 0, "17 digits read back exactly");
    }
    else if (const auto* a = dynamic_cast<const JSON::BasicArray<char>*>(r.get()))
        for (const Ref& e : static_cast<const std::vector<Ref>&>(*a))
            exactNumbers(e);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Ref value;
    try
    {
        value = JSON::decode(text);
    }
    catch (const JSON::ErrorWithLineNumber& e)
    {
        check(e.line >= 1, "a parse error has a line");
        return 0;
    }
    const std::string once = printed(value);
    const Ref back = read(once);
    check(printed(back) == once, "print -> read -> print is stable");
    exactNumbers(value);
    return 0;
}
