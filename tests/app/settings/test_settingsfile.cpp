// A settings file that cannot be used: a named pipe, a folder, a symbolic link
// that leads to itself, a device, a file too large, not a settings file, one
// that cannot be read. Opening never waits on it (a named pipe would block
// open() until a writer came); the file is set aside under a suffix, the
// settings start empty with one sentence for the user, and the next save
// writes a regular file. A symbolic link to a good file is read through and
// replaced on save, its target untouched. (The real program with such files:
// app_settings_unusable.sh.)
#include "settings/settings.h"

#include "widgets/widget_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using tervik::test::onUi;
namespace fs = std::filesystem;

namespace
{
struct Folder
{
    Folder()
    {
        std::string t = (fs::temp_directory_path() / "tervik-settingsfile-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder()
    {
        ::chmod(path.c_str(), 0700);
        fs::remove_all(path);
    }
    std::string path;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries of `folder` whose names begin with `name` + ".unusable-".
std::vector<std::string> setAside(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(name + ".unusable-", 0) == 0) found.push_back(e.path().string());
    return found;
}

const char* const kGood = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                          "  <VALUE name=\"gain\" val=\"0.5\"/>\n</PROPERTIES>\n";
} // namespace

TEST(SettingsFile, UnusableFilesAreSetAsideWithoutWaiting)
{
    struct Case
    {
        const char* what;
        std::function<bool(const std::string& path)> make;
        const char* reason; // in the sentence for the user
    };
    const Case cases[] = {
        {"a named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "a named pipe"},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "a folder"},
        {"a symbolic link to itself",
         [](const std::string& p) { return ::symlink("Tervik.settings", p.c_str()) == 0; },
         "a symbolic link that leads to itself"},
        {"a link to a device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
         "a device"},
        {"too large",
         [](const std::string& p)
         {
             std::ofstream out(p);
             out << kGood << std::string(static_cast<std::size_t>(kLargestSettingsFile), ' ');
             return static_cast<bool>(out);
         },
         "too large"},
        {"not a settings file",
         [](const std::string& p)
         {
             std::ofstream(p) << "\x01\x02 not a settings file";
             return true;
         },
         "not a settings file"},
        {"another XML document",
         [](const std::string& p)
         {
             std::ofstream(p) << "<?xml version=\"1.0\"?><PLUGIN/>";
             return true;
         },
         "not a settings file"},
        {"empty",
         [](const std::string& p)
         {
             std::ofstream{p};
             return true;
         },
         "not a settings file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Folder f;
        const std::string path = f.path + "/Tervik.settings";
        ASSERT_TRUE(c.make(path));
        const juce::File file{juce::String(path)};
        onUi(
            [&]
            {
                std::string problem;
                const auto started = std::chrono::steady_clock::now();
                auto opening = std::async(std::launch::async,
                                          [&] { return openSettings(file, &problem); });
                if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                {
                    // Free the open that waits on the pipe, so the test can end.
                    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0) ::close(writer);
                    opening.wait();
                    FAIL() << "opening the settings waited 30 s";
                }
                auto settings = opening.get();
                std::printf("figures: %s: opened in %.1f ms\n", c.what,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                                .count());
                ASSERT_NE(settings, nullptr);
                EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
                EXPECT_NE(problem.find("default settings"), std::string::npos) << problem;
                const auto aside = setAside(f.path, "Tervik.settings");
                ASSERT_EQ(aside.size(), 1u) << "set aside once";
                EXPECT_NE(problem.find(fs::path(aside[0]).filename().string()), std::string::npos)
                    << "the sentence names where it went: " << problem;
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "nothing left at the name";
                // The defaults, and a save writes a regular settings file.
                const AppSettings s = AppSettings::read(*settings);
                EXPECT_EQ(s.gain, 1.0f);
                settings->setValue("gain", 0.25);
                ASSERT_TRUE(settings->save());
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
                auto again = openSettings(file);
                EXPECT_EQ(AppSettings::read(*again).gain, 0.25f);
            });
    }
}

// A file that cannot be read (mode 000) is set aside like the others.
TEST(SettingsFile, AnUnreadableFileIsSetAside)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    Folder f;
    const std::string path = f.path + "/Tervik.settings";
    std::ofstream(path) << kGood;
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    onUi(
        [&]
        {
            std::string problem;
            auto settings = openSettings(juce::File(juce::String(path)), &problem);
            EXPECT_NE(problem.find("cannot be read"), std::string::npos) << problem;
            EXPECT_EQ(setAside(f.path, "Tervik.settings").size(), 1u);
            EXPECT_EQ(AppSettings::read(*settings).gain, 1.0f);
        });
}

// What works stays as it was: a good file and a missing one give no problem; a
// symbolic link to a good file is read through, and a save replaces the link
// with a regular file and leaves its target untouched.
TEST(SettingsFile, GoodFilesAndLinksAreReadAsBefore)
{
    Folder f;
    const std::string path = f.path + "/Tervik.settings", target = f.path + "/elsewhere.xml";
    std::ofstream(target) << kGood;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    onUi(
        [&]
        {
            std::string problem;
            auto settings = openSettings(juce::File(juce::String(path)), &problem);
            EXPECT_EQ(problem, "");
            EXPECT_EQ(AppSettings::read(*settings).gain, 0.5f);
            settings->setValue("gain", 0.125);
            ASSERT_TRUE(settings->save());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "the link is replaced";
            EXPECT_EQ(slurp(target), kGood) << "its target is untouched";
            EXPECT_TRUE(setAside(f.path, "Tervik.settings").empty());

            std::string none;
            auto missing = openSettings(juce::File(juce::String(f.path + "/missing.settings")), &none);
            EXPECT_EQ(none, "");
            EXPECT_EQ(AppSettings::read(*missing).gain, 1.0f);
            EXPECT_TRUE(setAside(f.path, "missing.settings").empty());
        });
}
