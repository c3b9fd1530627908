#include "formats/decodeJSON.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using Ref = JSON::BasicValueRef<char>;
using Object = JSON::BasicObject<char>;
using Array = JSON::BasicArray<char>;
using Number = JSON::BasicNumber<char>;
using String = JSON::BasicString<char>;
using Boolean = JSON::BasicBoolean<char>;

std::string text(const Ref& r)
{
    return static_cast<std::string>(r);
}

// The JSON text of any value, scalars included.
std::string printed(const Ref& r)
{
    if (r.isNull()) return "null";
    std::ostringstream os;
    r.get()->print(os);
    return os.str();
}

// Runs fn and returns the JSON error value it threw (0 when it threw nothing).
template <class Fn> int jsonError(Fn&& fn)
{
    try
    {
        fn();
    }
    catch (const std::error_code& code)
    {
        EXPECT_EQ(&code.category(), &JSON::errorCategory);
        return code.value();
    }
    return 0;
}

// Line of the parse error that decoding t raises, or 0 when it parses.
int faultLine(const std::string& t)
{
    try
    {
        JSON::decode(t);
    }
    catch (const JSON::ErrorWithLineNumber& e)
    {
        EXPECT_EQ(e.value(), 1);
        EXPECT_EQ(&e.category(), &JSON::errorCategory);
        return e.line;
    }
    return 0;
}
} // namespace

TEST(JsonValues, ErrorCategory)
{
    const struct
    {
        int value;
        const char* text;
    } table[] = {{1, "Unknown error"},
                 {2, "Array contains no element with index"},
                 {3, "Element is of unexpected type"},
                 {4, "Object contains no member with name"},
                 {5, "Unknown error"},
                 {0, "Unknown error"},
                 {-1, "Unknown error"}};
    for (const auto& row : table)
        EXPECT_EQ(JSON::errorCategory.message(row.value), row.text) << row.value;
    EXPECT_STREQ(JSON::errorCategory.name(), "JSON");

    // A parse error is caught as a plain error code too, and not as std::exception.
    bool caught = false;
    try
    {
        try
        {
            JSON::decode(std::string("[1,\n2,\n}"));
        }
        catch (const std::exception&)
        {
            FAIL() << "a parse error must pass by a handler for std::exception";
        }
    }
    catch (const std::error_code& code)
    {
        caught = true;
        EXPECT_EQ(code, std::error_code(1, JSON::errorCategory));
    }
    EXPECT_TRUE(caught);
}

TEST(JsonValues, ConversionsByKind)
{
    Ref null;
    EXPECT_EQ(static_cast<double>(null), 0.0);
    EXPECT_FALSE(static_cast<bool>(null));
    EXPECT_EQ(text(null), "null");
    EXPECT_EQ(jsonError([&] { null.size(); }), 3);

    Ref n;
    n = 84.0;
    EXPECT_EQ(static_cast<double>(n), 84.0);
    EXPECT_EQ(text(n), "84.000000");
    EXPECT_TRUE(static_cast<bool>(n));
    n = std::nan("");
    EXPECT_TRUE(static_cast<bool>(n));
    n = 0.0;
    EXPECT_FALSE(static_cast<bool>(n));
    EXPECT_EQ(jsonError([&] { n.size(); }), 3);

    // Integers are read through the number, truncated toward zero.
    n = -2.9;
    const int truncated = n;
    EXPECT_EQ(truncated, -2);
    EXPECT_EQ(static_cast<int>(n), -2);

    Ref s;
    s = std::string("12ab");
    EXPECT_EQ(static_cast<double>(s), 12.0);
    EXPECT_EQ(text(s), "12ab");
    s = std::string("abc");
    EXPECT_THROW(static_cast<double>(s), std::invalid_argument);
    s = std::string("1e999");
    EXPECT_THROW(static_cast<double>(s), std::out_of_range);
    s = std::string("false");
    EXPECT_TRUE(static_cast<bool>(s));
    s = std::string();
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_EQ(jsonError([&] { s.size(); }), 3);

    Ref b;
    b = true;
    EXPECT_EQ(static_cast<double>(b), 1.0);
    EXPECT_EQ(text(b), "true");
    b = false;
    EXPECT_EQ(static_cast<double>(b), 0.0);
    EXPECT_EQ(text(b), "false");

    Ref obj = Ref(Object());
    EXPECT_TRUE(static_cast<bool>(obj));
    EXPECT_EQ(jsonError([&] { static_cast<double>(obj); }), 3);
    EXPECT_EQ(jsonError([&] { obj.size(); }), 3);
    EXPECT_EQ(text(obj), "{}");

    Ref arr = Ref(Array());
    EXPECT_TRUE(static_cast<bool>(arr));
    EXPECT_EQ(arr.size(), 0u);
    EXPECT_EQ(jsonError([&] { static_cast<double>(arr); }), 3);
    EXPECT_EQ(text(arr), "[]");

    // Assignment from other types of the caller.
    Ref t;
    t = "text";
    EXPECT_EQ(text(t), "text");
    t = 7;
    EXPECT_EQ(static_cast<double>(t), 7.0);
    t = 0.5f;
    EXPECT_EQ(static_cast<double>(t), 0.5);
}

