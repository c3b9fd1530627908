/*
 * Implements the one-instance-per-user channel. claim, holding an flock on the lock file, either
 * hands the command line through send to a listening socket of the same user, or binds a fresh
 * socket and becomes the listener. listen starts a thread running serve, which polls the listener,
 * a wake pipe and the accepted peers without blocking on any of them. serve assembles each framed
 * message and passes its text to onReceived before answering 'K'. stop wakes and joins that
 * thread, then removes the socket file if it is still the one this instance bound.
 */
#include "system/singleinstance.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
constexpr char magic[4] = {'T', 'V', 'K', '1'};
constexpr std::uint32_t largestMessage = SingleInstance::kLargestMessage;
constexpr std::size_t headBytes = sizeof magic + sizeof(std::uint32_t);

// Reads or writes exactly n bytes (a timeout or an end counts as failure).
bool readAll(int fd, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0)
    {
        const ssize_t got = ::recv(fd, p, n, 0);
        // Interrupted calls retry. Zero bytes (the peer closed) or an error, including a timeout
        // set by setTimeouts, count as failure.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0)
    {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE that would
        // end the process.
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

void setTimeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool addressOf(const std::string& path, sockaddr_un& a)
{
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path; a path as long as sun_path
    // leaves no room for the zero and is refused.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// An exclusive lock on `path` for as long as the object lives.
struct FileLock
{
    explicit FileLock(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
    {
        // On a failed flock, fd is -1, which claim takes as no lock. LOCK_EX blocks until another
        // holder closes its descriptor, at the end of its claim or stop.
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0)
        {
            ::close(fd);
            fd = -1;
        }
    }
    ~FileLock()
    {
        if (fd >= 0) ::close(fd); // releases the lock
    }
    int fd;
};
} // namespace

std::string SingleInstance::socketFolder(const userfolders::Environment& env, std::string* problem)
{
    // The home only: $XDG_RUNTIME_DIR and $XDG_CACHE_HOME belong to a session,
    // and a launch from another session must find the same socket.
    const std::string home = userfolders::homeFolder(env);
    if (home.empty())
    {
        if (problem) *problem = "no home folder";
        return {};
    }
    const std::string folder = home + "/.cache/Tervik/run";
    const std::string why = userfolders::makePrivate(folder);
    if (!why.empty())
    {
        if (problem) *problem = why;
        return {};
    }
    return folder;
}

SingleInstance::SingleInstance(std::string f, std::chrono::milliseconds d) : folder(std::move(f)), deadline(d) {}

SingleInstance::~SingleInstance()
{
    stop();
}

bool SingleInstance::send(const std::string& commandLine, std::string* problem)
{
    sockaddr_un a;
    if (!addressOf(socketPath(), a)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A refused connection returns false with problem left unset, which claim reads as a stale
    // socket to replace.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    {
        ::close(fd);
        return false;
    }
    setTimeouts(fd, 10);
    // Checked after connecting, so an oversize command line sets problem, and claim returns alone
    // instead of replacing a live socket.
    if (commandLine.size() > largestMessage)
    {
        ::close(fd);
        if (problem)
            *problem = "the command line is longer than the running instance takes (" +
                       std::to_string(largestMessage / 1024) + " KiB)";
        return false;
    }
    const auto n = static_cast<std::uint32_t>(commandLine.size());
    char answer = 0;
    // The writes follow the frame that serve expects; success needs the single 'K' byte back.
    const bool ok = writeAll(fd, magic, sizeof magic) && writeAll(fd, &n, sizeof n) &&
                    writeAll(fd, commandLine.data(), n) && readAll(fd, &answer, 1) && answer == 'K';
    ::close(fd);
    if (!ok && problem) *problem = "the running instance did not take the command line";
    return ok;
}

SingleInstance::Role SingleInstance::claim(const std::string& commandLine, std::string* problem)
{
    const auto alone = [&](std::string why)
    {
        if (problem) *problem = std::move(why);
        return Role::alone;
    };
    if (folder.empty()) return alone("no private folder for the socket");
    sockaddr_un a;
    if (!addressOf(socketPath(), a)) return alone("socket path too long: " + socketPath());
    // The lock is held until claim returns, so checking, sending, unlinking and binding form one
    // step against launches made at the same moment.
    FileLock lock(folder + "/tervik-app.lock");
    if (lock.fd < 0) return alone(folder + "/tervik-app.lock: " + std::strerror(errno));

    struct stat st;
    if (::lstat(socketPath().c_str(), &st) == 0)
    {
        // Only a socket owned by this user is connected to; anything else under that name is
        // unlinked and replaced below.
        if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        {
            std::string why;
            if (send(commandLine, &why)) return Role::handedOver;
            if (!why.empty()) return alone(why); // someone listens but did not answer
        }
        // A socket nobody listens on (an instance that crashed), or something
        // else under its name: replaced.
        ::unlink(socketPath().c_str());
    }

    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return alone(std::strerror(errno));
    // A umask of 077 while binding leaves the socket file accessible to its owner only; the old
    // mask is restored right after.
    const mode_t old = ::umask(077);
    const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::umask(old);
    if (!bound || ::listen(listener, 16) != 0)
    {
        const std::string why = socketPath() + ": " + std::strerror(errno);
        ::close(listener);
        listener = -1;
        return alone(why);
    }
    // The device and inode of the bound socket let stop tell it apart from a socket that a later
    // instance put at the same path.
    if (::lstat(socketPath().c_str(), &st) == 0) boundAs = {st.st_dev, st.st_ino};
    return Role::first;
}

void SingleInstance::listen(std::function<void(std::string)> received)
{
    // Does nothing when claim bound no listener or when the thread already runs.
    if (listener < 0 || thread.joinable()) return;
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    onReceived = std::move(received);
    thread = std::thread([this] { serve(); });
}

namespace
{
// One peer being read: its socket, what it sent so far and when it must be done.
struct Peer
{
    int fd = -1;
    std::string bytes; // head, then the command line
    std::uint32_t length = 0;
    bool headRead = false;
    std::chrono::steady_clock::time_point until;
};

void log(const char* why)
{
    std::fprintf(stderr, "tervikapp: dropped a message from another launch: %s\n", why);
}
} // namespace

void SingleInstance::serve()
{
    std::vector<Peer> peers;
    const auto drop = [&](std::size_t i, const char* why)
    {
        if (why != nullptr)
        {
            log(why);
            ++droppedPeers;
        }
        ::close(peers[i].fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;)
    {
        std::vector<pollfd> p = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const Peer& peer : peers)
        {
            p.push_back({peer.fd, POLLIN, 0});
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(peer.until - now).count() + 1;
            // timeout is the smallest remaining deadline over all peers, in ms plus one and never
            // below zero, or -1 (wait without limit) when there are no peers. Example: peers due
            // in 300 and 40 ms give 41.
            timeout = timeout < 0 ? static_cast<int>(std::max<std::int64_t>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<std::int64_t>(left, 0)));
        }
        if (::poll(p.data(), p.size(), timeout) < 0)
        {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents != 0) break;

        // Reading what each peer sent, never waiting on one.
        for (std::size_t i = peers.size(); i-- > 0;)
        {
            // Peers are walked from the end so that drop, which erases, leaves the peers still to
            // visit, and their p[i + 2] entries, in place.
            if (p[i + 2].revents == 0) continue;
            Peer& peer = peers[i];
            char chunk[65536];
            // At most what completes the current part is read: first the rest of the head, then
            // the rest of the body, so bytes never run past one message.
            const std::size_t want = peer.headRead ? headBytes + peer.length - peer.bytes.size()
                                                   : headBytes - peer.bytes.size();
            const ssize_t got = ::recv(peer.fd, chunk, std::min(want, sizeof chunk), MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0)
            {
                drop(i, "the message ended early");
                continue;
            }
            peer.bytes.append(chunk, static_cast<std::size_t>(got));
            // The head is checked once all eight bytes are in; the magic and the length are
            // validated before any body is awaited.
            if (!peer.headRead && peer.bytes.size() == headBytes)
            {
                std::memcpy(&peer.length, peer.bytes.data() + sizeof magic, sizeof peer.length);
                if (std::memcmp(peer.bytes.data(), magic, sizeof magic) != 0)
                {
                    drop(i, "not a command line");
                    continue;
                }
                if (peer.length > largestMessage)
                {
                    drop(i, "longer than a command line may be");
                    continue;
                }
                peer.headRead = true;
            }
            // A zero length completes right after the head, giving an empty command line.
            if (peer.headRead && peer.bytes.size() == headBytes + peer.length)
            {
                if (onReceived) onReceived(peer.bytes.substr(headBytes));
                // The reply goes out after onReceived returns. drop with a null reason then closes
                // the peer without logging or counting it.
                writeAll(peer.fd, "K", 1);
                drop(i, nullptr);
            }
        }
        // A peer that is too slow, or never finishes, is dropped.
        const auto later = std::chrono::steady_clock::now();
        // Checked after reading, against a fresh time, so late peers are dropped even when poll
        // woke for another reason.
        for (std::size_t i = peers.size(); i-- > 0;)
            if (later >= peers[i].until) drop(i, "not sent within the deadline");

        if ((p[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // A peer of another user is not listened to; nor one too many.
        ucred peer{};
        socklen_t size = sizeof peer;
        // A peer of another effective user, or one beyond kMostPeers, is closed at once without a
        // log line or a count.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
            static_cast<int>(peers.size()) >= kMostPeers)
        {
            ::close(fd);
            continue;
        }
        peers.push_back({fd, {}, 0, false, std::chrono::steady_clock::now() + deadline});
    }
    for (const Peer& peer : peers)
        ::close(peer.fd);
}

void SingleInstance::stop()
{
    if (thread.joinable())
    {
        [[maybe_unused]] const ssize_t w = ::write(wake[1], "x", 1);
        thread.join();
    }
    for (int& fd : wake)
        if (fd >= 0)
        {
            ::close(fd);
            fd = -1;
        }
    if (listener >= 0)
    {
        ::close(listener);
        listener = -1;
        // Only our own socket: once the listener is closed, a new launch may
        // have replaced it (under the lock).
        FileLock lock(folder + "/tervik-app.lock");
        struct stat st;
        if (::lstat(socketPath().c_str(), &st) == 0 && st.st_dev == boundAs.first &&
            st.st_ino == boundAs.second)
            ::unlink(socketPath().c_str());
    }
}
