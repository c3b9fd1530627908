/*
 * Holds the program-wide debug level and stream. openDebugLog opens the named file without
 * following a symbolic link, and truncates it only after checking that it is a regular file of the
 * effective user. applyDebugOptions owns the result in currentLog.
 */
#include "system/debuglog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int dbglevel = 0;
std::ostream* dbgstream = nullptr;

namespace
{
// An output stream that owns its file buffer (over a descriptor).
class FdStream : public std::ostream
{
public:
    // The base gets no buffer because the member buffer is built after it; rdbuf then attaches it.
    explicit FdStream(int fd) : std::ostream(nullptr), buffer(fd, std::ios::out) { rdbuf(&buffer); }

private:
    __gnu_cxx::stdio_filebuf<char> buffer;
};

std::unique_ptr<std::ostream> currentLog;
} // namespace

std::unique_ptr<std::ostream> openDebugLog(const std::string& path, std::string* why)
{
    const auto refuse = [&](std::string reason) -> std::unique_ptr<std::ostream>
    {
        if (why) *why = path + ": " + reason;
        return nullptr;
    };
    // Not O_TRUNC: a file is truncated only after it was found to be ours.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    struct stat st;
    std::string problem;
    if (::fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_uid != ::geteuid())
        problem = "belongs to another user";
    else if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0)
        problem = std::strerror(errno);
    if (!problem.empty())
    {
        ::close(fd);
        return refuse(problem);
    }
    auto stream = std::make_unique<FdStream>(fd);
    if (!*stream) return refuse("cannot be written");
    return stream;
}

void applyDebugOptions(const std::optional<std::string>& dbg, const std::optional<std::string>& level)
{
    if (dbg)
    {
        // Cleared before the assignment to currentLog destroys the old stream.
        dbgstream = nullptr;
        currentLog = openDebugLog(*dbg);
        dbgstream = currentLog.get();
        dbglevel = 1;
    }
    if (level) dbglevel = std::atoi(level->c_str());
    // A failed open leaves the level at 0 even when -dbglevel asked for more.
    if (dbgstream == nullptr || !*dbgstream)
        dbglevel = 0;
    else
        *dbgstream << "dbglevel = " << dbglevel << "\n" << std::flush;
}