TEST(JsonValues, AccessCreatesWhatIsMissing)
{
    // A read of a missing path builds it.
    Ref root = Ref(Object());
    EXPECT_EQ(static_cast<double>(root["a"]["b"]), 0.0);
    EXPECT_EQ(text(root), R"({"a":{"b":null}})");

    Ref null;
    null["k"];
    EXPECT_EQ(text(null), R"({"k":null})");

    Ref arr;
    arr[3];
    EXPECT_EQ(arr.size(), 4u);
    EXPECT_EQ(text(arr), "[null,null,null,null]");

    Ref three;
    three[0] = 1.0;
    three[1] = 2.0;
    three[2] = 3.0;
    EXPECT_EQ(static_cast<double>(three[1]), 2.0);
    EXPECT_EQ(three.size(), 3u);
    three[5];
    EXPECT_EQ(three.size(), 6u);

    // A kind mismatch throws error 3 and changes nothing.
    Ref n;
    n = 5.0;
    EXPECT_EQ(jsonError([&] { n["x"]; }), 3);
    EXPECT_EQ(jsonError([&] { n[0]; }), 3);
    EXPECT_EQ(static_cast<double>(n), 5.0);
    EXPECT_EQ(jsonError([&] { root[0]; }), 3);
    EXPECT_EQ(jsonError([&] { three["x"]; }), 3);
    EXPECT_EQ(text(root), R"({"a":{"b":null}})");
    EXPECT_EQ(three.size(), 6u);
}

TEST(JsonValues, LargestIndexThrowsInsteadOfWrapping)
{
    Ref arr;
    arr[1] = true;
    EXPECT_EQ(jsonError([&] { arr[UINT_MAX]; }), 2);
    EXPECT_EQ(text(arr), "[null,true]");
    Ref null;
    EXPECT_EQ(jsonError([&] { null[UINT_MAX]; }), 2);
    EXPECT_TRUE(null.isNull());
    // Other integer types reach the same elements; negative ones never do.
    EXPECT_EQ(static_cast<bool>(arr[std::size_t(1)]), true);
    EXPECT_EQ(jsonError([&] { arr[-1]; }), 2);
    EXPECT_EQ(jsonError([&] { arr[std::uint64_t(1) << 32]; }), 2);
    EXPECT_EQ(arr.size(), 2u);
    Array local;
    EXPECT_EQ(jsonError([&] { local.getElement(UINT_MAX); }), 2);
    EXPECT_EQ(local.size(), 0u);
}

TEST(JsonValues, CopySharesMembersOneLevelDeep)
{
    Ref source;
    source["list"][0] = 1.0;
    source["x"] = 1.0;
    Ref copy = source.get()->copy();

    copy["list"][1] = 2.0; // grows the shared array
    copy["x"] = 9.0;       // re-points the copy's own slot
    EXPECT_EQ(text(source), R"({"list":[1,2],"x":1})");
    EXPECT_EQ(text(copy), R"({"list":[1,2],"x":9})");

    // A reference made from a local value holds a copy of it.
    Array local;
    local.push_back(Ref());
    Ref held = local;
    local.push_back(Ref());
    EXPECT_EQ(held.size(), 1u);

    // Assigning to one reference of a shared value leaves the others alone.
    Ref a;
    a = std::string("one");
    Ref b = a;
    b = std::string("two");
    EXPECT_EQ(text(a), "one");
    EXPECT_EQ(text(b), "two");
}

