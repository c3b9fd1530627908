// The command line of a launch as the running instance handles it, without a
// window: the launch's own options set the debug log, a later launch's are
// ignored (no peer may make the instance write a file); files open, at most
// 64 from one command line, and the ones that cannot be opened are listed in
// one message box. (The real program on its socket: app_single_instance.sh.)
#include "app/app_fixture.h"
#include "app/windowless_app.h"
#include "shell/startup.h"
#include "system/commandline.h"
#include "system/debuglog.h"

#include "widgets/widget_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

using namespace apptest;
using tervik::test::onUi;

namespace
{
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The resident set of this process, kB.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void resetDebugLog()
{
    applyDebugOptions(std::nullopt, std::string("0"));
}
} // namespace

// -dbg and -dbglevel act from the launch's own command line only. From a later
// launch every option is ignored, whatever follows it: the named file keeps
// its bytes, the level stays, and an option-like token is not taken for a
// file either.
TEST(CommandLine, OptionsOfALaterLaunchAreIgnored)
{
    TempFolder tmp;
    const std::string victim = tmp.path + "/victim.txt", own = tmp.path + "/own.log";
    {
        std::ofstream(victim) << "the user's own file\n";
    }
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"-dbg", {"-dbg", victim}},
        {"-dbg and -dbglevel", {"-dbglevel", "3", "-dbg", victim}},
        {"options the program does not know", {"-monitor", "-x"}},
        {"an option as the last token", {"-dbg"}},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.what);
                resetDebugLog();
                WindowlessApp app;
                handleCommandLine(app, commandline::join(c.arguments), CommandLineFrom::laterLaunch);
                EXPECT_EQ(slurp(victim), "the user's own file\n") << "untouched";
                EXPECT_EQ(dbglevel, 0);
                EXPECT_EQ(dbgstream, nullptr);
                EXPECT_TRUE(app.documents.empty()) << "nothing opened";
            });
    // The launch's own command line still sets the log.
    onUi(
        [&]
        {
            resetDebugLog();
            WindowlessApp app;
            handleCommandLine(app, commandline::join({"-dbg", own, "-dbglevel", "2"}), CommandLineFrom::thisLaunch);
            EXPECT_EQ(dbglevel, 2);
            EXPECT_EQ(slurp(own), "dbglevel = 2\n");
            resetDebugLog();
        });
}

// One command line with 10,000 paths that cannot be opened: one box, which
// lists some of them and says how many more there were; no document is made
// for a path where nothing is; the memory it takes is bounded. Files that do
// open among the first 64 are opened; the rest are not.
TEST(CommandLine, TenThousandPathsGiveOneBox)
{
    TempFolder tmp;
    std::vector<std::string> paths;
    for (int i = 0; i < 10000; ++i)
        paths.push_back(tmp.path + "/missing-" + std::to_string(i) + ".wav");
    const juce::File take = tmp.file("take.wav");
    ASSERT_TRUE(writeArrayFile(take, 48000.0, 0.05, 440.0, 0.01f));
    onUi(
        [&]
        {
            WindowlessApp app;
            const long before = residentKb();
            handleCommandLine(app, commandline::join(paths), CommandLineFrom::laterLaunch);
            const long after = residentKb();
            std::printf("figures: 10,000 paths: %zu message box(es), %zu documents, RSS %ld -> %ld kB\n",
                        app.boxes->shown.size(), app.documents.size(), before, after);
            ASSERT_EQ(app.boxes->shown.size(), 1u);
            EXPECT_TRUE(app.documents.empty()) << "no document for paths where nothing is";
            EXPECT_LT(after - before, 20000) << "kB";
            const juce::String text = app.boxes->shown[0].text;
            EXPECT_TRUE(text.startsWith("Unable to open 64 files:\n" + juce::String(paths[0]) + ": No such file"))
                << text;
            EXPECT_TRUE(text.contains("... and 54 more")) << text;
            EXPECT_TRUE(text.contains("At most 64 files are opened at once: 9936 files were not opened."))
                << text;
            EXPECT_FALSE(text.contains(juce::String(paths[64]))) << "past the limit: not tried";
            EXPECT_LT(text.length(), 4000);
        });
    // A good file among missing ones: it opens; the missing ones share one box.
    onUi(
        [&]
        {
            WindowlessApp app;
            const std::string good = take.getFullPathName().toStdString();
            handleCommandLine(app, commandline::join({paths[0], good, paths[1]}), CommandLineFrom::laterLaunch);
            ASSERT_EQ(app.documents.size(), 1u);
            EXPECT_EQ(app.documents[0]->model.audioFile.name, good);
            ASSERT_EQ(app.boxes->shown.size(), 1u);
            EXPECT_EQ(app.boxes->shown[0].text, "Unable to open 2 files:\n" + juce::String(paths[0]) +
                                                    ": No such file\n" + juce::String(paths[1]) + ": No such file");
        });
    // One file that cannot be opened: the box of a single open.
    onUi(
        [&]
        {
            WindowlessApp app;
            handleCommandLine(app, commandline::join({tmp.path}), CommandLineFrom::thisLaunch);
            ASSERT_EQ(app.boxes->shown.size(), 1u);
            EXPECT_EQ(app.boxes->shown[0].text,
                      "Unable to open file " + juce::String(tmp.path) + ": a folder, not a sound file");
            EXPECT_TRUE(app.documents.empty());
        });
}

// Start-up with a settings file that is a named pipe: it finishes (no window
// needed) with one message box and the defaults, the pipe set aside.
TEST(StartUp, ASettingsFileThatIsAPipeGivesOneMessage)
{
    TempFolder tmp;
    const juce::File settings = tmp.file("Tervik.settings");
    ASSERT_EQ(::mkfifo(settings.getFullPathName().toRawUTF8(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    onUi(
        [&]
        {
            WindowlessApp app;
            app.startUp(settings);
            std::printf("figures: start-up with a named pipe for settings: %.1f ms\n",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                            .count());
            ASSERT_EQ(app.boxes->shown.size(), 1u);
            EXPECT_EQ(app.boxes->shown[0].icon, Dialogs::Icon::warning);
            EXPECT_TRUE(app.boxes->shown[0].text.contains("it is a named pipe")) << app.boxes->shown[0].text;
            EXPECT_EQ(app.gain.load(), 1.0f);
            app.shutDown();
        });
    EXPECT_TRUE(settings.existsAsFile()) << "shut-down wrote a regular settings file";
}
