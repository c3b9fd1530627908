/*
 * Finds and prepares the folder for temporary recordings using only POSIX calls: checkPrivate
 * judges a folder from lstat alone, makePrivate creates the missing parts of a path and then
 * narrows an over-open mode before re-running checkPrivate, and defaultTempFolder picks a cache
 * folder from the environment and falls back to TMPDIR. Every function reports failure as a
 * readable string, with empty meaning success, and the environment is read only through the
 * Environment callable.
 */
#include "system/tempfolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userfolders
{
namespace
{
std::string errorText(int e)
{
    return std::strerror(e);
}

bool absolute(const char* p)
{
    return p != nullptr && p[0] == '/';
}
} // namespace

Environment processEnvironment()
{
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string checkPrivate(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + errorText(errno);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != ::geteuid()) return path + " belongs to another user";
    // 077 keeps the group and other permission bits; any one of them set is refused.
    if ((st.st_mode & 077) != 0) return path + " is open to other users";
    return {};
}

std::string makePrivate(const std::string& path)
{
    // Example: "/home/u/.cache/Tervik/tmp" makes "/home", "/home/u", "/home/u/.cache" and
    // "/home/u/.cache/Tervik" in turn, skipping any that already exist, and then the path itself.
    if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
    // Each missing component in turn; the ones that exist stay as they are.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return part + ": " + errorText(errno);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path + ": " + errorText(errno);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + errorText(errno);
    // Our own folder with too open a mode (made by hand, or by an old version):
    // narrowed. Through a descriptor opened without following links, so that
    // the folder changed is the one just checked.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
        {
            struct stat again;
            if (::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev)
                ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    // The verdict comes from a fresh check, so a failed open, a changed inode or a failed fchmod
    // above still shows up here as a refusal.
    return checkPrivate(path);
}

std::string homeFolder(const Environment& env)
{
    const char* home = env("HOME");
    if (absolute(home)) return home;
    // Used only when HOME is unset or relative.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && absolute(pw->pw_dir)) return pw->pw_dir;
    return {};
}

Choice defaultTempFolder(const Environment& env)
{
    Choice c;
    std::string cache;
    if (const char* x = env("XDG_CACHE_HOME"); absolute(x))
        cache = x;
    else if (const std::string home = homeFolder(env); !home.empty())
        cache = home + "/.cache";
    if (cache.empty())
        c.problem = "no home folder";
    else
    {
        const std::string folder = cache + "/Tervik/tmp";
        // On failure this reason is kept even when TMPDIR is then used instead.
        c.problem = makePrivate(folder);
        if (c.problem.empty())
        {
            c.path = folder;
            return c;
        }
    }
    // TMPDIR is only checked, never created or narrowed; when it is not private, path stays empty.
    if (const char* t = env("TMPDIR"); absolute(t) && checkPrivate(t).empty()) c.path = t;
    return c;
}
} // namespace userfolders
