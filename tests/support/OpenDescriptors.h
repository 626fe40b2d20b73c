// Counts of what a process holds open, for the leak checks of tests and fuzzers: its
// descriptors (all of them, or those of the kinds the IPC code opens) and its mappings of
// shared memory. Plain system calls only: the fuzzers include this without GoogleTest.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeyrTest {

// What a descriptor number names, to tell "closed" from "closed and handed out again": another
// thread (the log's connection reconnecting, say) may get the same number at once.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
inline FileIdentity identityOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}
// Whether fd still names the object it named when its identity was taken.
inline bool stillNames(int fd, FileIdentity identity)
{
    const FileIdentity now = identityOf(fd);
    return now.inode != 0 && now.device == identity.device && now.inode == identity.inode;
}

namespace detail {

// The descriptors of the process that the filter keeps, the one reading the list left out.
template <class Keep>
size_t countDescriptors(Keep keep)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    const int own = ::dirfd(dir);
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own && keep(fd, entry->d_name))
            ++count;
    }
    ::closedir(dir);
    return count;
}

} // namespace detail

// Every open descriptor of the process, of any kind.
inline size_t openDescriptors()
{
    return detail::countDescriptors([](int, const char*) { return true; });
}

// The open descriptors of the process with what each refers to ("socket:[123]", a path), for
// leak checks whose failure should say which descriptor stayed. Sockets of other domains than
// Unix are left out: the log's ZeroMQ connection to its collector is a TCP socket that each
// reconnect replaces, and the code under test never opens one.
inline std::map<int, std::string> openDescriptorTargets()
{
    std::map<int, std::string> out;
    detail::countDescriptors([&out](int fd, const char* name) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0)
            return false;
        if (std::strncmp(target, "socket:", 7) == 0) {
            int domain = 0;
            socklen_t length = sizeof domain;
            if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain != AF_UNIX)
                return false;
        }
        out[fd] = target;
        return true;
    });
    return out;
}

// The open descriptors but the log's ZeroMQ machinery (TCP sockets that come and go with its
// reconnects, eventfds, epoll): the IPC code never opens those kinds, so a count of the rest
// can be compared exactly while the log runs.
inline size_t openIpcDescriptors()
{
    return detail::countDescriptors([](int fd, const char* name) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0)
            return false;
        if (std::strncmp(target, "anon_inode:", 11) == 0)
            return false;
        if (std::strncmp(target, "socket:", 7) == 0) {
            int domain = 0;
            socklen_t length = sizeof domain;
            if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain != AF_UNIX)
                return false;
        }
        return true;
    });
}

// Mappings of POSIX shared memory in the process.
inline size_t sharedMemoryMappings()
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm/") != std::string::npos)
            ++n;
    return n;
}

} // namespace VeyrTest
