// Submitting on a loaded machine, where a keep-alive answered late disconnects the client until
// the heartbeat's next cycle registers it again, and every submit meanwhile gets 8006.
#pragma once

#include "support/Eventually.h"

#include <VeyrClient.h>

namespace VeyrTest {

// Submits; while the client is disconnected (8006) waits until it is ready and submits again.
// Any other result is returned, and so is 8006 when the client does not become ready again.
template <class Submit, class Ready>
Veyr_ErrorCode submitPastLateKeepAlive(Submit submit, Ready ready)
{
    for (int tries = 1;; ++tries) {
        const Veyr_ErrorCode rc = submit();
        if (rc != Veyr_ErrorCode_Compositor_DisconnectedFromRuntime || tries == 10 || !eventually(ready))
            return rc;
    }
}

} // namespace VeyrTest
