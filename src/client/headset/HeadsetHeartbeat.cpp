// The heartbeat of the headset object: the keep-alive pass that registers the client and
// opens, keeps, moves or closes its shared-memory slots, the thread that runs it every
// 500 ms, and the copies of the service's records out of those slots.
#include "client/headset/ClientHeadsetImpl.h"

#include "client/headset/Caught.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/DoOnce.h"
#include "common/EnumText.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/Paths.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <type_traits>

namespace Veyr {
namespace {

constexpr const char kErrorPrefix[] = "error:";
constexpr size_t kErrorPrefixLength = sizeof kErrorPrefix - 1;
constexpr int kImageAttempts = 3;

// The bytes of a record that are copied out of its region; the rest is padding.
template <class Record>
constexpr size_t copiedSize()
{
    if constexpr (std::is_same_v<Record, SharedMem::Poses_1>)
        return SharedMem::posesCopiedSize;
    else if constexpr (std::is_same_v<Record, SharedMem::Metrics_1>)
        return SharedMem::metricsCopiedSize;
    else
        return sizeof(Record);
}

// The records' copies go through the C library's memcpy, which picks the vector copy for the
// machine: given a constant size of a few hundred bytes, the compiler would expand the copy
// inline as a string move, which measured well over half the time of a pose fetch. (clang
// knows no noipa; a function it may not optimise keeps the size unknown the same way.)
#if defined(__clang__)
__attribute__((noinline, optnone))
#else
[[gnu::noipa]]
#endif
void copyRecordBytes(void* to, const void* from, size_t size)
{
    std::memcpy(to, from, size);
}

template <class Record>
Record defaultRecord()
{
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    if constexpr (std::is_same_v<Record, SharedMem::Metrics_1>) {
        for (Veyr_Matrix44* m : {&r.leftEyeToHead, &r.rightEyeToHead})
            for (int i = 0; i < 4; ++i)
                m->mat[i][i] = 1.f;
    }
    return r;
}

uint64_t loadWord(const unsigned char* base, size_t offset, int order)
{
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(base + offset), order);
}

// Keeps the loads of the image copy before the re-read of its leading stamp. Thread-sanitizer
// builds do not model fences (nor see the service's writes, which come from another mapping).
inline void acquireFence()
{
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

// Publishes a slot for fetches when its update ends, however it ends: a beat that throws
// halfway still leaves every slot published as the heartbeat holds it.
class SlotPublication {
public:
    SlotPublication(const SharedMemorySlot& slot, PublishedSlot& published) : slot_(slot), published_(published) {}
    ~SlotPublication()
    {
        if (slot_.error == Veyr_ErrorCode_None) {
            published_.region.store(slot_.memory.get(), std::memory_order_seq_cst);
            return;
        }
        published_.error.store(slot_.error, std::memory_order_relaxed);
        published_.region.store(nullptr, std::memory_order_seq_cst);
    }
    SlotPublication(const SlotPublication&) = delete;
    SlotPublication& operator=(const SlotPublication&) = delete;

private:
    const SharedMemorySlot& slot_;
    PublishedSlot& published_;
};

// A region leaves its slot for the retired list, where it stays mapped until no fetch can be
// copying from it any more; the slot's publication withdraws it before anything is closed.
void retire(SharedMemoryInfo& memory, SharedMemorySlot& slot)
{
    memory.retired.push_back(std::move(slot.memory));
}

// Closes the retired regions that no thread pins. Every slot has been published by now, so a
// retired region is no longer published anywhere.
void closeUnpinned(SharedMemoryInfo& memory)
{
    if (memory.retired.empty() || !fenceRegionPins())
        return;
    auto& retired = memory.retired;
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [](const std::unique_ptr<ConstSharedMemory>& r) { return !isRegionPinned(r.get()); }),
                  retired.end());
}

// What one heartbeat reply says about one slot.
struct SlotUpdate {
    HeadsetLogName headset;
    DataType type;
    size_t index;             // the slot's, and its entry's place in the reply
    size_t entries;           // how many entries the reply has
    bool needed;              // whether the registration needs the slot's data type
    Veyr_ErrorCode noRegion;  // the slot's error while it has no region
};

