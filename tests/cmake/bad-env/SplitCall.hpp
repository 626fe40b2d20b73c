// A fixture of the environment check: a call split across lines, and one behind a comment.
#pragma once
#include <cstdlib>

inline void splitCall()
{
    ::setenv
        ("VEYR_LOG_LEVEL", "debug", 1);
    std::/* the C library's */ putenv(nullptr);
}
