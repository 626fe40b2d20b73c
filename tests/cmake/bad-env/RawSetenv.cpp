// A fixture of the environment check: each call here must be refused.
#include <cstdlib>

void changesTheEnvironment()
{
    ::setenv("VEYR_LOG_LEVEL", "debug", 1);
    unsetenv("DISPLAY");
}
