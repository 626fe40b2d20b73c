// Fixture: shared code reaches the macOS layer.
#include "platform/macos/DefaultsSuite.h"
