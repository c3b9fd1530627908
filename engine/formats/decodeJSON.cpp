/*
 * Implements the JSON layer's value kinds, its reader and its printer. decode copies the text, and
 * parse_value picks a branch from the first character: parseNumber, parseArray, parseObject, or
 * parse_unescape, which rewrites strings in place. Each branch moves the shared cursor and line
 * counter in the JSON context and returns a BasicValueRef. A BasicValueRef's operator[] creates an
 * object or array on a null reference and grows it, while lookup only reads. Printing recurses
 * through each kind's print, and strings go through printstr. Misuse throws a std::error_code in
 * errorCategory, and malformed text throws ErrorWithLineNumber with the reader's line.
 */
#include "formats/decodeJSON.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <locale>
#include <stdexcept>

namespace JSON
{
constinit const ErrorCategory errorCategory{};

const char* ErrorCategory::name() const noexcept
{
    return "JSON";
}

std::string ErrorCategory::message(int value) const
{
    switch (value)
    {
    case 2:
        return "Array contains no element with index";
    case 3:
        return "Element is of unexpected type";
    case 4:
        return "Object contains no member with name";
    default:
        return "Unknown error";
    }
}

void throwError(int value)
{
    // The thrown object is the std::error_code itself, not a std::system_error, so callers must
    // catch std::error_code (or ErrorWithLineNumber) to see it.
    throw std::error_code(value, errorCategory);
}

// ---------------------------------------------------------------------------
// Values

template <class Ch> BasicValueRef<Ch>& BasicValue<Ch>::getMember(String)
{
    // Each default in this group goes through the [[noreturn]] throwError, so none needs a return
    // statement; a kind overrides only the operations it supports.
    throwError(3);
}

template <class Ch> BasicValueRef<Ch>& BasicValue<Ch>::getElement(unsigned int)
{
    throwError(3);
}

template <class Ch> BasicValue<Ch>::operator double() const
{
    throwError(3);
}

template <class Ch> BasicValue<Ch>::operator bool() const
{
    throwError(3);
}

template <class Ch> BasicValue<Ch>::operator String() const
{
    // The classic locale keeps the text JSON whatever global locale the host process set.
    std::basic_stringstream<Ch> ss;
    // Same reason as in the comment above: std::locale::classic() keeps the decimal point a '.',
    // so the text stays JSON whatever global locale is set.
    ss.imbue(std::locale::classic());
    print(ss);
    return ss.str();
}

template <class Ch> std::size_t BasicValue<Ch>::size() const
{
    throwError(3);
}

template <class Ch> void BasicValue<Ch>::print(std::basic_ostream<Ch>& os) const
{
    os << this->operator String();
}

template <class Ch> const BasicValueRef<Ch>* BasicValue<Ch>::findMember(const String&) const
{
    throwError(3);
}

template <class Ch> const BasicValueRef<Ch>* BasicValue<Ch>::findElement(unsigned int) const
{
    throwError(3);
}

template <class Ch> BasicNumber<Ch>::operator String() const
{
    // std::to_string formats like "%f", so 84 becomes "84.000000" and 1e-9 becomes "0.000000".
    const std::string s = std::to_string(value);
    return String(s.begin(), s.end());
}

template <class Ch> BasicValueRef<Ch> BasicNumber<Ch>::copy() const
{
    return Ref(std::make_shared<BasicNumber>(value));
}

template <class Ch> void BasicNumber<Ch>::print(std::basic_ostream<Ch>& os) const
{
    // JSON has no NaN or infinity, so those values print as null and read back as a null
    // reference, not as a number.
    if (std::isfinite(value))
        os << value;
    else
        os << "null";
}

namespace
{
// The "C" locale, made once: the string conversion reads a point as the
// decimal point whatever locale the host process has set.
locale_t classicNumbers()
{
    // A function-local static is initialised once, on the first call, even with several threads;
    // the locale is then reused for every conversion and never freed.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}
} // namespace

template <class Ch> BasicString<Ch>::operator double() const
{
    // std::stod's contract (leading blanks skipped, the longest number read,
    // std::invalid_argument without one, std::out_of_range beyond double's
    // range) in the "C" locale. Subnormal results are kept rather than refused.
    const std::string text(this->begin(), this->end());
    char* end = nullptr;
    // strtod_l sets errno only on a range error, so it is cleared first; otherwise an ERANGE left
    // over from earlier code would be taken as this call's.
    errno = 0;
    const double v = strtod_l(text.c_str(), &end, classicNumbers());
    if (end == text.c_str()) throw std::invalid_argument("stod");
    // Both conditions are needed: ERANGE alone would also reject a subnormal result such as
    // "1e-310", which is finite and nonzero and is returned.
    if (errno == ERANGE && (std::isinf(v) || v == 0.0)) throw std::out_of_range("stod");
    return v;
}

template <class Ch> std::size_t BasicString<Ch>::size() const
{
    throwError(3);
}

template <class Ch> BasicValueRef<Ch> BasicString<Ch>::copy() const
{
    // The cast selects the std::basic_string base, so the new value gets a copy of the text alone.
    return Ref(std::make_shared<BasicString>(static_cast<const String&>(*this)));
}

template <class Ch> void BasicString<Ch>::print(std::basic_ostream<Ch>& os) const
{
    printstr<Ch>(os, *this);
}

template <class Ch> BasicBoolean<Ch>::operator String() const
{
    const char* s = value ? "true" : "false";
    // The length, 4 or 5, matches the chosen literal so that no terminating NUL is searched for.
    return String(s, s + (value ? 4 : 5));
}

template <class Ch> BasicValueRef<Ch> BasicBoolean<Ch>::copy() const
{
    return Ref(std::make_shared<BasicBoolean>(value));
}

template <class Ch> BasicValueRef<Ch>& BasicObject<Ch>::getMember(String key)
{
    // try_emplace inserts a null reference only when the key is missing; an existing member is
    // returned untouched, which is what lets parseObject's last duplicate name win when it assigns
    // through the slot.
    return Map::try_emplace(std::move(key)).first->second;
}

template <class Ch> BasicValueRef<Ch> BasicObject<Ch>::copy() const
{
    return Ref(std::make_shared<BasicObject>(*this));
}

template <class Ch> void BasicObject<Ch>::print(std::basic_ostream<Ch>& os) const
{
    os << '{';
    bool first = true;
    for (const auto& [name, member] : static_cast<const Map&>(*this))
    {
        if (!first) os << ',';
        first = false;
        printstr<Ch>(os, name);
        os << ':';
        // A null member is an empty reference with no value to print, so the literal stands in for
        // it.
        if (member.isNull())
            os << "null";
        else
            member.get()->print(os);
    }
    os << '}';
}

template <class Ch> const BasicValueRef<Ch>* BasicObject<Ch>::findMember(const String& key) const
{
    const auto it = Map::find(key);
    return it == Map::end() ? nullptr : &it->second;
}

template <class Ch> BasicValueRef<Ch>& BasicArray<Ch>::getElement(unsigned int index)
{
    if (index < Vector::size()) return Vector::operator[](index);
    // index + 1 elements would not fit the 32-bit index range.
    if (index == UINT_MAX) throwError(2);
    // resize fills the new slots with null references: index 5 on an empty array gives six
    // elements, 0 to 4 null.
    Vector::resize(static_cast<std::size_t>(index) + 1);
    return Vector::operator[](index);
}

template <class Ch> BasicValueRef<Ch> BasicArray<Ch>::copy() const
{
    return Ref(std::make_shared<BasicArray>(*this));
}

template <class Ch> void BasicArray<Ch>::print(std::basic_ostream<Ch>& os) const
{
    os << '[';
    bool first = true;
    for (const Ref& element : static_cast<const Vector&>(*this))
    {
        if (!first) os << ',';
        first = false;
        if (element.isNull())
            os << "null";
        else
            element.get()->print(os);
    }
    os << ']';
}

template <class Ch> const BasicValueRef<Ch>* BasicArray<Ch>::findElement(unsigned int index) const
{
    // Pointers into the vector are valid only until the array next grows through getElement.
    return index < Vector::size() ? &Vector::operator[](index) : nullptr;
}

template <class Ch> BasicValueRef<Ch>& BasicValueRef<Ch>::operator[](const String& key)
{
    // On an existing value this defers to the kind: objects insert, every other kind throws error
    // 3 and the reference is left as it was.
    if (ptr) return ptr->getMember(key);
    auto object = std::make_shared<BasicObject<Ch>>();
    // The slot is taken before the object is moved into ptr; moving the shared_ptr does not move
    // the object, so the returned reference stays valid.
    BasicValueRef& slot = object->getMember(key);
    ptr = std::move(object);
    return slot;
}

template <class Ch> BasicValueRef<Ch>& BasicValueRef<Ch>::operator[](unsigned int index)
{
    if (ptr) return ptr->getElement(index);
    auto array = std::make_shared<BasicArray<Ch>>();
    BasicValueRef& slot = array->getElement(index);
    ptr = std::move(array);
    return slot;
}

template <class Ch> BasicValueRef<Ch> BasicValueRef<Ch>::lookup(const String& key) const
{
    if (!ptr) return {};
    const BasicValueRef* slot = ptr->findMember(key);
    // The found reference is copied, so the result shares the member's value rather than aliasing
    // the slot.
    return slot ? *slot : BasicValueRef();
}

template <class Ch> BasicValueRef<Ch> BasicValueRef<Ch>::lookup(unsigned int index) const
{
    if (!ptr) return {};
    const BasicValueRef* slot = ptr->findElement(index);
    return slot ? *slot : BasicValueRef();
}

template <class Ch> std::size_t BasicValueRef<Ch>::size() const
{
    // Null is the one state with no value to ask, so it is refused here instead of being answered
    // as zero.
    if (!ptr) throwError(3);
    return ptr->size();
}

template <class Ch> BasicValueRef<Ch>::operator String() const
{
    if (ptr) return ptr->operator String();
    const char* s = "null";
    return String(s, s + 4);
}

template <class Ch> BasicValueRef<Ch>& BasicValueRef<Ch>::operator=(const String& text)
{
    // Assignment always makes a fresh value; a container that was here is released only when its
    // last reference goes.
    ptr = std::make_shared<BasicString<Ch>>(text);
    return *this;
}

template <class Ch> BasicValueRef<Ch>& BasicValueRef<Ch>::operator=(double number)
{
    ptr = std::make_shared<BasicNumber<Ch>>(number);
    return *this;
}

template <class Ch> BasicValueRef<Ch>& BasicValueRef<Ch>::operator=(bool flag)
{
    ptr = std::make_shared<BasicBoolean<Ch>>(flag);
    return *this;
}

// ---------------------------------------------------------------------------
// Reader

namespace
{
template <class Ch> [[noreturn]] void fault(const JSON<Ch>* ctx)
{
    // Every reader error ends up here; the line is the one reached by skipBlanks and the
    // block-comment scan at the moment of failure.
    throw ErrorWithLineNumber(ctx->line);
}

template <class Ch> bool isDigit(Ch c)
{
    return c >= '0' && c <= '9';
}

template <class Ch> bool isNameStart(Ch c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Returns the digit's value 0 to 15, or -1 for any other character, which hex4 takes as the end of
// the digits.
template <class Ch> int hexValue(Ch c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four hex digits at p; stops at the first non-digit, so never reads past a NUL.
template <class Ch> bool hex4(const Ch* p, unsigned& value)
{
    value = 0;
    for (int i = 0; i < 4; ++i)
    {
        const int d = hexValue(p[i]);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// Passes blanks, line feeds (counted) and comments.
template <class Ch> void skipBlanks(JSON<Ch>* ctx)
{
    Ch*& p = ctx->cursor;
    for (;;)
    {
        switch (*p)
        {
        case ' ':
        case '\t':
        case '\r':
            // The loop repeats until a character that is neither blank nor the start of a comment;
            // a NUL ends it through the default case.
            ++p;
            break;
        case '\n':
            ++p;
            ++ctx->line;
            break;
        case '#':
            // The line feed is left in place so the next pass counts it.
            while (*p && *p != '\n')
                ++p;
            break;
        case '/':
            if (p[1] == '/')
            {
                while (*p && *p != '\n')
                    ++p;
            }
            else if (p[1] == '*')
            {
                p += 2;
                while (!(p[0] == '*' && p[1] == '/'))
                {
                    // A block comment still open at the NUL terminator is a parse error, reported
                    // at the line reached inside the comment.
                    if (*p == 0) fault(ctx);
                    if (*p == '\n') ++ctx->line;
                    ++p;
                }
                p += 2;
            }
            else
                fault(ctx);
            break;
        default:
            return;
        }
    }
}

// Scans the number's text by the reader's grammar, then converts exactly that
// text with std::from_chars: correctly rounded (ties to even, subnormals
// included) and independent of any locale, so that every number the printer
// writes reads back as the double it came from. The characters are copied for
// the conversion when Ch is not char.
template <class Ch> double parseNumber(JSON<Ch>* ctx)
{
    Ch*& p = ctx->cursor;
    const Ch* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    // Decimal position of the leading digit (digits before the point, or minus
    // the zeros after it), for telling overflow from underflow below.
    std::int64_t magnitude = 0;
    bool nonzero = false;
    if (*p == '0')
        ++p;
    else if (*p >= '1' && *p <= '9')
    {
        nonzero = true;
        while (isDigit(*p))
        {
            ++magnitude;
            ++p;
        }
    }
    else
        fault(ctx);
    if (*p == '.')
    {
        ++p;
        while (isDigit(*p))
        {
            if (!nonzero && *p != '0') nonzero = true;
            if (!nonzero) --magnitude;
            ++p;
        }
    }
    const Ch* end = p;
    std::int64_t exponent = 0;
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        int sign = 1;
        if (*p == '+' || *p == '-')
            sign = *p++ == '-' ? -1 : 1;
        else if (!isDigit(*p))
            fault(ctx);
        const Ch* digits = p;
        while (isDigit(*p))
        {
            // The clamp keeps the accumulator from overflowing on a huge digit run; any exponent
            // that large is far out of double's range anyway.
            exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), INT_MAX);
            ++p;
        }
        exponent *= sign;
        // A sign without digits is exponent 0: convert the mantissa alone.
        if (p != digits) end = p;
    }
    // An all-zero mantissa returns early with its sign, so "0e999" gives 0.0 and "-0.0" gives -0.0
    // with no conversion and no range check.
    if (!nonzero) return negative ? -0.0 : 0.0;

    double v = 0.0;
    std::from_chars_result r;
    if constexpr (std::is_same_v<Ch, char>)
        r = std::from_chars(start, end, v);
    else
    {
        const std::string narrow(start, end);
        r = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
    }
    if (r.ec == std::errc::result_out_of_range)
    {
        // Beyond the largest double, or below half the smallest subnormal.
        const double huge = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
        v = negative ? -huge : huge;
    }
    else if (r.ec != std::errc())
        fault(ctx);
    return v;
}

template <class Ch> bool matchWord(const Ch* p, const char* word)
{
    // Compares character by character and stops at the first mismatch, so a NUL in the text ends
    // the match before the text ends. Only the word itself is checked: "trueX" matches, and the
    // caller's next skipBlanks then meets the 'X'.
    for (; *word; ++word, ++p)
        if (*p != static_cast<Ch>(*word)) return false;
    return true;
}

// Raises the nesting depth for one array or object, and lowers it again.
template <class Ch> struct Nesting
{
    explicit Nesting(JSON<Ch>* c) : ctx(c)
    {
        // Worked: 256 nested brackets are accepted and the 257th faults. The counter is raised
        // before the check, and a fault here abandons the whole context.
        if (++ctx->depth > maxDepth) fault(ctx);
    }
    ~Nesting() { --ctx->depth; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    JSON<Ch>* ctx;
};

template <class Ch> BasicValueRef<Ch> parseArray(JSON<Ch>* ctx)
{
    Nesting<Ch> nesting(ctx);
    Ch*& p = ctx->cursor;
    ++p; // '['
    BasicValueRef<Ch> result(std::make_shared<BasicArray<Ch>>());
    skipBlanks(ctx);
    // An empty array is handled before the element loop; "[ ]" also lands here after skipBlanks.
    if (*p == ']')
    {
        ++p;
        return result;
    }
    for (unsigned int i = 0;; ++i)
    {
        // Empty elements read as null: "[1,,2]" gives 1, null, 2, and "[1,]" gives two elements,
        // the second null, because the closer is also read as an empty element.
        BasicValueRef<Ch> element = parse_value(ctx, static_cast<Ch>(']'));
        // Going through operator[] with the running index grows the array one slot per element.
        result[i] = std::move(element);
        skipBlanks(ctx);
        if (*p == ',')
            ++p;
        else if (*p == ']')
        {
            ++p;
            return result;
        }
        else
            fault(ctx);
    }
}

template <class Ch> BasicValueRef<Ch> parseObject(JSON<Ch>* ctx)
{
    Nesting<Ch> nesting(ctx);
    Ch*& p = ctx->cursor;
    ++p; // '{'
    BasicValueRef<Ch> result(std::make_shared<BasicObject<Ch>>());
    for (;;)
    {
        skipBlanks(ctx);
        std::basic_string<Ch> name;
        // Checked after every comma, so "{a:1,}" ends cleanly with a single member, unlike an
        // array's trailing comma.
        if (*p == '}')
        {
            ++p;
            return result;
        }
        else if (*p == '"')
        {
            Ch* start = p;
            // The quoted name is unescaped over its own quote position, so the name is read back
            // from start.
            const int length = parse_unescape(ctx);
            if (length < 0) fault(ctx);
            name.assign(start, static_cast<std::size_t>(length));
        }
        else if (isNameStart(*p))
        {
            const Ch* start = p;
            // Unquoted names start with a letter or '_' and go on with letters, digits and '_';
            // anything else, such as '-', ends the name.
            while (isNameStart(*p) || isDigit(*p))
                ++p;
            name.assign(start, static_cast<std::size_t>(p - start));
        }
        else
            fault(ctx);
        skipBlanks(ctx);
        if (*p != ':') fault(ctx);
        ++p;
        // "{a:}" and "{a:,b:2}" both give a null member, because '}' or ',' is read as an empty
        // value.
        BasicValueRef<Ch> value = parse_value(ctx, static_cast<Ch>('}'));
        result[name] = std::move(value);
        skipBlanks(ctx);
        if (*p == ',')
            ++p;
        else if (*p == '}')
        {
            ++p;
            return result;
        }
        else
            fault(ctx);
    }
}

// Writes code point cp as UTF-8 at w (at most 4 bytes).
template <class Ch> Ch* putUtf8(Ch* w, unsigned cp)
{
    // Only called with cp above 0xFF, so one byte is never needed. Worked: 0x20AC gives E2 82 AC.
    if (cp < 0x800)
    {
        *w++ = static_cast<Ch>(0xC0 | (cp >> 6));
    }
    else if (cp < 0x10000)
    {
        *w++ = static_cast<Ch>(0xE0 | (cp >> 12));
        *w++ = static_cast<Ch>(0x80 | ((cp >> 6) & 0x3F));
    }
    else
    {
        *w++ = static_cast<Ch>(0xF0 | (cp >> 18));
        *w++ = static_cast<Ch>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<Ch>(0x80 | ((cp >> 6) & 0x3F));
    }
    *w++ = static_cast<Ch>(0x80 | (cp & 0x3F));
    return w;
}
} // namespace

template <class Ch> BasicValueRef<Ch> parse_value(JSON<Ch>* ctx, Ch closer)
{
    skipBlanks(ctx);
    Ch*& p = ctx->cursor;
    switch (*p)
    {
    case '"':
    {
        Ch* start = p;
        const int length = parse_unescape(ctx);
        if (length < 0) fault(ctx);
        return BasicValueRef<Ch>(std::make_shared<BasicString<Ch>>(
            std::basic_string<Ch>(start, static_cast<std::size_t>(length))));
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return BasicValueRef<Ch>(std::make_shared<BasicNumber<Ch>>(parseNumber(ctx)));
    case 't':
        if (!matchWord(p, "true")) fault(ctx);
        p += 4;
        return BasicValueRef<Ch>(std::make_shared<BasicBoolean<Ch>>(true));
    case 'f':
        if (!matchWord(p, "false")) fault(ctx);
        p += 5;
        return BasicValueRef<Ch>(std::make_shared<BasicBoolean<Ch>>(false));
    case 'n':
        if (!matchWord(p, "null")) fault(ctx);
        p += 4;
        return {};
    case '[':
        return parseArray(ctx);
    case '{':
        return parseObject(ctx);
    case ',':
        // At the top no value is open, so a leading comma is an error; inside a container it is an
        // empty element, and the cursor stays on the comma for the caller.
        if (closer == 0) fault(ctx);
        return {};
    case ']':
    case '}':
        // Only the closer of the enclosing container may end an empty value; at the top closer is
        // 0, so any closing bracket there faults.
        if (*p != closer) fault(ctx);
        return {};
    default:
        fault(ctx);
    }
}

template <class Ch> int parse_unescape(JSON<Ch>* ctx)
{
    Ch* const start = ctx->cursor;
    Ch* w = start;
    const Ch* r = start + 1;
    for (;;)
    {
        const Ch c = *r;
        // A string that runs to the NUL terminator is unterminated; -1 leaves the cursor at the
        // opening quote.
        if (c == 0) return -1;
        if (c == '"')
        {
            ++r;
            break;
        }
        if (c != '\\')
        {
            *w++ = c;
            ++r;
            continue;
        }
        const Ch e = r[1];
        r += 2;
        switch (e)
        {
        case 0:
            return -1;
        case 'b':
            *w++ = '\b';
            break;
        case 'f':
            *w++ = '\f';
            break;
        case 'n':
            *w++ = '\n';
            break;
        case 'r':
            *w++ = '\r';
            break;
        case 't':
            *w++ = '\t';
            break;
        case 'u':
        {
            unsigned cp = 0, low = 0;
            if (!hex4(r, cp)) return -1;
            r += 4;
            if (cp <= 0xFF)
            {
                *w++ = static_cast<Ch>(cp);
                break;
            }
            // Above one byte: UTF-8, a surrogate pair joined into one code point.
            if (cp >= 0xD800 && cp < 0xDC00 && r[0] == '\\' && r[1] == 'u' && hex4(r + 2, low) &&
                low >= 0xDC00 && low < 0xE000)
            {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                r += 6;
            }
            w = putUtf8(w, cp);
            break;
        }
        default: // '"', '\\', '/' and any other character stand for themselves
            *w++ = e;
            break;
        }
    }
    const std::ptrdiff_t length = w - start;
    if (length >= INT_MAX) return -1;
    // The cursor moves only on success, past the closing quote.
    ctx->cursor = const_cast<Ch*>(r);
    return static_cast<int>(length);
}

template <class Ch> BasicValueRef<Ch> decode(std::basic_string<Ch> text)
{
    JSON<Ch> ctx;
    // text is this function's own copy, so the in-place unescaping changes neither the caller's
    // string nor the returned tree, whose strings are copied out.
    ctx.text = text.data();
    ctx.cursor = ctx.text;
    ctx.line = 1;
    // Closer 0 marks the top level: a leading ',' or a closing bracket there faults, and text
    // after the first value is not looked at.
    return parse_value(&ctx, static_cast<Ch>(0));
}

// ---------------------------------------------------------------------------
// Printer

template <class Ch> void printstr(std::basic_ostream<Ch>& os, std::basic_string<Ch> text)
{
    static const char hex[] = "0123456789abcdef";
    os.put('"');
    for (const Ch c : text)
    {
        // The unsigned copy makes bytes from 0x80 compare as large, so they pass through unchanged
        // instead of being read as negative control bytes.
        const auto byte = static_cast<std::make_unsigned_t<Ch>>(c);
        switch (c)
        {
        case '"':
            os << "\\\"";
            break;
        case '\\':
            os << "\\\\";
            break;
        case '\b':
            os << "\\b";
            break;
        case '\f':
            os << "\\f";
            break;
        case '\n':
            os << "\\n";
            break;
        case '\r':
            os << "\\r";
            break;
        case '\t':
            os << "\\t";
            break;
        default:
            if (byte < 0x20)
                os << "\\u00" << hex[byte >> 4] << hex[byte & 15];
            else
                os.put(c);
        }
    }
    os.put('"');
}

// These explicit instantiations for char match the extern template declarations in the header, so
// other files use these definitions instead of instantiating their own.
template class BasicValue<char>;
template class BasicValueRef<char>;
template class BasicNumber<char>;
template class BasicString<char>;
template class BasicBoolean<char>;
template class BasicObject<char>;
template class BasicArray<char>;
template BasicValueRef<char> decode<char>(std::string);
template BasicValueRef<char> parse_value<char>(JSON<char>*, char);
template int parse_unescape<char>(JSON<char>*);
template void printstr<char>(std::ostream&, std::string);
} // namespace JSON
