// Finding the headset panel on a DRM/KMS device and lighting it.
#pragma once

#include "platform/linux/DrmInfo.h"

namespace Veyr {

class AppLifecycleManager;
struct HmdDisplayInfo;

// How frames will reach the panel once it is lit.
enum class DRMBufferType {
    EGLStreams = 0,
    GBM = 1,
};

// Walks the connectors, modes, CRTCs and planes of drmInfo's device (which must be open) for the
// first combination that fits hmd, mode-sets it with a dumb framebuffer and starts the
// page-flip listener "veyrDRMFD" (handed to lifecycle to be joined at exit; it holds the device
// open until it has left its loop). True when the panel was lit and drmInfo filled; false when
// the device has no atomic mode setting or nothing fits. Throws on the failures it cannot pass
// over, leaving drmInfo unchanged; bufferType may be written by then.
bool findAndOpenDRMScreen(AppLifecycleManager& lifecycle, DrmInfo& drmInfo, const HmdDisplayInfo& hmd,
    DRMBufferType& bufferType, bool nonHmd);

} // namespace Veyr
