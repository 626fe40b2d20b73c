// Construction and destruction of the headset object, its capability registration, and the
// one request primitive through which it talks to the runtime service.
#include "client/headset/ClientHeadsetImpl.h"

#include "client/headset/Caught.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/EnumText.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/ProcessUtils.h"
#include "common/ServiceLauncher.h"
#include "common/ThrowStream.h"
#include "common/Trace.h"
#include "common/UUID.h"

#include <cstring>
#include <future>
#include <stdexcept>

namespace Veyr {
namespace {

struct CapabilityMapping {
    ClientCapabilityMask publicBit;
    HeadsetCapabilities capabilities;
};

const CapabilityMapping kCapabilityMap[] = {
    {Veyr_ClientCapabilities_OrientationTracking, {HeadsetCapability::Orientation}},
    {Veyr_ClientCapabilities_PositionTracking, {HeadsetCapability::Position}},
    {Veyr_ClientCapabilities_PositionImage, {HeadsetCapability::PositionImage}},
    {Veyr_ClientCapabilities_EyeTracking, {HeadsetCapability::EyeTracking}},
    {Veyr_ClientCapabilities_GazeDepth, {HeadsetCapability::GazeDepth}},
    {Veyr_ClientCapabilities_UserPresence, {HeadsetCapability::UserPresence}},
    {Veyr_ClientCapabilities_UserAttentionShift, {HeadsetCapability::UserAttentionShift}},
    {Veyr_ClientCapabilities_UserIOD, {HeadsetCapability::UserIOD}},
    {Veyr_ClientCapabilities_UserIPD, {HeadsetCapability::UserIPD}},
    {Veyr_ClientCapabilities_EyeTorsion, {HeadsetCapability::EyeTorsion}},
    {Veyr_ClientCapabilities_EyeShape, {HeadsetCapability::EyeShape}},
    {Veyr_ClientCapabilities_EyesImage, {HeadsetCapability::EyeImage}},
    {Veyr_ClientCapabilities_EyeballRadius, {HeadsetCapability::EyeballRadius}},
    {Veyr_ClientCapabilities_IrisRadius, {HeadsetCapability::IrisRadius}},
    {Veyr_ClientCapabilities_PupilRadius, {HeadsetCapability::PupilRadius}},
    {Veyr_ClientCapabilities_GazedObjectDetection, {HeadsetCapability::EyeTracking, HeadsetCapability::GazeDepth}},
    {Veyr_ClientCapabilities_DirectScreenAccess, {HeadsetCapability::DirectScreenAccess}},
    {Veyr_ClientCapabilities_PupilShape, {HeadsetCapability::PupilShape}},
};

// How long a request may still wait for its reply once the object is being destroyed: a
// service that took a request and never answers must not hold up the application's teardown.
constexpr std::chrono::milliseconds kClosingReplyGrace{200};
// Slice of the reply wait, so that a waiting request notices the object closing.
constexpr std::chrono::milliseconds kReplyWaitSlice{20};

} // namespace

void Details::append(TextBuilder& b, HeadsetLogName name)
{
    b << "ClientHeadset(" << name.address << ")";
}

HeadsetCapabilities getHeadsetCaps(ClientCapabilityMask capabilities, ClientType type)
{
    HeadsetCapabilities result;
    for (const auto& mapping : kCapabilityMap)
        if ((capabilities & mapping.publicBit) != 0)
            result = result | mapping.capabilities;
    if (type == ClientType::Compositor)
        result.add(HeadsetCapability::Compositor_Internal);
    else if (type == ClientType::Companion)
        result.add(HeadsetCapability::Companion_Internal);
    return result;
}

SharedMem::ETResults_2 ClientHeadsetImpl::initialETResults()
{
    SharedMem::ETResults_2 r;
    std::memset(&r, 0, sizeof r);
    for (SharedMem::EyeBlock* eye : {&r.left, &r.right}) {
        eye->gazeVectorError = Veyr_ErrorCode_Data_NoUpdate;
        eye->gazeScreenPositionError = Veyr_ErrorCode_Data_NoUpdate;
        eye->shapePointCount = 12;
        eye->shapeError = Veyr_ErrorCode_Data_NoUpdate;
        eye->pupilShapeError = Veyr_ErrorCode_Data_NoUpdate;
        eye->irisRadiusError = Veyr_ErrorCode_Data_NoUpdate;
        eye->eyeballRadiusError = Veyr_ErrorCode_Data_NoUpdate;
        eye->pupilRadiusError = Veyr_ErrorCode_Data_NoUpdate;
        eye->torsionError = Veyr_ErrorCode_Data_NoUpdate;
        eye->eyeStateError = Veyr_ErrorCode_Data_NoUpdate;
    }
    r.gazeRay.direction = Veyr_Vec3{0.f, 0.f, 1.f};
    r.gazeRayError = Veyr_ErrorCode_Data_NoUpdate;
    r.gazeDepthError = Veyr_ErrorCode_Data_NoUpdate;
    r.attention = 1;
    r.attentionError = Veyr_ErrorCode_Data_NoUpdate;
    r.iodError = Veyr_ErrorCode_Data_NoUpdate;
    r.ipdError = Veyr_ErrorCode_Data_NoUpdate;
    r.eyesPositionError = Veyr_ErrorCode_Data_NoUpdate;
    r.hmdAdjustmentGuiState = 1;
    r.hmdAdjustmentGuiStateError = Veyr_ErrorCode_Data_NoUpdate;
    r.userPresentError = Veyr_ErrorCode_Data_NoUpdate;
    r.calibratedForGlassesError = Veyr_ErrorCode_Data_NoUpdate;
    return r;
}

SharedMem::Poses_1 ClientHeadsetImpl::initialPoses()
{
    SharedMem::Poses_1 p;
    std::memset(&p, 0, sizeof p);
    return p;
}

ClientHeadsetImpl::ClientHeadsetImpl(AppLifecycleManager* alm, Veyr_ClientCapabilities capabilities, ClientType type)
    : almOwner_(alm ? nullptr : AppLifecycleManager::getOrMakePartialALM()),
      alm_(alm ? alm : almOwner_.get()),
      requester_(*alm_, "Headset", Config<ConfigKeys::runtimeIPCPort>::value()),
      eyeFrameSync_(std::make_shared<VeyrSyncSignal>()),
      capabilities_(static_cast<ClientCapabilityMask>(capabilities)),
      heartbeatData_(std::make_shared<HeartbeatSharedData>()),
      clientGuid_(toString(generateUUID(), false)),
      clientType_(type),
      etResults_{initialETResults(), Veyr_ErrorCode_None},
      poses_{initialPoses(), Veyr_ErrorCode_None},
      gazedObject_{Veyr_ErrorCode_None, -1},
      gazeCastPolicy_(static_cast<Veyr_GazeCastPolicy>(0))
{
    {
        auto info = heartbeatData_->heartbeatInfo.lock();
        info->owner = this;
        info->lastHeartbeat = std::chrono::steady_clock::now() - heartbeatPeriod;
        info->activeCapabilities = getHeadsetCaps(static_cast<ClientCapabilityMask>(capabilities), type)
            | HeadsetCapabilities{HeadsetCapability::HeadsetState, HeadsetCapability::Metrics};
    }

    Log(LogLevel::Debug) << "Creating ClientHeadset object (" << static_cast<const void*>(this)
                         << "), caps= " << stringForEnumImpl(capabilities);
    Trace::Headset::logInitialise();

    if (type == ClientType::Application && Config<ConfigKeys::autostartService>::value()) {
        caught("Unable to autostart service: ", [] {
            // launchService accepts only a plain file name: the configured name cannot make it
            // run a program from elsewhere.
            ServiceLauncher::launchService(Config<ConfigKeys::runtimeServiceName>::value());
        });
    }

    if (type == ClientType::Compositor || type == ClientType::Companion) {
        auto info = heartbeatData_->heartbeatInfo.lock();
        const Veyr_ErrorCode r = sendHeartbeat(info);
        if (!Config<ConfigKeys::clientIgnoreServerKillSignal>::value() && r != Veyr_ErrorCode_None) {
            Log(r == Veyr_ErrorCode_Connect_NotConnected ? LogLevel::Warning : LogLevel::Error)
                << "Unable to connect to service, exiting immediately";
            alm_->sendKillSignal();
        }
        if (alm_->shouldExit()) {
            // No heartbeat thread will run: let the destructor's final pass find no owner work.
            return;
        }
    }

    alm_->ensureThreadExit(makeNamedThread("ClientHeartbeatThread", &ClientHeadsetImpl::heartbeatThread, heartbeatData_));
}

ClientHeadsetImpl::~ClientHeadsetImpl()
{
    Log(LogLevel::Debug) << "Destroying ClientHeadset object (" << static_cast<const void*>(this) << ")";
    // The heartbeat may hold its lock across a keep-alive the service does not answer: that
    // exchange ends within the request's time-out and the grace, and so does the final one.
    beginClosing();
    const bool ended = caught("~ClientHeadset: ", [&] {
        auto info = heartbeatData_->heartbeatInfo.lock();
        info->activeCapabilities = {};
        info->passiveCapabilities = {};
        sendHeartbeat(info);
        info->owner = nullptr;
        return true;
    });
    if (!ended) {
        // The thread must never see a destroyed owner.
        try {
            heartbeatData_->heartbeatInfo.lock()->owner = nullptr;
        } catch (...) {
        }
    }
    heartbeatData_->condition.notify_all();
}

void ClientHeadsetImpl::beginClosing()
{
    // The handle's destroy and the destructor run one after the other (the destroy holds an
    // owner), so the two stores need no lock; the first start counts.
    if (closing_.load())
        return;
    closingSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    closing_.store(true);
}

ClientType ClientHeadsetImpl::clientType() const
{
    return clientType_;
}

AppLifecycleManager& ClientHeadsetImpl::alm()
{
    return *alm_;
}

AppLifecycleManager& ClientHeadsetImpl::appLifecycleManager()
{
    return *alm_;
}

void ClientHeadsetImpl::registerCapabilities(Veyr_ClientCapabilities capabilities, bool passive)
{
    const auto caps = static_cast<ClientCapabilityMask>(capabilities);
    const ClientCapabilityMask before = capabilities_.load();
    if ((caps & ~before) == 0)
        return;
    capabilities_.store(before | caps);
    const HeadsetCapabilities b = getHeadsetCaps(caps, clientType_);

    auto info = heartbeatData_->heartbeatInfo.lock();
    if ((b - info->activeCapabilities).empty())
        return;
    if (passive) {
        if ((b - info->passiveCapabilities).empty())
            return;
        info->passiveCapabilities = info->passiveCapabilities | b;
    } else {
        info->activeCapabilities = info->activeCapabilities | b;
        info->passiveCapabilities = info->passiveCapabilities - b;
    }
    Log(LogLevel::Debug) << logName() << " adding " << (passive ? "passive" : "active") << " registration " << b;
    sendHeartbeat(info);
}

void ClientHeadsetImpl::unregisterCapabilities(Veyr_ClientCapabilities capabilities)
{
    const auto caps = static_cast<ClientCapabilityMask>(capabilities);
    const ClientCapabilityMask before = capabilities_.load();
    if ((caps & before) == 0)
        return;
    const HeadsetCapabilities b = getHeadsetCaps(before, clientType_);
    const ClientCapabilityMask after = before & ~caps;
    capabilities_.store(after);
    const HeadsetCapabilities c = getHeadsetCaps(after, clientType_);
    const HeadsetCapabilities d = (b - c) | (c - b);
    if (d.empty())
        return;

    auto info = heartbeatData_->heartbeatInfo.lock();
    info->activeCapabilities = info->activeCapabilities - d;
    info->passiveCapabilities = info->passiveCapabilities - d;
    Log(LogLevel::Debug) << logName() << " removing registration " << d;
    sendHeartbeat(info);
}

bool ClientHeadsetImpl::isRegistered(Veyr_ClientCapabilities capabilities) const
{
    const auto caps = static_cast<ClientCapabilityMask>(capabilities);
    return (caps & ~capabilities_.load()) == 0;
}

std::shared_ptr<VeyrSyncSignal> ClientHeadsetImpl::eyeFrameSync()
{
    return *eyeFrameSync_.lock();
}

void ClientHeadsetImpl::setEyeFrameSync(std::shared_ptr<VeyrSyncSignal> signal)
{
    std::shared_ptr<VeyrSyncSignal> old;
    {
        auto lock = eyeFrameSync_.lock();
        old = std::move(*lock);
        *lock = signal ? std::move(signal) : std::make_shared<VeyrSyncSignal>();
    }
    // old goes here, outside the lock; a thread still waiting on it holds its own reference.
}

Veyr_ErrorCode ClientHeadsetImpl::pollingNetworkRequest(ServiceCommand::Operation op, ServerResponse* reply,
                                                        ServiceCommand* command)
{
    ServiceCommand scratchCommand;
    ServiceCommand& c = command ? *command : scratchCommand;
    c.set_op(op);
    c.set_clientguid(clientGuid_);
    c.set_processid(static_cast<uint64_t>(GetProcessId()));
    c.set_protocolversion(protocolVersion);
    Version* version = c.mutable_clientversion();
    version->set_major_num(Ver::Software::version.major);
    version->set_minor_num(Ver::Software::version.minor);
    version->set_build_num(Ver::Software::version.build);

    std::string bytes;
    if (!c.SerializeToString(&bytes))
        Details::ThrowStream("Unable to serialize string");

    // Held until this call has finished with the reply or the failure: the exception that a
    // failed exchange stores is then released by whichever side lets go of the shared state
    // last, with an ordering race detectors can see (its own count lives in the C++ runtime).
    std::shared_future<Optional<RemoteResponse>> future =
        requester_.sendRequest(RemoteRequestType::Plain, std::move(bytes), requestTimeout).share();
    // A sent request waits for its reply without a limit, except while the object is being
    // destroyed: then a reply that has not come within a short grace is given up as if the
    // service were not there, so that teardown never hangs on a stuck service.
    while (future.wait_for(kReplyWaitSlice) != std::future_status::ready) {
        if (!closing_.load())
            continue;
        const auto since = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(closingSince_.load()));
        if (std::chrono::steady_clock::now() - since >= kClosingReplyGrace) {
            Log(LogLevel::Debug) << logName() << " giving up a request the service has not answered: "
                                 << ServiceCommand::Operation_Name(op);
            return Veyr_ErrorCode_Connect_NotConnected;
        }
    }
    const Optional<RemoteResponse>* response = nullptr;
    try {
        response = &future.get();
    } catch (...) {
        // Once the object is closing, an exchange that fails under the call (the service going
        // away within the grace) ends it as one whose reply did not come, not as an error.
        if (closing_.load()) {
            Log(LogLevel::Debug) << logName() << " giving up a request the service has not answered: "
                                 << ServiceCommand::Operation_Name(op);
            return Veyr_ErrorCode_Connect_NotConnected;
        }
        throw std::runtime_error(CurrentExceptionMessage());
    }
    if (!*response)
        return Veyr_ErrorCode_Connect_NotConnected;

