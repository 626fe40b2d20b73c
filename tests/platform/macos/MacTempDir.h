// A fresh directory under /tmp for one test of the flavour, removed with its contents afterwards.
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace VeyrTest {

struct MacTempDir {
    MacTempDir()
    {
        char pattern[] = "/tmp/veyr-mac-XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~MacTempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    MacTempDir(const MacTempDir&) = delete;
    MacTempDir& operator=(const MacTempDir&) = delete;

    std::string path; // empty when no directory could be made
};

} // namespace VeyrTest
