// A forked child that hangs for AddressSanitizer's own sake, told from one that hangs in our code.
// clang 14's AddressSanitizer takes none of its allocator's locks around a fork: a child forked
// while another thread of its parent was allocating can inherit one of them held, and its next
// allocation of that size waits for it for good, inside the sanitizer's runtime.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace VeyrTest {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEYR_TEST_ADDRESS_SANITIZER 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define VEYR_TEST_ADDRESS_SANITIZER 1
#endif

// True under AddressSanitizer when a thread of the hung process spins or waits at an address of
// the sanitizer's runtime (its shared library, as the build links it): a thread of ours waiting
// for a lock of ours waits in the C library. Always false in other builds.
inline bool hungInSanitizerRuntime(pid_t process)
{
#ifdef VEYR_TEST_ADDRESS_SANITIZER
    struct Range {
        unsigned long begin;
        unsigned long end;
    };
    std::vector<Range> runtime;
    std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("asan") == std::string::npos)
            continue;
        Range range{};
        if (std::sscanf(line.c_str(), "%lx-%lx", &range.begin, &range.end) == 2)
            runtime.push_back(range);
    }
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder)
        return false;
    bool inRuntime = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/syscall");
        std::string text;
        std::getline(file, text);
        // "running" when spinning; else the call's number, six arguments, the stack pointer and
        // the program counter.
        if (text.rfind("running", 0) == 0) {
            inRuntime = true;
            continue;
        }
        std::istringstream fields(text);
        std::string field;
        std::string last;
        while (fields >> field)
            last = field;
        const unsigned long pc = std::strtoul(last.c_str(), nullptr, 16);
        for (const Range& range : runtime)
            inRuntime |= pc >= range.begin && pc < range.end;
    }
    ::closedir(folder);
    return inRuntime;
#else
    (void)process;
    return false;
#endif
}

} // namespace VeyrTest
