// A function that a test runs as a child process of its own: the test starts its own binary
// again with "--veyr-child=<name>", and the binary then runs that function instead of the
// tests and exits normally (static destructors included) when it returns.
#pragma once

#include <string>

namespace VeyrTest {

using ChildMainFunction = void (*)();

bool registerChildMain(const char* name, ChildMainFunction function);

// The argument that selects a registered function in the child.
inline std::string childMainArgument(const char* name) { return std::string("--veyr-child=") + name; }

} // namespace VeyrTest

#define VEYR_CHILD_MAIN(name)                                                                              \
    static void name##ChildMain();                                                                         \
    [[maybe_unused]] static const bool name##ChildMainRegistered =                                         \
        ::VeyrTest::registerChildMain(#name, &name##ChildMain);                                            \
    static void name##ChildMain()