TEST(JsonValues, LookupNeverInserts)
{
    Ref root = JSON::decode(std::string(R"({"a":{"b":[1,null,"s"]},"n":3,"z":null})"));
    const std::string before = text(root);

    EXPECT_TRUE(Ref().lookup("a").isNull());
    EXPECT_TRUE(Ref().lookup(0).isNull());
    EXPECT_TRUE(root.lookup("missing").isNull());
    EXPECT_TRUE(root.lookup("z").isNull());
    EXPECT_TRUE(root.lookup("a").lookup("missing").lookup("deeper").isNull());
    EXPECT_TRUE(root.lookup("a").lookup("b").lookup(3).isNull());
    EXPECT_TRUE(root.lookup("a").lookup("b").lookup(UINT_MAX).isNull());
    EXPECT_TRUE(root.lookup("a").lookup("b").lookup(1).isNull());
    EXPECT_EQ(static_cast<double>(root.lookup("a").lookup("b").lookup(0)), 1.0);
    EXPECT_EQ(text(root.lookup("a").lookup("b").lookup(2)), "s");
    // The found value is shared, not copied.
    EXPECT_EQ(root.lookup("a").get(), root["a"].get());

    // A value of the wrong kind throws error 3.
    EXPECT_EQ(jsonError([&] { root.lookup("n").lookup("x"); }), 3);
    EXPECT_EQ(jsonError([&] { root.lookup("n").lookup(0); }), 3);
    EXPECT_EQ(jsonError([&] { root.lookup(0); }), 3);
    EXPECT_EQ(jsonError([&] { root.lookup("a").lookup("b").lookup("x"); }), 3);
    EXPECT_EQ(jsonError([&] { root.lookup("a").lookup("b").lookup(2).lookup(0); }), 3);

    EXPECT_EQ(text(root), before);
}

// Several threads walk one tree with lookup while nobody changes it, as the
// configuration getters do.
TEST(JsonValues, ConcurrentLookup)
{
    Ref root;
    for (unsigned i = 0; i < 50; ++i)
    {
        Ref& entry = root["beamformers"][i];
        entry["name"] = "bf" + std::to_string(i);
        entry["channels"] = static_cast<double>(i);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int round = 0; round < 200; ++round)
                    for (unsigned i = 0; i < 52; ++i)
                    {
                        const Ref entry = root.lookup("beamformers").lookup(i);
                        if (i >= 50)
                            bad += !entry.isNull();
                        else
                            bad += static_cast<double>(entry.lookup("channels")) != i ||
                                   !entry.lookup("missing").isNull();
                    }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(root["beamformers"].size(), 50u);
    EXPECT_EQ(text(root["beamformers"][0]), R"({"channels":0,"name":"bf0"})");
}

TEST(JsonReader, AcceptedTexts)
{
    // Each text, and the compact text of the tree it reads as.
    const struct
    {
        const char* in;
        const char* out;
    } table[] = {
        {"1 2", "1"},
        {"{} trailing letters", "{}"},
        {"truex", "true"},
        {"  false", "false"},
        {"null", "null"},
        {"[1,]", "[1,null]"},
        {"[,]", "[null,null]"},
        {"[1,,2]", "[1,null,2]"},
        {"[ \t\r\n ]", "[]"},
        {"[[],{}]", "[[],{}]"},
        {"{a:1,}", R"({"a":1})"},
        {"{a:}", R"({"a":null})"},
        {"{a:,b:2}", R"({"a":null,"b":2})"},
        {"{b:1,a:2,b:3}", R"({"a":2,"b":3})"},
        {R"({_x9 : true, "q\"" :false, "":1})", R"({"":1,"_x9":true,"q\"":false})"},
        {"[1 /* note */ ]", "[1]"},
        {"[1 // note\n, 2 # note\n]", "[1,2]"},
        {"{a /* x */ : // y\n 1 # z\n}", R"({"a":1})"},
        {"/*/ not closed by its own slash */ 5", "5"},
        {"# comment\n// comment\n/* block\n */ [true]", "[true]"},
        {R"({"a":[{"b":null,"c":"d"}],"e":{"f":{}}})", R"({"a":[{"b":null,"c":"d"}],"e":{"f":{}}})"},
        {"0123", "0"},
    };
    for (const auto& row : table)
    {
        Ref r;
        EXPECT_NO_THROW(r = JSON::decode(std::string(row.in))) << row.in;
        EXPECT_EQ(printed(r), row.out) << row.in;
    }
}

