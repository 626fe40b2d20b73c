// Calls made as a C caller may make them, with any byte where the prototype has a bool: the
// calling convention passes it in a register as it is, while clang's function-type check would
// stop such a call before the library sees it.
#pragma once

#if defined(__clang__)
#define VEYR_TEST_AS_C_CALLER __attribute__((no_sanitize("function")))
#else
#define VEYR_TEST_AS_C_CALLER
#endif
