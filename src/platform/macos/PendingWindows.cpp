// Placeholders for the macOS windows until their bodies land, so that the flavour links: each
// says it is not built yet.
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"

namespace Veyr {

namespace {

[[noreturn]] void notBuiltYet(const char* what) { Details::ThrowStream(what) << ": not built yet"; }

} // namespace

std::unique_ptr<IWindow> IWindow::create(const WindowCreateParams&) { notBuiltYet("IWindow::create"); }

std::unique_ptr<IWindow> IWindow::createOnExtendedHMD(const LocalizedString&, const HmdDisplayInfo&, LogCallback)
{
    notBuiltYet("IWindow::createOnExtendedHMD");
}

} // namespace Veyr