TEST(JsonReader, FaultsAndTheirLines)
{
    const struct
    {
        std::string in;
        int line;
    } table[] = {
        {"", 1},
        {"// only a comment", 1},
        {"  \n  ", 2},
        {"# c\n# c\n\n}", 4},
        {",", 1},
        {"]", 1},
        {"{,}", 1},
        {"+1", 1},
        {".5", 1},
        {"-a", 1},
        {"[1e]", 1},
        {"[1e", 1},
        {"tru", 1},
        {"nul", 1},
        {"Null", 1},
        {"[truex]", 1},
        {"[1}", 1},
        {"{a:1]", 1},
        {"{a:]", 1},
        {"[1 2]", 1},
        {"{\"a\" 1}", 1},
        {"{1:2}", 1},
        {"{a", 1},
        {"{a:1", 1},
        {"[1,\n2", 2},
        {"{\"a", 1},
        {"/x 1", 1},
        {"[1 /", 1},
        {"/* not closed\n\n", 3},
        {"\n\n\"runs on\nover lines", 3},
        {"[\"\\u00G1\"]", 1},
        {"\"\\u12\"", 1},
        {"\"abc\\", 1},
        {"[1,\n\n{\"a\":\n[}]}", 4},
    };
    for (const auto& row : table)
        EXPECT_EQ(faultLine(row.in), row.line) << '"' << row.in << '"';
}

TEST(JsonReader, NestingIsBounded)
{
    auto nested = [](int depth, bool objects)
    {
        std::string t;
        for (int i = 0; i < depth; ++i)
            t += objects ? "{a:" : "[";
        t += "1";
        for (int i = 0; i < depth; ++i)
            t += objects ? "}" : "]";
        return t;
    };
    for (bool objects : {false, true})
    {
        EXPECT_EQ(faultLine(nested(JSON::maxDepth, objects)), 0);
        EXPECT_EQ(faultLine(nested(JSON::maxDepth + 1, objects)), 1);
        // Far deeper than any stack would take, on its third line.
        EXPECT_EQ(faultLine("\n\n" + nested(1000000, objects)), 3);
    }
}

TEST(JsonReader, Numbers)
{
    const struct
    {
        const char* in;
        double value;
    } table[] = {
        {"0", 0.0},
        {"123", 123.0},
        {"-45", -45.0},
        {"0.1", 0.1},
        {"2.25", 2.25},
        // Correctly rounded: the nearest double, ties to even.
        {"0.3", 0.3},
        {"1.7", 1.7},
        {"0.1000000000000000055511151231257827021181583404541015625", 0.1}, // 0.1 exactly
        {"9007199254740993", 9007199254740992.0},                           // 2^53 + 1: a tie, to even
        {"9007199254740993.0000000000000000000001", 9007199254740994.0},    // just above the tie
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1.7976931348623158e308", 1.7976931348623157e308}, // below the half-way point to 2^1024
        {"1.7976931348623159e308", HUGE_VAL},
        {"2.2250738585072014e-308", 2.2250738585072014e-308}, // smallest normal
        // Subnormals keep every bit they have.
        {"1e-320", 9.99988671826830996e-321},
        {"4.9406564584124654e-324", 4.9406564584124654e-324}, // the smallest
        {"2.4703282292062328e-324", 4.9406564584124654e-324},
        {"2.4703282292062327e-324", 0.0},
        {"0.000000000000000000000000000000000000000000000000001e-272", 9.8813129168249309e-324},
        {"123456789012345678901234567890e-30", 0.12345678901234568},
        {"1.e3", 1000.0},
        {"1e+", 1.0},
        {"1E-2", 0.01},
        {"25e-1", 2.5},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},
        // Exponents past 32 bits saturate; zero stays zero.
        {"1e99999999999999999999", HUGE_VAL},
        {"1e-99999999999999999999", 0.0},
        {"0e99999999999999999999", 0.0},
        {"0.0e400", 0.0},
    };
    for (const auto& row : table)
    {
        const double v = static_cast<double>(JSON::decode(std::string(row.in)));
        EXPECT_EQ(v, row.value) << row.in;
    }
    const double minusZero = static_cast<double>(JSON::decode(std::string("-0")));
    EXPECT_EQ(minusZero, 0.0);
    EXPECT_TRUE(std::signbit(minusZero));
    EXPECT_TRUE(std::signbit(static_cast<double>(JSON::decode(std::string("-1e-400")))));
    // Far more digits than a double holds, on both sides of the point.
    EXPECT_EQ(static_cast<double>(JSON::decode("1" + std::string(400, '0') + "e-400")), 1.0);
    EXPECT_EQ(static_cast<double>(JSON::decode("0." + std::string(400, '0') + "1e401")), 1.0);
    EXPECT_EQ(static_cast<double>(JSON::decode("[0." + std::string(100000, '3') + "]").lookup(0u)),
              1.0 / 3.0);
}

