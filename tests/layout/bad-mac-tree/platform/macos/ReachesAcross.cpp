// Fixture: the macOS logic reaches the Linux layer and its own stand-ins.
#include "common/Log.h"
#include "platform/linux/XDisplay.h"
#include "platform/macos/MacObject.h"
#include "platform/macos/standin/StandInDefaults.h"
