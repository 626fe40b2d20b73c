// A DRM device played from a table, in place of libdrm behind the library's DrmApi: its
// connectors, encoders, CRTCs and planes are plain values a test writes, every call it gets is
// recorded with its arguments, and every device it opens is the read end of a real pipe, so
// that the page-flip listener really waits on it and libdrm's own event parser reads the flip
// events a test writes into the other end.
#pragma once

#include "common/FileDescriptor.h"
#include "platform/linux/DrmApi.h"
#include "platform/linux/DrmInfo.h"
#include "support/FakeDrmTopology.h"

#include <gtest/gtest.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VeyrTest {

// Answers the library's DRM calls from the topology table, so that discovery, buffers, mode
// setting and commits run without a graphics device. An override locks the one mutex, notes its
// call, looks for a failure planned with fail(), and otherwise answers from the table or from
// running counters. Structures go out as pointers into records held in live_ until the matching
// free call; the destructor fails the test for those left over. An open hands out the read end of
// a pipe and keeps the write end here. A commit is only recorded: no flip event follows until the
// test writes one.
class FakeDrmDevice : public Veyr::DrmApi {
public:
    // error is put in errno by failed(); result is the answer of integer calls that look it up.
    // Calls that make descriptors and the two dumb-buffer requests answer -1 whatever result says.
    struct Failure {
        int result;
        int error;
    };

    // The parameter hides the member of the same name: inside the parentheses topology is the
    // argument, outside them the member.
    explicit FakeDrmDevice(FakeDrmTopology topology = {}) : topology(std::move(topology)) {}

    ~FakeDrmDevice() override
    {
        // liveRecords() takes the lock itself and returns a copy, so the loop below works on names
        // of its own. The records still in live_ are freed with the map after this body ends.
        const auto live = liveRecords();
        if (!live.empty()) {
            std::string kinds;
            for (const auto& k : live)
                kinds += " " + k;
            ADD_FAILURE() << "libdrm records never freed:" << kinds;
        }
    }

    // The call of that name fails from now on: -1 style calls answer result (errno = error),
    // pointer calls answer null, drmClose still closes but answers result. Names are the
    // DrmApi members', with "createDumb" and "mapDumb" for the two ioctl requests; the free
    // functions and atomicAddProperty do not fail. Single objects fail through the topology
    // (an unreadable connector or plane, an encoder missing from the table).
    void fail(const std::string& call, int result = -1, int error = EIO)
    {
        // A later call for the same name replaces the earlier failure, and no member takes one
        // away again, so a planned failure lasts as long as the device.
        std::lock_guard<std::mutex> lock(mutex_);
        failures_[call] = Failure{result, error};
    }

    // A DrmInfo over a device opened the way the backend opens one (recorded as an open).
    Veyr::DrmInfo openedInfo(const char* path = "/dev/dri/card0")
    {
        // Goes through the public openPath, so it obeys a failure planned for "openPath": the
        // DrmInfo is then built over descriptor -1.
        const int fd = openPath(path, O_RDWR);
        return Veyr::DrmInfo(std::make_shared<Veyr::DrmDevice>(Veyr::FileDescriptor(fd)));
    }

