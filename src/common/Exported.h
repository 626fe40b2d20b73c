// The mark of a C++ name the shared library exports for the runtime's other programs; the
// version script holds the same names (src/exported-cxx-names*.txt).
#pragma once

#include "common/CxxStandard.h"

#define VEYR_EXPORT __attribute__((visibility("default")))
