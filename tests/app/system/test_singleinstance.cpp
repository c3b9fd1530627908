// One instance per user: a later launch hands its command line to the running
// instance over the socket; a socket left by a crash is replaced; launches at
// the same moment give one instance; the folder of the socket is the user's.
// (The real program under Xvfb, launches from other sessions and hostile
// peers: app_single_instance.sh.)
#include "system/singleinstance.h"

#include <gtest/gtest.h>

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
