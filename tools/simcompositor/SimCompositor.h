// A simulated compositor service: listens on a Unix-domain socket, answers every
// CompositorClientRequest with one CompositorServiceReply of the same messageType, registers
// processes and layers, makes or opens each layer's shared-memory block and posts every live
// layer's frame-sync semaphore at a set frame rate. It can be told to misbehave, so that the
// compositor client can be tested against a slow, broken or vanishing compositor. Usable
// in-process (tests) and as veyr-sim-compositor.
#pragma once

#include "ServerClientCommon/VeyrRPCCompositor.pb.h"
#include "SimBlockLayout.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VeyrSim::Compositor {

// One scripted misbehaviour, matched against each request in arrival order. Refuse, Hang and
// CloseBeforeReply drop the request unprocessed (nothing is registered or removed); every
// other fault lets the compositor act on the request and spoils only the reply.
struct Fault {
    enum class Kind {
        Delay,            // wait `value` ms before replying
        Hang,             // never reply; the connection stays open until the compositor stops
        CloseBeforeReply, // read the request, then close the connection
        CloseMidReply,    // send the header and half the payload, then close
        WrongTag,         // reply with the request's tag + 1
        BadKind,          // reply with the kind byte 'X'
        Refuse,           // wasSuccessful false with responseDetail `value` (a DetailType)
        WrongGuid,        // responseString another GUID (`text`, or the request's altered)
        WrongMessageType, // the reply's messageType is `value` (a MessageType)
        EmptyPayload,     // a reply of zero bytes
        Unparsable,       // reply bytes that do not parse as a CompositorServiceReply
        ResponseBytes,    // responseString of `value` bytes (the adapter id has 1)
        NoBlockName,      // no sharedMemAddr
        OtherBlockName,   // sharedMemAddr `text` (empty: a name no region has)
        UndersizedBlock,  // a block the compositor makes has `value` bytes
        PassDescriptor,   // the reply carries a descriptor (of /dev/null)
        HoldBlockLock,    // a new layer's block lock is taken before the reply and held `value` ms
        StallMidReply,    // send the reply's first `value` bytes, then nothing more; the
                          // connection stays open until the compositor stops
        AwaitRelease,     // act on the request, then hold the reply until releaseReplies()
    };
    // Which requests of a messageType it matches: a process's (no clientGUID) or a layer's.
    enum class Scope { Any, Process, Layer };
    static constexpr int anyMessage = -1;

    Fault() = default;
    Fault(Kind k, int type = anyMessage, int64_t v = 0, int n = -1, Scope s = Scope::Any, std::string t = {})
        : kind(k), messageType(type), value(v), count(n), scope(s), text(std::move(t))
    {
    }

    Kind kind = Kind::Delay;
    int messageType = anyMessage; // a MessageType number, or anyMessage
    int64_t value = 0;
    int count = -1;               // requests it applies to; -1 for every one
    Scope scope = Scope::Any;
    std::string text;
};

struct Options {
    // Empty: the path the client uses, COMPOSITOR_CLIENT_PORT with "$VEYR$" expanded.
    std::string socketPath;
    // Per eye, written into every new layer's block.
    int32_t width = 1440;
    int32_t height = 1600;
    // Frame-sync posts per second; 0 posts none. A round falling due while a published buffer
    // is being copied waits for the copy, as a client paced by it would draw into that buffer.
    double frameRate = 90;
    bool logRequests = true; // one line per request on stderr
    // Read published frames and render mirror images (see lastImage). Tests whose clients
    // publish records of no real texture may turn it off, which keeps Vulkan out of them.
    bool readFrames = true;
    // When set, the frames read are also written there as PNG files (see FrameImage).
    std::string pngDirectory;
    // The form of the blocks (SimBlockLayout.h). The macOS form: 1008 bytes with a spin-lock
    // word, records that name surfaces. Its frames are read without Vulkan: each FrameImage then
    // carries the named surface's size and no pixels, and mirror layers get no images.
    BlockForm blockForm = BlockForm::Linux;
};

