// One instance per user: a later launch hands its command line to the running
// instance over the socket; a socket left by a crash is replaced; launches at
// the same moment give one instance; the folder of the socket is the user's.
// (The real program under Xvfb, launches from other sessions and hostile
// peers: app_single_instance.sh.)
#include "system/singleinstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
struct Folder
{
    Folder()
    {
        std::string t = (std::filesystem::temp_directory_path() / "tervik-inst-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

// What the running instance received.
struct Inbox
{
    void put(std::string s)
    {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(s));
        changed.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return texts.size() >= n; });
        return texts;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
};

userfolders::Environment env(std::map<std::string, std::string> vars)
{
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    return [held](const char* name) -> const char*
    {
        const auto it = held->find(name);
        return it == held->end() ? nullptr : it->second.c_str();
    };
}
} // namespace

TEST(SingleInstance, LaterLaunchesHandOverTheirCommandLines)
{
    Folder f;
    Inbox inbox;
    SingleInstance first(f.path);
    ASSERT_EQ(first.claim("\"/a.wav\""), SingleInstance::Role::first);
    first.listen([&](std::string s) { inbox.put(std::move(s)); });

    struct stat st;
    ASSERT_EQ(::lstat(first.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's alone";

    const std::vector<std::string> sent = {"\"/b c.wav\" -dbglevel 2", "", std::string(100000, 'x')};
    for (const auto& text : sent)
    {
        SingleInstance later(f.path);
        std::string problem;
        EXPECT_EQ(later.claim(text, &problem), SingleInstance::Role::handedOver) << problem;
    }
    EXPECT_EQ(inbox.waitFor(sent.size()), sent);

    // Once the instance has stopped, the next launch is the running one.
    first.stop();
    EXPECT_NE(::lstat(first.socketPath().c_str(), &st), 0) << "the socket goes with its instance";
    SingleInstance next(f.path);
    EXPECT_EQ(next.claim(""), SingleInstance::Role::first);
}

TEST(SingleInstance, SocketOfACrashedInstanceIsReplaced)
{
    Folder f;
    SingleInstance probe(f.path);
    // A socket file that nobody listens on, as a killed instance leaves it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", probe.socketPath().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    Inbox inbox;
    SingleInstance instance(f.path);
    ASSERT_EQ(instance.claim(""), SingleInstance::Role::first);
    instance.listen([&](std::string s) { inbox.put(std::move(s)); });
    SingleInstance later(f.path);
    EXPECT_EQ(later.claim("x"), SingleInstance::Role::handedOver);
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"x"});
}

TEST(SingleInstance, ConcurrentLaunchesGiveOneInstance)
{
    Folder f;
    constexpr int launches = 8;
    Inbox inbox;
    std::vector<std::unique_ptr<SingleInstance>> instances;
    for (int i = 0; i < launches; ++i)
        instances.push_back(std::make_unique<SingleInstance>(f.path));
    std::vector<std::future<SingleInstance::Role>> roles;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::mutex listenMutex;
    for (int i = 0; i < launches; ++i)
        roles.push_back(std::async(std::launch::async,
                                   [&, i]
                                   {
                                       start.wait();
                                       auto role = instances[i]->claim(std::to_string(i));
                                       // The first listens at once (as the program does soon after).
                                       if (role == SingleInstance::Role::first)
                                           instances[i]->listen([&](std::string s)
                                                                { inbox.put(std::move(s)); });
                                       return role;
                                   }));
    go.set_value();
    int first = 0, handed = 0;
    for (auto& r : roles)
    {
        const auto role = r.get();
        first += role == SingleInstance::Role::first;
        handed += role == SingleInstance::Role::handedOver;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(handed, launches - 1);
    EXPECT_EQ(inbox.waitFor(launches - 1).size(), static_cast<std::size_t>(launches - 1));
}

TEST(SingleInstance, SocketFolderTable)
{
    Folder f;
    const std::string run = f.path + "/run", shared = f.path + "/shared", home = f.path + "/home";
    ::mkdir(run.c_str(), 0700);
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 01777);
    struct Case
    {
        std::map<std::string, std::string> vars;
        std::string folder;
    };
    // One folder under the home whatever the session's variables say: a launch
    // from a terminal without $XDG_RUNTIME_DIR finds the instance that a
    // desktop session started with it.
    const std::string folder = home + "/.cache/Tervik/run";
    const Case cases[] = {
        {{{"XDG_RUNTIME_DIR", run}, {"HOME", home}}, folder},
        {{{"HOME", home}}, folder},
        {{{"XDG_RUNTIME_DIR", shared}, {"HOME", home}}, folder},
        {{{"XDG_RUNTIME_DIR", "relative"}, {"HOME", home}}, folder},
        {{{"HOME", home}, {"XDG_CACHE_HOME", f.path + "/c"}}, folder},
        {{{"HOME", home}, {"XDG_CACHE_HOME", f.path + "/c"}, {"XDG_RUNTIME_DIR", run}}, folder},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(SingleInstance::socketFolder(env(c.vars)), c.folder);
        EXPECT_TRUE(userfolders::checkPrivate(c.folder).empty()) << c.folder;
    }
    // No private folder at all: the program runs alone.
    SingleInstance none("");
    std::string problem;
    EXPECT_EQ(none.claim("", &problem), SingleInstance::Role::alone);
    EXPECT_FALSE(problem.empty());
}

