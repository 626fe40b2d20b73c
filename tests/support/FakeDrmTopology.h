// The DRM device a test describes for FakeDrmDevice (support/FakeDrmDevice.h): its CRTCs,
// connectors with their modes, encoders and planes as plain values, and the records of what the
// device was asked to do, in the terms a test checks.
#pragma once

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

// A mode with believable timings: the search reads only the sizes, the refresh and the
// preferred flag, but the debug listing prints the rest.
inline drmModeModeInfo drmMode(uint16_t hdisplay, uint16_t vdisplay, uint32_t vrefresh = 60, bool preferred = false)
{
    drmModeModeInfo mode{};
    mode.hdisplay = hdisplay;
    mode.hsync_start = static_cast<uint16_t>(hdisplay + 48);
    mode.hsync_end = static_cast<uint16_t>(hdisplay + 80);
    mode.htotal = static_cast<uint16_t>(hdisplay + 160);
    mode.vdisplay = vdisplay;
    mode.vsync_start = static_cast<uint16_t>(vdisplay + 3);
    mode.vsync_end = static_cast<uint16_t>(vdisplay + 8);
    mode.vtotal = static_cast<uint16_t>(vdisplay + 40);
    mode.vrefresh = vrefresh;
    mode.clock = static_cast<uint32_t>(uint64_t(mode.htotal) * mode.vtotal * vrefresh / 1000);
    mode.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
    mode.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    std::snprintf(mode.name, sizeof mode.name, "%ux%u", unsigned(hdisplay), unsigned(vdisplay));
    return mode;
}

struct FakeDrmCrtc {
    FakeDrmCrtc(uint32_t id_, std::vector<std::string> missing_ = {}) : id(id_), missing(std::move(missing_)) {}
    uint32_t id;
    std::vector<std::string> missing; // property names this CRTC lacks
};

struct FakeDrmConnector {
    FakeDrmConnector(uint32_t id_, std::vector<drmModeModeInfo> modes_, std::vector<uint32_t> encoders_)
        : id(id_), modes(std::move(modes_)), encoders(std::move(encoders_))
    {
    }
    uint32_t id;
    std::vector<drmModeModeInfo> modes;
    std::vector<uint32_t> encoders;
    drmModeConnection connection = DRM_MODE_CONNECTED;
    uint32_t currentEncoder = 0; // the encoder it is driven by now; the search must not use it
    bool readable = true;        // false: drmModeGetConnector answers null
    std::vector<std::string> missing;
};

// An encoder that is not in the table cannot be read.
struct FakeDrmEncoder {
    FakeDrmEncoder(uint32_t id_, uint32_t possibleCrtcs_) : id(id_), possibleCrtcs(possibleCrtcs_) {}
    uint32_t id;
    uint32_t possibleCrtcs;
    uint32_t crtcId = 0;
    uint32_t type = DRM_MODE_ENCODER_TMDS;
    uint32_t possibleClones = 0;
};

struct FakeDrmPlane {
    FakeDrmPlane(uint32_t id_, uint32_t possibleCrtcs_) : id(id_), possibleCrtcs(possibleCrtcs_) {}
    uint32_t id;
    uint32_t possibleCrtcs;
    uint64_t type = DRM_PLANE_TYPE_PRIMARY; // the value of its "type" property
    bool readable = true;                   // false: drmModeGetPlane answers null
    bool propertiesReadable = true;         // false: its object properties answer null
    std::vector<std::string> missing;       // property names it lacks ("type" among them if wanted)
};

struct FakeDrmTopology {
    std::vector<FakeDrmCrtc> crtcs;
    std::vector<FakeDrmConnector> connectors;
    std::vector<FakeDrmEncoder> encoders;
    std::vector<FakeDrmPlane> planes;
    std::optional<std::string> driverName = std::string("fakedrm"); // empty: the version is unreadable
    std::map<uint64_t, int> clientCapResults;                      // capability -> result; absent: 0

    // One connected connector (id 41) with the given modes, its encoder 51 able to drive the
    // first of the CRTCs 31, 32, and a primary plane 61 for CRTC 0 (an overlay 62 for both first).
    static FakeDrmTopology single(std::vector<drmModeModeInfo> modes)
    {
        FakeDrmTopology t;
        t.crtcs = {FakeDrmCrtc(31), FakeDrmCrtc(32)};
        t.connectors = {FakeDrmConnector{41, std::move(modes), {51}}};
        t.encoders = {FakeDrmEncoder{51, 0b01}};
        FakeDrmPlane overlay{62, 0b11};
        overlay.type = DRM_PLANE_TYPE_OVERLAY;
        t.planes = {overlay, FakeDrmPlane{61, 0b01}};
        return t;
    }
};

// What the device was asked, in the terms a test checks.
struct FakeDrmAtomicProperty {
    uint32_t objectId;
    std::string name; // "?" + id for a property id the device never handed out
    uint64_t value;
    bool operator==(const FakeDrmAtomicProperty& o) const
    {
        return objectId == o.objectId && name == o.name && value == o.value;
    }
};
inline std::ostream& operator<<(std::ostream& out, const FakeDrmAtomicProperty& p)
{
    return out << p.objectId << "." << p.name << "=" << p.value;
}

struct FakeDrmCommit {
    int fd;
    uint32_t flags;
    void* userData;
    std::vector<FakeDrmAtomicProperty> properties;
};

struct FakeDrmSetCrtc {
    int fd;
    uint32_t crtcId, framebufferId, x, y;
    std::vector<uint32_t> connectors;
    drmModeModeInfo mode;
};

struct FakeDrmBlob {
    uint32_t id;
    std::vector<uint8_t> bytes;
};

struct FakeDrmFramebuffer {
    uint32_t width, height;
    uint8_t depth, bpp;
    uint32_t pitch, handle, id;
};

struct FakeDrmMapping {
    int fd;
    size_t size;
    int64_t offset;
    std::unique_ptr<std::vector<uint8_t>> bytes; // what the caller wrote through the mapping
};

struct FakeDrmOpen {
    std::string how; // "open" or "drmOpen"
    std::string path;
    int flags;       // open's flags; 0 for drmOpen
    bool busidNull;  // drmOpen's bus id was null
    int fd;          // the read end handed out; -1 for a failed open
};

} // namespace VeyrTest
