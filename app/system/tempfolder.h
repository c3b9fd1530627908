// The folders the program keeps to its own user: the default folder of
// temporary recordings and the folder of the single-instance socket.
//
// A folder is private when lstat finds a directory (a symbolic link is
// refused), owned by the effective user, with no permission for group or
// others. Recordings are reopened in update mode at the next start, so a folder
// that another user can write into could hand the program a file (or a link)
// of theirs; one that others can read would show them the recordings.
//
// The default folder of temporary recordings, unless the user chose one in
// Settings: $XDG_CACHE_HOME/Tervik/tmp ($HOME/.cache/Tervik/tmp when the
// variable is unset or not an absolute path), made 0700 where it is missing.
// When that folder cannot be made private, $TMPDIR when it is set and private
// already (it is never changed).
//
// Threads: any. Plain POSIX; allocates. No JUCE.
#pragma once

#include <functional>
#include <string>

namespace userfolders
{
// Reads an environment variable (null when unset); tests pass their own.
using Environment = std::function<const char*(const char*)>;
Environment processEnvironment();

// Empty when `path` is a private folder (see above), else why not.
std::string checkPrivate(const std::string& path);

// Makes `path` a private folder: missing components are created (mode 0700;
// existing parents are left as they are); when the last one exists, is a
// directory of the user's and only its mode is too open, it is narrowed to
// 0700. Empty on success, else why not (the folder is then not to be used).
std::string makePrivate(const std::string& path);

// The user's home: $HOME when absolute, else the password database's entry.
std::string homeFolder(const Environment& env);

// The default folder of temporary recordings (see above), made private.
struct Choice
{
    std::string path;    // empty: no private folder could be had
    std::string problem; // why the cache folder was not used; empty when it was
};
Choice defaultTempFolder(const Environment& env);
} // namespace userfolders
