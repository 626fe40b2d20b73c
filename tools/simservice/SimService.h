// A simulated runtime service: listens on a Unix-domain socket, answers every ServiceCommand
// with one ServerResponse, publishes the headset's records in shared memory and posts the
// eye-frame semaphore. It can be told to misbehave, so that clients can be tested against a
// slow, broken or vanishing service. Usable in-process (tests) and as veyr-sim-service.
#pragma once

#include "SimDataTypes.h"
#include "SimPlayback.h"

#include "ServerClientCommon/VeyrRPC.pb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VeyrSim {

// One scripted misbehaviour, matched against each request in arrival order.
struct Fault {
    enum class Kind {
        Delay,            // wait `value` ms before replying
        Hang,             // never reply; the connection stays open until the service stops
        CloseBeforeReply, // read the request, then close the connection
        CloseMidReply,    // send the header and half the payload, then close
        WrongTag,         // reply with the request's tag + 1
        BadKind,          // reply with the kind byte 'X'
        ErrorCode,        // reply Error true with errorCode `value`
        ErrorFlag,        // reply Error true without errorCode
        ForgetClient,     // keep-alive replies boolData false: the client is no longer served
        StallMidReply,    // send the reply's first `value` bytes, then nothing more; the
                          // connection stays open until the service stops
    };
    static constexpr int anyOp = -1;

    Kind kind = Kind::Delay;
    int op = anyOp;    // a ServiceCommand::Operation number, or anyOp
    int64_t value = 0;
    int count = -1;    // requests it applies to; -1 for every one
};

// Edits of the records the service publishes, applied every frame after the playback filled
// them (so the frame counters and times still advance unless an edit sets them). Each edit
// runs on the publishing thread.
struct RecordScript {
    std::function<void(Veyr::SharedMem::HeadsetState_2&)> headsetState;
    std::function<void(Veyr::SharedMem::ETResults_2&)> eyeTracking;
    std::function<void(Veyr::SharedMem::Poses_1&)> poses;
    std::function<void(Veyr::SharedMem::Metrics_1&)> metrics;
};

struct Options {
    std::string socketPath;
    Play play = Play::GazeSweep;
    bool logCommands = true; // one line per command on stderr
    // Called on the publishing thread right before each eye-frame post, with the id of the
    // record just written: lets a wake-latency measurement stamp the post itself.
    std::function<void(uint64_t frameId)> beforeEyeFramePost;
};

class SimService {
public:
    explicit SimService(Options options);
    ~SimService();
    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    // Creates the regions and the semaphore, listens, and starts publishing. Throws
    // std::runtime_error when something cannot be created (nothing stays behind then).
    void start();
    // Closes every connection, stops publishing, and removes the socket, the regions and the
    // semaphore. Start may be called again afterwards.
    void stop();
    bool running() const;

    void addFault(const Fault& fault);
    void clearFaults();
    // Replaces the keep-alive entry of a data type (a DataType number) by any text: "",
    // "error:1007", the name of a region that does not exist...
    void setRegionEntry(int dataType, std::string entry);
    void clearRegionEntries();
    // How many dataAddress entries keep-alive replies carry; -1 for all eight.
    void setAddressCount(int count);
    // Creates the region of a data type with this size at the next start; 0 for its own size.
    void setRegionSize(int dataType, size_t size);
    // Images whose trailing check word never matches their timestamp.
    void setTornImages(bool torn);
    // Replaces the record edits. While running, returns once a frame with the new edits is in
    // the regions, so that a fetch right after sees them.
    void setRecordScript(RecordScript script);
    // Images written back to back as fast as one thread can (instead of about 33 Hz), each
    // with a time stamp of its own, for stress tests of the completeness check.
    void setImageFlood(bool flood);
    // Images written since start, by the regular publishing and the flood together.
    uint64_t imagesPublished() const;
    // While paused the eye-frame semaphore is not posted; the records go on.
    void setEyeFramesPaused(bool paused);
    void setRuntimeVersion(int major, int minor, int build);

    // Region of a data type (empty for the legacy types or when stopped).
    std::string regionName(int dataType) const;
    std::string eyeFrameSyncName() const;
    // The requests that parsed, in arrival order (the last 5000 to 10000 in a long run).
    std::vector<Veyr::ServiceCommand> received() const;
    uint64_t eyeFramesPosted() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace VeyrSim