// Every finite double, subnormals included, comes back bit for bit from its
// 17 significant digits; printed as the printer prints (six digits), read and
// printed again, it gives the same text; and the reader agrees with the C
// library's correctly rounded conversion on random decimal texts.
TEST(JsonReader, NumbersAreCorrectlyRounded)
{
    std::mt19937_64 rng(24);
    auto randomDouble = [&]
    {
        for (;;)
        {
            // Every exponent alike, subnormals and zeros forced in now and then.
            uint64_t bits = rng();
            if (rng() % 8 == 0) bits &= 0x800FFFFFFFFFFFFFull;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    };
    auto read = [](const std::string& t) { return static_cast<double>(JSON::decode(t)); };
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int i = 0; i < 200000; ++i)
    {
        const double d = randomDouble();
        char exact[40];
        std::snprintf(exact, sizeof exact, "%.17g", d);
        ASSERT_TRUE(same(read(exact), d)) << exact;

        Ref v;
        v = d;
        const std::string once = printed(v);
        Ref back;
        back = read(once);
        ASSERT_EQ(printed(back), once) << exact;
    }
    std::uniform_int_distribution<int> digit(0, 9), count(1, 30), exponent(-360, 330);
    for (int i = 0; i < 100000; ++i)
    {
        std::string t = rng() % 2 ? "-" : "";
        t += char('1' + digit(rng) % 9);
        for (int k = count(rng); k > 0; --k)
            t += char('0' + digit(rng));
        t += ".";
        for (int k = count(rng); k > 0; --k)
            t += char('0' + digit(rng));
        t += "e" + std::to_string(exponent(rng));
        ASSERT_TRUE(same(read(t), std::strtod(t.c_str(), nullptr))) << t;
    }
}

// A host may switch its C locale to one with a decimal comma; numbers still
// read with the point, in the reader and in a string's conversion to a number.
TEST(JsonReader, NumbersIgnoreTheLocale)
{
    // A German locale built into a scratch folder: the system may have none.
    char folder[] = "/tmp/jsonlocale.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string build =
        std::string("localedef -i de_DE -f UTF-8 ") + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
    const bool built = std::system(build.c_str()) == 0;
    setenv("LOCPATH", folder, 1);
    const char* set = built ? std::setlocale(LC_ALL, "de_DE.UTF-8") : nullptr;
    unsetenv("LOCPATH");
    std::system((std::string("rm -rf ") + folder).c_str());
    if (!set) GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef, locales)";
    struct Restore
    {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0); // the locale is in force: strtod stops at the point
    EXPECT_EQ(static_cast<double>(JSON::decode(std::string("[0.5]")).lookup(0u)), 0.5);
    EXPECT_EQ(static_cast<double>(JSON::decode(std::string("1.5e3"))), 1500.0);
    EXPECT_EQ(static_cast<double>(JSON::decode(std::string(R"("0.25")"))), 0.25);
    EXPECT_EQ(static_cast<double>(JSON::decode(std::string(R"(" -2.5e-1x")"))), -0.25);
    EXPECT_THROW((void)static_cast<double>(JSON::decode(std::string(R"("x")"))), std::invalid_argument);
    EXPECT_THROW((void)static_cast<double>(JSON::decode(std::string(R"("1e999")"))), std::out_of_range);
    Ref v;
    v["x"] = 1234.5;
    EXPECT_EQ(text(v), R"({"x":1234.5})");
}

