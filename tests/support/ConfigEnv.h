// Configuration keys set through the environment, which the configuration store reads first:
// the key KEY is the variable VEYR_KEY.
#pragma once

#include "support/TestEnv.h"

#include <cstdlib>
#include <string>

namespace VeyrTest {

// A null value removes the variable, so the key falls back to the store and its default.
inline void setConfigKey(const std::string& key, const char* value)
{
    setEnv(("VEYR_" + key).c_str(), value);
}

} // namespace VeyrTest
