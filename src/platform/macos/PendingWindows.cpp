// Placeholders for the macOS render-texture ids and windows until their bodies land, so that
// the flavour links: each says it is not built yet.
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/RenderTextureId.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"

namespace Veyr {

namespace {

[[noreturn]] void notBuiltYet(const char* what) { Details::ThrowStream(what) << ": not built yet"; }

} // namespace

uint8_t generateIndex() { notBuiltYet("generateIndex"); }

RenderTextureId::RenderTextureId(AppLifecycleManager&, FileDescriptor, uint64_t, glm::ivec2)
{
    notBuiltYet("RenderTextureId");
}

RenderTextureId::RenderTextureId(AppLifecycleManager&, RenderTextureIdSharedMem) { notBuiltYet("RenderTextureId"); }

RenderTextureId::~RenderTextureId() = default;

RenderTextureId::RenderTextureId(RenderTextureId&&) noexcept { notBuiltYet("RenderTextureId"); }

RenderTextureId& RenderTextureId::operator=(RenderTextureId&&) noexcept { notBuiltYet("RenderTextureId"); }

void RenderTextureId::importSharedTextureInfo() { notBuiltYet("RenderTextureId::importSharedTextureInfo"); }

uint8_t RenderTextureId::getInd() const { notBuiltYet("RenderTextureId::getInd"); }

RenderTextureIdSharedMem RenderTextureId::toSharedMem() const { notBuiltYet("RenderTextureId::toSharedMem"); }

bool RenderTextureId::isSame(const RenderTextureIdSharedMem&) const { notBuiltYet("RenderTextureId::isSame"); }

namespace Details {
void append(TextBuilder&, const RenderTextureId&) { notBuiltYet("RenderTextureId printer"); }
} // namespace Details

std::unique_ptr<IWindow> IWindow::create(const WindowCreateParams&) { notBuiltYet("IWindow::create"); }

std::unique_ptr<IWindow> IWindow::createOnExtendedHMD(const LocalizedString&, const HmdDisplayInfo&, LogCallback)
{
    notBuiltYet("IWindow::createOnExtendedHMD");
}

} // namespace Veyr