// The last image the compositor read for a layer and eye, with the eye record it came with.
// With a PNG directory it is also written as "<guid>-<left|right>.png" (overwritten at most
// four times a second, and once more on stop) and, for the first four images of each layer
// and eye, as "<guid>-<left|right>-frame-<frame number>.png".
struct FrameImage {
    std::string guid;
    int eye = 0;    // 0 left, 1 right
    int buffer = 0; // the block's buffer it was published in
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels; // RGBA, rows top first
    int64_t frameNumber = 0;
    int64_t submitTimeNs = 0;
    uint64_t poseId = 0;
    uint64_t poseTimestamp = 0;
    std::array<float, 4> orientation{};
    std::array<float, 3> angularVelocity{};
    std::array<float, 3> angularAcceleration{};
    std::array<float, 3> position{};
    std::array<float, 3> velocity{};
    std::array<float, 3> acceleration{};
    std::array<uint8_t, 128> record{}; // the render-texture record as the client wrote it
};

// What the compositor last rendered into a mirror layer's textures: the left half of the
// texture (the left eye) in one colour, the right half in another, both opaque; each write
// uses new colours.
struct MirrorWrite {
    int buffer = 0; // the buffer written, whose ready mark was then set
    int32_t width = 0;
    int32_t height = 0;
    std::array<uint8_t, 4> left{};
    std::array<uint8_t, 4> right{};
    uint64_t count = 0; // writes into this layer's textures so far, this one included
};

// The colours of a mirror layer's n-th write (n from 1).
MirrorWrite mirrorPattern(uint64_t n);

// A registered layer as the compositor sees it.
struct LayerView {
    std::string guid;
    int64_t processId = 0;
    int32_t clientType = 0;
    std::string blockName;
    bool blockOwnedByCompositor = false; // false: the client's offered block
    std::string frameSyncName;           // the semaphore's system name
};

// The client's compositor socket path: COMPOSITOR_CLIENT_PORT with "$VEYR$" expanded.
std::string clientSocketPath();

// Every method may be called from any thread. start() throws std::runtime_error; the others
// throw nothing but std::invalid_argument for an argument out of range.
class SimCompositor {
public:
    explicit SimCompositor(Options options);
    ~SimCompositor();
    SimCompositor(const SimCompositor&) = delete;
    SimCompositor& operator=(const SimCompositor&) = delete;

    // Listens and starts posting frame sync, with no registrations. Nothing stays behind when
    // it throws.
    void start();
    // Closes every connection, stops posting, releases the block locks it holds, and removes
    // the socket, its blocks and every frame-sync semaphore; forgets every registration. Start
    // may be called again afterwards.
    void stop();
    bool running() const;
    const std::string& socketPath() const;

    void addFault(const Fault& fault);
    void clearFaults();
    // The resolution written into the blocks of layers registered from now on (any values, 0
    // and negative ones included).
    void setResolution(int32_t width, int32_t height);
    // While paused no frame-sync semaphore is posted.
    void setFrameSyncPaused(bool paused);
    // Lets go the replies that AwaitRelease holds, those of requests already taken (a request
    // taken later waits for the next call), so that a test can act between the compositor's
    // work on a request and its reply without betting on a delay. Stop lets them go as well.
    void releaseReplies();
    // Takes the layer's block lock and holds it for `duration` (or until stop). Returns once it
    // is held; false for an unknown GUID or when the lock was not free within a second.
    bool holdBlockLock(const std::string& guid, std::chrono::milliseconds duration);

    // The requests that parsed, in arrival order, across restarts (the last 5000 to 10000 in a
    // long run).
    std::vector<Veyr::CompositorClientRequest> received() const;
    std::vector<int64_t> processes() const;
    std::vector<LayerView> layers() const;
    // Rounds of posts made since the first start.
    uint64_t framesPosted() const;

    // What the frame reader saw, kept across restarts. Frames are read at the frame rate (60
    // per second when no frame sync is posted) on a thread of their own.
    std::optional<FrameImage> lastImage(const std::string& guid, int eye) const;
    std::optional<MirrorWrite> lastMirrorWrite(const std::string& guid) const;
    // Render textures imported (a record seen before is not imported again), and records
    // skipped because they were bad or their texture could not be had.
    uint64_t texturesImported() const;
    uint64_t recordsSkipped() const;
    // The validation layer's errors on the compositor's own device (see SimVulkan.h).
    std::vector<std::string> vulkanErrors() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace VeyrSim::Compositor