TEST(JsonReader, Strings)
{
    const struct
    {
        const char* in;
        std::string value;
    } table[] = {
        {R"("plain")", "plain"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\"\\\/")", "\"\\/"},
        {R"("\u0041\u00e9\u00E9")", "A\xE9\xE9"},
        {R"("\q\x41")", "qx41"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"raw \xC3\xA9 and\nline\"", "raw \xC3\xA9 and\nline"},
        {R"("\u0000x")", std::string("\0x", 2)},
    };
    for (const auto& row : table)
        EXPECT_EQ(text(JSON::decode(std::string(row.in))), row.value) << row.in;

    // A line feed inside a string is not counted.
    EXPECT_EQ(faultLine("[\"a\nb\" }"), 1);

    // The caller's text is never changed by the in-place unescaping.
    const std::string original = R"({"k\n":"v\t"})";
    std::string copy = original;
    JSON::decode(copy);
    EXPECT_EQ(copy, original);
}

TEST(JsonReader, UnescapeInPlace)
{
    char buf[] = R"("a\nb" rest)";
    JSON::JSON<char> ctx;
    ctx.text = ctx.cursor = buf;
    EXPECT_EQ(JSON::parse_unescape(&ctx), 3);
    EXPECT_EQ(std::string(buf, 3), "a\nb");
    EXPECT_EQ(std::string(ctx.cursor), " rest");

    char open[] = R"("abc)";
    ctx.text = ctx.cursor = open;
    EXPECT_EQ(JSON::parse_unescape(&ctx), -1);
}

