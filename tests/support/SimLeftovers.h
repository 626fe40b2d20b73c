// What a simulated service or compositor leaves in /dev/shm: the names of what it makes carry
// the id of the process that made them, so a test can tell its own from another's, and remove
// those of one it killed (which removes nothing itself) without touching a test running beside it.
#pragma once

#include <dirent.h>
#include <regex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

namespace SimLeftoversDetail {

// The /dev/shm entries whose whole name matches.
inline std::vector<std::string> entriesMatching(const std::regex& name)
{
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d))
            if (std::regex_match(e->d_name, name))
                found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

} // namespace SimLeftoversDetail

// Every /dev/shm entry of a service run by the process with this id: its regions
// ("veyrsim_<pid>_<instance>_<record>") and eye-frame semaphores ("vsim<pid>_<instance>_eye").
inline std::vector<std::string> simServiceLeftovers(pid_t pid = ::getpid())
{
    const std::string id = std::to_string(pid);
    return SimLeftoversDetail::entriesMatching(
        std::regex("veyrsim_" + id + "_[0-9]+_[A-Za-z]+|sem\\.vsim" + id + "_[0-9]+_eye"));
}

// Every layer block ("veyrsimc_<pid>_<instance>_<block>") of a compositor run by the process with
// this id. Its frame-sync semaphores are named after the layers' GUIDs, which the test knows.
inline std::vector<std::string> simCompositorLeftovers(pid_t pid)
{
    return SimLeftoversDetail::entriesMatching(std::regex("veyrsimc_" + std::to_string(pid) + "_[0-9]+_[0-9]+"));
}

// Removes what the simulated services of the process with this id left: for one that was
// killed, or ended by a death test's or fresh process's exit, before it could remove its own.
inline void removeSimLeftovers(pid_t pid)
{
    if (pid <= 0)
        return;
    for (const auto& found : {simServiceLeftovers(pid), simCompositorLeftovers(pid)})
        for (const std::string& name : found)
            ::unlink(("/dev/shm/" + name).c_str());
}

} // namespace VeyrTest
