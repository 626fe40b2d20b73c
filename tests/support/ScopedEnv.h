// Environment variables a test changes, put back as they were when it ends, so that the next
// test of the same process starts from the environment the binary was given. Like every change,
// the restoring one is made only while no other thread runs (support/TestEnv.h).
#pragma once

#include "support/TestEnv.h"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

class ScopedEnv {
public:
    explicit ScopedEnv(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::make_pair(true, std::string(value))
                                            : std::make_pair(false, std::string()));
        }
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_) {
            setEnv(name.c_str(), value.first ? value.second.c_str() : nullptr);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

} // namespace VeyrTest
