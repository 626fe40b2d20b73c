// A fixture of the environment check: setenv's address taken, and environ assigned.
#include <cstdlib>

extern char** environ;

int (*const change)(const char*, const char*, int) = &setenv;

void replaceTheEnvironment(char** other)
{
    environ = other;
    environ[0] = other[0];
}

// Left alone: mentions in comments and strings (setenv("X")), reads and comparisons.
const char* named = "unsetenv(\"DISPLAY\")";
bool same(char** other) { return environ == other && other != nullptr; }
