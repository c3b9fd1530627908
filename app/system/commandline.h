// The command line that the program hands to its running instance (and that
// the first launch passes to the same handler): one text, split into tokens and
// options here.
//
// Tokens: a blank outside double quotes ends a token (empty tokens are
// dropped); a double quote switches quoting on or off and is not kept; a
// backslash makes the next character part of the token, whatever it is (also
// inside quotes). Only the blank separates: tabs and single quotes are
// ordinary characters.
//
// Options, each taking the following token as its value whatever it is:
// "-dbg" (log file) and "-dbglevel" (level, its leading integer as atoi reads
// it). The latest occurrence wins; an option that is the last token has no
// value. Every other token is a file argument, in order.
//
// Threads: any. Allocates.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace commandline
{
std::vector<std::string> tokenize(const std::string& text);

struct Options
{
    std::optional<std::string> dbg;      // -dbg's value
    std::optional<std::string> dbglevel; // -dbglevel's value, as given
    std::vector<std::string> files;
};
Options parse(const std::vector<std::string>& tokens);

// One argument quoted so that tokenize gives it back unchanged: in double
// quotes, with a backslash before every double quote and backslash.
std::string quote(const std::string& argument);
// The arguments as one text for tokenize.
std::string join(const std::vector<std::string>& arguments);

// A launch's arguments as the running instance needs them: file arguments
// and the -dbg path made absolute against `workingFolder` (the instance runs
// elsewhere), everything else as it was.
std::vector<std::string> absolutePaths(const std::vector<std::string>& arguments,
                                       const std::string& workingFolder);
} // namespace commandline