    ServerResponse scratchReply;
    ServerResponse& r = reply ? *reply : scratchReply;
    if (!r.ParseFromString((*response)->payload))
        Details::ThrowStream("Unable to parse response");
    if (r.has_errorcode())
        return static_cast<Veyr_ErrorCode>(r.errorcode());
    if (r.error())
        return Veyr_ErrorCode_UnknownError;
    return Veyr_ErrorCode_None;
}

std::unique_ptr<ClientHeadset> ClientHeadset::make(AppLifecycleManager& alm, Veyr_ClientCapabilities capabilities,
                                                   ClientType type)
{
    return caught("ClientHeadset::make failed: ", [&]() -> std::unique_ptr<ClientHeadset> {
        auto headset = std::make_unique<ClientHeadsetImpl>(&alm, capabilities, type);
        if (alm.shouldExit())
            return nullptr;
        return headset;
    });
}

std::unique_ptr<ClientHeadset> ClientHeadset::makeWithoutALM(Veyr_ClientCapabilities capabilities)
{
    return caught("ClientHeadset::makeWithoutALM failed: ", [&]() -> std::unique_ptr<ClientHeadset> {
        return std::make_unique<ClientHeadsetImpl>(nullptr, capabilities, ClientType::Application);
    });
}

} // namespace Veyr
