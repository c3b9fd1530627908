#include "debuglog.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tervik::plugin
{
namespace
{
std::mutex logMutex;
int logFile = -1;          // guarded by logMutex
std::atomic<int> level{0}; // 1 while logFile is open

// An existing regular file of this user, opened for writing without following a
// symbolic link and without creating anything; -1 otherwise.
int openExisting(const char* path)
{
    struct stat link
    {
    };
    if (::lstat(path, &link) != 0 || !S_ISREG(link.st_mode) || link.st_uid != ::geteuid()) return -1;
    // O_NONBLOCK: a FIFO swapped in after the check must not block the host.
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The file opened must be the one checked: still regular, still ours.
    struct stat opened
    {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
        opened.st_dev != link.st_dev || opened.st_ino != link.st_ino || ::ftruncate(fd, 0) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

bool openDebugLog(const char* path)
{
    std::lock_guard lock(logMutex);
    if (logFile >= 0) return true;
    logFile = openExisting(path);
    level = logFile >= 0 ? 1 : 0;
    return logFile >= 0;
}

int debugLevel() noexcept
{
    return level.load(std::memory_order_relaxed);
}

void writeDebugLog(const std::string& text)
{
    std::lock_guard lock(logMutex);
    if (logFile < 0) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t n = ::write(logFile, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a full disk or a file gone bad: the line is lost, nothing else
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void closeDebugLogForTest()
{
    std::lock_guard lock(logMutex);
    if (logFile >= 0) ::close(logFile);
    logFile = -1;
    level = 0;
}
} // namespace tervik::plugin
