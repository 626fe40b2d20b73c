// Configuration keys set through the environment, which the configuration store reads first:
// the key KEY is the variable VEYR_KEY.
#pragma once

#include <cstdlib>
#include <string>

namespace VeyrTest {

// A null value removes the variable, so the key falls back to the store and its default.
inline void setConfigKey(const std::string& key, const char* value)
{
    const std::string name = "VEYR_" + key;
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

} // namespace VeyrTest
