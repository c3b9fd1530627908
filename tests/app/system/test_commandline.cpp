// The command line a launch hands to the running instance: tokens, options,
// quoting that survives the trip, paths made absolute for an instance that
// runs elsewhere; and the debug log it may name, opened only when safe.
#include "system/commandline.h"
#include "system/debuglog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace commandline_tests
{

using commandline::parse;
using commandline::tokenize;
using Tokens = std::vector<std::string>;

TEST(CommandLine, TokenizeTable)
{
    struct Case
    {
        const char* text;
        Tokens tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b", {"a", "b"}},
        {"  a   b  ", {"a", "b"}},            // empty tokens dropped
        {"\"a b\" c", {"a b", "c"}},          // quotes keep blanks, are not kept
        {"\"x\"y", {"xy"}},                   // a quoted x directly followed by y
        {"my\\ take.wav", {"my take.wav"}},   // backslash keeps the blank
        {"a\\\"b", {"a\"b"}},                 // ... and a quote
        {"\"a\\\"b c\"", {"a\"b c"}},         // also inside quotes
        {"a\\\\b", {"a\\b"}},                 // and itself
        {"a\tb 'c d'", {"a\tb", "'c", "d'"}}, // tabs and single quotes are ordinary
        {"\"\" a", {"a"}},                    // an empty quoted token is dropped
        {"\"open", {"open"}},                 // an open quote runs to the end
        {"end\\", {"end"}},                   // a final backslash escapes nothing
        {"/a/\"b c\"/d.wav", {"/a/b c/d.wav"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(CommandLine, OptionsTable)
{
    struct Case
    {
        Tokens tokens;
        std::optional<std::string> dbg, level;
        Tokens files;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"-dbglevel", "2"}, {}, "2", {}},
        {{"-dbg", "/l.txt", "-dbglevel", "2", "/a b.wav"}, "/l.txt", "2", {"/a b.wav"}},
        {{"a.wav", "-dbg", "x", "b.wav"}, "x", {}, {"a.wav", "b.wav"}},
        {{"-dbglevel", "1", "-dbglevel", "3"}, {}, "3", {}},  // the latest wins
        {{"-dbg", "-dbglevel", "5"}, "-dbglevel", {}, {"5"}}, // the value is whatever follows
        {{"f.wav", "-dbg"}, {}, {}, {"f.wav"}},               // last token: no value
        {{"-DBG", "x"}, {}, {}, {"-DBG", "x"}},               // names are exact
    };
    for (const Case& c : cases)
    {
        const auto o = parse(c.tokens);
        EXPECT_EQ(o.dbg, c.dbg);
        EXPECT_EQ(o.dbglevel, c.level);
        EXPECT_EQ(o.files, c.files);
    }
}

// What a launch sends is what the running instance reads: any argument, blanks,
// quotes, backslashes and all, comes back as it was.
TEST(CommandLine, JoinedArgumentsTokenizeBack)
{
    const Tokens args = {"plain",      "with blank", "quote\"inside", "back\\slash", "tab\tand 'single'",
                         "trailing\\", "\"quoted\"", "ünïcødé"};
    EXPECT_EQ(tokenize(commandline::join(args)), args);
    EXPECT_EQ(tokenize(commandline::join({})), Tokens{});
}

TEST(CommandLine, PathsMadeAbsoluteForTheRunningInstance)
{
    const Tokens in = {"take.wav", "/abs/b.wav", "-dbg", "log.txt", "-dbglevel", "2", "sub/c d.wav", "-dbg"};
    const Tokens out = commandline::absolutePaths(in, "/home/u/work");
    const Tokens want = {"/home/u/work/take.wav",    "/abs/b.wav", "-dbg",
                         "/home/u/work/log.txt",     "-dbglevel",  "2",
                         "/home/u/work/sub/c d.wav", "-dbg"};
    EXPECT_EQ(out, want);
}

namespace
{
struct Folder
{
    Folder()
    {
        std::string t = (std::filesystem::temp_directory_path() / "tervik-dbg-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder()
    {
        dbgstream = nullptr;
        dbglevel = 0;
        applyDebugOptions(std::string(path + "/missing/x"), {}); // releases the last log
        dbgstream = nullptr;
        dbglevel = 0;
        std::filesystem::remove_all(path);
    }
    std::string read(const std::string& name) const
    {
        std::ifstream f(path + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string path;
};
} // namespace

TEST(DebugLog, OptionsSetLevelAndStream)
{
    Folder f;
    // Only a level, no log: the level stays 0.
    dbglevel = 0;
    dbgstream = nullptr;
    applyDebugOptions({}, std::string("2"));
    EXPECT_EQ(dbglevel, 0);
    EXPECT_EQ(dbgstream, nullptr);

    // A log and a level: the file starts with the level line.
    applyDebugOptions(f.path + "/log.txt", std::string("2"));
    ASSERT_NE(dbgstream, nullptr);
    EXPECT_EQ(dbglevel, 2);
    EXPECT_EQ(f.read("log.txt"), "dbglevel = 2\n");

    // A later command line with a level only keeps the stream of the earlier one.
    applyDebugOptions({}, std::string("7abc"));
    EXPECT_EQ(dbglevel, 7);
    EXPECT_EQ(f.read("log.txt"), "dbglevel = 2\ndbglevel = 7\n");

    // -dbg alone: level 1.
    applyDebugOptions(f.path + "/second.txt", {});
    EXPECT_EQ(dbglevel, 1);
    EXPECT_EQ(f.read("second.txt"), "dbglevel = 1\n");

    // A log that cannot be opened: level 0, no stream.
    applyDebugOptions(f.path + "/no/such/folder/log.txt", std::string("3"));
    EXPECT_EQ(dbglevel, 0);
    EXPECT_EQ(dbgstream, nullptr);
}

TEST(DebugLog, OpensOnlyTheUsersRegularFiles)
{
    Folder f;
    const std::string victim = f.path + "/victim";
    std::ofstream(victim) << "keep me";
    ::symlink(victim.c_str(), (f.path + "/link").c_str());
    ::mkfifo((f.path + "/fifo").c_str(), 0600);
    std::ofstream(f.path + "/mine") << "old text";

    struct Case
    {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"new.txt", true}, // created
        {"mine", true},    // the user's own: truncated
        {"link", false},   // never through a symbolic link
        {"fifo", false},   // not a regular file (and the open does not wait for a reader)
        {"", false},       // the folder itself
    };
    for (const Case& c : cases)
    {
        std::string why;
        auto log = openDebugLog(f.path + "/" + c.name, &why);
        EXPECT_EQ(log != nullptr, c.opens) << c.name << ": " << why;
        if (!c.opens)
        {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    EXPECT_EQ(f.read("victim"), "keep me");
    EXPECT_EQ(f.read("mine"), "");
    struct stat st;
    ASSERT_EQ(::stat((f.path + "/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another user's file (only root can make one here).
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    const std::string foreign = f.path + "/foreign";
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_EQ(openDebugLog(foreign, &why), nullptr);
    EXPECT_NE(why.find("another user"), std::string::npos) << why;
    EXPECT_EQ(f.read("foreign"), "theirs");
}
} // namespace commandline_tests