    // Writes one page-flip completion for the device whose read end is fd, as the kernel would.
    void writeFlip(int fd, uint64_t userData, uint32_t sequence = 1)
    {
        // A fatal assertion only leaves this function, not the test that called it; a test that
        // must stop here has to check HasFatalFailure() itself.
        ASSERT_GE(writeEndOf(fd), 0) << "no device open on " << fd;
        ASSERT_TRUE(tryWriteFlip(fd, userData, sequence)) << std::strerror(errno);
    }
    // The same, false (with errno) when it cannot be written. Once the read end is closed, the
    // write raises SIGPIPE unless the calling thread blocks it.
    bool tryWriteFlip(int fd, uint64_t userData, uint32_t sequence = 1)
    {
        drm_event_vblank event{};
        event.base.type = DRM_EVENT_FLIP_COMPLETE;
        // libdrm's parser steps through what it read by this length, so it must be the size of the
        // whole event and not of its base alone.
        event.base.length = sizeof event;
        event.user_data = userData;
        event.sequence = sequence;
        event.crtc_id = 31;
        // The number is looked up under the lock but written to after the lock is released, so
        // nothing may close or end this device during the write. The -1 of an unknown fd is caught
        // before write(), and errno is then left as it was.
        const int writeFd = writeEndOf(fd);
        return writeFd >= 0 && ::write(writeFd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    // The write end of the device whose read end is fd; -1 when there is none.
    int writeEndOf(int fd) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = writeEnds_.find(fd);
        return it == writeEnds_.end() ? -1 : it->second.get();
    }

    // Closes the write end of the device whose read end is fd: the device reads end of file.
    void endDevice(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing the entry destroys the FileDescriptor that owns the write end. The read end
        // stays open and belongs to whoever opened it. An fd that is not in the map is ignored.
        writeEnds_.erase(fd);
    }

    // Kinds of the libdrm records handed out and not freed yet.
    std::vector<std::string> liveRecords() const
    {
        // Holds the lock while copying, so this may be asked while other threads use the device.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> kinds;
        for (const auto& r : live_)
            kinds.push_back(r.second->kind);
        return kinds;
    }

    // How many calls of that name came.
    size_t countCalls(const std::string& name) const
    {
        // Counts under the lock, so a test may poll this while another thread is calling the
        // device, which reading calls directly does not allow. A failed call counts too, since the
        // name is noted before the failure is looked up.
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
    }

    // The device, as a test wrote it. Change it only while nothing calls the device.
    FakeDrmTopology topology;

    // Every call by member name, in order, and the arguments of the ones a test checks. Read
    // them while nothing calls the device.
    std::vector<std::string> calls;
    // Capability and value of each request, kept even when the request is refused.
    std::vector<std::pair<uint64_t, uint64_t>> clientCaps;
    // Failed opens are kept too, with -1 as their descriptor.
    std::vector<FakeDrmOpen> opens;
    std::vector<int> drmCloses;
    std::vector<FakeDrmBlob> blobs;
    // Holds requests the device does not know as well, which are answered with ENOTTY.
    std::vector<unsigned long> ioctlRequests;
    // The structures as the caller passed them in, copied before the handle, pitch and size are
    // filled in.
    std::vector<drm_mode_create_dumb> dumbCreates;
    std::vector<drm_mode_map_dumb> dumbMaps;
    // Owns the memory that mapShared returned, so clearing or shortening this leaves the library
    // with dangling pointers.
    std::vector<FakeDrmMapping> mappings;
    std::vector<FakeDrmFramebuffer> framebuffers;
    std::vector<FakeDrmCommit> commits;
    std::vector<FakeDrmSetCrtc> setCrtcs;
    // Counts only the allocations that succeeded; calls of "atomicAlloc" include the failed ones.
    size_t atomicRequestsMade = 0;

    // ---- DrmApi ----

    int openPath(const char* path, int flags) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("openPath");
        // The flags are recorded but not applied to the pipe, so a caller that asks for O_NONBLOCK
        // still gets a blocking descriptor.
        const int fd = failed("openPath") ? -1 : openPipe();
        opens.push_back(FakeDrmOpen{"open", path ? path : "", flags, false, fd});
        return fd;
    }
    int drmOpen(const char* name, const char* busid) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("drmOpen");
        const int fd = failed("drmOpen") ? -1 : openPipe();
        // A null name is stored as an empty string; whether busid was null is kept as a flag, and
        // its text is not kept.
        opens.push_back(FakeDrmOpen{"drmOpen", name ? name : "", 0, busid == nullptr, fd});
        return fd;
    }
    int drmClose(int fd) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("drmClose");
        drmCloses.push_back(fd);
        // The write end goes together with the read end, so no entry is left under a number the
        // system may soon give to another file.
        writeEnds_.erase(fd);
        const int closed = ::close(fd);
        // Looks in the map directly instead of through failed(), because the descriptor has to be
        // closed in either case. A planned failure here changes the answer but does not set errno.
        auto f = failures_.find("drmClose");
        return f != failures_.end() ? f->second.result : closed;
    }

    int setClientCap(int, uint64_t capability, uint64_t value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("setClientCap");
        clientCaps.emplace_back(capability, value);
        if (failed("setClientCap"))
            return failures_["setClientCap"].result;
        // Results set in the topology refuse single capabilities, while a failure planned with
        // fail() comes first and refuses them all. A capability that is not listed is accepted
        // with 0, and a listed result leaves errno alone.
        auto it = topology.clientCapResults.find(capability);
        return it == topology.clientCapResults.end() ? 0 : it->second;
    }

    _drmVersion* getVersion(int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getVersion");
        // A topology without a driver name gives null before failed() is asked, so errno is not
        // set in that case.
        if (!topology.driverName || failed("getVersion"))
            return nullptr;
        auto r = std::make_unique<Record<drmVersion>>("version");
        r->chars.assign(topology.driverName->begin(), topology.driverName->end());
        // The terminator is stored but not counted in name_len: for "fake", chars holds 5
        // characters and name_len is 4.
        r->chars.push_back('\0');
        r->value.version_major = 1;
        r->value.name_len = static_cast<int>(topology.driverName->size());
        r->value.name = r->chars.data();
        return hand(std::move(r));
    }
    void freeVersion(_drmVersion* version) override { release(version, "version", "freeVersion"); }

    _drmModeRes* getResources(int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getResources");
        if (failed("getResources"))
            return nullptr;
        auto r = std::make_unique<Record<drmModeRes>>("resources");
        // All ids go into one array in the order CRTCs, connectors, encoders, and the pointers are
        // taken only after the last push_back, since a growing vector would move its storage.
        for (const auto& c : topology.crtcs)
            r->ids.push_back(c.id);
        for (const auto& c : topology.connectors)
            r->ids.push_back(c.id);
        for (const auto& e : topology.encoders)
            r->ids.push_back(e.id);
        drmModeRes& res = r->value;
        res.count_crtcs = static_cast<int>(topology.crtcs.size());
        res.crtcs = r->ids.data();
        res.count_connectors = static_cast<int>(topology.connectors.size());
        res.connectors = r->ids.data() + res.count_crtcs;
        res.count_encoders = static_cast<int>(topology.encoders.size());
        // With 2 CRTCs and 1 connector, connectors start at index 1 * 2 and encoders at index 3 of
        // the shared array. A new kind of id in the array must keep this order and these offsets
        // in step.
        res.encoders = r->ids.data() + res.count_crtcs + res.count_connectors;
        res.min_width = 320;
        res.min_height = 200;
        res.max_width = 8192;
        res.max_height = 8192;
        return hand(std::move(r));
    }
    void freeResources(_drmModeRes* resources) override { release(resources, "resources", "freeResources"); }

    _drmModeConnector* getConnector(int, uint32_t connectorId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getConnector");
        auto it = std::find_if(topology.connectors.begin(), topology.connectors.end(),
                               [&](const FakeDrmConnector& c) { return c.id == connectorId; });
        // failed() stands last on purpose of its side effect: it sets errno only when the
        // connector exists and is readable, so an absent or unreadable one gives null with errno
        // untouched.
        if (it == topology.connectors.end() || !it->readable || failed("getConnector"))
            return nullptr;
        auto r = std::make_unique<Record<drmModeConnector>>("connector");
        r->modes = it->modes;
        r->ids = it->encoders;
        // Ids come from propertyId, so they equal those getObjectProperties reports for the same
        // connector. Properties the topology lists as missing are left out, and every value is 0.
        for (const auto& name : present(connectorProperties(), it->missing))
            r->props.push_back(propertyId(it->id, name));
        r->values.assign(r->props.size(), 0);
        // The pointers below lead into vectors of the same record, which must not change size from
        // here on. They stay valid until freeConnector destroys the record.
        drmModeConnector& c = r->value;
        c.connector_id = it->id;
        c.encoder_id = it->currentEncoder;
        c.connector_type = DRM_MODE_CONNECTOR_DisplayPort;
        c.connection = it->connection;
        c.count_modes = static_cast<int>(r->modes.size());
        c.modes = r->modes.data();
        c.count_props = static_cast<int>(r->props.size());
        c.props = r->props.data();
        c.prop_values = r->values.data();
        c.count_encoders = static_cast<int>(r->ids.size());
        c.encoders = r->ids.data();
        return hand(std::move(r));
    }
    void freeConnector(_drmModeConnector* connector) override { release(connector, "connector", "freeConnector"); }

    _drmModeEncoder* getEncoder(int, uint32_t encoderId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getEncoder");
        auto it = std::find_if(topology.encoders.begin(), topology.encoders.end(),
                               [&](const FakeDrmEncoder& e) { return e.id == encoderId; });
        if (it == topology.encoders.end() || failed("getEncoder"))
            return nullptr;
        auto r = std::make_unique<Record<drmModeEncoder>>("encoder");
        // Filled by position, so the order has to follow the fields of libdrm's drmModeEncoder.
        r->value = drmModeEncoder{it->id, it->type, it->crtcId, it->possibleCrtcs, it->possibleClones};
        return hand(std::move(r));
    }
    void freeEncoder(_drmModeEncoder* encoder) override { release(encoder, "encoder", "freeEncoder"); }

    _drmModePlaneRes* getPlaneResources(int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getPlaneResources");
        if (failed("getPlaneResources"))
            return nullptr;
        auto r = std::make_unique<Record<drmModePlaneRes>>("planeResources");
        for (const auto& p : topology.planes)
            r->ids.push_back(p.id);
        r->value.count_planes = static_cast<uint32_t>(r->ids.size());
        r->value.planes = r->ids.data();
        return hand(std::move(r));
    }
    void freePlaneResources(_drmModePlaneRes* planes) override
    {
        release(planes, "planeResources", "freePlaneResources");
    }

    _drmModePlane* getPlane(int, uint32_t planeId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getPlane");
        const FakeDrmPlane* p = findPlane(planeId);
        if (!p || !p->readable || failed("getPlane"))
            return nullptr;
        auto r = std::make_unique<Record<drmModePlane>>("plane");
        // The other fields, such as the current CRTC and framebuffer and the format list, stay
        // zero from the value's initialisation.
        r->value.plane_id = p->id;
        r->value.possible_crtcs = p->possibleCrtcs;
        return hand(std::move(r));
    }
    void freePlane(_drmModePlane* plane) override { release(plane, "plane", "freePlane"); }

    _drmModeObjectProperties* getObjectProperties(int, uint32_t objectId, uint32_t objectType) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getObjectProperties");
        if (failed("getObjectProperties"))
            return nullptr;
        std::vector<std::string> names;
        uint64_t typeValue = 0;
        // Object ids are looked up only in the table of the given type, so a plane's id asked for
        // as a CRTC gives null unless a CRTC has the same id.
        if (objectType == DRM_MODE_OBJECT_PLANE) {
            const FakeDrmPlane* p = findPlane(objectId);
            if (!p || !p->propertiesReadable)
                return nullptr;
            names = present(planeProperties(), p->missing);
            typeValue = p->type;
        } else if (objectType == DRM_MODE_OBJECT_CRTC) {
            auto it = std::find_if(topology.crtcs.begin(), topology.crtcs.end(),
                                   [&](const FakeDrmCrtc& c) { return c.id == objectId; });
            if (it == topology.crtcs.end())
                return nullptr;
            names = present(crtcProperties(), it->missing);
        } else if (objectType == DRM_MODE_OBJECT_CONNECTOR) {
            auto it = std::find_if(topology.connectors.begin(), topology.connectors.end(),
                                   [&](const FakeDrmConnector& c) { return c.id == objectId; });
            if (it == topology.connectors.end())
                return nullptr;
            names = present(connectorProperties(), it->missing);
        } else {
            return nullptr;
        }
        auto r = std::make_unique<Record<drmModeObjectProperties>>("objectProperties");
        for (const auto& name : names) {
            r->props.push_back(propertyId(objectId, name));
            // Only a plane's type carries a real value; the rest read as 0, even after a commit
            // that set them, because commits do not change the object's state.
            r->values.push_back(name == "type" ? typeValue : 0);
        }
        r->value.count_props = static_cast<uint32_t>(r->props.size());
        r->value.props = r->props.data();
        r->value.prop_values = r->values.data();
        return hand(std::move(r));
    }
    void freeObjectProperties(_drmModeObjectProperties* properties) override
    {
        release(properties, "objectProperties", "freeObjectProperties");
    }

    _drmModeProperty* getProperty(int, uint32_t propertyId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("getProperty");
        // Only ids already given out by propertyId are known here, so a property must first have
        // been listed for its object or asked for through propertyIdOf.
        auto it = propertyNames_.find(propertyId);
        if (it == propertyNames_.end() || failed("getProperty"))
            return nullptr;
        auto r = std::make_unique<Record<drmModePropertyRes>>("property");
        r->value.prop_id = propertyId;
        // Copies with a bound and always terminates; a name longer than the fixed array is cut.
        std::snprintf(r->value.name, sizeof r->value.name, "%s", it->second.second.c_str());
        return hand(std::move(r));
    }
    void freeProperty(_drmModeProperty* property) override { release(property, "property", "freeProperty"); }

    int createPropertyBlob(int, const void* data, size_t size, uint32_t* blobId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("createPropertyBlob");
        if (failed("createPropertyBlob"))
            return failures_["createPropertyBlob"].result;
        const auto* bytes = static_cast<const uint8_t*>(data);
        *blobId = 700 + static_cast<uint32_t>(blobs.size());
        // The id was computed before this push, so the first blob is 700 and the second 701. The
        // bytes are copied, so the caller may reuse its buffer after the call.
        blobs.push_back(FakeDrmBlob{*blobId, std::vector<uint8_t>(bytes, bytes + size)});
        return 0;
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("ioctl");
        ioctlRequests.push_back(request);
        if (request == DRM_IOCTL_MODE_CREATE_DUMB) {
            auto* create = static_cast<drm_mode_create_dumb*>(arg);
            // Recorded before the failure check, so a refused request can be inspected as well.
            dumbCreates.push_back(*create);
            if (failed("createDumb"))
                return -1;
            // The size is read after the push above, so the first handle is 801, unlike the first
            // blob and framebuffer ids, which end in 00.
            create->handle = 800 + static_cast<uint32_t>(dumbCreates.size());
            // Bits are rounded up to whole bytes, and no alignment is added: 1920 pixels at 32
            // bits give 1920 * 4 = 7680, and 15 bits count as 2 bytes.
            create->pitch = create->width * ((create->bpp + 7) / 8);
            // Widened before multiplying, so that a large buffer does not overflow 32 bits. A
            // pitch of 7680 and a height of 1080 give 8294400.
            create->size = uint64_t(create->pitch) * create->height;
            return 0;
        }
        if (request == DRM_IOCTL_MODE_MAP_DUMB) {
            auto* map = static_cast<drm_mode_map_dumb*>(arg);
            dumbMaps.push_back(*map);
            if (failed("mapDumb"))
                return -1;
            // Each handle gets its own page-aligned offset above 4 GiB, so an offset cut to 32
            // bits no longer matches. Handle 801 is 0x321, which gives 0x100321000.
            map->offset = 0x100000000ull + (uint64_t(map->handle) << 12);
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    void* mapShared(int fd, size_t size, int64_t offset) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("mapShared");
        if (failed("mapShared"))
            return MAP_FAILED;
        // Kept for good, as the mapping of a real device would be: the test reads it back.
        mappings.push_back(FakeDrmMapping{fd, size, offset, std::make_unique<std::vector<uint8_t>>(size, 0)});
        // The vector sits behind a unique_ptr, so this address stays the same when mappings grows
        // and moves its elements.
        return mappings.back().bytes->data();
    }

    int addFramebuffer(int, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp, uint32_t pitch,
                       uint32_t handle, uint32_t* framebufferId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("addFramebuffer");
        if (failed("addFramebuffer"))
            return failures_["addFramebuffer"].result;
        *framebufferId = 900 + static_cast<uint32_t>(framebuffers.size());
        // Stored with its id, so a test can match a framebuffer to the commit or setCrtc that
        // shows it. The handle is not checked against the dumb buffers made.
        framebuffers.push_back(FakeDrmFramebuffer{width, height, depth, bpp, pitch, handle, *framebufferId});
        return 0;
    }

    _drmModeAtomicReq* atomicAlloc() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("atomicAlloc");
        if (failed("atomicAlloc"))
            return nullptr;
        ++atomicRequestsMade;
        auto r = std::make_unique<AtomicRecord>();
        // The request type is opaque to callers, so the record's own address serves as the handle.
        // It is only a key for live_ and must never be read through as a libdrm request.
        auto* handle = reinterpret_cast<_drmModeAtomicReq*>(r.get());
        live_[handle] = std::move(r);
        return handle;
    }
    int atomicAddProperty(_drmModeAtomicReq* request, uint32_t objectId, uint32_t propertyId, uint64_t value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("atomicAddProperty");
        AtomicRecord* r = atomicRecord(request);
        if (!r)
            return -EINVAL;
        // Nothing is checked here: an unknown property is accepted and refused only at the commit,
        // as the whole request is. The answer is the number of entries so far, 1 after the first.
        r->entries.push_back({objectId, propertyId, value});
        return static_cast<int>(r->entries.size());
    }
    int atomicCommit(int fd, _drmModeAtomicReq* request, uint32_t flags, void* userData) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("atomicCommit");
        AtomicRecord* r = atomicRecord(request);
        if (!r)
            return -EINVAL;
        FakeDrmCommit commit{fd, flags, userData, {}};
        bool unknown = false;
        for (const auto& e : r->entries) {
            auto it = propertyNames_.find(e.propertyId);
            // The id must belong to this very object. If 1000 was given to a property of plane 40,
            // using it on plane 41 is unknown and is recorded as "?1000".
            const bool known = it != propertyNames_.end() && it->second.first == e.objectId;
            unknown = unknown || !known;
            commit.properties.push_back(
                {e.objectId, known ? it->second.second : "?" + std::to_string(e.propertyId), e.value});
        }
        // Recorded before either refusal, so a test sees what a failed commit contained. The
        // request itself stays live and still needs atomicFree.
        commits.push_back(std::move(commit));
        // A planned failure wins over -EINVAL for an unknown property.
        if (failed("atomicCommit"))
            return failures_["atomicCommit"].result;
        // The kernel refuses a request that names a property the object does not have.
        return unknown ? -EINVAL : 0;
    }
    void atomicFree(_drmModeAtomicReq* request) override { release(request, "atomicRequest", "atomicFree"); }

    int setCrtc(int fd, uint32_t crtcId, uint32_t framebufferId, uint32_t x, uint32_t y, uint32_t* connectors,
                int connectorCount, _drmModeModeInfo* mode) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back("setCrtc");
        // The connector list and the mode are copied, since both belong to the caller. A null mode
        // is recorded as an all-zero one, and a refused call is recorded as well.
        setCrtcs.push_back(FakeDrmSetCrtc{fd, crtcId, framebufferId, x, y,
                                          std::vector<uint32_t>(connectors, connectors + connectorCount),
                                          mode ? *mode : drmModeModeInfo{}});
        if (failed("setCrtc"))
            return failures_["setCrtc"].result;
        return 0;
    }

    // The id the device gives a property name of one object (the same on every ask).
    uint32_t propertyIdOf(uint32_t objectId, const std::string& name)
    {
        // Locks and then calls the private propertyId, which expects the lock. An id not yet asked
        // for is made here, so a test may ask before the library does.
        std::lock_guard<std::mutex> lock(mutex_);
        return propertyId(objectId, name);
    }