namespace
{
// A peer of the test's own on the instance's socket.
struct RawPeer
{
    explicit RawPeer(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer() { ::close(fd); }
    bool send(const std::string& bytes) const
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Waits for the instance's answer or its close: 'K', 0 when it closed (a
    // close with bytes unread resets the connection), -1 when nothing came
    // within `seconds`.
    int answer(int seconds) const
    {
        timeval tv{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c = 0;
        const ssize_t got = ::recv(fd, &c, 1, 0);
        if (got == 1) return c;
        return got == 0 || errno == ECONNRESET ? 0 : -1;
    }
    int fd = -1;
    bool connected = false;
};

std::string head(std::uint32_t length, const char* magic = "TVK1")
{
    std::string h(magic, 4);
    h.append(reinterpret_cast<const char*>(&length), sizeof length);
    return h;
}
} // namespace

// What a peer of the same user may send: a whole message of at most the limit.
// Longer, malformed or truncated messages are dropped without reaching the
// application, and the instance serves the next launch as before.
TEST(SingleInstance, MessagesOverTheLimitOrMalformedAreDropped)
{
    Folder f;
    Inbox inbox;
    SingleInstance first(f.path);
    ASSERT_EQ(first.claim(""), SingleInstance::Role::first);
    first.listen([&](std::string s) { inbox.put(std::move(s)); });

    // 10,000 short paths fit the limit and arrive whole (the application takes
    // the first 64, startup.h); the limit itself fits 64 paths of PATH_MAX.
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "\"/x/" + std::to_string(i) + "\" ";
    ASSERT_LE(many.size(), SingleInstance::kLargestMessage);
    EXPECT_GE(SingleInstance::kLargestMessage, 64u * 4096u);
    {
        RawPeer p(first.socketPath());
        ASSERT_TRUE(p.connected);
        ASSERT_TRUE(p.send(head(static_cast<std::uint32_t>(many.size())) + many));
        EXPECT_EQ(p.answer(20), 'K');
    }
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{many});

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a length over the limit", head(SingleInstance::kLargestMessage + 1) + "x"},
        {"a length of 4 GiB", head(0xFFFFFFFFu)},
        {"another magic", head(3, "TVK2") + "abc"},
        {"the message ends early", head(10) + "abc"},
        {"half a head", std::string("TV")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int before = first.dropped();
        RawPeer p(first.socketPath());
        ASSERT_TRUE(p.connected);
        ASSERT_TRUE(p.send(c.bytes));
        ::shutdown(p.fd, SHUT_WR); // no more is coming
        EXPECT_EQ(p.answer(20), 0) << "closed without an answer";
        for (int i = 0; i < 2000 && first.dropped() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(first.dropped(), before + 1);
    }
    // A launch's own command line over the limit is not sent at all.
    {
        SingleInstance later(f.path);
        std::string problem;
        EXPECT_EQ(later.claim(std::string(SingleInstance::kLargestMessage + 1, 'x'), &problem),
                  SingleInstance::Role::alone);
        EXPECT_NE(problem.find("longer"), std::string::npos) << problem;
    }
    SingleInstance later(f.path);
    EXPECT_EQ(later.claim("after"), SingleInstance::Role::handedOver);
    const auto texts = inbox.waitFor(2);
    ASSERT_EQ(texts.size(), 2u) << "only the good messages arrive";
    EXPECT_EQ(texts[1], "after");
}

// Peers that send slowly or never finish are dropped after the deadline, and
// while they hang the listener serves other launches: nothing a peer does
// holds up the listener (and so the message thread, which only ever gets whole
// messages posted). Judged by the order of what the test saw: the launch
// behind the stalled peers is handed over before any of them is dropped (a
// listener that waits on them serves it only after); each drop comes no
// earlier than the deadline.
TEST(SingleInstanceConcurrency, SlowAndStalledPeersAreDroppedAfterTheDeadline)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto deadline = std::chrono::milliseconds(4000);
    const double seconds = std::chrono::duration<double>(deadline).count();
    Folder f;
    Inbox inbox;
    SingleInstance first(f.path, deadline);
    ASSERT_EQ(first.claim(""), SingleInstance::Role::first);
    first.listen([&](std::string s) { inbox.put(std::move(s)); });

