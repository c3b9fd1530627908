// Runs another program for a test and collects what it printed: the test host
// and Ardour load the plug-in's bundle in processes of their own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plugintest
{
struct Output
{
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string text; // standard output
    // The "key: value" lines, in order (a key may repeat).
    std::vector<std::pair<std::string, std::string>> lines;

    // The value of the first line with this key ("" when none).
    std::string operator[](const std::string& key) const
    {
        for (const auto& [k, v] : lines)
            if (k == key) return v;
        return {};
    }
    std::vector<std::string> all(const std::string& key) const
    {
        std::vector<std::string> values;
        for (const auto& [k, v] : lines)
            if (k == key) values.push_back(v);
        return values;
    }
};

// Runs argv[0] with the arguments and the extra environment entries
// ("NAME=value", overriding the test's own); standard error goes to the test's.
inline Output runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        bool overridden = false;
        for (const auto& x : environment)
            overridden = overridden || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Output out;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0)
    {
        ::close(pipeFds[0]);
        return out;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::size_t at = 0;
    while (at < out.text.size())
    {
        const std::size_t end = out.text.find('\n', at);
        const std::string line = out.text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.text.size() : end + 1;
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) out.lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return out;
}

// Whether a program of this name is on the PATH.
inline bool onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs(path);
    std::size_t at = 0;
    while (at <= dirs.size())
    {
        const std::size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}
} // namespace plugintest
