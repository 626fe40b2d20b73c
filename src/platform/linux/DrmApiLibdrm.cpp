// DrmApi over libdrm itself: what runs on a machine with a DRM device.
#include "platform/linux/DrmApi.h"

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <fcntl.h>
#include <sys/mman.h>

namespace Veyr {

namespace {

class LibdrmApi final : public DrmApi {
public:
    // Close-on-exec, so that programs the library starts do not inherit the display.
    int openPath(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    // The leading :: is needed: a plain drmOpen here would find this method and call itself for
    // ever.
    int drmOpen(const char* name, const char* busid) override { return ::drmOpen(name, busid); }
    int drmClose(int fd) override { return ::drmClose(fd); }

    // The capability belongs to the open descriptor, so it must be set before the queries that
    // rely on it: without universal planes, getPlaneResources leaves out the primary planes that
    // the screen search looks for.
    int setClientCap(int fd, uint64_t capability, uint64_t value) override
    {
        return drmSetClientCap(fd, capability, value);
    }
    _drmVersion* getVersion(int fd) override { return drmGetVersion(fd); }
    void freeVersion(_drmVersion* version) override { drmFreeVersion(version); }
    _drmModeRes* getResources(int fd) override { return drmModeGetResources(fd); }
    void freeResources(_drmModeRes* resources) override { drmModeFreeResources(resources); }
    _drmModeConnector* getConnector(int fd, uint32_t connectorId) override
    {
        return drmModeGetConnector(fd, connectorId);
    }
    void freeConnector(_drmModeConnector* connector) override { drmModeFreeConnector(connector); }
    _drmModeEncoder* getEncoder(int fd, uint32_t encoderId) override { return drmModeGetEncoder(fd, encoderId); }
    void freeEncoder(_drmModeEncoder* encoder) override { drmModeFreeEncoder(encoder); }
    _drmModePlaneRes* getPlaneResources(int fd) override { return drmModeGetPlaneResources(fd); }
    void freePlaneResources(_drmModePlaneRes* planes) override { drmModeFreePlaneResources(planes); }
    _drmModePlane* getPlane(int fd, uint32_t planeId) override { return drmModeGetPlane(fd, planeId); }
    void freePlane(_drmModePlane* plane) override { drmModeFreePlane(plane); }
    // The record holds two parallel arrays: prop_values[i] is the current value of the property
    // whose id is props[i].
    _drmModeObjectProperties* getObjectProperties(int fd, uint32_t objectId, uint32_t objectType) override
    {
        return drmModeObjectGetProperties(fd, objectId, objectType);
    }
    void freeObjectProperties(_drmModeObjectProperties* properties) override
    {
        drmModeFreeObjectProperties(properties);
    }
    _drmModeProperty* getProperty(int fd, uint32_t propertyId) override { return drmModeGetProperty(fd, propertyId); }
    void freeProperty(_drmModeProperty* property) override { drmModeFreeProperty(property); }

    // The kernel copies the data, so the caller's buffer may go once this returns.
    int createPropertyBlob(int fd, const void* data, size_t size, uint32_t* blobId) override
    {
        return drmModeCreatePropertyBlob(fd, data, size, blobId);
    }
    // drmIoctl repeats a request that a signal interrupted; a failure comes back as -1 with the
    // reason in errno.
    int ioctl(int fd, unsigned long request, void* arg) override { return drmIoctl(fd, request, arg); }
    // Failure is MAP_FAILED, not null.
    void* mapShared(int fd, size_t size, int64_t offset) override
    {
        return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    }
    int addFramebuffer(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp, uint32_t pitch,
                       uint32_t handle, uint32_t* framebufferId) override
    {
        return drmModeAddFB(fd, width, height, depth, bpp, pitch, handle, framebufferId);
    }

    _drmModeAtomicReq* atomicAlloc() override { return drmModeAtomicAlloc(); }
    // Only adds to the request in memory; nothing reaches the device before atomicCommit. A
    // negative result means failure, while success may be above zero.
    int atomicAddProperty(_drmModeAtomicReq* request, uint32_t objectId, uint32_t propertyId,
                          uint64_t value) override
    {
        return drmModeAtomicAddProperty(request, objectId, propertyId, value);
    }
    int atomicCommit(int fd, _drmModeAtomicReq* request, uint32_t flags, void* userData) override
    {
        return drmModeAtomicCommit(fd, request, flags, userData);
    }
    void atomicFree(_drmModeAtomicReq* request) override { drmModeAtomicFree(request); }
    int setCrtc(int fd, uint32_t crtcId, uint32_t framebufferId, uint32_t x, uint32_t y, uint32_t* connectors,
                int connectorCount, _drmModeModeInfo* mode) override
    {
        return drmModeSetCrtc(fd, crtcId, framebufferId, x, y, connectors, connectorCount, mode);
    }
};

} // namespace

// The first call builds the one instance, and every later call returns the same one.
DrmApi& libdrmApi()
{
    // Holds no state: nothing of it needs tearing down at exit.
    static LibdrmApi api;
    return api;
}

} // namespace Veyr
