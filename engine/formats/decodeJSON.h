// The program's small JSON layer: polymorphic values held through shared
// references, a reader for JSON widened by comments, unquoted member names, empty
// elements and a trailing comma, and a compact printer.
//
// Everything is a template over the character type and is used with `char` only;
// strings are byte strings, no character-set conversion happens anywhere.
//
// Threads: reference counts are atomic, so references may be copied and released
// on any thread. Reading a tree (conversions, lookup, print, and accesses that find
// what they look for) may run alongside other reads. Accesses that insert, grow,
// turn a null slot into a container or assign change the tree and must not run
// while another thread uses it. None of this belongs on an audio thread: values,
// conversions and printing allocate.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace JSON
{
// The JSON layer's error category, name "JSON". Value 1 is a parse error (thrown as
// ErrorWithLineNumber), 2 an array index beyond what an array can hold, 3 an
// operation that the value's kind does not support, 4 unused.
class ErrorCategory : public std::error_category
{
public:
    constexpr ErrorCategory() noexcept = default;
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one instance; constant-initialised, so usable before main.
extern const ErrorCategory errorCategory;

// A parse error: value 1 in errorCategory, and the line (from 1) at which the reader
// stopped. A handler for std::error_code catches it too.
class ErrorWithLineNumber : public std::error_code
{
public:
    explicit ErrorWithLineNumber(int lineNumber) noexcept
        : std::error_code(1, errorCategory), line(lineNumber)
    {
    }
    int line;
};

// Throws std::error_code(value, errorCategory).
[[noreturn]] void throwError(int value);

template <class Ch> class BasicValueRef;

// Base of every kind of value. JSON null is not a kind: it is a reference that holds
// no value. Operations a kind does not support throw error 3 before changing anything.
template <class Ch> class BasicValue
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;

    // The slot of a member (objects: inserted as null when missing).
    virtual Ref& getMember(String key);
    // The slot of an element (arrays: grown with nulls up to the index).
    virtual Ref& getElement(unsigned int index);
    virtual operator double() const;
    // Explicit so that an integer initialised from a value takes the number, not the flag.
    virtual explicit operator bool() const;
    // The base prints the value's JSON text into a fresh stream.
    virtual operator String() const;
    virtual std::size_t size() const;
    virtual ~BasicValue() = default;
    // A new value of the same kind; containers are copied one level deep (the copy's
    // slots refer to the same member values).
    virtual Ref copy() const = 0;
    // Writes the value's compact JSON text; the base writes its string conversion.
    virtual void print(std::basic_ostream<Ch>& os) const;
    // Non-inserting look-ups: the slot, or null when there is none. Never change the
    // value. Objects and arrays answer; every other kind throws error 3.
    virtual const Ref* findMember(const String& key) const;
    virtual const Ref* findElement(unsigned int index) const;

protected:
    BasicValue() = default;
    BasicValue(const BasicValue&) = default;
    BasicValue& operator=(const BasicValue&) = default;
};

// Shared reference to a value; an empty reference is JSON null. Copying shares the
// value. operator[] creates what is missing on the way; lookup() never does.
template <class Ch> class BasicValueRef
{
public:
    using String = std::basic_string<Ch>;
    using Value = BasicValue<Ch>;

    BasicValueRef() noexcept = default;
    // Holds value.copy(), never the value itself: how a container built as a local
    // object enters a tree.
    BasicValueRef(const Value& value) : ptr(value.copy().ptr) {}
    explicit BasicValueRef(std::shared_ptr<Value> value) noexcept : ptr(std::move(value)) {}

    bool isNull() const noexcept { return !ptr; }
    Value* get() const noexcept { return ptr.get(); }

    // Member access: a null reference first becomes an empty object; a missing member
    // is inserted as null. Any other kind throws error 3.
    BasicValueRef& operator[](const String& key);
    // A literal name; without it the number conversion would make ref["x"] ambiguous.
    BasicValueRef& operator[](const Ch* key) { return (*this)[String(key)]; }
    // Element access: a null reference first becomes an empty array, which grows with
    // nulls up to the index. Any other kind throws error 3; the index 4294967295
    // throws error 2.
    BasicValueRef& operator[](unsigned int index);
    // Any other integer type; a negative index throws error 2.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) BasicValueRef& operator[](I index)
    {
        if constexpr (std::is_signed_v<I>)
            if (index < 0) throwError(2);
        if (static_cast<std::uintmax_t>(index) > UINT_MAX) throwError(2);
        return (*this)[static_cast<unsigned int>(index)];
    }

    // Look-up that never changes the tree: null for a null reference, a missing member
    // or an index past the end; a non-null value of another kind throws error 3. Safe
    // alongside other readers of the tree.
    BasicValueRef lookup(const String& key) const;
    BasicValueRef lookup(unsigned int index) const;

    // Elements of an array; a null reference or another kind throws error 3.
    std::size_t size() const;

    // Null gives 0.0, false and "null".
    operator double() const { return ptr ? static_cast<double>(*ptr) : 0.0; }
    explicit operator bool() const { return ptr ? static_cast<bool>(*ptr) : false; }
    operator String() const;

    // Re-point the reference to a new value; the old value lives on in its other
    // references.
    BasicValueRef& operator=(const String& text);
    BasicValueRef& operator=(const Ch* text) { return *this = String(text); }
    BasicValueRef& operator=(double number);
    BasicValueRef& operator=(bool flag);
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) BasicValueRef& operator=(I number)
    {
        return *this = static_cast<double>(number);
    }

private:
    std::shared_ptr<Value> ptr;
};

