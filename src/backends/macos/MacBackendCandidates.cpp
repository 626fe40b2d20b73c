// The macOS candidate table: the Metal and Apple OpenGL factories.
#include "backends/macos/MacBackendCandidates.h"

#include "render/RenderingBackend.h"
#include "render/metal/MetalBackend.h"
#include "render/opengl/macos/AppleGLBackend.h"

namespace Veyr {

MacBackendCandidates MacBackendCandidates::defaults()
{
    MacBackendCandidates c;
    c.makeMetalBorrowedBackend = &Veyr::makeMetalBorrowedBackend;
    c.makeMetalWindowedBackend = &Veyr::makeMetalWindowedBackend;
    c.makeMetalExtendedBackend = &Veyr::makeMetalExtendedBackend;
    c.makeMetalNoDisplayBackend = &Veyr::makeMetalNoDisplayBackend;
    c.makeAppleGLBorrowedBackend = &Veyr::makeAppleGLBorrowedBackend;
    c.makeAppleGLWindowedBackend = &Veyr::makeAppleGLWindowedBackend;
    c.makeAppleGLExtendedBackend = &Veyr::makeAppleGLExtendedBackend;
    c.makeAppleGLNoDisplayBackend = &Veyr::makeAppleGLNoDisplayBackend;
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
