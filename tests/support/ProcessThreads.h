// The threads of a process as its /proc/<pid>/task folder lists them now.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace VeyrTest {

// The ids of the process's threads (this process's when none is named); none when the process
// has gone or its folder cannot be read.
inline std::vector<pid_t> threadIdsOf(pid_t process = 0)
{
    std::vector<pid_t> ids;
    const std::string folder = process == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(process) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks)
        return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0')
            ids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(tasks);
    return ids;
}

inline size_t threadCountOf(pid_t process = 0) { return threadIdsOf(process).size(); }

} // namespace VeyrTest
