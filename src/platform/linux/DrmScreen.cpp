// The search for the headset panel among a DRM device's connectors, modes, CRTCs and planes, and
// the mode set that lights it.
#include "platform/linux/DrmScreen.h"

#include "common/Config.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/linux/LinuxConfigKeys.h"
#include "platform/linux/DrmApi.h"
#include "platform/linux/DrmPageFlipListener.h"
#include "render/HmdDisplayInfo.h"

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace Veyr {

namespace {

// The property blob is the kernel's mode record, byte for byte.
static_assert(sizeof(drmModeModeInfo) == 68, "drm_mode_modeinfo is 68 bytes");

// Every record libdrm hands out goes back through the same layer that made it.
template <class T, void (DrmApi::*Free)(T*)>
struct DrmFree {
    void operator()(T* record) const { (drmApi().*Free)(record); }
};
using ResourcesPtr = std::unique_ptr<drmModeRes, DrmFree<drmModeRes, &DrmApi::freeResources>>;
using ConnectorPtr = std::unique_ptr<drmModeConnector, DrmFree<drmModeConnector, &DrmApi::freeConnector>>;
using EncoderPtr = std::unique_ptr<drmModeEncoder, DrmFree<drmModeEncoder, &DrmApi::freeEncoder>>;
using PlaneResourcesPtr = std::unique_ptr<drmModePlaneRes, DrmFree<drmModePlaneRes, &DrmApi::freePlaneResources>>;
using PlanePtr = std::unique_ptr<drmModePlane, DrmFree<drmModePlane, &DrmApi::freePlane>>;
using PropertiesPtr =
    std::unique_ptr<drmModeObjectProperties, DrmFree<drmModeObjectProperties, &DrmApi::freeObjectProperties>>;
using PropertyPtr = std::unique_ptr<drmModePropertyRes, DrmFree<drmModePropertyRes, &DrmApi::freeProperty>>;
using VersionPtr = std::unique_ptr<drmVersion, DrmFree<drmVersion, &DrmApi::freeVersion>>;
using AtomicRequestPtr = std::unique_ptr<drmModeAtomicReq, DrmFree<drmModeAtomicReq, &DrmApi::atomicFree>>;

bool hasBit(uint32_t mask, int index) { return index < 32 && ((mask >> index) & 1u) != 0; }

// The id and value of the object's property of that name; false when the object's properties
// cannot be read or none has that name.
bool findProperty(int fd, uint32_t objectId, uint32_t objectType, const char* name, uint32_t& id, uint64_t& value)
{
    DrmApi& api = drmApi();
    PropertiesPtr properties(api.getObjectProperties(fd, objectId, objectType));
    if (!properties)
        return false;
    for (uint32_t i = 0; i < properties->count_props; ++i) {
        PropertyPtr property(api.getProperty(fd, properties->props[i]));
        if (property && std::strncmp(property->name, name, DRM_PROP_NAME_LEN) == 0) {
            id = properties->props[i];
            value = properties->prop_values[i];
            return true;
        }
    }
    return false;
}

// 0 when the object has no such property.
uint32_t propertyId(int fd, uint32_t objectId, uint32_t objectType, const char* name)
{
    uint32_t id = 0;
    uint64_t value = 0;
    findProperty(fd, objectId, objectType, name, id, value);
    return id;
}

std::string modeName(const drmModeModeInfo& mode)
{
    return std::string(mode.name, strnlen(mode.name, sizeof mode.name));
}

void logConnector(int index, const drmModeConnector& connector)
{
    Log log(LogLevel::Debug);
    log << "Processing connector " << index << ": id=" << connector.connector_id
        << ", connection=" << static_cast<int>(connector.connection) << ", " << connector.count_modes << " modes, "
        << connector.count_props << " props, " << connector.count_encoders << " encoders" << "\n";
    for (int i = 0; i < connector.count_modes; ++i) {
        const drmModeModeInfo& m = connector.modes[i];
        log << "  Mode " << i << ": " << modeName(m) << ", vrefresh=" << m.vrefresh << ", flags=" << m.flags
            << ", type=" << m.type << ", clock=" << m.clock
            << ((m.type & DRM_MODE_TYPE_PREFERRED) ? " preferred\n" : "\n") << "    V: display=" << m.vdisplay
            << " sync_start=" << m.vsync_start << " sync_end=" << m.vsync_end << " total=" << m.vtotal
            << " scan=" << m.vscan << "\n"
            << "    H: display=" << m.hdisplay << " sync_start=" << m.hsync_start << " sync_end=" << m.hsync_end
            << " total=" << m.htotal << " scew=" << m.hskew << "\n";
    }
}

// The panel scans out rotated, so a headset display of width w and height h wants an h x w
// mode; a non-headset backend wants any other. Without a display size every mode fits a
// headset and none a non-headset backend. -1 when nothing fits.
int chooseMode(const drmModeConnector& connector, const HmdDisplayInfo& hmd, bool nonHmd)
{
    const bool sized = hmd.size.x > 0 && hmd.size.y > 0;
    int firstFitting = -1;
    for (int i = 0; i < connector.count_modes; ++i) {
        const drmModeModeInfo& m = connector.modes[i];
        const bool rotatedMatch = m.hdisplay == hmd.size.y && m.vdisplay == hmd.size.x;
        const bool fits = sized ? rotatedMatch != nonHmd : !nonHmd;
        if (!fits)
            continue;
        if (m.type & DRM_MODE_TYPE_PREFERRED)
            return i;
        if (firstFitting < 0)
            firstFitting = i;
    }
    return firstFitting;
}

DRMBufferType chooseBufferType(int fd)
{
    const int32_t setting = Config<ConfigKeys::renderDrmEglStreamsMode>::value();
    switch (setting) {
    case 2:
        Log(LogLevel::Debug) << "Using GBM because EGLStreams are disabled by " << ConfigKeys::renderDrmEglStreamsMode;
        return DRMBufferType::GBM;
    case 1:
        Log(LogLevel::Debug) << "Using EGLstreams because it is enabled by " << ConfigKeys::renderDrmEglStreamsMode;
        return DRMBufferType::EGLStreams;
    case 0: {
        std::string name;
        VersionPtr version(drmApi().getVersion(fd));
        if (!version)
            Log(LogLevel::Error) << "drmGetVersion failed";
        else if (version->name && version->name_len > 0)
            name.assign(version->name, strnlen(version->name, static_cast<size_t>(version->name_len)));
        if (name.find("nvidia-drm") != std::string::npos || name.find("drm-nvdc") != std::string::npos) {
            Log(LogLevel::Debug) << "Using EGLStreams because nvidia-drm was detected: " << name;
            return DRMBufferType::EGLStreams;
        }
        Log(LogLevel::Debug) << "Using GBM because because nvidia-drm was not detected: " << name;
        return DRMBufferType::GBM;
    }
    default:
        Details::ThrowStream("Invalid value of ") << ConfigKeys::renderDrmEglStreamsMode << ": " << setting;
    }
}

struct ScanOut {
    const drmModeConnector& connector;
    const drmModeModeInfo& mode;
    uint32_t crtcId;
    uint32_t planeId;
};

// The thirteen properties of one atomic mode set: the mode on the CRTC, the CRTC on the
// connector, and the whole framebuffer on the whole mode through the plane.
void commitAtomically(int fd, const ScanOut& out, uint32_t blobId, uint32_t framebufferId, int32_t setting)
{
    DrmApi& api = drmApi();
    const uint32_t crtcModeId = propertyId(fd, out.crtcId, DRM_MODE_OBJECT_CRTC, "MODE_ID");
    const uint32_t crtcActive = propertyId(fd, out.crtcId, DRM_MODE_OBJECT_CRTC, "ACTIVE");
    static constexpr const char* planeNames[] = {"SRC_X",  "SRC_Y",  "SRC_W",  "SRC_H", "CRTC_X",
                                                 "CRTC_Y", "CRTC_W", "CRTC_H", "FB_ID", "CRTC_ID"};
    uint32_t planeIds[10] = {};
    for (size_t i = 0; i < 10; ++i) {
        planeIds[i] = propertyId(fd, out.planeId, DRM_MODE_OBJECT_PLANE, planeNames[i]);
        if (planeIds[i] == 0)
            Details::ThrowStream("Missing propertyId ID for ") << planeNames[i];
    }
    // A missing CRTC or connector property stays 0: the kernel refuses the commit then.
    const uint32_t connectorCrtcId = propertyId(fd, out.connector.connector_id, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID");

    const uint64_t width = out.mode.hdisplay;
    const uint64_t height = out.mode.vdisplay;
    const uint64_t planeValues[10] = {0, 0, width << 16, height << 16, 0, 0, width, height, framebufferId,
                                      out.crtcId};
    AtomicRequestPtr request(api.atomicAlloc());
    if (!request)
        Details::ThrowStream("drmModeAtomicAlloc failed");
    api.atomicAddProperty(request.get(), out.crtcId, crtcModeId, blobId);
    api.atomicAddProperty(request.get(), out.crtcId, crtcActive, 1);
    api.atomicAddProperty(request.get(), out.connector.connector_id, connectorCrtcId, out.crtcId);
    for (size_t i = 0; i < 10; ++i)
        api.atomicAddProperty(request.get(), out.planeId, planeIds[i], planeValues[i]);
    const int result = api.atomicCommit(fd, request.get(), DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
    if (result == 0)
        return;
    if (setting == 1)
        Details::ThrowStream("drmModeAtomicCommit failed: ") << result;
    Log(LogLevel::Error) << "drmModeAtomicCommit failed: " << result << ", attempting non-atomic modeset";
    uint32_t connectorId = out.connector.connector_id;
    drmModeModeInfo mode = out.mode;
    const int legacy = api.setCrtc(fd, out.crtcId, framebufferId, 0, 0, &connectorId, 1, &mode);
    if (legacy != 0)
        Details::ThrowStream("drmModeSetCrtc: ") << legacy;
}

// Lights the panel with a dumb framebuffer and starts the listener; filled takes what the
// caller's DrmInfo becomes. The blob, the buffer, its framebuffer and the prefill mapping are
// kept: nothing records their ids, and the kernel frees them with the descriptor.
void modeSet(AppLifecycleManager& lifecycle, DrmInfo& filled, const ScanOut& out, DRMBufferType& bufferType)
{
    DrmApi& api = drmApi();
    const int fd = filled.device->fd();
    bufferType = chooseBufferType(fd);

    uint32_t blobId = 0;
    drmModeModeInfo mode = out.mode;
    const int blobResult = api.createPropertyBlob(fd, &mode, sizeof mode, &blobId);
    if (blobResult != 0)
        Details::ThrowStream("drmModeCreatePropertyBlob: ") << blobResult;

    Log(LogLevel::Debug) << "CREATE GB " << mode.hdisplay << "  " << mode.vdisplay;
    drm_mode_create_dumb dumb{};
    dumb.width = mode.hdisplay;
    dumb.height = mode.vdisplay;
    dumb.bpp = 32;
    if (api.ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0)
        Details::ThrowStream("Failed to create dumb drm buffer");
    uint32_t framebufferId = 0;
    if (api.addFramebuffer(fd, mode.hdisplay, mode.vdisplay, 24, 32, dumb.pitch, dumb.handle, &framebufferId) != 0)
        Details::ThrowStream("Unable to add fb");

    if (Config<ConfigKeys::renderDrmPrefillDumbBuffer>::value()) {
        drm_mode_map_dumb map{};
        map.handle = dumb.handle;
        if (api.ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0)
            Details::ThrowStream("Unable to map dumb drm buffer");
        void* pixels = api.mapShared(fd, static_cast<size_t>(dumb.size), static_cast<int64_t>(map.offset));
        if (pixels == MAP_FAILED) {
            const SysErr err = SysErr::getLastError(); // before the message allocates
            Details::ThrowStream("mmap: ") << err;
        }
        std::memset(pixels, 128, static_cast<size_t>(dumb.size)); // mid grey until the first frame
    }

    // Only 0 to 2 mean anything; a negative value is refused with the same text as a large one.
    const int32_t setting = Config<ConfigKeys::renderDrmModesetMode>::value();
    if (setting < 0 || setting > 2)
        Details::ThrowStream("Invalid value of ") << ConfigKeys::renderDrmModesetMode << ": " << setting;

    Log(LogLevel::Debug) << "Attempting DRM modeset: fd=" << fd << ", planeId=" << out.planeId
                         << ", connectorId=" << out.connector.connector_id << ", crtcId=" << out.crtcId
                         << " modeId=" << blobId << " fbId=" << framebufferId << " res=" << mode.hdisplay << "x"
                         << mode.vdisplay << " refresh=" << mode.vrefresh << ", conf=" << setting;
    if (setting == 2) {
        uint32_t connectorId = out.connector.connector_id;
        const int legacy = api.setCrtc(fd, out.crtcId, framebufferId, 0, 0, &connectorId, 1, &mode);
        if (legacy != 0)
            Details::ThrowStream("drmModeSetCrtc: ") << legacy;
    } else {
        commitAtomically(fd, out, blobId, framebufferId, setting);
    }

    filled.killSignalOwner = startDrmPageFlipListener(lifecycle, filled.device);
    filled.planeId = out.planeId;
    filled.displayWidth = mode.hdisplay;
    filled.displayHeight = mode.vdisplay;
    filled.framePeriod = std::chrono::microseconds(mode.vrefresh ? 1000000 / mode.vrefresh : 0);
}

// Universal planes (wanted, not needed) and atomic mode setting (needed); false when the
// driver refuses the latter.
bool enableClientCaps(int fd, bool debug)
{
    DrmApi& api = drmApi();
    const int universal = api.setClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    if (universal != 0)
        Log(LogLevel::Error) << "Failed to set DRM_CLIENT_CAP_UNIVERSAL_PLANES: " << universal;
    else if (debug)
        Log(LogLevel::Debug) << "Enabled universal planes on: " << fd;
    // Required even for a legacy mode set: the plane search reads properties only atomic
    // drivers are sure to have.
    const int atomic = api.setClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    if (atomic != 0) {
        Log(LogLevel::Debug) << "Atomic mode setting not available: " << atomic;
        return false;
    }
    if (debug)
        Log(LogLevel::Debug) << "Enabled atomic mode setting on " << fd;
    return true;
}

void logResources(const drmModeRes& resources)
{
    Log(LogLevel::Debug) << "drmModeGetResources: " << resources.count_connectors << ", connectors, "
                         << resources.count_crtcs << ", crtcs" << resources.count_encoders << ", encoders"
                         << resources.count_fbs << "fbs, min:" << resources.min_width << "x" << resources.min_height
                         << ", max:" << resources.max_width << "x" << resources.max_height;
}

// The connector's mode that fits, or -1 (with the reason logged) when the connector is not
// connected, lists nothing to drive it with, or has no mode that fits.
int usableMode(int c, const drmModeConnector& connector, const HmdDisplayInfo& hmd, bool nonHmd, bool debug)
{
    if (debug)
        logConnector(c, connector);
    const int connection = static_cast<int>(connector.connection);
    if (connector.connection != DRM_MODE_CONNECTED || connector.count_modes < 1 || connector.count_encoders < 1) {
        if (debug)
            Log(LogLevel::Debug) << "Skipping connector " << c << ": connection=" << connection << " "
                                 << connector.count_modes << "modes, " << connector.count_encoders << " encoders";
        return -1;
    }
    const int modeIndex = chooseMode(connector, hmd, nonHmd);
    if (modeIndex < 0) {
        if (debug)
            Log(LogLevel::Debug) << "Skipping connector " << c << ": " << connection << " which has no matching modes";
        return -1;
    }
    const drmModeModeInfo& mode = connector.modes[modeIndex];
    Log(LogLevel::Debug) << "Found a matching DRM mode on connector " << c << ": " << modeIndex << " "
                         << mode.hdisplay << "x" << mode.vdisplay;
    return modeIndex;
}

// The first primary plane that can feed CRTC index j; false when none can. planes is read
// once, when the first CRTC is tried.
bool findPrimaryPlane(int fd, PlaneResourcesPtr& planes, int j, bool debug, uint32_t& found)
{
    DrmApi& api = drmApi();
    if (!planes) {
        planes.reset(api.getPlaneResources(fd));
        if (!planes)
            Details::ThrowStream("drmModeGetPlaneResources failed");
    }
    for (uint32_t p = 0; p < planes->count_planes; ++p) {
        const uint32_t planeId = planes->planes[p];
        uint32_t typeId = 0;
        uint64_t type = 0;
        if (!findProperty(fd, planeId, DRM_MODE_OBJECT_PLANE, "type", typeId, type))
            Details::ThrowStream("Unable to find value for property ") << "type";
        if (type != DRM_PLANE_TYPE_PRIMARY) {
            Log(LogLevel::Debug) << "Skipping plane " << j << ":" << p << " because it's not the primary plane";
            continue;
        }
        PlanePtr plane(api.getPlane(fd, planeId));
        if (!plane) {
            Log(LogLevel::Error) << "drmModeGetPlane failed: " << fd << " " << planeId;
            continue;
        }
        if (!hasBit(plane->possible_crtcs, j)) {
            if (debug)
                Log(LogLevel::Debug) << "Skipping plane " << j << ":" << p << " because it doesn't match our crt";
            continue;
        }
        if (debug)
            Log(LogLevel::Debug) << "Plane " << j << ":" << p << " seems fine, will attempt to to modeset";
        found = planeId;
        return true;
    }
    return false;
}

// Where the search ends: a connected connector, its fitting mode, and a CRTC and primary plane
// its first encoder can drive. No connector when nothing fits.
struct SearchResult {
    ConnectorPtr connector;
    int modeIndex = -1;
    uint32_t crtcId = 0;
    uint32_t planeId = 0;
};

// The connectors in order; of each, only the first encoder it lists (not the one driving it
// now), and the CRTCs that encoder can drive.
SearchResult searchScanOut(int fd, const drmModeRes& resources, const HmdDisplayInfo& hmd, bool nonHmd, bool debug)
{
    DrmApi& api = drmApi();
    PlaneResourcesPtr planes;
    for (int c = 0; c < resources.count_connectors; ++c) {
        ConnectorPtr connector(api.getConnector(fd, resources.connectors[c]));
        if (!connector)
            Details::ThrowStream("Unable to query DRM-KMS information for connector index ") << c;
        const int modeIndex = usableMode(c, *connector, hmd, nonHmd, debug);
        if (modeIndex < 0)
            continue;

        EncoderPtr encoder(api.getEncoder(fd, connector->encoders[0]));
        if (!encoder)
            Details::ThrowStream("Unable to query DRM-KMS information for");
        if (debug)
            Log(LogLevel::Debug) << "Using first encoder of " << connector->count_encoders << ": "
                                 << encoder->encoder_id << ", crtc_id=" << encoder->crtc_id
                                 << ", encoder_id=" << encoder->encoder_id << " encoder_type=" << encoder->encoder_type
                                 << ", possible_clones=" << encoder->possible_clones
                                 << ", possible_crtcs=" << encoder->possible_crtcs;

        for (int j = 0; j < resources.count_crtcs; ++j) {
            if (!hasBit(encoder->possible_crtcs, j)) {
                Log(LogLevel::Debug) << "Skipping crt " << j << "because it's not in the encoder list "
                                     << encoder->possible_crtcs;
                continue;
            }
            if (debug)
                Log(LogLevel::Debug) << "Processing crt " << j;
            uint32_t planeId = 0;
            if (findPrimaryPlane(fd, planes, j, debug, planeId))
                return SearchResult{std::move(connector), modeIndex, resources.crtcs[j], planeId};
        }
    }
    return SearchResult{};
}

} // namespace

bool findAndOpenDRMScreen(AppLifecycleManager& lifecycle, DrmInfo& drmInfo, const HmdDisplayInfo& hmd,
                          DRMBufferType& bufferType, bool nonHmd)
{
    if (!drmInfo.device)
        throwNullErr(typeid(DrmDevice*).name());
    const int fd = drmInfo.device->fd();
    const bool debug = Config<ConfigKeys::renderDrmDebug>::value();
    if (debug)
        Log(LogLevel::Debug) << "Entered findAndOpenDRMScreen: " << hmd
                             << (bufferType == DRMBufferType::GBM ? ", gbm, " : ", nobuffer, ")
                             << (nonHmd ? "true" : "false");
    if (!enableClientCaps(fd, debug))
        return false;

    ResourcesPtr resources(drmApi().getResources(fd));
    if (!resources)
        Details::ThrowStream("Unable to query DRM-KMS resources.");
    if (debug)
        logResources(*resources);

    const SearchResult found = searchScanOut(fd, *resources, hmd, nonHmd, debug);
    if (!found.connector) {
        Log(LogLevel::Debug) << "Failed to KMS the DRM";
        return false;
    }
    // Filled aside and taken whole, so a throw leaves the caller's state as it was.
    DrmInfo filled = drmInfo;
    const ScanOut out{*found.connector, found.connector->modes[found.modeIndex], found.crtcId, found.planeId};
    modeSet(lifecycle, filled, out, bufferType);
    drmInfo = std::move(filled);
    return true;
}

} // namespace Veyr