// Maps the region the reply names. The mapping refuses a region smaller than the storage size,
// so a fetch never touches bytes the service did not provide.
void openRegion(SharedMemorySlot& slot, const SlotUpdate& u, const std::string& name)
{
    Log(LogLevel::Debug) << u.headset << " opening mem for " << u.type << " at " << name;
    slot.memory = std::make_unique<ConstSharedMemory>(name, getStorageSize(u.type));
    if (slot.memory->address() == name)
        slot.error = Veyr_ErrorCode_None;
    else
        Log(LogLevel::Error) << u.headset << " memory opened at wrong addr? " << name
                             << " != " << slot.memory->address() << " for " << u.type;
}

// The number of an entry "error:<number>", read as the C library reads a long (leading white
// space, one optional sign, decimal digits, saturating past the range of long), except that it
// must end the entry. An entry whose number is missing or followed by anything gives 0, which
// the caller takes as no error named.
long entryErrorNumber(const std::string& name)
{
    const char* first = name.data() + kErrorPrefixLength;
    const char* const last = name.data() + name.size();
    while (first != last && (*first == ' ' || (*first >= '\t' && *first <= '\r')))
        ++first;
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-')
            return 0;
    }
    long value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (end == first || end != last)
        return 0;
    if (error == std::errc::result_out_of_range)
        return *first == '-' ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    return value;
}

// An entry "error:<code>": the service has no region for the slot, for that reason.
void takeServiceError(SharedMemoryInfo& memory, SharedMemorySlot& slot, const SlotUpdate& u, const std::string& name)
{
    auto v = static_cast<Veyr_ErrorCode>(static_cast<int32_t>(entryErrorNumber(name)));
    if (v == Veyr_ErrorCode_None) {
        Log(LogLevel::Warning) << "Nil error from server for " << u.type;
        v = Veyr_ErrorCode_UnknownError;
    }
    slot.error = v;
    if (slot.memory) {
        Log(LogLevel::Warning) << u.headset << " closing mem for " << u.type << " at " << name << " after error " << v;
        retire(memory, slot);
    }
}

// One slot after one reply: kept, opened, moved or closed. A slot without a region never
// reports None: every fetch reads the region exactly when its slot's error is None.
void updateSlot(SharedMemoryInfo& memory, const SlotUpdate& u, const ServerResponse& reply)
{
    SharedMemorySlot& slot = memory.slots[u.index];
    slot.error = u.noRegion;
    if (!u.needed) {
        if (slot.memory) {
            Log(LogLevel::Debug) << u.headset << " closing mem " << slot.memory->address() << " for " << u.type
                                 << " after unregistration";
            retire(memory, slot);
        }
        return;
    }
    if (u.index >= u.entries) {
        if (slot.memory) {
            Log(LogLevel::Debug) << u.headset << " closing mem " << slot.memory->address() << " for " << u.type
                                 << " after disconnect: " << static_cast<unsigned long>(u.index) << " / "
                                 << static_cast<unsigned long>(u.entries);
            retire(memory, slot);
        }
        return;
    }

    const std::string& name = reply.dataaddress(static_cast<int>(u.index));
    if (name.size() > kErrorPrefixLength && name.compare(0, kErrorPrefixLength, kErrorPrefix) == 0) {
        takeServiceError(memory, slot, u, name);
        return;
    }
    if (slot.memory) {
        if (name == slot.memory->address()) {
            slot.error = Veyr_ErrorCode_None;
            return;
        }
        if (name.empty()) {
            Log(LogLevel::Debug) << u.headset << " closing mem at " << slot.memory->address() << " for " << u.type;
            retire(memory, slot);
            return;
        }
        Log(LogLevel::Debug) << u.headset << " mem addr for " << u.type << " moved from " << slot.memory->address()
                             << " to " << name;
        retire(memory, slot);
    } else if (name.empty()) {
        return;
    }
    openRegion(slot, u, name);
}

} // namespace