private:
    struct RecordBase {
        explicit RecordBase(const char* k) : kind(k) {}
        // live_ deletes records of every type through this base, so the destructor must be
        // virtual.
        virtual ~RecordBase() = default;
        const char* kind;
    };
    // One libdrm record and the arrays it points into, freed together.
    template <class T>
    struct Record : RecordBase {
        // value starts zeroed, so fields an override does not fill read as 0 or null.
        explicit Record(const char* k) : RecordBase(k) {}
        T value{};
        std::vector<uint32_t> ids;
        std::vector<uint32_t> props;
        std::vector<uint64_t> values;
        std::vector<drmModeModeInfo> modes;
        std::vector<char> chars;
    };
    struct AtomicRecord : RecordBase {
        AtomicRecord() : RecordBase("atomicRequest") {}
        struct Entry {
            uint32_t objectId, propertyId;
            uint64_t value;
        };
        std::vector<Entry> entries;
    };

    // These three lists decide which properties an object of each kind shows. The names are what
    // the library sees from getProperty, so their spelling matters; their order sets the order in
    // which ids are given.
    static std::vector<std::string> crtcProperties() { return {"ACTIVE", "GAMMA_LUT", "MODE_ID"}; }
    static std::vector<std::string> connectorProperties() { return {"EDID", "DPMS", "CRTC_ID"}; }
    static std::vector<std::string> planeProperties()
    {
        return {"type",   "FB_ID",  "IN_FORMATS", "CRTC_ID", "CRTC_X", "CRTC_Y",
                "CRTC_W", "CRTC_H", "SRC_X",      "SRC_Y",   "SRC_W",  "SRC_H"};
    }
    static std::vector<std::string> present(std::vector<std::string> all, const std::vector<std::string>& missing)
    {
        // remove_if only moves the kept names to the front; erase then drops the tail. A missing
        // name that is not in the list has no effect.
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const std::string& n) {
                                     return std::find(missing.begin(), missing.end(), n) != missing.end();
                                 }),
                  all.end());
        return all;
    }

    // Called with the mutex held.
    bool failed(const std::string& call)
    {
        auto it = failures_.find(call);
        if (it == failures_.end())
            return false;
        // Set only when a failure is planned, so successful calls leave errno alone. A check for
        // failure must therefore come directly before the error return, with nothing between that
        // may change errno.
        errno = it->second.error;
        return true;
    }
    int openPipe()
    {
        int fds[2];
        // The read end goes to the caller as a plain number; the write end is owned by writeEnds_.
        // A failure of the real pipe2 is reported as a test failure, to tell it apart from a
        // planned one.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return -1;
        }
        // A descriptor number the caller closed by itself may come back: the new pipe replaces it.
        writeEnds_[fds[0]] = Veyr::FileDescriptor(fds[1]);
        return fds[0];
    }
    uint32_t propertyId(uint32_t objectId, const std::string& name)
    {
        for (const auto& p : propertyNames_)
            if (p.second.first == objectId && p.second.second == name)
                return p.first;
        // Entries are never removed, so the size gives a fresh id each time: 1000, then 1001. Ids
        // are numbered across all objects, so two planes have different ids for the same property
        // name.
        const uint32_t id = 1000 + static_cast<uint32_t>(propertyNames_.size());
        propertyNames_[id] = {objectId, name};
        return id;
    }
    const FakeDrmPlane* findPlane(uint32_t id) const
    {
        for (const auto& p : topology.planes)
            if (p.id == id)
                return &p;
        return nullptr;
    }
    AtomicRecord* atomicRecord(_drmModeAtomicReq* request)
    {
        auto it = live_.find(request);
        if (it == live_.end()) {
            ADD_FAILURE() << "atomic request not handed out or already freed";
            return nullptr;
        }
        // The cast relies on the handle coming from atomicAlloc, the one place that files a record
        // under a request pointer.
        return static_cast<AtomicRecord*>(it->second.get());
    }
    template <class T>
    T* hand(std::unique_ptr<Record<T>> r)
    {
        // Taken before the move. The record stays where it is on the heap when its unique_ptr
        // moves, so the address remains valid, and release() looks it up by this same address.
        T* handle = &r->value;
        live_[handle] = std::move(r);
        return handle;
    }
    void release(const void* record, const char* kind, const char* call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back(call);
        if (!record)
            return; // libdrm's free functions accept null
        auto it = live_.find(record);
        // The text is compared, not the pointer, as equal string literals need not share an
        // address. A record freed through the wrong function is reported and stays live, so the
        // destructor reports it again.
        if (it == live_.end() || std::strcmp(it->second->kind, kind) != 0) {
            ADD_FAILURE() << call << " of a " << kind << " not handed out, or freed twice";
            return;
        }
        // Destroys the record with its arrays, so every pointer the library kept into it is
        // invalid from here on.
        live_.erase(it);
    }

    // Guards the maps below and the public call records. It is not recursive: the private helpers
    // other than release() expect it held and must not lock it, and no override may call another
    // one.
    mutable std::mutex mutex_;
    std::map<std::string, Failure> failures_;
    std::map<int, Veyr::FileDescriptor> writeEnds_;
    std::map<uint32_t, std::pair<uint32_t, std::string>> propertyNames_; // id -> object, name
    std::map<const void*, std::unique_ptr<RecordBase>> live_;
};

} // namespace VeyrTest
