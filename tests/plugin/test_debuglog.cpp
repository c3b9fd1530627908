// The plug-in's debug log: opened only when it is an existing regular file of
// this user, never through a symbolic link and never created; once per process,
// so processors of one process share it; prepareToPlay writes its two lines.
#include "plugin_fixture.h"

#include "debuglog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace debuglog_tests
{

namespace
{
namespace fs = std::filesystem;
using tervik::plugin::closeDebugLogForTest;
using tervik::plugin::debugLevel;
using tervik::plugin::openDebugLog;

struct Folder
{
    fs::path path = fs::temp_directory_path() / ("tervik_dbg_test." + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder()
    {
        closeDebugLogForTest();
        fs::remove_all(path);
    }
    fs::path file(const std::string& name, const std::string& content) const
    {
        std::ofstream(path / name) << content;
        return path / name;
    }
};

std::string contents(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DebugLog, OpensOnlyAnExistingRegularFileOfThisUser)
{
    Folder f;
    const fs::path target = f.file("target.txt", "keep me");
    fs::create_symlink(target, f.path / "link.txt");
    fs::create_directory(f.path / "folder.txt");
    ASSERT_EQ(::mkfifo((f.path / "fifo.txt").c_str(), 0600), 0);
    for (const char* name : {"missing.txt", "link.txt", "folder.txt", "fifo.txt"})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(openDebugLog((f.path / name).c_str()));
        EXPECT_EQ(debugLevel(), 0);
    }
    EXPECT_FALSE(fs::exists(f.path / "missing.txt")) << "never created";
    EXPECT_EQ(contents(target), "keep me") << "not written through the link";

    if (::geteuid() == 0)
    {
        const fs::path foreign = f.file("foreign.txt", "someone else's");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(openDebugLog(foreign.c_str()));
        EXPECT_EQ(contents(foreign), "someone else's");
    }

    EXPECT_TRUE(openDebugLog(target.c_str()));
    EXPECT_EQ(debugLevel(), 1);
    EXPECT_EQ(contents(target), "") << "emptied when opened";
}

// Processors of one process share the log opened first: a later processor
// neither empties it nor replaces it, and each preparation writes two lines.
TEST(DebugLog, OncePerProcessAndTwoLinesPerPreparation)
{
    Folder f;
    const fs::path first = f.file("first.txt", "old lines\n");
    const fs::path second = f.file("second.txt", "other\n");
    ASSERT_TRUE(openDebugLog(first.c_str()));
    ASSERT_TRUE(openDebugLog(second.c_str())) << "a log is open";
    EXPECT_EQ(contents(second), "other\n") << "the open log is not replaced";

    plugintest::Session a;
    a.prepare(48000.0, 512);
    plugintest::Session b;
    b.prepare(44100.0, 256);
    a.prepare(0.0, 512); // refused, still logged
    EXPECT_EQ(contents(first), "sample rate = 48000\nblock size  = 512\n"
                               "sample rate = 44100\nblock size  = 256\n"
                               "sample rate = 0\nblock size  = 512\n");
    EXPECT_EQ(contents(second), "other\n");
}
} // namespace
} // namespace debuglog_tests