SharedMemoryInfo::~SharedMemoryInfo()
{
    // No fetch runs any more: fetches reach the regions only through the headset object.
    for (size_t i = slots.size(); i-- > 0;)
        slots[i].memory.reset();
    retired.clear();
}

Veyr_ErrorCode ClientHeadsetImpl::sendHeartbeat(Exclusive<HeartbeatInfo>::LockType& info)
{
    return caught("Unable to send heartbeat: ", [&] {
        ServiceCommand command;
        command.add_stringdata(ExePath(true));
        command.set_capabilities(info->activeCapabilities.mask());
        command.set_capabilitiespassive(info->passiveCapabilities.mask());
        command.set_isinternal(isInternal());
        ServerResponse reply;
        const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::KEEPALIVE, &reply, &command);

        if (r != Veyr_ErrorCode_None && r != Veyr_ErrorCode_Connect_NotConnected)
            Log(LogLevel::Error) << "Unexpected err from heartbeat: " << r;

        if (!Config<ConfigKeys::clientIgnoreServerKillSignal>::value()) {
            if (reply.has_booldata() && !reply.booldata()) {
                Log(LogLevel::Debug) << "Lost connection to the service, exiting now";
                alm_->sendKillSignal();
            }
            if ((clientType_ == ClientType::Compositor || clientType_ == ClientType::Companion)
                && r != Veyr_ErrorCode_None) {
                Log(LogLevel::Debug) << "Received a kill signal from the service";
                alm_->sendKillSignal();
            }
        }

        // The service may come back with a new semaphore: ask for its location again.
        if (r != Veyr_ErrorCode_None)
            setEyeFrameSync(nullptr);

        auto memory = heartbeatData_->sharedMemoryInfo.lock();
        const DataTypes needed = getUnderlyingDataTypes(info->activeCapabilities | info->passiveCapabilities);
        const size_t entries = static_cast<size_t>(reply.dataaddress_size());
        const Veyr_ErrorCode noRegion = r == Veyr_ErrorCode_None ? Veyr_ErrorCode_Data_NoUpdate : r;
        for (size_t i = 0; i < dataTypeCount; ++i) {
            const DataType type = toDataType(i);
            const SlotPublication publication(memory->slots[i], heartbeatData_->published[i]);
            updateSlot(*memory, {logName(), type, i, entries, needed.contains(type), noRegion}, reply);
        }
        closeUnpinned(*memory);
        return r;
    });
}

void ClientHeadsetImpl::heartbeatThread(const std::shared_ptr<HeartbeatSharedData>& data)
{
    try {
        for (;;) {
            auto info = data->heartbeatInfo.lock();
            while (info->owner) {
                const auto deadline = info->lastHeartbeat + heartbeatPeriod;
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    info->lastHeartbeat = now;
                    break;
                }
                data->condition.wait_until(info.uniqueLock(), deadline);
            }
            if (!info->owner) {
                info.uniqueLock().unlock();
                Log(LogLevel::Debug) << "Cleanly exiting client heartbeat thread";
                return;
            }
            info->owner->sendHeartbeat(info);
        }
    } catch (...) {
        LogFatalException("Client Heartbeat");
    }
}

template <class Record>
VeyrPublic::Result<Record> ClientHeadsetImpl::fetchSharedMem()
{
    VeyrPublic::Result<Record> result{Veyr_ErrorCode_None, defaultRecord<Record>()};
    result.error = fetchSharedMem(result.value);
    return result;
}

// The copies take no lock the heartbeat takes: they pin the region they copy from, so that a
// heartbeat replacing it meanwhile leaves it mapped (RegionPins.h), and a heartbeat held up
// holding the shared-memory lock never holds up a fetch.
template <class Record>
Veyr_ErrorCode ClientHeadsetImpl::fetchSharedMem(Record& record)
{
    const PublishedSlot& slot = heartbeatData_->published[static_cast<size_t>(dataTypeFor<Record>())];
    const RegionPin pin(slot.region);
    const ConstSharedMemory* region = pin.region();
    if (!region)
        return slot.error.load(std::memory_order_relaxed);
    // The comparison first: castCheck is out of line, and this is the per-frame path.
    if (region->byteSize() < sizeof(Record))
        region->castCheck(sizeof(Record), region->byteSize());
    copyRecordBytes(static_cast<void*>(&record), region->dataPtr(), copiedSize<Record>());
    return Veyr_ErrorCode_None;
}

