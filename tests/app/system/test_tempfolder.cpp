// The default folder of temporary recordings and the private-folder test it
// shares with the single-instance socket.
#include "system/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace tempfolder_tests
{

namespace
{
// A fresh folder under the system temporary directory for each test. It is removed with everything
// in it when the test ends.
struct Folder
{
    Folder()
    {
        std::string t = (std::filesystem::temp_directory_path() / "tervik-tmpf-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why it is given t's own buffer;
        // path is then taken from the name it made.
        path = mkdtemp(t.data());
    }
    ~Folder()
    {
        std::error_code ignored;
        // Owner rights are restored first, so remove_all can enter folders a test left without
        // them. Errors go into ignored rather than being thrown from the destructor.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Builds an environment lookup from a map, so each case sees exactly the variables it lists and
// nothing of the real environment.
userfolders::Environment env(std::map<std::string, std::string> vars)
{
    // The map is held by a shared pointer captured in the lambda. The returned c_str pointers
    // therefore stay valid as long as the lookup is kept, even after vars is gone.
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    return [held](const char* name) -> const char*
    {
        const auto it = held->find(name);
        // A name not in the map reads as unset (nullptr), as with getenv.
        return it == held->end() ? nullptr : it->second.c_str();
    };
}

unsigned modeOf(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symlink reports its own mode. The mask keeps the
    // permission, setuid, setgid and sticky bits. A path that cannot be read gives 0xffff, which
    // is above any masked mode, so a missing folder fails every mode expectation.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}
} // namespace

TEST(TempFolder, DefaultTable)
{
    Folder f;
    const std::string home = f.path + "/home", cache = f.path + "/cache";
    const std::string privateTmp = f.path + "/private", openTmp = f.path + "/open";
    ::mkdir(privateTmp.c_str(), 0700);
    ::mkdir(openTmp.c_str(), 0777);
    ::chmod(openTmp.c_str(), 01777);
    // A cache folder that cannot be made: a regular file where the folder would go.
    const std::string blocked = f.path + "/blocked";
    ::close(::open(blocked.c_str(), O_CREAT | O_WRONLY, 0600));

    struct Case
    {
        const char* what;
        std::map<std::string, std::string> vars;
        std::string path;
        bool problem;
    };
    const Case cases[] = {
        {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", cache}, {"HOME", home}}, cache + "/Tervik/tmp", false},
        {"HOME without XDG_CACHE_HOME", {{"HOME", home}}, home + "/.cache/Tervik/tmp", false},
        {"relative XDG_CACHE_HOME is ignored",
         {{"XDG_CACHE_HOME", "rel"}, {"HOME", home}},
         home + "/.cache/Tervik/tmp",
         false},
        {"the cache wins over a private TMPDIR",
         {{"HOME", home}, {"TMPDIR", privateTmp}},
         home + "/.cache/Tervik/tmp",
         false},
        {"no cache folder: a private TMPDIR",
         {{"XDG_CACHE_HOME", blocked}, {"TMPDIR", privateTmp}},
         privateTmp,
         true},
        {"no cache folder: a shared TMPDIR is not used",
         {{"XDG_CACHE_HOME", blocked}, {"TMPDIR", openTmp}},
         "",
         true},
        {"no cache folder, no TMPDIR", {{"XDG_CACHE_HOME", blocked}}, "", true},
    };
    for (const Case& c : cases)
    {
        const auto choice = userfolders::defaultTempFolder(env(c.vars));
        EXPECT_EQ(choice.path, c.path) << c.what;
        // A non-empty problem string counts as a reported problem, and the string is printed when
        // the expectation fails.
        EXPECT_EQ(!choice.problem.empty(), c.problem) << c.what << ": " << choice.problem;
        // Only cases that choose a folder check its mode: the chosen folder must exist and be 0700
        // after the call.
        if (!c.path.empty())
        {
            EXPECT_EQ(modeOf(c.path), 0700u) << c.what;
        }
    }
}

TEST(TempFolder, PrivateFolderTable)
{
    Folder f;
    const std::string mine = f.path + "/mine", loose = f.path + "/loose", file = f.path + "/file";
    const std::string link = f.path + "/link";
    ::mkdir(mine.c_str(), 0700);
    ::mkdir(loose.c_str(), 0755);
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ::symlink(mine.c_str(), link.c_str());

    struct Case
    {
        std::string path;
        bool privateNow;    // checkPrivate before
        bool made;          // makePrivate succeeds
        unsigned modeAfter; // of the path itself (lstat)
    };
    const Case cases[] = {
        {mine, true, true, 0700},
        {loose, false, true, 0700}, // the user's own folder is narrowed
        {file, false, false, 0600}, // a file stays a file
        {link, false, false, 0777}, // a link is refused and left alone
        {f.path + "/a/b/c", false, true, 0700},
    };
    // Within a case, checkPrivate runs before makePrivate may change the path, so privateNow
    // describes the path as it was set up.
    for (const Case& c : cases)
    {
        EXPECT_EQ(userfolders::checkPrivate(c.path).empty(), c.privateNow) << c.path;
        EXPECT_EQ(userfolders::makePrivate(c.path).empty(), c.made) << c.path;
        // For the symlink, 0777 is the link's own mode read through lstat, which shows makePrivate
        // left it as it was.
        EXPECT_EQ(modeOf(c.path), c.modeAfter) << c.path;
    }
    EXPECT_EQ(modeOf(mine), 0700u); // the link's target untouched

    // chown to another owner needs root, so the rest runs only under an effective uid of 0.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    const std::string foreign = f.path + "/foreign";
    ::mkdir(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_NE(userfolders::checkPrivate(foreign).find("another user"), std::string::npos);
    EXPECT_FALSE(userfolders::makePrivate(foreign).empty());
    EXPECT_EQ(modeOf(foreign), 0755u); // not ours: not changed
    // As TMPDIR it is not used either.
    const std::string blocked = f.path + "/file";
    // blocked is a regular file, so no cache folder can be made under it and the foreign TMPDIR is
    // the only choice left; an empty path shows it is refused.
    EXPECT_EQ(userfolders::defaultTempFolder(env({{"XDG_CACHE_HOME", blocked}, {"TMPDIR", foreign}})).path,
              "");
}
} // namespace tempfolder_tests
