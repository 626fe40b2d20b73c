// The configuration keys of the Linux library only (DRM display, Vulkan validation, the render
// texture sockets and service launching) and the length of its public list.
#pragma once

#include "common/ConfigKeys.h"

namespace Veyr {

VEYR_CONFIG_INT(renderDrmModesetMode, "RENDER_DRM_MODESET_MODE", 0)
VEYR_CONFIG_INT(renderDrmEglStreamsMode, "RENDER_DRM_EGL_STREAMS_MODE", 0)
VEYR_CONFIG_BOOL(vlkRequireValidation, "VLK_REQUIRE_VALIDATION", false)
VEYR_CONFIG_BOOL(renderDrmDebug, "RENDER_DRM_DEBUG", false)
VEYR_CONFIG_BOOL(renderDrmPrefillDumbBuffer, "RENDER_DRM_PREFILL_DUMB_BUFFER", false)
VEYR_CONFIG_STRING(renderTexturePortsDir, "RENDER_TEXTURE_PORTS_DIR", "$VEYR$RenderTextures/")
VEYR_CONFIG_STRING(serviceLaunchCompanionFifo, "SERVICE_LAUNCH_COMPANION_FIFO", "")
VEYR_CONFIG_STRING(serviceLaunchCompositorFifo, "SERVICE_LAUNCH_COMPOSITOR_FIFO", "")

inline constexpr size_t kPublicConfigKeyCount = 161;

} // namespace Veyr
