/*
 * Turns one command-line text into opened files. The text is tokenized and parsed; debug options
 * are applied only for the launch's own command line and are otherwise logged and stripped. Then
 * up to kMostFiles file arguments go to AppCore::cmd_open in order. Failures and files past the
 * limit are gathered into one message box, which is shown only when either exists.
 */
#include "shell/startup.h"

#include "shell/appcore.h"
#include "system/commandline.h"
#include "system/debuglog.h"

#include <iostream>
#include <utility>
#include <vector>

namespace
{
// Lines of failures listed in the box; the rest are counted.
constexpr std::size_t kListed = 10;

// Always writes to stderr with a prefix; also writes to the debug log, without the prefix, when
// the level is above 0 and a stream is set.
void log(const std::string& line)
{
    std::cerr << "tervikapp: " << line << "\n";
    if (dbglevel > 0 && dbgstream != nullptr) *dbgstream << line << "\n" << std::flush;
}
} // namespace

void handleCommandLine(AppCore& app, const std::string& commandLine, CommandLineFrom from)
{
    const std::vector<std::string> tokens = commandline::tokenize(commandLine);
    commandline::Options o = commandline::parse(tokens);
    if (from == CommandLineFrom::thisLaunch)
        applyDebugOptions(o.dbg, o.dbglevel);
    else
    {
        if (o.dbg) log("ignored -dbg from another launch");
        if (o.dbglevel) log("ignored -dbglevel from another launch");
        std::vector<std::string> files;
        // Only the '-' tokens themselves are dropped: "-x a.txt" keeps a.txt, and -dbg's value
        // never reached o.files.
        for (auto& f : o.files)
            if (!f.empty() && f[0] == '-')
                log("ignored option " + f + " from another launch");
            else
                files.push_back(std::move(f));
        o.files = std::move(files);
    }

    std::vector<std::pair<std::string, std::string>> failed; // path, reason
    const std::size_t most = static_cast<std::size_t>(kMostFiles);
    for (std::size_t i = 0; i < o.files.size() && i < most; ++i)
    {
        std::string why;
        // An empty reason after cmd_open counts as success.
        app.cmd_open(o.files[i], false, &why);
        if (!why.empty()) failed.emplace_back(o.files[i], std::move(why));
    }
    // Example: 70 file arguments with a limit of 64 give skipped 6, and those six are never tried.
    const std::size_t skipped = o.files.size() > most ? o.files.size() - most : 0;
    if (skipped > 0) log("opened the first " + std::to_string(most) + " of " + std::to_string(o.files.size()) + " files");
    if (failed.empty() && skipped == 0) return;

    juce::String text;
    // Otherwise the text is a count header, up to kListed entries and a tail line: 13 failures
    // list 10 and end with "... and 3 more".
    if (failed.size() == 1 && skipped == 0)
        text = "Unable to open file " + juce::String(failed[0].first) + ": " + juce::String(failed[0].second);
    else if (!failed.empty())
    {
        text = "Unable to open " + juce::String(static_cast<int>(failed.size())) +
               (failed.size() == 1 ? " file:" : " files:");
        for (std::size_t i = 0; i < failed.size() && i < kListed; ++i)
            text << "\n" << juce::String(failed[i].first) << ": " << juce::String(failed[i].second);
        if (failed.size() > kListed)
            text << "\n... and " << static_cast<int>(failed.size() - kListed) << " more";
    }
    if (skipped > 0)
    {
        if (text.isNotEmpty()) text << "\n\n";
        text << "At most " << kMostFiles << " files are opened at once: " << static_cast<int>(skipped)
             << (skipped == 1 ? " file was" : " files were") << " not opened.";
    }
    app.dialogs->message(Dialogs::Icon::none, "Tervik", text);
}
