// The macOS candidate table. The Metal and Apple OpenGL factories are entered here as their
// backends join the flavour; until then their entries make nothing.
#include "platform/macos/MacBackendCandidates.h"

#include "render/RenderingBackend.h"

namespace Veyr {

MacBackendCandidates MacBackendCandidates::defaults()
{
    MacBackendCandidates c;
    c.createOnExtendedHMD = &IWindow::createOnExtendedHMD;
    return c;
}

MacBackendCandidates& macBackendCandidates()
{
    // Never destroyed: a selection may run on another thread while the process exits.
    static MacBackendCandidates* const table = new MacBackendCandidates(MacBackendCandidates::defaults());
    return *table;
}

} // namespace Veyr