template <class Ch> class BasicNumber : public BasicValue<Ch>
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;

    explicit BasicNumber(double v = 0.0) noexcept : value(v) {}
    operator double() const override { return value; }
    explicit operator bool() const override { return value != 0.0; } // NaN gives true
    // Fixed notation, six digits after the point ("84.000000").
    operator String() const override;
    Ref copy() const override;
    // The stream's own formatting of a double; NaN and infinities, which JSON cannot
    // hold, as null.
    void print(std::basic_ostream<Ch>& os) const override;

    double value;
};

template <class Ch> class BasicString : public BasicValue<Ch>, public std::basic_string<Ch>
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;

    BasicString() = default;
    explicit BasicString(String text) : String(std::move(text)) {}
    // The number at the start of the text as std::stod reads it, but always with
    // '.' as the decimal point (whatever the process's locale): throws
    // std::invalid_argument without a number, std::out_of_range beyond double's range.
    operator double() const override;
    explicit operator bool() const override { return !this->empty(); } // "false" gives true
    operator String() const override { return *this; }
    std::size_t size() const override; // error 3: a string has no element count
    Ref copy() const override;
    void print(std::basic_ostream<Ch>& os) const override;
};

template <class Ch> class BasicBoolean : public BasicValue<Ch>
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;

    explicit BasicBoolean(bool v = false) noexcept : value(v) {}
    operator double() const override { return value ? 1.0 : 0.0; }
    explicit operator bool() const override { return value; }
    operator String() const override;
    Ref copy() const override;

    bool value;
};

// Members by name, ordered byte-wise.
template <class Ch>
class BasicObject : public BasicValue<Ch>, std::map<std::basic_string<Ch>, BasicValueRef<Ch>>
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;
    using Map = std::map<String, Ref>;

    using BasicValue<Ch>::size; // error 3: an object has no element count

    Ref& getMember(String key) override;
    explicit operator bool() const override { return true; }
    Ref copy() const override;
    void print(std::basic_ostream<Ch>& os) const override;
    const Ref* findMember(const String& key) const override;
};

// Elements in order; the vector base is public so that a local array can be filled
// with push_back before it enters a tree.
template <class Ch> class BasicArray : public BasicValue<Ch>, public std::vector<BasicValueRef<Ch>>
{
public:
    using String = std::basic_string<Ch>;
    using Ref = BasicValueRef<Ch>;
    using Vector = std::vector<Ref>;

    Ref& getElement(unsigned int index) override;
    explicit operator bool() const override { return true; } // also when empty
    std::size_t size() const override { return Vector::size(); }
    Ref copy() const override;
    void print(std::basic_ostream<Ch>& os) const override;
    const Ref* findElement(unsigned int index) const override;
};

// ---------------------------------------------------------------------------
// Reader

// The reader's context: its own writable copy of the text (which ends at its first
// NUL and is changed as strings are unescaped in place), the cursor on the next
// unread character, the line counter (from 1) and the current nesting depth.
template <class Ch> struct JSON
{
    Ch* text = nullptr;
    Ch* cursor = nullptr;
    int line = 1;
    int depth = 0;
};

// Arrays and objects nested deeper than this are a parse error, so outside text
// (a host's saved state) cannot exhaust the stack.
constexpr int maxDepth = 256;

// Reads the first complete value of the text; whatever follows it is ignored.
// Numbers are correctly rounded to the nearest double (ties to even, subnormals
// included; beyond the largest double they read as infinity), independent of the
// locale. Malformed text throws ErrorWithLineNumber. Any thread; allocates.
template <class Ch> BasicValueRef<Ch> decode(std::basic_string<Ch> text);

// Reads one value at the cursor and leaves the cursor on the character after it.
// closer is ']' for an array element, '}' for a member value, 0 at the top; an
// empty element (a comma or the closer) gives null with the cursor left on it.
template <class Ch> BasicValueRef<Ch> parse_value(JSON<Ch>* ctx, Ch closer);

// With the cursor on an opening double quote: unescapes the string body in place
// from the quote's position on, moves the cursor past the closing quote and returns
// the unescaped length, or -1 when the text ends first, an escape is malformed or the
// string would not fit its 32-bit length.
template <class Ch> int parse_unescape(JSON<Ch>* ctx);

// ---------------------------------------------------------------------------
// Printer

// Writes text as a JSON string literal that the reader gives back byte for byte:
// '"' and '\' escaped, control bytes as \b \f \n \r \t or \u00XX, every other byte
// (0x7F and bytes from 0x80 included) unchanged.
template <class Ch> void printstr(std::basic_ostream<Ch>& os, std::basic_string<Ch> text);

// Defined and instantiated for char in decodeJSON.cpp.
extern template class BasicValue<char>;
extern template class BasicValueRef<char>;
extern template class BasicNumber<char>;
extern template class BasicString<char>;
extern template class BasicBoolean<char>;
extern template class BasicObject<char>;
extern template class BasicArray<char>;
extern template BasicValueRef<char> decode<char>(std::string);
extern template BasicValueRef<char> parse_value<char>(JSON<char>*, char);
extern template int parse_unescape<char>(JSON<char>*);
extern template void printstr<char>(std::ostream&, std::string);
} // namespace JSON
