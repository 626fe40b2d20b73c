// What a simulated service leaves in /dev/shm: its regions and its eye-frame semaphore carry
// the id of the process that made them, so a test can tell its own from another's.
#pragma once

#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

// Every /dev/shm entry (regions and semaphores) of a service run by the process with this id.
inline std::vector<std::string> simServiceLeftovers(pid_t pid = ::getpid())
{
    std::vector<std::string> found;
    const std::string region = "veyrsim_" + std::to_string(pid) + "_";
    const std::string semaphore = "sem.vsim" + std::to_string(pid) + "_";
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(region, 0) == 0 || name.rfind(semaphore, 0) == 0)
                found.push_back(name);
        }
        ::closedir(d);
    }
    return found;
}

} // namespace VeyrTest