template <class Image>
Veyr_ErrorCode ClientHeadsetImpl::getSharedImage(Image& image)
{
    for (int attempt = 0; attempt < kImageAttempts; ++attempt) {
        uint64_t trailing = 0;
        uint64_t leading = 0;
        {
            const PublishedSlot& slot = heartbeatData_->published[static_cast<size_t>(dataTypeFor<Image>())];
            const RegionPin pin(slot.region);
            const ConstSharedMemory* region = pin.region();
            if (!region)
                return slot.error.load(std::memory_order_relaxed);
            region->castCheck(sizeof(Image), region->byteSize());
            const auto* base = static_cast<const unsigned char*>(region->dataPtr());
            // The service writes the leading stamp first and the trailing check last (with
            // release order). Reading them the other way round, with acquire order around the
            // copy, means equal words bracket one complete image even where loads reorder.
            trailing = loadWord(base, offsetof(Image, trailingCheck), __ATOMIC_ACQUIRE);
            std::memcpy(static_cast<void*>(&image), base, sizeof(Image));
            acquireFence();
            leading = loadWord(base, offsetof(Image, timestamp), __ATOMIC_RELAXED);
        }
        image.timestamp = leading;
        image.trailingCheck = trailing;
        // A torn copy's error field is as torn as the rest of it: only a complete copy reports
        // the service's error.
        if (leading != trailing)
            continue;
        if (image.error != Veyr_ErrorCode_None)
            return image.error;
        if (image.length > sizeof image.pixels) {
            // A length past the pixel room would make readers run off the buffer.
            struct OversizedImage {};
            if (DoOnce<OversizedImage>())
                Log(LogLevel::Error) << "Image length " << static_cast<unsigned long>(image.length)
                                     << " from the service exceeds its room of "
                                     << static_cast<unsigned long>(sizeof image.pixels);
            image.length = 0;
            return Veyr_ErrorCode_Data_Unreadable;
        }
        return Veyr_ErrorCode_None;
    }
    return Veyr_ErrorCode_Data_Unreadable;
}

template <class Image>
ClientHeadsetImpl::ImagePtr<Image> ClientHeadsetImpl::makeImageBuffer()
{
    static_assert(std::is_trivially_copyable_v<Image> && std::is_trivially_default_constructible_v<Image>);
    constexpr size_t page = 4096;
    void* memory = std::aligned_alloc(page, (sizeof(Image) + page - 1) / page * page);
    if (!memory)
        throw std::bad_alloc();
    ImagePtr<Image> image(new (memory) Image);
    std::memset(static_cast<void*>(image.get()), 0, sizeof(Image));
    image->trailingCheck = 1;
    return image;
}

template VeyrPublic::Result<SharedMem::HeadsetState_2> ClientHeadsetImpl::fetchSharedMem();
template VeyrPublic::Result<SharedMem::Metrics_1> ClientHeadsetImpl::fetchSharedMem();
template Veyr_ErrorCode ClientHeadsetImpl::fetchSharedMem(SharedMem::HeadsetState_2&);
template Veyr_ErrorCode ClientHeadsetImpl::fetchSharedMem(SharedMem::Metrics_1&);
template Veyr_ErrorCode ClientHeadsetImpl::fetchSharedMem(SharedMem::ETResults_2&);
template Veyr_ErrorCode ClientHeadsetImpl::fetchSharedMem(SharedMem::Poses_1&);
template Veyr_ErrorCode ClientHeadsetImpl::getSharedImage(SharedMem::EyeImage&);
template Veyr_ErrorCode ClientHeadsetImpl::getSharedImage(SharedMem::PositionImage&);
template ClientHeadsetImpl::ImagePtr<SharedMem::EyeImage> ClientHeadsetImpl::makeImageBuffer();
template ClientHeadsetImpl::ImagePtr<SharedMem::PositionImage> ClientHeadsetImpl::makeImageBuffer();

} // namespace Veyr
