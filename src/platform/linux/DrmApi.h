// The DRM calls the library makes, behind one small interface: the real one calls libdrm and is
// used only on hardware; tests put a fake device in its place. Nothing else in the library
// opens a DRM device or asks one anything directly; only the page-flip listener hands the
// events it reads to libdrm's own parser.
#pragma once

#include <cstddef>
#include <cstdint>

// libdrm's own records, named here without its headers so that the layers above can hold a
// DrmApi without including libdrm. Only platform/linux looks inside them.
struct _drmModeRes;
struct _drmModeConnector;
struct _drmModeEncoder;
struct _drmModePlaneRes;
struct _drmModePlane;
struct _drmModeObjectProperties;
struct _drmModeProperty;
struct _drmModeModeInfo;
struct _drmModeAtomicReq;
struct _drmVersion;

namespace Veyr {

class DrmApi {
public:
    virtual ~DrmApi() = default;

    // Opening and closing a device: open(path, O_RDWR), libdrm's drmOpen(name, busid) and
    // drmClose. -1 (with errno) when an open fails; drmClose's own result.
    virtual int openPath(const char* path, int flags) = 0;
    virtual int drmOpen(const char* name, const char* busid) = 0;
    virtual int drmClose(int fd) = 0;

    virtual int setClientCap(int fd, uint64_t capability, uint64_t value) = 0;
    // Null when the device cannot answer; what comes back is freed with the matching free*.
    virtual _drmVersion* getVersion(int fd) = 0;
    virtual void freeVersion(_drmVersion* version) = 0;
    virtual _drmModeRes* getResources(int fd) = 0;
    virtual void freeResources(_drmModeRes* resources) = 0;
    virtual _drmModeConnector* getConnector(int fd, uint32_t connectorId) = 0;
    virtual void freeConnector(_drmModeConnector* connector) = 0;
    virtual _drmModeEncoder* getEncoder(int fd, uint32_t encoderId) = 0;
    virtual void freeEncoder(_drmModeEncoder* encoder) = 0;
    virtual _drmModePlaneRes* getPlaneResources(int fd) = 0;
    virtual void freePlaneResources(_drmModePlaneRes* planes) = 0;
    virtual _drmModePlane* getPlane(int fd, uint32_t planeId) = 0;
    virtual void freePlane(_drmModePlane* plane) = 0;
    virtual _drmModeObjectProperties* getObjectProperties(int fd, uint32_t objectId, uint32_t objectType) = 0;
    virtual void freeObjectProperties(_drmModeObjectProperties* properties) = 0;
    virtual _drmModeProperty* getProperty(int fd, uint32_t propertyId) = 0;
    virtual void freeProperty(_drmModeProperty* property) = 0;

    // drmModeCreatePropertyBlob; 0 or a negative error, the id in *blobId.
    virtual int createPropertyBlob(int fd, const void* data, size_t size, uint32_t* blobId) = 0;
    // drmIoctl(fd, request, arg) for the dumb-buffer requests (create, map); -1 with errno.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // mmap of a shared read-write mapping of the device; MAP_FAILED (with errno) on failure.
    virtual void* mapShared(int fd, size_t size, int64_t offset) = 0;
    virtual int addFramebuffer(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp,
        uint32_t pitch, uint32_t handle, uint32_t* framebufferId) = 0;

    virtual _drmModeAtomicReq* atomicAlloc() = 0;
    virtual int atomicAddProperty(_drmModeAtomicReq* request, uint32_t objectId, uint32_t propertyId, uint64_t value) = 0;
    virtual int atomicCommit(int fd, _drmModeAtomicReq* request, uint32_t flags, void* userData) = 0;
    virtual void atomicFree(_drmModeAtomicReq* request) = 0;
    virtual int setCrtc(int fd, uint32_t crtcId, uint32_t framebufferId, uint32_t x, uint32_t y,
        uint32_t* connectors, int connectorCount, _drmModeModeInfo* mode) = 0;
};

// The process's DRM layer: libdrm itself unless a test put another in its place. Any thread.
DrmApi& drmApi();

// Test hook: while it lives, drmApi() answers with api. Make and end it while no other thread
// uses the layer; hooks end in the reverse order of their making.
class DrmApiHook {
public:
    explicit DrmApiHook(DrmApi& api);
    ~DrmApiHook();

    DrmApiHook(const DrmApiHook&) = delete;
    DrmApiHook& operator=(const DrmApiHook&) = delete;

private:
    DrmApi* previous_;
};

// A FileDescriptor close function for devices opened through drmOpen: drmClose through the
// layer, a non-zero result logged as Error "drmClose <fd>: <result>".
void closeDrmDeviceByName(int fd);

} // namespace Veyr
