// Thread naming.
#include "common/NamedThread.h"

#include <sys/prctl.h>

namespace Veyr::ThisThread {

void setName(const char* name) { (void)::prctl(PR_SET_NAME, name, 0, 0, 0); }

} // namespace Veyr::ThisThread
