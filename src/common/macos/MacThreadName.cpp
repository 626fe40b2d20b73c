// Thread naming through the system, which keeps the whole name.
#include "common/NamedThread.h"

#include "common/macos/ProcessServices.h"

namespace Veyr::ThisThread {

void setName(const char* name)
{
    // Every thread of the library names itself first thing: a failure here must not end it,
    // and the system call would read through a null name.
    if (!name)
        return;
    try {
        (void)MacPlatform::nameCurrentThread(name);
    } catch (...) {
    }
}

} // namespace Veyr::ThisThread
