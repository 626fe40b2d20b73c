// Whole-file loading: the copy/map boundary at 512 bytes, /proc never mapped, missing and
// unreadable files.
#include "common/LoadedFile.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>

using namespace Veyr;
using VeyrTest::TempHome;

namespace {

std::string writeFile(const TempHome& dir, const std::string& name, const std::string& bytes)
{
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Whether this process has the file mapped, as the kernel lists it.
bool isMapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

std::string patterned(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string contents(const LoadedFile& f)
{
    auto m = f.mem();
    return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

} // namespace

TEST(LoadedFile, CopiesUpTo512BytesAndMapsLarger)
{
    TempHome dir;
    struct Case {
        size_t size;
        bool mapped;
    } cases[] = {{1, false}, {511, false}, {512, false}, {513, true}, {70000, true}};
    for (const auto& c : cases) {
        std::string bytes = patterned(c.size);
        std::string path = writeFile(dir, "f" + std::to_string(c.size), bytes);
        LoadedFile f = loadFile(path);
        EXPECT_EQ(f.byteSize(), c.size);
        EXPECT_EQ(contents(f), bytes) << c.size;
        EXPECT_EQ(f.voidData(), static_cast<const void*>(f.mem().data()));
        EXPECT_EQ(isMapped(path), c.mapped) << c.size;
    }
    // Destroying the handle removes the mapping.
    std::string big = writeFile(dir, "big", patterned(4096));
    {
        LoadedFile f = loadFile(big);
        EXPECT_TRUE(isMapped(big));
    }
    EXPECT_FALSE(isMapped(big));
}

TEST(LoadedFile, EmptyFileHasNoData)
{
    TempHome dir;
    LoadedFile f = loadFile(writeFile(dir, "empty", ""));
    EXPECT_EQ(f.byteSize(), 0u);
    EXPECT_EQ(f.voidData(), nullptr);
    EXPECT_EQ(f.mem().data(), nullptr);
    EXPECT_EQ(f.mem().size(), 0u);
}

TEST(LoadedFile, ProcPathsAreReadNeverMapped)
{
    TempHome dir;
    std::string bytes = patterned(8192);
    std::string path = writeFile(dir, "viaproc", bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A large regular file reached through /proc: the size is real, yet it must be copied.
    LoadedFile f = loadFile("/proc/self/fd/" + std::to_string(fd));
    EXPECT_EQ(contents(f), bytes);
    EXPECT_FALSE(isMapped(path));
    ::close(fd);

    // Most /proc files report size 0 and so load empty.
    LoadedFile status = loadFile("/proc/self/status");
    EXPECT_EQ(status.byteSize(), 0u);
}

TEST(LoadedFile, MissingAndUnreadableFiles)
{
    TempHome dir;
    std::string missing = dir.path() + "/missing";
    EXPECT_FALSE(loadFileIfExists(missing).hasValue());
    try {
        loadFile(missing);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "open: 2 No such file or directory");
    }

    // A directory opens but cannot be read: neither "missing" nor silently empty.
    EXPECT_THROW(loadFileIfExists(dir.path()), std::runtime_error);

    std::string secret = writeFile(dir, "secret", "x");
    ::chmod(secret.c_str(), 0);
    // Root reads any file, so the permission check runs as an unprivileged user in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0 && (::chmod(dir.path().c_str(), 0755) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        if (loadFileIfExists(secret).hasValue())
            ::_exit(11);
        try {
            loadFile(secret);
            ::_exit(12);
        } catch (const std::runtime_error& e) {
            ::_exit(std::string(e.what()) == "open: 13 Permission denied" ? 0 : 13);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LoadedFile, MoveReleasesPreviousContents)
{
    TempHome dir;
    std::string a = writeFile(dir, "a", patterned(1000));
    std::string b = writeFile(dir, "b", patterned(2000));
    LoadedFile first = loadFile(a);
    LoadedFile second = loadFile(b);
    first = std::move(second);
    EXPECT_FALSE(isMapped(a));
    EXPECT_TRUE(isMapped(b));
    EXPECT_EQ(first.byteSize(), 2000u);
    LoadedFile third(std::move(first));
    EXPECT_EQ(third.byteSize(), 2000u);
}
