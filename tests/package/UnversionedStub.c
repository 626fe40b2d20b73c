/* The library as a build without a version node exported it: the same names, unversioned. Only
 * linked against, never loaded. */
#include "UnversionedNames.h"

#include <stdbool.h>

#define DEFINE(id, symbol)                                                                         \
    void id(void) __asm__(symbol);                                                                 \
    void id(void) {}
VEYR_UNVERSIONED_FUNCTIONS(DEFINE)

bool logWriteToStdoutDefault = false;
