// One running instance per user. A launch first tries to hand its command
// line to the running instance over an AF_UNIX stream socket; when none
// answers, it becomes the running instance and listens there itself.
//
// The socket lives in one folder that does not depend on the session:
// <home>/.cache/Tervik/run ($HOME when it is an absolute path, else the
// password database's home), made private (see tempfolder.h). Neither
// $XDG_RUNTIME_DIR nor $XDG_CACHE_HOME is used: a desktop session sets them,
// a terminal of another session, su or ssh may not, and two instances of one
// user must find each other either way. Only a peer of the same user is
// listened to (SO_PEERCRED). A lock file beside the socket (flock) makes "is
// one running? else become it" one step, so two launches at the same moment
// give one instance. A socket left by a crashed instance (connecting is
// refused) is replaced.
//
// Message: the 4 bytes "TVK1", the length (uint32, host order) and the
// command line (at most kLargestMessage bytes); the instance answers one byte
// when it has taken the command line. A peer is outside input: a message that
// is longer or malformed is dropped, and so is a peer that has not sent its
// whole message within the deadline (a slow or stuck peer). The listener
// serves up to kMostPeers peers at once without blocking on any of them.
//
// Threads: claim and stop on the main thread; `received` is called on the
// listener's own thread (post it to the message thread). Allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <sys/types.h>

#include "system/tempfolder.h"

class SingleInstance
{
public:
    // 64 paths of the longest a path may be (PATH_MAX, 4096 bytes).
    static constexpr std::uint32_t kLargestMessage = 64u * 4096u;
    static constexpr int kMostPeers = 8;

    // The folder of the socket (see above); empty with `problem` set when
    // there is no private folder.
    static std::string socketFolder(const userfolders::Environment& env, std::string* problem = nullptr);

    // `deadline`: how long a peer may take to send its whole message.
    explicit SingleInstance(std::string folder,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));
    // Stops listening and removes the socket when it is this instance's.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Role
    {
        first,      // no instance was running: this one listens now
        handedOver, // a running instance took the command line: this launch ends
        alone,      // neither was possible (why in `problem`): run without the channel
    };
    Role claim(const std::string& commandLine, std::string* problem = nullptr);

    // Starts the listener (after claim returned first): each command line a
    // later launch sends goes to `received`.
    void listen(std::function<void(std::string)> received);
    // Ends the listener thread; later launches then start their own instance.
    void stop();

    std::string socketPath() const { return folder + "/tervik-app.socket"; }

    // Peers dropped so far (too long, malformed, too slow); any thread.
    int dropped() const noexcept { return droppedPeers.load(); }

private:
    void serve();
    bool send(const std::string& commandLine, std::string* problem);

    std::string folder;
    std::chrono::milliseconds deadline;
    std::atomic<int> droppedPeers{0};
    int listener = -1;
    std::pair<dev_t, ino_t> boundAs{}; // the socket file this instance made
    int wake[2] = {-1, -1};
    std::thread thread;
    std::function<void(std::string)> onReceived;
};