    // A plain handover first: how long one takes on this machine now.
    auto t = Clock::now();
    {
        SingleInstance later(f.path);
        ASSERT_EQ(later.claim("plain"), SingleInstance::Role::handedOver);
    }
    const double plain = std::chrono::duration<double>(Clock::now() - t).count();
    if (plain > seconds / 4)
        GTEST_SKIP() << "a plain handover took " << plain << " s: too busy a machine to judge a " << seconds
                     << " s deadline";

    const auto start = Clock::now();
    RawPeer silent(first.socketPath()); // connects and sends nothing
    RawPeer stalled(first.socketPath()); // half a message
    ASSERT_TRUE(silent.connected && stalled.connected);
    ASSERT_TRUE(stalled.send(head(100) + "\"/half"));
    // A peer that trickles a byte every 50 ms: per-read timeouts alone would
    // never end it.
    RawPeer slow(first.socketPath());
    ASSERT_TRUE(slow.connected && slow.send(head(1000)));
    std::atomic<bool> trickling{true};
    std::thread trickle(
        [&]
        {
            while (trickling && slow.send("x"))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    // When each one is closed, seen from its own side.
    std::vector<double> droppedAt(3, -1.0);
    std::vector<int> answers(3, -2);
    std::vector<std::thread> watchers;
    const RawPeer* peers[] = {&silent, &stalled, &slow};
    for (int i = 0; i < 3; ++i)
        watchers.emplace_back(
            [&, i]
            {
                answers[static_cast<std::size_t>(i)] = peers[i]->answer(60);
                droppedAt[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double>(Clock::now() - start).count();
            });

    t = Clock::now();
    SingleInstance later(f.path);
    ASSERT_EQ(later.claim("behind the stalled ones"), SingleInstance::Role::handedOver);
    const double served = std::chrono::duration<double>(Clock::now() - start).count();
    const double handover = std::chrono::duration<double>(Clock::now() - t).count();
    for (auto& w : watchers)
        w.join();
    trickling = false;
    trickle.join();

    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0})) << "each dropped: closed without an answer";
    EXPECT_EQ(first.dropped(), 3);
    EXPECT_EQ(inbox.waitFor(2), (std::vector<std::string>{"plain", "behind the stalled ones"}))
        << "nothing of the dropped peers arrives";
    for (const double at : droppedAt)
    {
        EXPECT_GE(at, seconds * 0.99) << "a peer was dropped before its deadline";
        EXPECT_LT(served, at) << "the launch was served only after a stalled peer was dropped";
    }
    std::printf("figures: deadline %.1f s; peers dropped after %.2f, %.2f and %.2f s; the launch behind them "
                "handed over in %.3f s (a plain one in %.3f s)\n",
                seconds, droppedAt[0], droppedAt[1], droppedAt[2], handover, plain);
}

// More peers at once than the listener serves are turned away at once, and the
// listener serves again once they go.
TEST(SingleInstanceConcurrency, PeersBeyondTheLimitAreTurnedAway)
{
    Folder f;
    Inbox inbox;
    SingleInstance first(f.path, std::chrono::milliseconds(60000));
    ASSERT_EQ(first.claim(""), SingleInstance::Role::first);
    first.listen([&](std::string s) { inbox.put(std::move(s)); });
    std::vector<std::unique_ptr<RawPeer>> hanging;
    for (int i = 0; i < SingleInstance::kMostPeers; ++i)
    {
        hanging.push_back(std::make_unique<RawPeer>(first.socketPath()));
        ASSERT_TRUE(hanging.back()->connected);
    }
    // Wait until the listener holds all of them: one more is then closed at once.
    RawPeer extra(first.socketPath());
    ASSERT_TRUE(extra.connected);
    EXPECT_EQ(extra.answer(30), 0);
    hanging.clear();
    SingleInstance later(f.path);
    EXPECT_EQ(later.claim("served again"), SingleInstance::Role::handedOver);
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"served again"});
}