TEST(JsonPrinter, CompactSortedText)
{
    Ref obj;
    obj["b"] = true;
    obj["a"];
    EXPECT_EQ(text(obj), R"({"a":null,"b":true})");

    Array arr;
    Ref one;
    one = 1.0;
    arr.push_back(one);
    arr.push_back(Ref());
    arr.push_back(Ref(Object()));
    EXPECT_EQ(text(Ref(arr)), "[1,null,{}]");

    // Numbers: six significant digits, as %g writes them; no NaN or infinity in JSON.
    const struct
    {
        double value;
        const char* out;
    } numbers[] = {
        {2, "2"},
        {0.25, "0.25"},
        {1234567, "1.23457e+06"},
        {84, "84"},
        {0.5, "0.5"},
        {1.5e6, "1.5e+06"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {346.12921142578125, "346.129"},
        {-0.0, "-0"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& row : numbers)
    {
        Ref list;
        list[0] = row.value;
        EXPECT_EQ(text(list), std::string("[") + row.out + "]") << row.value;
    }

    // A value prints the same when the process runs under a locale with another
    // decimal separator and digit grouping.
    struct Comma : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    Ref value;
    value["x"] = 1234.5;
    const std::string printed = text(value);
    std::locale::global(previous);
    EXPECT_EQ(printed, R"({"x":1234.5})");
}

TEST(JsonPrinter, StringEscapes)
{
    const struct
    {
        std::string in;
        const char* out;
    } table[] = {
        {"plain text, (1-2)/3 & more", R"("plain text, (1-2)/3 & more")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f\xC3\xA9\xFF", "\"\x7f\xC3\xA9\xFF\""},
    };
    for (const auto& row : table)
    {
        std::ostringstream os;
        JSON::printstr(os, row.in);
        EXPECT_EQ(os.str(), row.out);
    }
}

namespace
{
// A random tree, held in plain containers, independent of the JSON layer.
struct Node
{
    enum Kind
    {
        Null,
        Num,
        Str,
        Flag,
        Obj,
        Arr
    } kind = Null;
    double number = 0;
    std::string str;
    bool flag = false;
    std::map<std::string, Node> members;
    std::vector<Node> elements;
};

Node randomNode(std::mt19937& rng, int depth)
{
    auto randomBytes = [&]
    {
        std::string s(rng() % 12, ' ');
        for (char& c : s)
            c = static_cast<char>(rng() % 256); // NUL, quotes, backslashes, controls, high bytes
        return s;
    };
    Node n;
    n.kind = static_cast<Node::Kind>(depth > 3 ? rng() % 4 : rng() % 6);
    switch (n.kind)
    {
    case Node::Num:
    {
        // Finite numbers from 1e-300 to 1e300 of both signs, and small integers.
        const double mantissa = std::uniform_real_distribution<double>(1.0, 10.0)(rng);
        const int exponent = static_cast<int>(rng() % 601) - 300;
        n.number = rng() % 4 == 0 ? static_cast<double>(static_cast<int>(rng() % 2001) - 1000)
                                  : (rng() % 2 ? -1 : 1) * mantissa * std::pow(10.0, exponent);
        break;
    }
    case Node::Str:
        n.str = randomBytes();
        break;
    case Node::Flag:
        n.flag = rng() % 2 == 0;
        break;
    case Node::Obj:
        for (int i = 0, k = static_cast<int>(rng() % 5); i < k; ++i)
            n.members[randomBytes()] = randomNode(rng, depth + 1);
        break;
    case Node::Arr:
        for (int i = 0, k = static_cast<int>(rng() % 5); i < k; ++i)
            n.elements.push_back(randomNode(rng, depth + 1));
        break;
    case Node::Null:
        break;
    }
    return n;
}

Ref build(const Node& n)
{
    Ref r;
    switch (n.kind)
    {
    case Node::Null:
        break;
    case Node::Num:
        r = n.number;
        break;
    case Node::Str:
        r = n.str;
        break;
    case Node::Flag:
        r = n.flag;
        break;
    case Node::Obj:
        r = Ref(Object());
        for (const auto& [name, member] : n.members)
            r[name] = build(member);
        break;
    case Node::Arr:
        r = Ref(Array());
        for (unsigned i = 0; i < n.elements.size(); ++i)
            r[i] = build(n.elements[i]);
        break;
    }
    return r;
}

// Checks a tree read back against the model: same shape, names, strings, flags and
// nulls, numbers within their six printed digits. Returns the first difference.
std::string difference(const Node& n, const Ref& r)
{
    switch (n.kind)
    {
    case Node::Null:
        return r.isNull() ? "" : "not null";
    case Node::Num:
    {
        auto* x = dynamic_cast<const Number*>(r.get());
        if (!x) return "not a number";
        return std::abs(x->value - n.number) <= 5e-6 * std::abs(n.number)
                   ? ""
                   : "number " + std::to_string(n.number) + " read as " + std::to_string(x->value);
    }
    case Node::Str:
    {
        auto* x = dynamic_cast<const String*>(r.get());
        return x && static_cast<const std::string&>(*x) == n.str ? "" : "string";
    }
    case Node::Flag:
    {
        auto* x = dynamic_cast<const Boolean*>(r.get());
        return x && x->value == n.flag ? "" : "flag";
    }
    case Node::Obj:
        if (!dynamic_cast<const Object*>(r.get())) return "not an object";
        for (const auto& [name, member] : n.members)
            if (auto d = difference(member, r.lookup(name)); !d.empty()) return d;
        return "";
    case Node::Arr:
        if (!dynamic_cast<const Array*>(r.get()) || r.size() != n.elements.size()) return "array";
        for (unsigned i = 0; i < n.elements.size(); ++i)
            if (auto d = difference(n.elements[i], r.lookup(i)); !d.empty()) return d;
        return "";
    }
    return "";
}

// Whether two trees of the model's shape hold bit-identical numbers.
bool sameNumbers(const Node& n, const Ref& a, const Ref& b)
{
    switch (n.kind)
    {
    case Node::Num:
        return std::memcmp(&dynamic_cast<const Number&>(*a.get()).value,
                           &dynamic_cast<const Number&>(*b.get()).value, sizeof(double)) == 0;
    case Node::Obj:
        for (const auto& [name, member] : n.members)
            if (!sameNumbers(member, a.lookup(name), b.lookup(name))) return false;
        return true;
    case Node::Arr:
        for (unsigned i = 0; i < n.elements.size(); ++i)
            if (!sameNumbers(n.elements[i], a.lookup(i), b.lookup(i))) return false;
        return true;
    default:
        return true;
    }
}
} // namespace

// Printed and read back, any tree comes back with the same shape, names, strings,
// flags and nulls, its numbers within their six printed digits; printing that again
// gives the same text (so no member was added or lost) and reading it gives the very
// same numbers.
TEST(JsonPrinter, RoundTripOfRandomTrees)
{
    std::mt19937 rng(20261216);
    for (int i = 0; i < 500; ++i)
    {
        const Node model = randomNode(rng, 0);
        const std::string first = printed(build(model));
        Ref back;
        try
        {
            back = JSON::decode(first);
        }
        catch (const JSON::ErrorWithLineNumber& e)
        {
            FAIL() << "line " << e.line << " of " << ::testing::PrintToString(first);
        }
        EXPECT_EQ(difference(model, back), "") << ::testing::PrintToString(first);
        const std::string again = printed(back);
        EXPECT_EQ(again, first);
        EXPECT_TRUE(sameNumbers(model, back, JSON::decode(again))) << ::testing::PrintToString(first);
    }
}
