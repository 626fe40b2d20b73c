// Environment changes made before any test of the program runs, while its one thread runs
// alone (support/TestEnv.h): those every test of the program runs with (the X display, the
// Vulkan driver, EGL's platform), then those a test asks for its fresh processes
// (support/FreshProcess.h) where its fixture starts threads (a lifecycle manager's log, say)
// before the body could make them. Each is registered when the program starts.
#pragma once

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

namespace ProgramEnvDetail {

struct Changes {
    std::vector<std::function<void()>> program;
    std::map<std::string, std::function<void()>> freshProcessOf;
};

inline Changes& changes()
{
    static Changes registered;
    return registered;
}

inline void applyProgramChanges()
{
    for (const auto& change : changes().program)
        change();
}

class Apply : public ::testing::Environment {
public:
    void SetUp() override
    {
        applyProgramChanges();
        // A test's fresh process is gtest's death-test child, which runs that test alone: its
        // filter names it.
        if (GTEST_FLAG_GET(internal_run_death_test).empty())
            return;
        const auto found = changes().freshProcessOf.find(GTEST_FLAG_GET(filter));
        if (found != changes().freshProcessOf.end())
            found->second();
    }
};

inline ::testing::Environment* const applied = ::testing::AddGlobalTestEnvironment(new Apply);

} // namespace ProgramEnvDetail

// Makes the changes registered for the whole program, for a program whose entry point runs no
// gtest tests (the benchmarks'), before it starts a thread.
inline void applyProgramEnvironment() { ProgramEnvDetail::applyProgramChanges(); }

// Sets name to value for the whole program, where it differs. Returns true, to initialise a
// constant at namespace scope.
inline bool programEnvironment(const std::string& name, const std::string& value)
{
    ProgramEnvDetail::changes().program.push_back([name, value] {
        const char* current = std::getenv(name.c_str());
        if (!current || current != value)
            setEnv(name, value);
    });
    return true;
}

// change (calls of setEnv) is made for the whole program, after the changes registered before
// this one. Returns true, to initialise a constant at namespace scope.
inline bool programEnvironment(std::function<void()> change)
{
    ProgramEnvDetail::changes().program.push_back(std::move(change));
    return true;
}

// Removes name for the whole program, after the changes registered before this one.
inline bool programEnvironmentRemoved(const std::string& name)
{
    ProgramEnvDetail::changes().program.push_back([name] {
        if (std::getenv(name.c_str()))
            unsetEnv(name.c_str());
    });
    return true;
}

// change (calls of setEnv) is made in each fresh process of the test "Suite.Name" before its
// fixture is made. Returns true, to initialise a constant at namespace scope.
inline bool freshProcessEnvironment(const char* test, std::function<void()> change)
{
    ProgramEnvDetail::changes().freshProcessOf[test] = std::move(change);
    return true;
}

} // namespace VeyrTest
